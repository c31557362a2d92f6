#pragma once
// How a worker that has run out of handlers waits for more: it polls for a
// while before it sleeps. Waking a sleeping thread costs tens of
// microseconds, more than a round trip on a local network, so a reply, or
// the next request of a caller that awaits each one, is taken sooner by a
// worker that is still awake.

#include <atomic>
#include <chrono>

namespace boost::asio {
class io_context;
}

namespace tavrin_control_client::runtime {

// How long an idle worker polls. It adapts to what the worker sees: work
// that a poll caught keeps the window as it is; a sleep past the cap halves
// the window, down to none; once `rearm_after` sleeps in a row have each
// ended within the cap, which a poll would have caught, the cap is restored.
// A worker whose work comes sparsely therefore soon sleeps at once and spends
// nothing on polling, also when its short waits (for the reply to a command
// it has just sent) alternate with long ones (for the next command, which
// comes a while later): polling pays for itself only where work keeps coming
// within the cap, as with one command in flight back to back.
class PollWindow {
 public:
  using duration = std::chrono::steady_clock::duration;
  static constexpr duration cap = std::chrono::microseconds(200);
  static constexpr duration least = std::chrono::microseconds(2);  // shorter: none
  static constexpr unsigned rearm_after = 4;

  [[nodiscard]] duration length() const noexcept { return length_; }

  // The worker was idle for `idle` in all, its poll included, before work came.
  void slept(duration idle) noexcept {
    if (idle <= cap) {
      if (++short_in_a_row_ >= rearm_after) {
        short_in_a_row_ = rearm_after;
        length_ = cap;
      }
      return;
    }
    short_in_a_row_ = 0;
    length_ /= 2;
    if (length_ < least) length_ = duration::zero();
  }

 private:
  duration length_ = cap;
  unsigned short_in_a_row_ = 0;
};

// The seats for polling workers: at most `limit` poll at a time, so that
// pollers never hold every processor the process may run on.
class PollSeats {
 public:
  explicit PollSeats(unsigned limit) noexcept : limit_(limit) {}

  [[nodiscard]] bool take() noexcept {
    unsigned taken = taken_.load(std::memory_order_relaxed);
    while (taken < limit_) {
      if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void give() noexcept { taken_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const unsigned limit_;
  std::atomic<unsigned> taken_{0};
};

// Runs `context` on the calling thread until it is stopped, polling for a
// window (with a seat of `seats`) each time it runs out of handlers before
// it sleeps. A handler's exception propagates, as from io_context::run.
void run_polling(boost::asio::io_context& context, PollSeats& seats);

}  // namespace tavrin_control_client::runtime
