#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>

#include "descriptors.hpp"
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

TEST(Runtime, TellsWhichExecutorsRunSerially) {
  namespace asio = boost::asio;
  asio::io_context own(2);
  auto worker = rt::executor();
  const auto tracked = [](asio::io_context::executor_type ex) -> asio::any_io_executor {
    return asio::prefer(ex, asio::execution::outstanding_work.tracked);
  };
  struct Case {
    const char* name;
    asio::any_io_executor ex;
    bool serial;
  };
  const Case cases[] = {
      {"a worker's own executor", worker, true},
      {"a worker's executor that tracks work", tracked(*worker.target<asio::io_context::executor_type>()), true},
      {"a strand on a worker", asio::make_strand(worker), true},
      {"an io_context of the caller's own", own.get_executor(), false},
      {"the same, tracking work", tracked(own.get_executor()), false},
      {"a strand on it", asio::make_strand(own.get_executor()), true},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::runs_serially(c.ex), c.serial) << c.name;

  EXPECT_EQ(rt::serial_executor(worker), worker) << "a worker's own executor needs no strand";
  auto made = rt::serial_executor(own.get_executor());
  EXPECT_NE(made, asio::any_io_executor(own.get_executor()));
  EXPECT_TRUE(rt::runs_serially(made)) << "a strand is put on an executor that does not run serially";
}

// What the library builds on: tasks on one worker's own executor, like
// those on a strand, never run at once.
TEST(Runtime, SpawnOnAWorkerOrAStrandSerialisesItsTasks) {
  const boost::asio::any_io_executor places[] = {rt::executor(), boost::asio::make_strand(rt::executor())};
  for (const auto& place : places) {
    std::atomic<int> inside{0}, overlaps{0}, done{0};
    constexpr int tasks = 16;
    for (int t = 0; t < tasks; ++t) {
      rt::spawn_detached(place, tavrin_test::hold_closure([&]() -> tcc::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
          if (inside.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          inside.fetch_sub(1);
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        ++done;
      }));
    }
    ASSERT_TRUE(eventually([&] { return done == tasks; }));
    EXPECT_EQ(overlaps, 0);
  }
}

TEST(Runtime, BlockingPoolGrowsToRunBlockingJobsSideBySide) {
  // Each job blocks until all of them have started, which only works when
  // the pool runs them all at once, well beyond the scheduler's width.
  constexpr int jobs = 64;
  auto all_started = std::make_shared<tavrin_test::TimedLatch>(jobs);
  std::atomic<int> passed{0}, on_worker{0};
  for (int i = 0; i < jobs; ++i) {
    rt::run_blocking([all_started, &passed, &on_worker] {
      if (rt::in_worker_thread()) ++on_worker;
      all_started->count_down();
      // Bounded: a pool that does not grow fails the test instead of hanging.
      if (all_started->wait(10s)) ++passed;
    });
  }
  ASSERT_TRUE(eventually([&] { return passed == jobs; }));
  EXPECT_EQ(on_worker, 0) << "blocking jobs must not run on the scheduler's workers";
}

TEST(Runtime, BriefJobsNeverWaitBehindAFullBlockingPool) {
  // More blocking jobs than the blocking pool has threads (512) block until
  // released; brief jobs still run at once, on threads of their own, and
  // the blocking jobs beyond the pool's threads run once threads are free.
  constexpr int blocked = 512 + 8;
  // The jobs sleep until released (bounded, so a broken pool fails the test
  // rather than hanging it); with hundreds of threads, polling would starve
  // the pool's own thread starts on a small machine.
  auto release = std::make_shared<tavrin_test::TimedLatch>();
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < blocked; ++i) {
    rt::run_blocking([release, started, finished] {
      ++*started;
      release->wait(60s);
      ++*finished;
    });
  }
  ASSERT_TRUE(tavrin_test::eventually([&] { return *started == 512; }, 30s)) << *started << " of 512 started";
  auto brief = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 32; ++i) {
    rt::run_brief([brief, release] {
      if (!release->is_open() && !rt::in_worker_thread()) ++*brief;
    });
  }
  const bool all_brief = eventually([&] { return *brief == 32; });
  const int started_meanwhile = *started;
  release->count_down();
  EXPECT_TRUE(all_brief) << *brief << " of 32 brief jobs ran while the blocking pool was full";
  EXPECT_EQ(started_meanwhile, 512);
  EXPECT_TRUE(eventually([&] { return *finished == blocked; }));
}

