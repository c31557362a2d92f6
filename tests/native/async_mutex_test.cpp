/*
 * Exercises an asynchronous mutex that owns a guarded value: `try_lock` yields a guard or nothing,
 * `lock()` is awaited by coroutines spawned on the runtime, and `waiter_count` reports how many
 * are queued. The tests cover hand-over in arrival order, exclusion across worker threads, waiters
 * dropped by a deadline, guards freed when their task is cancelled, and destruction ending a
 * queued waiter with `operation_aborted`. Spawned tasks capture the test's locals by reference, so
 * each test waits with `eventually` until they are done before it returns.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/async_mutex.hpp>
#include <tavrin_control_client/sync/notify.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "run_async.hpp"
#include "waiting.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;
using tavrin_test::eventually;

namespace {


// Gives the scheduler a chance to run something else.
tcc::awaitable<void> yield_once() {
  // Posting to the coroutine's own executor suspends it and resumes it after handlers already
  // queued. The tests use this to keep the lock held across a real suspension point.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  tcc::AsyncMutex<std::vector<int>> mutex;
  // Held first so that every spawned task has to queue rather than take the lock at once.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock()) << "a held lock is not free";
  constexpr int waiters = 6;
  std::atomic<int> done{0};
  for (int i = 0; i < waiters; ++i) {
    tcc::runtime::spawn_detached(tavrin_test::hold_closure([&, i]() -> tcc::awaitable<void> {
      auto guard = co_await mutex.lock();
      guard->push_back(i);
      co_await yield_once();  // held across a wait
      ++done;
    }));
    // The next waiter arrives only after this one is queued.
    ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  // Releasing the first guard passes the lock to waiter 0, and each later release passes it to the
  // next in line. The vector therefore records the hand-over order.
  held.reset();
  ASSERT_TRUE(eventually([&] { return done == waiters; }));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // Waiters queued as 0 through 5 and each pushed its own index, so `{0,…,5}` means they were
  // served first in, first out.
  EXPECT_EQ(**guard, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyThreads) {
  tcc::AsyncMutex<int> mutex(0);
  std::atomic<int> inside{0}, overlaps{0}, finished{0};
  constexpr int tasks = 8, rounds = 300;
  for (int t = 0; t < tasks; ++t) {
    tcc::runtime::spawn_detached(tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await mutex.lock();
        // `inside` counts the current holders; any task finding it non-zero means two held the
        // lock at once.
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Read, suspend, then write back: without exclusion, two tasks would read the same `v` and
        // one increment would be lost.
        int v = *guard;
        co_await yield_once();
        *guard = v + 1;
        inside.fetch_sub(1);
      }
      ++finished;
    }));
  }
  // 2,400 hand-overs: under a sanitizer on a loaded machine they take far
  // longer than the default bound, and a test that returned early would
  // leave the tasks writing into its frame.
  ASSERT_TRUE(eventually([&] { return finished == tasks; }, std::chrono::seconds(120)));
  EXPECT_EQ(overlaps, 0);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  // Each of 8 tasks adds 1 in each of 300 rounds, so the value must be exactly 2400.
  EXPECT_EQ(**guard, tasks * rounds);
}

TEST(AsyncMutex, CancelledWaiterNeverReceivesTheLock) {
  tcc::AsyncMutex<int> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // The lock is already held, so the wait can only end by the 10 ms deadline, and `with_deadline`
  // yields an empty result.
  EXPECT_FALSE(run_async(tcc::with_deadline(mutex.lock(), tcc::deadline_after(10ms))));
  // The timed-out waiter must have left the queue, not merely stopped listening.
  EXPECT_EQ(mutex.waiter_count(), 0u);
  held.reset();
  // Handed to the abandoned waiter, the lock would now be held forever.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardHeldByACancelledTaskIsReleased) {
  tcc::AsyncMutex<int> mutex;
  auto outcome = run_async(tcc::with_deadline(
      [&]() -> tcc::awaitable<void> {
        auto guard = co_await mutex.lock();
        tcc::Notify never;
        // `never` is never notified, so only the deadline ends this wait. The guard is destroyed
        // as the cancelled frame unwinds, and that releases the lock.
        co_await never.wait();  // cancelled here, holding the lock
      }(),
      tcc::deadline_after(10ms)));
  EXPECT_FALSE(outcome);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaitersWithDeadlinesRacingUnlocksLeaveItConsistent) {
  tcc::AsyncMutex<int> mutex(0);
  std::atomic<int> finished{0}, acquired{0};
  constexpr int tasks = 32;
  for (int t = 0; t < tasks; ++t) {
    tcc::runtime::spawn_detached(tavrin_test::hold_closure([&, t]() -> tcc::awaitable<void> {
      for (int r = 0; r < 50; ++r) {
        // Deadlines run from 0 to 39 microseconds. For example, t = 5 and r = 3 gives (35 + 3) %
        // 40 = 38. Many expire just as the lock is handed over.
        auto got = co_await tcc::with_deadline(mutex.lock(), tcc::deadline_after(std::chrono::microseconds((t * 7 + r) % 40)));
        if (got) {
          ++acquired;
          // Only successful acquisitions increment, so the final value must equal `acquired` if no
          // cancelled waiter kept or skipped a lock.
          ++**got;
          co_await yield_once();
        }
      }
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return finished == tasks; }, std::chrono::seconds(120)));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard) << "the lock must be free once every task is done";
  EXPECT_EQ(**guard, acquired.load());
  EXPECT_EQ(mutex.waiter_count(), 0u);
}

TEST(AsyncMutex, DestroyedMutexEndsItsWaiters) {
  auto mutex = std::make_unique<tcc::AsyncMutex<int>>();
  auto held = mutex->try_lock();
  ASSERT_TRUE(held);
  std::atomic<bool> aborted{false}, finished{false};
  // A raw pointer is captured because the `unique_ptr` is reset while the task still waits.
  auto* raw = mutex.get();
  tcc::runtime::spawn_detached(tavrin_test::hold_closure([&, raw]() -> tcc::awaitable<void> {
    auto lock = raw->lock();  // started before the mutex goes
    try {
      co_await std::move(lock);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
    }
    finished = true;
  }));
  // The waiter must be queued before destruction; otherwise the test would not cover a pending
  // waiter.
  ASSERT_TRUE(eventually([&] { return mutex->waiter_count() == 1; }));
  // Destroying the mutex with a waiter queued must resume that waiter by throwing `system_error`
  // with `operation_aborted`.
  mutex.reset();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  EXPECT_TRUE(aborted);
}
