/*
 * Tests `with_deadline`, which races an awaitable against a time point. The operation's value is
 * returned in an optional if it finishes first; nullopt is returned, and the operation cancelled,
 * if the deadline wins; a void operation gives a true result or nullopt. Exceptions from the
 * operation propagate. An outer cancellation surfaces as an exception in the inner race rather
 * than as that race's own deadline. `deadline_after` saturates large durations and clamps negative
 * ones to now.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using tavrin_test::run_async_on;

namespace {

tcc::awaitable<std::string> after(std::chrono::milliseconds d, std::string value, std::atomic<bool>* cancelled = nullptr) {
  return tavrin_test::after(d, std::move(value), cancelled);
}

// Finishes without ever suspending, so a race against it can be decided before any timer fires.
tcc::awaitable<int> ready_now(int v) { co_return v; }

// Throws when first run; the `co_return` makes this a coroutine, so the exception leaves through
// the awaitable instead of at the call.
tcc::awaitable<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

}  // namespace

TEST(WithDeadline, OperationFinishingFirstGivesItsValue) {
  EXPECT_EQ(run_async(tcc::with_deadline(after(1ms, "done"), tcc::deadline_after(10s))), "done");
}

TEST(WithDeadline, DeadlinePassingFirstCancelsTheOperation) {
  std::atomic<bool> cancelled{false};
  auto got = run_async(tcc::with_deadline(after(10s, "late", &cancelled), tcc::deadline_after(10ms)));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(cancelled);
}

// A ready operation wins even against a deadline one second in the past; 20 repeats make sure this
// is not luck of timing.
TEST(WithDeadline, ReadyOperationKeepsItsValueEvenWithAPastDeadline) {
  auto past = std::chrono::steady_clock::now() - 1s;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run_async(tcc::with_deadline(ready_now(i), past)), i);
}

TEST(WithDeadline, ExceptionsOfTheOperationPropagate) {
  EXPECT_THROW(run_async(tcc::with_deadline(fails(), tcc::deadline_after(10s))), std::runtime_error);
}

// For a void operation, the deadline winning gives nullopt. The wait through the token from
// `prepare()`, which was taken before `notify_all`, still completes even though it starts
// afterwards.
TEST(WithDeadline, VoidOperation) {
  tcc::Notify never;
  EXPECT_EQ(run_async(tcc::with_deadline(never.wait(), tcc::deadline_after(10ms))), std::nullopt);
  auto t = never.prepare();
  never.notify_all();
  EXPECT_TRUE(run_async(tcc::with_deadline(t.wait(), tcc::deadline_after(10s))));
}

TEST(WithDeadline, CancellationFromOutsideIsNotMistakenForTheDeadline) {
  // The inner wait has a far deadline; the outer one cancels it. The inner
  // must end by cancellation (an exception), not report its own deadline.
  std::atomic<bool> inner_threw{false}, cancelled{false};
  // The outer 10ms deadline cancels this coroutine long before the inner 10s deadline. The catch
  // records that cancellation arrived as a system_error, then rethrows it so the outer race sees
  // the cancellation.
  auto inner = [&]() -> tcc::awaitable<int> {
    try {
      auto r = co_await tcc::with_deadline(after(10s, "x", &cancelled), tcc::deadline_after(10s));
      // Getting 1 or 2 would mean the inner race reported a value or its own deadline instead of
      // being cancelled.
      co_return r ? 1 : 2;
    } catch (const boost::system::system_error&) {
      inner_threw = true;
      throw;
    }
  };
  EXPECT_EQ(run_async(tcc::with_deadline(inner(), tcc::deadline_after(10ms))), std::nullopt);
  EXPECT_TRUE(inner_threw);
  EXPECT_TRUE(cancelled);
}

TEST(DeadlineAfter, SaturatesAndClampsNegatives) {
  using clock = std::chrono::steady_clock;
  // The largest duration yields `time_point::max()` instead of overflowing.
  EXPECT_EQ(tcc::deadline_after(std::chrono::nanoseconds::max()), clock::time_point::max());
  auto before = clock::now();
  // A negative duration gives a time between the two surrounding readings of now, not a time in
  // the past.
  auto d = tcc::deadline_after(-5s);
  EXPECT_GE(d, before);
  EXPECT_LE(d, clock::now());
  auto later = tcc::deadline_after(1h);
  EXPECT_GT(later, clock::now() + 59min);
}

// A race runs where its caller is when handlers there never overlap (a
// strand, a worker's own executor), and on a strand of its own otherwise:
// here an io_context of the test's own that four threads run at once.
TEST(WithDeadline, RacesFromEveryKindOfExecutor) {
  // A second context that four threads run concurrently. The work guard keeps `run()` from
  // returning before the test resets it.
  boost::asio::io_context shared_context;
  auto work = boost::asio::make_work_guard(shared_context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { shared_context.run(); });
  struct Case {
    const char* name;
    boost::asio::any_io_executor ex;
  };
  const Case cases[] = {
      {"a worker's own executor", tcc::runtime::executor()},
      {"a strand on a worker", boost::asio::make_strand(tcc::runtime::executor())},
      {"an executor four threads run", shared_context.get_executor()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 50; ++i) {
      std::atomic<bool> cancelled{false};
      EXPECT_EQ(run_async_on(c.ex, tcc::with_deadline(after(10s, "late", &cancelled), tcc::deadline_after(1ms))),
                std::nullopt);
      EXPECT_TRUE(cancelled);
      // Both branches end at about the same time: either may win, once.
      auto close_call = run_async_on(c.ex, tcc::with_deadline(after(1ms, "done"), tcc::deadline_after(1ms)));
      EXPECT_TRUE(!close_call || *close_call == "done");
    }
  }
  // Releasing the guard lets the four `run()` calls return once their work is done, so the joins
  // finish.
  work.reset();
  for (auto& t : threads) t.join();
}