TEST(Runtime, BlockingPoolSurvivesAThrowingJob) {
  rt::run_blocking([] { throw std::runtime_error("job fault"); });
  std::atomic<bool> ran{false};
  rt::run_blocking([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

namespace {

// The threads of this process, from the kernel's count.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

[[noreturn]] void fail_child(const char* what) {
  std::fprintf(stderr, "%s (threads now %d)\n", what, thread_count());
  std::_Exit(1);
}

// The runtime is process-wide and built once, so these run in a fresh
// process of their own, where nothing has built it yet.
void in_fresh_process() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

[[noreturn]] void scheduler_build_that_fails_part_way() {
  setenv("TAVRIN_CONTROL_WORKER_THREADS", "3", 1);
  // A sanitizer may start a thread of its own with the process's first
  // thread; let it do so before the baseline is taken.
  std::thread([] {}).join();
  const int before = thread_count();
  rt::test_hooks::fail_thread_starts(1, 2);  // the third worker cannot be made
  bool threw = false;
  try {
    (void)rt::executor();
  } catch (const std::system_error&) {
    threw = true;
  }
  if (!threw) fail_child("the failed build did not fail the call");
  if (thread_count() != before) fail_child("the failed build left threads behind");

  // The next call builds the whole scheduler.
  if (rt::worker_count() != 3) fail_child("the retried build has the wrong width");
  if (thread_count() != before + 3) fail_child("the retried build has the wrong thread count");
  if (tavrin_test::run_async([]() -> tcc::awaitable<int> { co_return 7; }(), 5s) != 7)
    fail_child("the retried scheduler does not run tasks");
  std::_Exit(0);
}

[[noreturn]] void blocking_jobs_without_threads() {
  // No thread at all and no scheduler, so nothing could run the job later
  // (and nothing serves a connection): the submitting thread runs it before
  // returning.
  rt::test_hooks::fail_thread_starts(1000);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> inline_ran{false};
  rt::run_blocking([&] { inline_ran = std::this_thread::get_id() == caller; });
  if (!inline_ran) fail_child("the job did not run on the submitting thread");
  // A job that submits another while it runs there: both run.
  std::atomic<int> nested{0};
  rt::run_blocking([&] {
    rt::run_blocking([&] { ++nested; });
    ++nested;
  });
  if (nested != 2) fail_child("a job submitted from an inline job was stranded");

  // Threads can be had again: the next submit makes one.
  rt::test_hooks::fail_thread_starts(0);
  std::atomic<int> on_pool{0};
  rt::run_blocking([&] { on_pool = std::this_thread::get_id() == caller ? 2 : 1; });
  if (!tavrin_test::eventually([&] { return on_pool != 0; }, 5s)) fail_child("the pool job never ran");
  if (on_pool != 1) fail_child("the pool job ran on the submitting thread");

  // One failed start while the pool's thread is busy: the job waits for it.
  tavrin_test::TimedLatch release;
  std::atomic<bool> second{false};
  rt::run_blocking([&] { release.wait(5s); });
  rt::test_hooks::fail_thread_starts(1);
  rt::run_blocking([&] { second = true; });
  release.count_down();
  if (!tavrin_test::eventually([&] { return second.load(); }, 5s))
    fail_child("a job queued behind a busy thread never ran");
  std::_Exit(0);
}

[[noreturn]] void pool_jobs_without_threads_from_a_worker() {
  setenv("TAVRIN_CONTROL_WORKER_THREADS", "1", 1);
  (void)rt::worker_count();  // built while threads can be had
  struct Pool {
    const char* name;
    void (*submit)(std::function<void()>);
  };
  const Pool pools[] = {{"blocking", &rt::run_blocking}, {"brief", &rt::run_brief}, {"report", &rt::run_report}};
  constexpr int count = 3;

  // Handed over on a worker, as a connection's reader hands a handler's job
  // over, while no thread can be made and the pools have none: the jobs
  // wait, and the worker goes on at once.
  rt::test_hooks::fail_thread_starts(1000);
  std::atomic<std::thread::id> ran_on[count];
  std::atomic<int> ran{0};
  std::promise<std::thread::id> submitted;
  boost::asio::post(rt::executor(), [&] {
    for (int i = 0; i < count; ++i) {
      pools[i].submit([&, i] {
        ran_on[i] = std::this_thread::get_id();
        ++ran;
      });
    }
    submitted.set_value(std::this_thread::get_id());
  });
  auto done = submitted.get_future();
  if (done.wait_for(5s) != std::future_status::ready) fail_child("the worker was held up by the jobs it handed over");
  const std::thread::id worker = done.get();
  if (ran != 0) fail_child("a job ran while no thread could be made");

  // Threads can be had again: with no further submit, each pool starts a
  // thread of its own for its job.
  rt::test_hooks::fail_thread_starts(0);
  if (!tavrin_test::eventually([&] { return ran == count; }, 5s)) fail_child("a queued job never ran");
  for (int i = 0; i < count; ++i) {
    if (ran_on[i] == worker) {
      std::fprintf(stderr, "%s: ", pools[i].name);
      fail_child("the job ran on the worker that handed it over");
    }
  }

  // A pool whose only thread is busy, and a start that fails: the job does
  // not wait for that thread when another can be started a moment later.
  tavrin_test::TimedLatch release;
  std::atomic<bool> held{false};
  std::atomic<bool> second{false};
  rt::run_blocking([&] {
    held = true;
    release.wait(10s);
  });
  if (!tavrin_test::eventually([&] { return held.load(); }, 5s)) fail_child("the blocking job never ran");
  rt::test_hooks::fail_thread_starts(1);
  rt::run_blocking([&] { second = true; });
  const bool beside = tavrin_test::eventually([&] { return second.load(); }, 5s);
  release.count_down();
  if (!beside) fail_child("a job queued while no thread could be made waited for the busy thread");
  std::_Exit(0);
}

using tavrin_test::open_descriptors;

void set_descriptor_soft_limit(rlim_t soft) {
  if (!tavrin_test::set_descriptor_soft_limit(soft)) fail_child("cannot set the descriptor limit");
}

[[noreturn]] void scheduler_build_without_descriptors() {
  setenv("TAVRIN_CONTROL_WORKER_THREADS", "4", 1);
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  const int before = open_descriptors();
  if (before < 0) fail_child("cannot list the open descriptors");
  // No descriptor to be had: the build fails at once, with the system's error.
  set_descriptor_soft_limit(0);
  int error = 0;
  try {
    (void)rt::executor();
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  set_descriptor_soft_limit(original.rlim_cur);
  if (error != EMFILE) fail_child("the build without descriptors did not fail with EMFILE");
  if (open_descriptors() != before) fail_child("the failed build left descriptors behind");

  // The next call builds it, and every worker holds its event loop's three
  // descriptors from then on, before any socket or timer is made on it.
  if (rt::worker_count() != 4) fail_child("the retried build has the wrong width");
  if (open_descriptors() != before + 3 * 4) fail_child("the workers do not hold three descriptors each");
  std::_Exit(0);
}
}  // namespace

TEST(RuntimeThreadFailure, ASchedulerBuildThatFailsPartWayLeavesNothingAndIsRetried) {
  in_fresh_process();
  EXPECT_EXIT(scheduler_build_that_fails_part_way(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeThreadFailure, ABlockingJobIsNeverStrandedWithoutAThread) {
  in_fresh_process();
  EXPECT_EXIT(blocking_jobs_without_threads(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeThreadFailure, AJobHandedOverWithoutAThreadWaitsForOneAndNeverRunsOnItsCaller) {
  in_fresh_process();
  EXPECT_EXIT(pool_jobs_without_threads_from_a_worker(), ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeDescriptors, EachWorkerHoldsItsEventLoopFromTheBuildAndABuildWithoutDescriptorsFails) {
  in_fresh_process();
  EXPECT_EXIT(scheduler_build_without_descriptors(), ::testing::ExitedWithCode(0), "");
}
