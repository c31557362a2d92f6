#pragma once
// A stop signal that stays given: once signalled, every wait completes,
// also a wait that begins afterwards.

#include <atomic>
#include <memory>
#include <mutex>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

namespace sync_detail {

struct StopState {
  std::mutex mutex;
  std::atomic<bool> signalled{false};
  bool alive = true;
  WaiterList<> waiters;
};

inline boost::asio::awaitable<void> stop_wait(std::shared_ptr<StopState> st) {
  if (st->signalled.load(std::memory_order_acquire)) co_return;
  co_await wait_on(st, &StopState::waiters, [](const StopState& s) {
    if (s.signalled.load(std::memory_order_relaxed)) return Check::ready;
    if (!s.alive) return Check::aborted;
    return Check::park;
  });
}

}  // namespace sync_detail

class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<sync_detail::StopState>()) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal() {
    std::deque<sync_detail::WaiterList<>::Entry> entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
  }

  void signal() {
    std::deque<sync_detail::WaiterList<>::Entry> entries;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->signalled.exchange(true, std::memory_order_acq_rel)) return;
      entries = state_->waiters.take_all();
    }
    sync_detail::wake_all<>(std::move(entries));
  }

  bool is_signalled() const { return state_->signalled.load(std::memory_order_acquire); }

  // Completes once signalled (at once if it already is). Throws
  // operation_aborted when cancelled, or when the signal is destroyed first.
  awaitable<void> wait() { return sync_detail::stop_wait(state_); }

 private:
  std::shared_ptr<sync_detail::StopState> state_;
};

}  // namespace tavrin_control_client
