#pragma once
// A lock for a few instructions' worth of work shared by two busy threads
// (a list that one fills and the other swaps out). A thread that finds it
// taken spins briefly rather than sleeping in the kernel: with std::mutex,
// each collision costs a futex wait on one side and a futex wake on the
// other, far longer than the section it waited for. A holder that was
// preempted is waited for by yielding, so a waiter never burns its whole
// time slice. Meets the Lockable requirements (std::lock_guard).

#include <atomic>
#include <thread>

#include <tavrin_control_client/sync/cpu_relax.hpp>

namespace tavrin_control_client {

class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!taken_.exchange(true, std::memory_order_acquire)) return;
      int spins = 0;
      while (taken_.load(std::memory_order_relaxed)) {
        if (++spins < spins_before_yield) {
          cpu_relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }

  bool try_lock() noexcept {
    return !taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire);
  }

  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  static constexpr int spins_before_yield = 128;

  std::atomic<bool> taken_{false};
};

}  // namespace tavrin_control_client
