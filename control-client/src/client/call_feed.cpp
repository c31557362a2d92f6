// What keeps the dial-out client's calls fed, and what ends them once
// nothing can: the inputs of the first connect, held from the hello answer
// until the connect has succeeded, and the queues of calls whose session has
// closed with no run loop left to reconnect and resync.

#include <tavrin_control_client/client.hpp>

#include <utility>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_control_client {

void ClientShared::begin_first_connect() {
  std::lock_guard lock(handler_mutex_);
  first_connect_ = true;
}

void ClientShared::opening(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(handler_mutex_);
  if (first_connect_) first_session_ = session;
}

void ClientShared::finish_first_connect(bool connected) {
  // Released after the lock, in the order of the declarations.
  std::shared_ptr<ClientInputHandler> dropped;
  std::vector<SipInput> held;
  std::lock_guard lock(handler_mutex_);
  if (!first_connect_) return;
  first_connect_ = false;
  first_session_.reset();
  held = std::exchange(held_, {});
  if (!connected) {
    // Nobody will use this client: what its abandoned session still reads goes nowhere.
    dropped = std::exchange(handler_, nullptr);
    return;
  }
  if (!handler_) return;
  for (auto& input : held) deliver_locked(std::move(input));
  // The session may have closed meanwhile; its watcher found nothing to end then.
  end_queues_if_unfed_locked();
}

void ClientShared::leave_run() {
  run_loops_.fetch_sub(1, std::memory_order_seq_cst);
  end_unfed_calls();
}

void ClientShared::end_unfed_calls() {
  // On a runtime task: the caller may be a Python thread holding the
  // interpreter, which must not wait for the handler mutex (see close()).
  if (auto self = weak_from_this().lock()) runtime::spawn_detached(end_queues_if_unfed(std::move(self)));
}

bool ClientShared::calls_unfed() {
  if (is_closed()) return true;
  if (run_loops_.load(std::memory_order_seq_cst) != 0) return false;
  auto session = current_session();
  return !session || session->is_closed();
}

void ClientShared::end_queues_if_unfed_locked() {
  if (handler_ && calls_unfed()) handler_->end_queues(handler_->open_queues());
}

boost::asio::awaitable<void> ClientShared::end_queues_if_unfed(std::shared_ptr<ClientShared> self) {
  // Looked at under the handler mutex: an input delivered after this look
  // finds the state it leaves.
  std::lock_guard lock(self->handler_mutex_);
  self->end_queues_if_unfed_locked();
  co_return;
}

boost::asio::awaitable<void> ClientShared::watch_session(std::weak_ptr<ClientShared> self,
                                                         std::shared_ptr<Session> session) {
  co_await session->closed();
  session.reset();
  if (auto shared = self.lock()) co_await end_queues_if_unfed(std::move(shared));
}

}  // namespace tavrin_control_client
