#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>

#include "run_async.hpp"
#include "waiting.hpp"

namespace tcc = tavrin_control_client;
namespace rt = tavrin_control_client::runtime;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F cond) {
  return tavrin_test::eventually(cond, 10s);
}

}  // namespace

TEST(Runtime, ParsesTheWorkerCountSetting) {
  struct Case {
    const char* text;
    std::optional<unsigned> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"0", std::nullopt},   {"1", 1u},
      {"8", 8u},               {"0012", 12u},        {"4096", 4096u},       {"4097", std::nullopt},
      {"99999", std::nullopt}, {"-3", std::nullopt}, {"+3", std::nullopt},  {" 3", std::nullopt},
      {"3 ", std::nullopt},    {"3x", std::nullopt}, {"1e3", std::nullopt}, {"2.5", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt::parse_worker_threads(c.text), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(Runtime, TasksRunOnWorkerThreads) {
  EXPECT_GE(rt::worker_count(), 1u);
  EXPECT_FALSE(rt::in_worker_thread());
  std::atomic<int> on_worker{-1};
  rt::spawn_detached(tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
    on_worker = rt::in_worker_thread() ? 1 : 0;
    co_return;
  }));
  ASSERT_TRUE(eventually([&] { return on_worker != -1; }));
  EXPECT_EQ(on_worker, 1);
}

TEST(Runtime, AnEscapingExceptionEndsOnlyItsTask) {
  for (int i = 0; i < 50; ++i) {
    rt::spawn_detached(tavrin_test::hold_closure([]() -> tcc::awaitable<void> {
      throw std::runtime_error("task fault");
      co_return;
    }));
  }
  // The scheduler and its workers are still there.
  EXPECT_EQ(tavrin_test::run_async([]() -> tcc::awaitable<int> { co_return 42; }()), 42);
}

TEST(Runtime, SpawnOnAStrandSerialisesItsTasks) {
  auto strand = boost::asio::make_strand(rt::executor());
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  constexpr int tasks = 16;
  for (int t = 0; t < tasks; ++t) {
    rt::spawn_detached(strand, tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return done == tasks; }));
  EXPECT_EQ(overlaps, 0);
}

TEST(Runtime, BlockingPoolGrowsToRunBlockingJobsSideBySide) {
  // Each job blocks until all of them have started, which only works when
  // the pool runs them all at once, well beyond the scheduler's width.
  constexpr int jobs = 64;
  auto all_started = std::make_shared<std::latch>(jobs);
  std::atomic<int> passed{0}, on_worker{0};
  for (int i = 0; i < jobs; ++i) {
    rt::run_blocking([all_started, &passed, &on_worker] {
      if (rt::in_worker_thread()) ++on_worker;
      all_started->count_down();
      // Bounded: a pool that does not grow fails the test instead of hanging.
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!all_started->try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (all_started->try_wait()) ++passed;
    });
  }
  ASSERT_TRUE(eventually([&] { return passed == jobs; }));
  EXPECT_EQ(on_worker, 0) << "blocking jobs must not run on the scheduler's workers";
}

TEST(Runtime, BlockingPoolSurvivesAThrowingJob) {
  rt::run_blocking([] { throw std::runtime_error("job fault"); });
  std::atomic<bool> ran{false};
  rt::run_blocking([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}
