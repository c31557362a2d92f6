#pragma once
// A stop signal that stays given: once signalled, every wait completes,
// also a wait that begins afterwards.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

namespace sync_detail {

struct StopState {
  std::mutex mutex;
  std::atomic<bool> signalled{false};
  bool alive = true;
  WaiterList<> waiters;
  std::vector<std::function<void()>> observers;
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
    sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
  }

  void signal() {
    sync_detail::WaiterList<>::Entries entries;
    std::vector<std::function<void()>> observers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->signalled.exchange(true, std::memory_order_acq_rel)) return;
      entries = state_->waiters.take_all();
      observers.swap(state_->observers);
    }
    sync_detail::wake_all<>(std::move(entries));
    for (auto& f : observers) f();
  }

  // Calls `observer` once when the signal is given, on the signalling
  // thread and outside any lock; at once, here, when it already is. It must
  // not wait for anything.
  void on_signal(std::function<void()> observer) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->signalled.load(std::memory_order_relaxed)) {
        state_->observers.push_back(std::move(observer));
        return;
      }
    }
    observer();
  }

  bool is_signalled() const { return state_->signalled.load(std::memory_order_acquire); }

  // Completes once signalled (at once if it already is). Throws
  // operation_aborted when cancelled, or when the signal is destroyed first.
  awaitable<void> wait() { return sync_detail::stop_wait(state_); }

 private:
  std::shared_ptr<sync_detail::StopState> state_;
};

}  // namespace tavrin_control_client
