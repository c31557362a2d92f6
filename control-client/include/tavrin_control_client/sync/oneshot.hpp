#pragma once
// A channel for exactly one value. The receiver learns when the sender was
// dropped without sending; a send fails once the receiver is gone.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace sync_detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList<> waiters;
};

template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  if (!st) co_return std::nullopt;
  for (;;) {
    // A wait cancelled before it could take a value leaves it queued.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw_aborted();
    {
      std::lock_guard lock(st->mutex);
      if (st->value) {
        std::optional<T> v = std::move(st->value);
        st->value.reset();
        st->sender_alive = false;  // a value is taken at most once
        co_return v;
      }
      if (!st->sender_alive) co_return std::nullopt;
    }
    co_await wait_on(st, &OneshotState<T>::waiters, [](const OneshotState<T>& s) {
      if (s.value || !s.sender_alive) return Check::ready;
      if (!s.receiver_alive) return Check::aborted;
      return Check::park;
    });
  }
}

// How a wait with a deadline ended.
enum class RecvStatus { value, closed, timed_out };

template <class T>
struct TimedRecv {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;  // set for RecvStatus::value
};

// The value if one is there, or the sender's end, under the lock; nullopt
// while neither has happened.
template <class T>
std::optional<TimedRecv<T>> oneshot_take_locked(OneshotState<T>& s) {
  if (s.value) {
    TimedRecv<T> r{RecvStatus::value, std::move(s.value)};
    s.value.reset();
    s.sender_alive = false;  // a value is taken at most once
    return r;
  }
  if (!s.sender_alive) return TimedRecv<T>{RecvStatus::closed, std::nullopt};
  return std::nullopt;
}

// One parked wait with its deadline timer. Every way the wait ends (the
// value, the sender's end, the deadline, a cancellation) takes the parked
// entry out of the list under the state's mutex, so exactly one of them
// completes it; the completion then cancels the timer in place. Nothing is
// spawned and nothing is thrown on the way.
template <class T>
struct TimedWait {
  explicit TimedWait(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  std::uint64_t id = 0;
};

template <class T>
struct TimedInitiation {
  std::shared_ptr<OneshotState<T>> st;
  std::chrono::steady_clock::time_point deadline;

  template <class Handler>
  void operator()(Handler handler) const {
    namespace asio = boost::asio;
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto wait = std::make_shared<TimedWait<T>>(ex);
    std::unique_lock lock(st->mutex);
    if (st->value || !st->sender_alive || !st->receiver_alive) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    // The parked completion cancels the timer before resuming the waiter.
    auto resume = asio::bind_executor(ex, [wait, h = std::move(handler)](error_code ec) mutable {
      wait->timer.cancel();
      std::move(h)(ec);
    });
    wait->id = st->waiters.add(std::move(resume));
    const std::uint64_t id = wait->id;
    if (slot.is_connected()) {
      slot.template emplace<CancelWaiter<OneshotState<T>, WaiterList<>>>(
          CancelWaiter<OneshotState<T>, WaiterList<>>{st, &OneshotState<T>::waiters, id});
    }
    wait->timer.expires_at(deadline);
    wait->timer.async_wait([weak = std::weak_ptr<OneshotState<T>>(st), id](error_code ec) {
      if (ec) return;  // cancelled: the wait already ended otherwise
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock l(s->mutex);
      auto entry = s->waiters.take(id);
      l.unlock();
      if (entry) std::move(*entry).complete(error_code(boost::asio::error::timed_out));
    });
  }
};

template <class T>
boost::asio::awaitable<TimedRecv<T>> oneshot_recv_until(std::shared_ptr<OneshotState<T>> st,
                                                       std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  if (!st) co_return TimedRecv<T>{};
  {
    std::lock_guard lock(st->mutex);
    if (auto r = oneshot_take_locked(*st)) co_return std::move(*r);
  }
  auto [ec] = co_await asio::async_initiate<void(error_code)>(TimedInitiation<T>{st, deadline},
                                                             asio::as_tuple(asio::use_awaitable));
  {
    // A value that arrived by now wins, even over a deadline that passed at
    // the same moment: nothing the sender gave is lost.
    std::lock_guard lock(st->mutex);
    if (auto r = oneshot_take_locked(*st)) co_return std::move(*r);
  }
  if (ec == asio::error::timed_out) co_return TimedRecv<T>{RecvStatus::timed_out, std::nullopt};
  throw_aborted();  // cancelled from outside, or the receiver went away
}

}  // namespace sync_detail

using sync_detail::RecvStatus;
using sync_detail::TimedRecv;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value and consumes the sender. False (value dropped) when
  // the receiver is gone or the sender is empty.
  bool send(T value) && {
    auto st = std::move(state_);
    if (!st) return false;
    std::unique_lock lock(st->mutex);
    st->sender_alive = false;
    if (!st->receiver_alive) {
      lock.unlock();
      return false;
    }
    st->value.emplace(std::move(value));
    auto entries = st->waiters.take_all();
    lock.unlock();
    sync_detail::wake_all<>(std::move(entries));
    return true;
  }

  // True while the receiver exists.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<sync_detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() {
    if (!state_) return;
    typename sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::wake_all<>(std::move(entries));
    state_.reset();
  }

  std::shared_ptr<sync_detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was already taken). Cancelling the wait keeps the value for a
  // later recv.
  awaitable<std::optional<T>> recv() { return sync_detail::oneshot_recv(state_); }

  // The value, the sender's end, or the deadline, whichever comes first;
  // a value that is there when the deadline passes is still returned.
  // Throws operation_aborted only when the wait is cancelled.
  awaitable<TimedRecv<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    return sync_detail::oneshot_recv_until(state_, deadline);
  }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    if (v) {
      state_->value.reset();
      state_->sender_alive = false;
    }
    return v;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<sync_detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    typename sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->value.reset();
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
    state_.reset();
  }

  std::shared_ptr<sync_detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<sync_detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tavrin_control_client
