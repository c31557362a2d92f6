/*
 * Tests a one-shot stop signal. Waits started before or after `signal()` all complete; a repeated
 * signal changes nothing. A signal that races a wait on another thread is never lost. Observers
 * run exactly once, at the signal or immediately if it was already given. Every wait is bounded by
 * `with_deadline` so a missed wake-up fails the test instead of hanging it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/stop_signal.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "run_async.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;

TEST(StopSignal, StaysGivenForWaitsBeforeAndAfterTheSignal) {
  tcc::StopSignal stop;
  EXPECT_FALSE(stop.is_signalled());
  // Before any signal, a wait bounded at 20ms ends by its deadline, giving a false result.
  EXPECT_FALSE(run_async(tcc::with_deadline(stop.wait(), tcc::deadline_after(20ms))));
  std::atomic<int> woken{0};
  constexpr int early = 8;
  for (int i = 0; i < early; ++i) {
    tcc::runtime::spawn_detached(tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
      co_await stop.wait();
      ++woken;
    }));
  }
  // The 20ms sleep makes it likely that the main wait below is already pending when the signal
  // comes.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    stop.signal();
    stop.signal();  // a second signal changes nothing
  });
  EXPECT_TRUE(run_async(tcc::with_deadline(stop.wait(), tcc::deadline_after(5s))));
  signaller.join();
  EXPECT_TRUE(stop.is_signalled());
  // Waits that begin after the signal complete too, every time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_async(tcc::with_deadline(stop.wait(), tcc::deadline_after(5s))));
  // The detached waiters run on the runtime, so their counts are polled for up to 5s instead of
  // being read once.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (woken < early && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken, early);
}

// Each round signals from a new thread while the wait is starting; a lost wake-up would show as a
// missed 5s deadline.
TEST(StopSignal, SignalRacingWaitsNeverLosesOne) {
  for (int round = 0; round < 100; ++round) {
    tcc::StopSignal stop;
    std::thread signaller([&] { stop.signal(); });
    EXPECT_TRUE(run_async(tcc::with_deadline(stop.wait(), tcc::deadline_after(5s)))) << "round " << round;
    signaller.join();
  }
}

TEST(StopSignal, ObserversRunOnceAtTheSignalOrAtOnceWhenItIsGiven) {
  tcc::StopSignal stop;
  std::atomic<int> before{0}, after{0};
  stop.on_signal([&] { ++before; });
  stop.on_signal([&] { ++before; });
  EXPECT_EQ(before, 0);
  std::thread signaller([&] { stop.signal(); });
  signaller.join();
  stop.signal();
  EXPECT_EQ(before, 2) << "each observer runs once, also after a second signal";
  stop.on_signal([&] { ++after; });
  // Checked right after `on_signal` returns, so the late observer must have run during that call.
  EXPECT_EQ(after, 1) << "an observer added after the signal runs at once";
}
