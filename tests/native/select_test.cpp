/*
 * Tests select_fair, which races two awaitables and returns a variant whose index tells which
 * branch won. The tests check that the first to finish wins and the loser sees its cancellation,
 * that a void branch becomes std::monostate, that two ready branches are drawn fairly, that the
 * winner's exception is rethrown, and that a cancellation from outside reaches both branches.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/sync/select.hpp>
#include <tavrin_control_client/sync/stop_signal.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>

#include "run_async.hpp"
#include "waiting.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;
using tavrin_test::after;

namespace {


// Completes without suspending, so two of these make both branches ready at once.
template <class T>
tcc::awaitable<T> ready_now(T v) {
  co_return v;
}

// Throws before any suspension; the co_return only makes this a coroutine.
tcc::awaitable<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

}  // namespace

TEST(SelectFair, FirstToFinishWinsAndTheLoserIsCancelled) {
  // Distinct branch types show which side each result came from, whichever
  // order the branches were started in.
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> a_cancelled{false}, b_cancelled{false};
    auto left = run_async(tcc::select_fair(after(1ms, 7, nullptr), after(10s, std::string("slow"), &b_cancelled)));
    ASSERT_EQ(left.index(), 0u);
    EXPECT_EQ(std::get<0>(left), 7);
    EXPECT_TRUE(b_cancelled);
    auto right = run_async(tcc::select_fair(after(10s, 1, &a_cancelled), after(1ms, std::string("fast"))));
    ASSERT_EQ(right.index(), 1u);
    EXPECT_EQ(std::get<1>(right), "fast");
    EXPECT_TRUE(a_cancelled);
  }
}

TEST(SelectFair, VoidBranchesShowAsMonostate) {
  tcc::StopSignal stop;
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  // The stop is given before the race while the queue stays empty, so only the stop branch can
  // finish and index 0 must win.
  stop.signal();
  auto r = run_async(tcc::select_fair(stop.wait(), rx.recv()));
  // A void branch maps to std::monostate, and recv() keeps its own std::optional<int> type.
  static_assert(std::is_same_v<decltype(r), std::variant<std::monostate, std::optional<int>>>);
  EXPECT_EQ(r.index(), 0u);
}

TEST(SelectFair, BothReadyIsDrawnFairly) {
  // Both branches are ready at once: each must win about half the time.
  // 400 draws below 100 wins for one side has a probability under 1e-20.
  int left = 0;
  constexpr int draws = 400;
  for (int i = 0; i < draws; ++i) {
    auto r = run_async(tcc::select_fair(ready_now(1), ready_now(std::string("b"))));
    if (r.index() == 0) ++left;
  }
  // Each side must win more than 100 of the 400 draws, so the left side's count must fall strictly
  // between 100 and 300.
  EXPECT_GT(left, 100);
  EXPECT_LT(left, draws - 100);
}

TEST(SelectFair, ReadyQueueAgainstAGivenStopBothGetTheirTurn) {
  // The session writer's situation: messages queued and the stop given.
  tcc::StopSignal stop;
  stop.signal();
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  // With 1000 messages queued and only 200 draws, the receive branch is ready on every draw.
  for (int i = 0; i < 1000; ++i) tx.push(i);
  int messages = 0, stops = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = run_async(tcc::select_fair(rx.recv(), stop.wait()));
    if (r.index() == 0)
      ++messages;
    else
      ++stops;
  }
  EXPECT_GT(messages, 20);
  EXPECT_GT(stops, 20);
}

TEST(SelectFair, ExceptionOfTheWinnerPropagates) {
  // Both orders are tried, so a failing branch wins in either position.
  EXPECT_THROW(run_async(tcc::select_fair(fails(), after(10s, 1))), std::runtime_error);
  EXPECT_THROW(run_async(tcc::select_fair(after(10s, 1), fails())), std::runtime_error);
}

TEST(SelectFair, CancellationFromOutsideReachesBothBranches) {
  std::atomic<bool> a_cancelled{false}, b_cancelled{false};
  // The 10 ms deadline ends the race long before either 10 s branch, so with_deadline yields
  // nullopt.
  auto outcome = run_async(tcc::with_deadline(
      tcc::select_fair(after(10s, 1, &a_cancelled), after(10s, 2, &b_cancelled)), tcc::deadline_after(10ms)));
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_TRUE(a_cancelled);
  EXPECT_TRUE(b_cancelled);
}
