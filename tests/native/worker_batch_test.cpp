#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/sync/worker_batch.hpp>

namespace tavrin_control_client {
namespace {

namespace asio = boost::asio;

struct Entry {
  std::function<void()> run;
  void operator()() noexcept { run(); }
};

using Batch = WorkerBatch<Entry>;

TEST(WorkerBatch, EntriesFromSeveralThreadsRunInOneGoOnTheLoopsThreadInTheirOrder) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  constexpr int threads = 4;
  constexpr int per_thread = 200;
  std::vector<std::vector<int>> seen(threads);
  std::vector<std::thread::id> ran_on;
  std::vector<std::thread> pushers;
  for (int t = 0; t < threads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        Batch::of(ex).push(ex, Entry{[&, t, i] {
                             seen[t].push_back(i);
                             ran_on.push_back(std::this_thread::get_id());
                           }});
      }
    });
  }
  for (auto& p : pushers) p.join();

  // One queued run for all of them, and the look it queued after them,
  // which finds none.
  EXPECT_EQ(context.run(), 2u);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i < per_thread; ++i) EXPECT_EQ(seen[t][i], i);
  }
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WorkerBatch, AnEntryPushedWhileABatchRunsGoesWithTheNextRun) {
  asio::io_context context(1);
  auto ex = context.get_executor();
  std::vector<int> order;
  Batch::of(ex).push(ex, Entry{[&] {
                       order.push_back(1);
                       Batch::of(ex).push(ex, Entry{[&] { order.push_back(3); }});
                       order.push_back(2);
                     }});
  // The first run queued the next itself, which took the entry; the run
  // after that found none.
  EXPECT_EQ(context.run(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Later pushes post again once a run has found none.
  context.restart();
  Batch::of(ex).push(ex, Entry{[&] { order.push_back(4); }});
  EXPECT_EQ(context.run(), 2u);
  EXPECT_EQ(order.back(), 4);
}

// The batch keeps where it posts its runs; a tracked executor kept as it was
// would keep the loop from ever running out of work.
TEST(WorkerBatch, ALoopWhoseBatchRanRunsOutOfWorkAfterATrackedPush) {
  asio::io_context context(1);
  auto tracked = asio::prefer(asio::any_io_executor(context.get_executor()), asio::execution::outstanding_work.tracked);
  int ran = 0;
  Batch::of(tracked).push(tracked, Entry{[&] { ++ran; }});
  tracked = asio::any_io_executor();  // the test's own hold on the loop
  context.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(context.stopped());  // out of work, not out of time
}

TEST(WorkerBatch, EachLoopHasItsOwnBatchAndALoopDestroyedUnrunFreesItsEntries) {
  auto held = std::make_shared<int>(0);
  std::vector<int> ran;
  {
    asio::io_context first(1);
    asio::io_context second(1);
    Batch::of(first.get_executor()).push(first.get_executor(), Entry{[&ran, held] { ran.push_back(1); }});
    Batch::of(second.get_executor()).push(second.get_executor(), Entry{[&ran] { ran.push_back(2); }});
    EXPECT_NE(&Batch::of(first.get_executor()), &Batch::of(second.get_executor()));
    EXPECT_EQ(second.run(), 2u);  // the run, and the look after it
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_EQ(held.use_count(), 2);
  }
  // `first` never ran: its entry was dropped with it, not run.
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace tavrin_control_client
