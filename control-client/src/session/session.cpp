// Requests: ids, reply slots, the reply timeout and closing.

#include <tavrin_control_client/session.hpp>

#include <charconv>
#include <utility>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

namespace tavrin_control_client {

std::shared_ptr<std::atomic<std::uint64_t>> make_request_counter() {
  return std::make_shared<std::atomic<std::uint64_t>>(1);
}

Session::Session(Private, std::shared_ptr<std::atomic<std::uint64_t>> next_id, Outbound outbound,
                 Duration reply_timeout, std::shared_ptr<StopSignal> shutdown)
    : reply_timeout_(reply_timeout),
      next_id_(std::move(next_id)),
      outbound_(std::move(outbound)),
      shutdown_(std::move(shutdown)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::make(std::shared_ptr<std::atomic<std::uint64_t>> next_id, Outbound outbound,
                                       Duration reply_timeout, std::shared_ptr<StopSignal> shutdown) {
  return std::make_shared<Session>(Private{}, std::move(next_id), std::move(outbound), reply_timeout,
                                   std::move(shutdown));
}

namespace {

std::string request_id(std::uint64_t n) {
  char digits[24] = {'c', '-'};
  auto end = std::to_chars(digits + 2, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

}  // namespace

void Session::remove_slot(const std::string& id) {
  std::optional<OneshotSender<ReplyFrame>> slot;
  ReplyHook hook;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot.emplace(std::move(it->second));
    pending_.erase(it);
    hook = take_hook_locked(id);
  }
  // The slot and the hook are dropped here, outside the lock.
}

boost::asio::awaitable<Result<Value>> Session::request(std::optional<std::string> module, std::string verb,
                                                       Value target, Value args) {
  return send_and_wait(std::move(module), std::move(verb), std::move(target), std::move(args), {});
}

boost::asio::awaitable<Result<Value>> Session::request_then(std::optional<std::string> module, std::string verb,
                                                            Value target, Value args, ReplyHook on_reply) {
  return send_and_wait(std::move(module), std::move(verb), std::move(target), std::move(args), std::move(on_reply));
}

boost::asio::awaitable<Result<Value>> Session::send_and_wait(std::optional<std::string> module, std::string verb,
                                                             Value target, Value args, ReplyHook on_reply) {
  if (is_closed()) co_return std::unexpected(ClientError::closed());

  const std::uint64_t number = next_id_->fetch_add(1, std::memory_order_relaxed);
  auto [slot, reply] = make_oneshot<ReplyFrame>();
  CommandFrame frame = CommandFrame::make(request_id(number), std::move(module), verb, std::move(target),
                                          std::move(args));

  {
    std::optional<OneshotSender<ReplyFrame>> replaced;
    {
      std::lock_guard lock(pending_mutex_);
      auto [it, inserted] = pending_.try_emplace(frame.id, std::move(slot));
      if (!inserted) {
        // An older slot under the same id: its request fails with Closed.
        replaced.emplace(std::move(it->second));
        it->second = std::move(slot);
      }
      if (on_reply) {
        hooks_.insert_or_assign(frame.id, std::move(on_reply));
      } else if (!inserted && !hooks_.empty()) {
        hooks_.erase(frame.id);  // the older request's hook goes with it
      }
    }
  }
  // A close between the first check and the insertion has already cleared the
  // map; nothing would complete this slot any more.
  if (is_closed()) {
    remove_slot(frame.id);
    co_return std::unexpected(ClientError::closed());
  }

  std::string text;
  text.reserve(128);
  if (auto written = frame.serialize(text); !written) {
    remove_slot(frame.id);
    co_return std::unexpected(ClientError::from_json_error(std::move(written.error())));
  }

  if (log_enabled()) log(Level::Trace, targets::session, "control: sending command", {{"id", frame.id}});

  if (!outbound_.push(std::move(text))) {
    remove_slot(frame.id);
    co_return std::unexpected(ClientError::closed());
  }

  auto outcome = co_await reply.recv_until(deadline_after(reply_timeout_.to_nanoseconds_saturated()));
  switch (outcome.status) {
    case RecvStatus::value:
      co_return std::move(*outcome.value).into_result();
    case RecvStatus::timed_out:
      remove_slot(frame.id);
      co_return std::unexpected(ClientError::timeout(reply_timeout_));
    case RecvStatus::closed:
      break;
  }
  co_return std::unexpected(ClientError::closed());
}

namespace {

// Holds the session for as long as the command is in flight.
boost::asio::awaitable<Result<Value>> held_request(std::shared_ptr<Session> self, std::optional<std::string> module,
                                                   std::string verb, Value target, Value args) {
  co_return co_await self->request(std::move(module), std::move(verb), std::move(target), std::move(args));
}

}  // namespace

boost::asio::awaitable<Result<Value>> Session::command(std::optional<std::string> module, std::string verb,
                                                       Value target, Value args) {
  return held_request(shared_from_this(), std::move(module), std::move(verb), std::move(target), std::move(args));
}

Session::ReplyHook Session::take_hook_locked(const std::string& id) {
  // Most requests have none: the map is then empty and not searched.
  if (hooks_.empty()) return {};
  auto it = hooks_.find(id);
  if (it == hooks_.end()) return {};
  ReplyHook hook = std::move(it->second);
  hooks_.erase(it);
  return hook;
}

bool Session::complete(ReplyFrame reply) {
  std::optional<OneshotSender<ReplyFrame>> hooked;
  ReplyHook hook;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(reply.id);
    if (it == pending_.end()) return false;
    auto slot = std::move(it->second);
    pending_.erase(it);
    replies_completed_.fetch_add(1, std::memory_order_release);
    hook = take_hook_locked(reply.id);
    if (!hook) {
      // A request that stopped waiting has dropped its receiver: the reply goes unread.
      (void)std::move(slot).send(std::move(reply));
      return true;
    }
    hooked.emplace(std::move(slot));
  }
  // Outside the lock: the hook may issue requests of its own. Whatever it
  // throws (out of memory) stays here, and the request gets its reply all
  // the same.
  try {
    hook(reply);
  } catch (...) {
  }
  (void)std::move(*hooked).send(std::move(reply));
  return true;
}

void Session::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<std::string, OneshotSender<ReplyFrame>> slots;
  std::unordered_map<std::string, ReplyHook> hooks;
  {
    std::lock_guard lock(pending_mutex_);
    slots.swap(pending_);
    hooks.swap(hooks_);
  }
  // Dropping the slots fails every waiting request with Closed.
  slots.clear();
  closed_notify_.notify_all();
}

boost::asio::awaitable<void> Session::closed() {
  if (is_closed()) co_return;
  auto ticket = closed_notify_.prepare();
  if (is_closed()) co_return;
  co_await ticket.wait();
}

}  // namespace tavrin_control_client
