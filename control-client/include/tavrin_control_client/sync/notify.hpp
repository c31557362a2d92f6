#pragma once
// A notification that wakes the waits present when notify_all() is called.
// A Ticket taken before a check closes the gap between the check and the
// wait: its wait completes if notify_all() happened after the ticket was made.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

namespace sync_detail {

struct NotifyState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  bool alive = true;
  WaiterList<> waiters;
};

inline boost::asio::awaitable<void> notify_wait(std::shared_ptr<NotifyState> st, std::uint64_t generation) {
  if (!st) throw_aborted();
  co_await wait_on(st, &NotifyState::waiters, [generation](const NotifyState& s) {
    if (s.generation != generation) return Check::ready;
    if (!s.alive) return Check::aborted;
    return Check::park;
  });
}

}  // namespace sync_detail

class Notify {
 public:
  class Ticket {
   public:
    Ticket() = default;
    // Completes once a notify_all() later than this ticket has happened (at
    // once if one already has). Throws operation_aborted when cancelled or
    // when the Notify is destroyed first.
    awaitable<void> wait() const { return sync_detail::notify_wait(state_, generation_); }

   private:
    friend class Notify;
    Ticket(std::shared_ptr<sync_detail::NotifyState> st, std::uint64_t generation)
        : state_(std::move(st)), generation_(generation) {}
    std::shared_ptr<sync_detail::NotifyState> state_;
    std::uint64_t generation_ = 0;
  };

  Notify() : state_(std::make_shared<sync_detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify() {
    sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
  }

  Ticket prepare() {
    std::lock_guard lock(state_->mutex);
    return Ticket(state_, state_->generation);
  }

  // prepare().wait(): the ticket is taken now, at the call.
  awaitable<void> wait() { return prepare().wait(); }

  // How many waits are parked now (a diagnostic: it may change at once).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  void notify_all() {
    sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->generation;
      entries = state_->waiters.take_all();
    }
    sync_detail::wake_all<>(std::move(entries));
  }

 private:
  std::shared_ptr<sync_detail::NotifyState> state_;
};

}  // namespace tavrin_control_client
