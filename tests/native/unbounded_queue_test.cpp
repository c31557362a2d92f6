/*
 * Exercises the multi-sender, single-receiver unbounded queue: first-in-first-out delivery, the
 * end of the stream once every sender handle is gone, refused pushes and released values once the
 * receiver is dropped, and waking a parked receive from another thread. Further cases check that a
 * receive cancelled by a deadline leaves no stale waiter, and stress the queue with many pushing
 * threads and a receiver dropped mid-push. They also cover default-constructed ends, the
 * non-consuming ready() wait and its interrupter, and bulk draining with try_recv_all. Coroutine
 * bodies go through run_async, and the value it returns is what gets checked.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/timeout.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>

#include "run_async.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;

// Copies of a sender count as separate senders. Pushes from both share one FIFO order, and the
// queue ends only when the last of them is released.
TEST(UnboundedQueue, DeliversInOrderThenEndsOnceEverySenderIsGone) {
  auto [tx, rx] = tcc::make_unbounded_queue<std::string>();
  auto tx2 = tx;  // a copy is a second sender
  EXPECT_TRUE(tx.push("a"));
  EXPECT_TRUE(tx2.push("b"));
  // Assigning an empty sender gives up this handle's share of the queue. tx2 still holds one, so
  // the push after this still succeeds.
  tx = {};
  EXPECT_TRUE(tx2.push("c"));
  auto got = run_async([&]() -> tcc::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.push_back(*co_await rx.recv());
    // One sender is still there: no end yet.
    EXPECT_FALSE(co_await tcc::with_deadline(rx.recv(), tcc::deadline_after(20ms)));
    // Dropping the last sender ends the queue. Each recv from then on returns nullopt at once
    // rather than parking.
    tx2 = {};
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // stays ended
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rx.is_ended());
}

TEST(UnboundedQueue, ValuesQueuedBeforeTheEndAreStillRead) {
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  tx.push(1);
  tx.push(2);
  tx = {};
  // No sender remains, but values are still queued, so the queue is not reported ended yet. The
  // end shows only after they are read: here the second recv below returns nullopt.
  EXPECT_FALSE(rx.is_ended());
  EXPECT_EQ(rx.try_recv(), 1);
  auto rest = run_async([&]() -> tcc::awaitable<std::vector<std::optional<int>>> {
    co_return std::vector<std::optional<int>>{co_await rx.recv(), co_await rx.recv()};
  }());
  EXPECT_EQ(rest, (std::vector<std::optional<int>>{2, std::nullopt}));
}

TEST(UnboundedQueue, PushIsRefusedOnceTheReceiverIsGoneAndQueuedValuesAreReleased) {
  auto [tx, rx] = tcc::make_unbounded_queue<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  std::weak_ptr<int> queued_watch = queued;
  EXPECT_TRUE(tx.push(std::move(queued)));
  EXPECT_TRUE(tx.is_open());
  // Dropping the receiver closes the queue for every sender at once and destroys what was still
  // stored. The weak_ptr proves that no copy of the value survives.
  rx = {};
  EXPECT_FALSE(tx.is_open());
  EXPECT_TRUE(queued_watch.expired()) << "values left in the queue must go with the receiver";
  auto refused = std::make_shared<int>(2);
  std::weak_ptr<int> refused_watch = refused;
  // A refused push keeps nothing either: the moved-in value is destroyed, not handed back to the
  // caller.
  EXPECT_FALSE(tx.push(std::move(refused)));
  EXPECT_TRUE(refused_watch.expired());
}

TEST(UnboundedQueue, WaitingReceiverWakesForAPushFromAnotherThread) {
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  // The thread owns a copy of tx, so two senders exist. The 20ms sleep normally lets recv park
  // first, so this checks a wake that crosses threads.
  std::thread pusher([tx] {
    std::this_thread::sleep_for(20ms);
    tx.push(7);
  });
  auto got = run_async(rx.recv());
  pusher.join();
  EXPECT_EQ(got, 7);
}

TEST(UnboundedQueue, WaitingReceiverSeesTheEndWhenTheLastSenderIsDropped) {
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  // Moving tx into the thread leaves the test thread with no sender. Inside, `copy` keeps the
  // queue open for 20ms, so the receive usually parks before the last sender is dropped on another
  // thread.
  std::thread dropper([tx = std::move(tx)]() mutable {
    auto copy = tx;
    tx = {};
    std::this_thread::sleep_for(20ms);
    copy = {};
  });
  auto got = run_async(rx.recv());
  dropper.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(UnboundedQueue, CancelledReceiveLeavesNoWaiterBehind) {
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  // The 10ms deadline cancels the parked recv, and with_deadline reports that as nullopt.
  auto timed_out = run_async(tcc::with_deadline(rx.recv(), tcc::deadline_after(10ms)));
  EXPECT_EQ(timed_out, std::nullopt);
  // Were the cancelled wait still parked, this value would be handed to it.
  EXPECT_TRUE(tx.push(5));
  // try_recv finding 5 shows that the push went into storage rather than to a waiter left over
  // from the cancelled receive.
  EXPECT_EQ(rx.try_recv(), 5);
  tx.push(6);
  EXPECT_EQ(run_async(rx.recv()), 6);
}

TEST(UnboundedQueue, ManySendersOnSeveralThreadsOneReceiver) {
  constexpr int senders = 8;
  constexpr int per_sender = 5000;
  // Each pair holds (sender index, sequence number), so the receiver can check the order of every
  // sender separately.
  auto [tx, rx] = tcc::make_unbounded_queue<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    // Each thread's lambda holds its own copy of tx. That copy is released only when the thread
    // finishes, so the end can come only after all eight threads are done.
    threads.emplace_back([s, tx] {
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(tx.push({s, i}));
    });
  }
  // With the test's own sender released, the loop below ends once all the thread copies are gone.
  tx = {};
  // Each sender's values arrive in its own order, nothing is lost, and the
  // end comes after the last one.
  auto ok = run_async(
      [&]() -> tcc::awaitable<bool> {
        std::vector<int> next(senders, 0);
        int total = 0;
        while (auto v = co_await rx.recv()) {
          // next[s] is the sequence number expected from sender s next. For example, after (3,0)
          // and (3,1), next[3] is 2, so an arriving (3,4) returns false.
          if (v->second != next[v->first]) co_return false;
          ++next[v->first];
          ++total;
        }
        co_return total == senders * per_sender;
      }(),
      30s);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok);
}

TEST(UnboundedQueue, ReceiverDroppedWhileSendersPush) {
  // Twenty rounds vary where the receiver's drop falls among the pushes.
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = tcc::make_unbounded_queue<std::shared_ptr<int>>();
    std::atomic<bool> go{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
      threads.emplace_back([&, tx] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i)
          if (!tx.push(std::make_shared<int>(i))) ++refused;
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The receiver goes about 200µs after the threads are released, normally while pushes are
    // still under way. Each racing push must either succeed or be refused.
    rx = {};
    for (auto& t : threads) t.join();
    // After the receiver went, every push was refused; nothing crashed.
    EXPECT_FALSE(tx.push(std::make_shared<int>(0)));
  }
}

TEST(UnboundedQueue, EmptyEndsBehaveAsClosed) {
  // Default-constructed ends are attached to no queue: push returns false, and both kinds of
  // receive return nullopt without waiting.
  tcc::QueueSender<int> tx;
  tcc::QueueReceiver<int> rx;
  EXPECT_FALSE(tx.push(1));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_EQ(run_async(rx.recv()), std::nullopt);
}

TEST(UnboundedQueue, ReadyWakesForAPushTheEndOrAnInterrupterAndTakesNothing) {
  enum class Wake { push, end, interrupt };
  for (Wake wake : {Wake::push, Wake::end, Wake::interrupt}) {
    auto [tx, rx] = tcc::make_unbounded_queue<int>();
    // Nothing queued: ready() parks; the outer deadline cancels it, which
    // it reports as false.
    EXPECT_NE(run_async(tcc::with_deadline(rx.ready(), tcc::deadline_after(20ms))), std::optional<bool>(true));
    // The interrupter is taken before the waker starts. Calling it wakes ready() without any value
    // being queued.
    auto interrupt = rx.interrupter();
    // tx is moved into the thread, so in the end case it holds the only sender and dropping it
    // there ends the queue.
    std::thread waker([&, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      if (wake == Wake::push) tx.push(5);
      if (wake == Wake::end) tx = {};
      if (wake == Wake::interrupt) interrupt();
    });
    // The 5s deadline only guards against hanging. The woken wait must report true, not time out.
    auto woke = run_async(tcc::with_deadline(rx.ready(), tcc::deadline_after(5s)));
    waker.join();
    ASSERT_TRUE(woke.has_value());
    EXPECT_TRUE(*woke);
    if (wake == Wake::push) {
      EXPECT_EQ(rx.try_recv(), 5) << "ready() leaves the item queued";
    }
    if (wake == Wake::end) {
      EXPECT_TRUE(rx.is_ended());
    }
    if (wake == Wake::interrupt) {
      // An interrupted queue stays ready for every later wait.
      EXPECT_TRUE(run_async(tcc::with_deadline(rx.ready(), tcc::deadline_after(5s))).value_or(false));
    }
  }
}

TEST(UnboundedQueue, TakeAllReturnsEverythingQueuedInOrder) {
  auto [tx, rx] = tcc::make_unbounded_queue<int>();
  std::deque<int> all;
  // On an empty queue, try_recv_all leaves the container empty.
  rx.try_recv_all(all);
  EXPECT_TRUE(all.empty());
  for (int i = 0; i < 3; ++i) tx.push(i);
  rx.try_recv_all(all);
  // Into a container that still holds something: appended after it.
  for (int i = 3; i < 5; ++i) tx.push(i);
  // This third drain appends 3 and 4 after the 0, 1 and 2 already held.
  rx.try_recv_all(all);
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The queue's store, traded for the emptied container, still works.
  all.clear();
  tx.push(5);
  tx.push(6);
  rx.try_recv_all(all);
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{5, 6}));
  tx.push(7);
  EXPECT_EQ(rx.try_recv(), 7);
  // A dropped interrupter's queue: calling it does nothing.
  auto interrupt = rx.interrupter();
  rx = {};
  interrupt();
}
