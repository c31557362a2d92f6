// Jobs run one at a time in the order given, on the brief pool; and the
// thread that reports errors, which a job that blocks holds up alone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/runtime/serial_jobs.hpp>

#include "waiting.hpp"

namespace rt = tavrin_control_client::runtime;
using namespace std::chrono_literals;

namespace {

struct Record {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
};

TEST(SerialJobs, RunOneAtATimeInTheOrderGiven) {
  // Jobs given from two threads that take turns, more than one batch of
  // them, one that throws and one that gives a job of its own (which goes
  // behind the others).
  constexpr int jobs = 1000;
  auto jobs_of = rt::SerialJobs::make();
  auto record = std::make_shared<Record>();
  auto job = [record](int i) {
    return [record, i] {
      const int now = ++record->running;
      int most = record->most.load();
      while (now > most && !record->most.compare_exchange_weak(most, now)) {
      }
      {
        std::lock_guard lock(record->mutex);
        record->order.push_back(i);
      }
      --record->running;
      if (i == 10) throw std::runtime_error("job fault");
    };
  };
  std::mutex turn;
  int next = 0;
  auto give = [&] {
    for (;;) {
      std::lock_guard lock(turn);
      if (next == jobs) return;
      if (next == 20) {
        jobs_of->run([jobs_of, job, record] {
          jobs_of->run(job(jobs));
        });
      }
      jobs_of->run(job(next++));
    }
  };
  std::thread other(give);
  give();
  other.join();
  ASSERT_TRUE(tavrin_test::eventually([&] {
    std::lock_guard lock(record->mutex);
    return record->order.size() == jobs + 1;
  }, 10s));
  std::lock_guard lock(record->mutex);
  std::vector<int> given(record->order.begin(), record->order.end());
  given.erase(std::find(given.begin(), given.end(), jobs));
  std::vector<int> expected(jobs);
  for (int i = 0; i < jobs; ++i) expected[i] = i;
  EXPECT_EQ(given, expected);
  EXPECT_EQ(record->most.load(), 1);
  // The job given from inside a job runs after the one that gave it (job 20
  // and its predecessors had been given first).
  const auto nested = std::find(record->order.begin(), record->order.end(), jobs) - record->order.begin();
  EXPECT_GE(nested, 20);
}

TEST(SerialJobs, ABlockedReportHoldsUpOnlyTheReportsBehindIt) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto reported = std::make_shared<std::atomic<int>>(0);
  rt::run_report([release, reported] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ++*reported;
  });
  rt::run_report([release, reported] {
    if (*release) ++*reported;  // only after the first
  });
  auto ran = std::make_shared<std::atomic<int>>(0);
  rt::run_blocking([ran] { ++*ran; });
  rt::run_brief([ran] { ++*ran; });
  auto jobs = rt::SerialJobs::make();
  jobs->run([ran] { ++*ran; });
  EXPECT_TRUE(tavrin_test::eventually([&] { return *ran == 3; }));
  EXPECT_EQ(reported->load(), 0);
  *release = true;
  EXPECT_TRUE(tavrin_test::eventually([&] { return *reported == 2; }));
}

}  // namespace
