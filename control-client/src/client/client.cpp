// The dial-out client's shared state and its operations: commands over the
// current session, event delivery to the router, and closing.

#include <tavrin_control_client/client.hpp>

#include <utility>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_control_client {

ClientShared::ClientShared(ClientConfig config) : config(std::move(config)), next_id(make_request_counter()) {}

ClientShared::~ClientShared() {
  // Nothing can send over the session any more, yet its reader would keep
  // the connection open: it closes as close() would close it.
  if (session_) abandon_session(session_);
}

std::shared_ptr<Session> ClientShared::current_session() {
  std::lock_guard lock(session_mutex_);
  return session_;
}

ClientShared::StoredSession ClientShared::stored_session() {
  std::lock_guard lock(session_mutex_);
  return {session_, session_since_};
}

bool ClientShared::store_session(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> earlier;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(session_mutex_);
    // close() sets the flag before it takes the slot, so a session stored
    // after that take is seen here and never left running.
    if (is_closed()) return false;
    earlier = std::exchange(session_, session);
    session_since_ = now;
    session_changes_.fetch_add(1, std::memory_order_release);
  }
  // One session is live per client: the one replaced here would otherwise
  // stay connected, delivering its events a second time.
  if (earlier && earlier != session) abandon_session(earlier);
  runtime::spawn_detached(watch_session(weak_from_this(), std::move(session)));
  return true;
}

std::shared_ptr<Session> ClientShared::take_session() {
  std::lock_guard lock(session_mutex_);
  auto taken = std::exchange(session_, nullptr);
  session_changes_.fetch_add(1, std::memory_order_release);
  return taken;
}

void ClientShared::dispatch(SipInput input) {
  std::lock_guard lock(handler_mutex_);
  if (!handler_) return;
  if (first_connect_) {
    // The session's reader counts the hello's answer before it reads on, so
    // this tells an input that came before the answer from one after it.
    auto session = first_session_.lock();
    if (session && session->replies_completed() != 0) held_.push_back(std::move(input));
    return;
  }
  deliver_locked(std::move(input));
}

void ClientShared::deliver_locked(SipInput input) {
  auto handler = handler_;
  auto opened = handler->deliver(std::move(input));
  // No event can come for a call of a stopped client: its queue ends at once.
  if (opened && is_closed()) handler->end_queues(std::span(&*opened, 1));
}

void ClientShared::set_handler(std::shared_ptr<ClientInputHandler> handler) {
  std::shared_ptr<ClientInputHandler> earlier;
  std::lock_guard lock(handler_mutex_);
  earlier = std::exchange(handler_, std::move(handler));
}

std::vector<ChannelQueueId> ClientShared::open_queues() {
  std::lock_guard lock(handler_mutex_);
  return handler_ ? handler_->open_queues() : std::vector<ChannelQueueId>{};
}

void ClientShared::close() {
  closed_.store(true, std::memory_order_release);
  stop.notify_all();
  {
    std::lock_guard lock(session_mutex_);
    if (session_) {
      session_->shutdown()->signal();
      session_->close();
      session_.reset();
      session_changes_.fetch_add(1, std::memory_order_release);
    }
  }
  // The calls of a stopped client get no more events: their queues end, on
  // a runtime task, since the caller (a Python thread holding the
  // interpreter) must not wait for the handler mutex, which a session reader
  // may hold while it attaches to the interpreter. Queues opened from now on
  // are ended by dispatch itself.
  end_unfed_calls();
}

void dispatch_client_event(const std::shared_ptr<ClientShared>& shared, EventFrame frame) {
  shared->dispatch(SipInput{std::move(frame)});
}

namespace {

boost::asio::awaitable<Result<Value>> command_on_current(std::shared_ptr<ClientShared> shared,
                                                         std::optional<std::string> module, std::string verb,
                                                         Value target, Value args) {
  auto session = shared->current_session();
  if (!session) co_return std::unexpected(ClientError::closed());
  co_return co_await session->request(std::move(module), std::move(verb), std::move(target), std::move(args));
}

}  // namespace

namespace {

// Concludes the first connect on every way out of Client::connect, a
// cancellation included: what was held is then dropped, not kept for ever.
struct FirstConnect {
  std::shared_ptr<ClientShared> shared;
  bool connected = false;
  ~FirstConnect() { shared->finish_first_connect(connected); }
};

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(ClientConfig config, Prepare prepare) {
  return connect(std::make_shared<ClientShared>(std::move(config)), std::move(prepare));
}

boost::asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(std::shared_ptr<ClientShared> shared,
                                                                        Prepare prepare) {
  auto client = std::make_shared<Client>(shared);
  shared->begin_first_connect();
  FirstConnect first{shared};
  if (prepare) prepare(*client);
  auto session = co_await ClientShared::open_session(shared);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Stopped as the attempt succeeded: the session is not kept.
  if (!shared->store_session(*session)) {
    abandon_session(*session);
    co_return std::unexpected(ClientError::closed());
  }
  first.connected = true;
  co_return client;
}

// The session is looked up when the operation first runs, not when it is made.
boost::asio::awaitable<Result<Value>> Client::command(std::optional<std::string> module, std::string verb,
                                                      Value target, Value args) {
  return command_on_current(shared_, std::move(module), std::move(verb), std::move(target), std::move(args));
}

boost::asio::awaitable<Result<Value>> Client::describe() {
  return command_on_current(shared_, std::nullopt, "describe", Value(nullptr), Value(nullptr));
}

std::optional<boost::asio::any_io_executor> Client::session_home() const {
  auto session = shared_->current_session();
  if (!session) return std::nullopt;
  return session->home();
}

std::shared_ptr<Transport> Client::transport() const { return std::make_shared<Client>(shared_); }

// The session's reader holds the sink for as long as the connection is
// open, and the client holds the session: the sink refers to the client
// weakly, so that a client nobody uses goes, and closes its session as it goes.
EventSink Client::event_sink() const {
  return std::make_shared<std::function<void(EventFrame)>>(
      [client = std::weak_ptr<ClientShared>(shared_)](EventFrame frame) {
        if (auto shared = client.lock()) dispatch_client_event(shared, std::move(frame));
      });
}

void Client::close() { shared_->close(); }

}  // namespace tavrin_control_client
