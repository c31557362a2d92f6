/*
 * Checks Notify, a broadcast wakeup for coroutines: notify_all wakes every wait prepared before
 * it, keeps nothing for later waits, tolerates waits already cancelled by a deadline, and ends
 * pending waits with operation_aborted when the Notify is destroyed. A ticket from prepare fixes
 * the moment after which a notification counts for it, even if the wait on that ticket starts
 * later.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/notify.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "run_async.hpp"
#include "waiting.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;
using tavrin_test::eventually;

namespace {


}  // namespace

TEST(Notify, WakesEveryWaiterPresentAtTheTime) {
  constexpr int waiters = 16;
  tcc::Notify notify;
  std::atomic<int> ready{0}, woken{0};
  for (int i = 0; i < waiters; ++i) {
    tcc::runtime::spawn_detached(tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
      // The ticket is taken before ready is counted, so once ready reaches 16 every waiter is
      // registered and the notify_all below cannot be missed.
      auto ticket = notify.prepare();
      ++ready;
      co_await ticket.wait();
      ++woken;
    }));
  }
  ASSERT_TRUE(eventually([&] { return ready == waiters; }));
  notify.notify_all();
  EXPECT_TRUE(eventually([&] { return woken == waiters; }));
}

TEST(Notify, TicketSeesOnlyNotificationsAfterIt) {
  tcc::Notify notify;
  auto before = notify.prepare();
  notify.notify_all();
  auto after = notify.prepare();
  // Made before the notification and waited for after it: completes.
  EXPECT_TRUE(run_async(tcc::with_deadline(before.wait(), tcc::deadline_after(5s))));
  // A notification is not kept for later waits.
  EXPECT_FALSE(run_async(tcc::with_deadline(after.wait(), tcc::deadline_after(20ms))));
  // A plain wait starts its own window at the call, so the earlier notification is lost to it too.
  EXPECT_FALSE(run_async(tcc::with_deadline(notify.wait(), tcc::deadline_after(20ms))));
  notify.notify_all();
  EXPECT_TRUE(run_async(tcc::with_deadline(after.wait(), tcc::deadline_after(5s))));
}

TEST(Notify, CancelledWaitIsRemovedAndLaterNotifyIsHarmless) {
  tcc::Notify notify;
  // Deadlines of 0 to 99 microseconds cut each wait short; the notify_all after the loop must find
  // no stale waiter to trip over, and a fresh ticket must still work.
  for (int i = 0; i < 100; ++i)
    EXPECT_FALSE(run_async(tcc::with_deadline(notify.wait(), tcc::deadline_after(std::chrono::microseconds(i)))));
  notify.notify_all();
  auto t = notify.prepare();
  notify.notify_all();
  EXPECT_TRUE(run_async(tcc::with_deadline(t.wait(), tcc::deadline_after(5s))));
}

TEST(Notify, DestroyingTheNotifyEndsWaitsInsteadOfLeavingThemHanging) {
  auto notify = std::make_unique<tcc::Notify>();
  auto ticket = notify->prepare();
  std::thread destroyer([&] {
    std::this_thread::sleep_for(20ms);
    notify.reset();
  });
  auto outcome = run_async([&]() -> tcc::awaitable<bool> {
    try {
      co_await ticket.wait();
      co_return true;
    } catch (const boost::system::system_error& e) {
      // Destruction ends the wait by throwing a system_error with operation_aborted, so the
      // coroutine returns false rather than hanging.
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
      co_return false;
    }
  }());
  destroyer.join();
  EXPECT_FALSE(outcome);
}
