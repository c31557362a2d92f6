/*
 * Checks the one-shot channel from make_oneshot: a sender consumed by send and a receiver that
 * takes the value at most once. The tests cover a value sent before or during a wait, a dropped
 * sender or receiver, ownership of an unread value, waits cut short by with_deadline or by
 * recv_until's own deadline, and races between a send and a deadline, in which the value must be
 * seen exactly once and a wait that gave up must leave it for the next read.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tavrin_control_client/sync/oneshot.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "run_async.hpp"

namespace tcc = tavrin_control_client;
using namespace std::chrono_literals;
using tavrin_test::run_async;

TEST(Oneshot, ValueSentBeforeOrDuringTheWaitArrivesOnce) {
  {
    auto [tx, rx] = tcc::make_oneshot<std::string>();
    EXPECT_TRUE(std::move(tx).send("early"));
    EXPECT_EQ(run_async(rx.recv()), "early");
    EXPECT_EQ(run_async(rx.recv()), std::nullopt) << "a value is delivered once";
  }
  {
    auto [tx, rx] = tcc::make_oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(std::move(tx).send("late"));
    });
    EXPECT_EQ(run_async(rx.recv()), "late");
    sender.join();
  }
}

TEST(Oneshot, DroppedSenderEndsTheWaitWithNothing) {
  auto [tx, rx] = tcc::make_oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // Assigning an empty sender destroys the moved-in one without sending, which ends the pending
    // recv with nullopt.
    tx = {};
  });
  EXPECT_EQ(run_async(rx.recv()), std::nullopt);
  dropper.join();
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = tcc::make_oneshot<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.is_open());
  rx = {};
  EXPECT_FALSE(tx.is_open());
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  // With the receiver gone, send returns false and destroys the value, as the expired weak pointer
  // shows, rather than holding on to it.
  EXPECT_FALSE(std::move(tx).send(std::move(value)));
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, ValueDeliveredButNeverReadIsReleasedWithTheReceiver) {
  auto [tx, rx] = tcc::make_oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  EXPECT_TRUE(std::move(tx).send(std::move(value)));
  EXPECT_FALSE(watch.expired());
  rx = {};
  // The channel owned the sent value until the receiver was destroyed.
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, CancelledWaitKeepsTheValueForTheNextOne) {
  auto [tx, rx] = tcc::make_oneshot<int>();
  // The wait ends with nullopt from with_deadline, and giving up does not close the channel for
  // the send that follows.
  EXPECT_EQ(run_async(tcc::with_deadline(rx.recv(), tcc::deadline_after(10ms))), std::nullopt);
  EXPECT_TRUE(std::move(tx).send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Oneshot, SendRacingACancelledWaitIsNeverLostNorDuplicated) {
  // The deadline and the send land at about the same time; whichever way a
  // round goes, the value is seen exactly once.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = tcc::make_oneshot<int>();
    std::thread sender([tx = std::move(tx), round]() mutable { std::move(tx).send(round); });
    // first is nullopt when the deadline of 0 to 49 microseconds won, and otherwise holds the
    // optional that recv itself returned.
    auto first = run_async(tcc::with_deadline(rx.recv(), tcc::deadline_after(std::chrono::microseconds(round % 50))));
    sender.join();
    int seen = 0;
    if (first && *first) {
      EXPECT_EQ(**first, round);
      ++seen;
    }
    // The sender has finished by now, so this recv returns at once: the value if the first wait
    // missed it, otherwise nullopt because the sender is gone.
    if (auto again = run_async(rx.recv())) {
      EXPECT_EQ(*again, round);
      ++seen;
    }
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}

TEST(Oneshot, WaitWithADeadlineEndsByTheValueTheSendersEndOrTheDeadline) {
  using tcc::RecvStatus;
  enum class Act { send_before, send_during, drop_during, nothing };
  struct Case {
    const char* name;
    Act act;
    std::chrono::milliseconds deadline;
    RecvStatus expected;
  };
  // The last case passes a deadline that has already expired: a value already present still wins
  // over it.
  const Case cases[] = {
      {"value before the wait", Act::send_before, 5000ms, RecvStatus::value},
      {"value during the wait", Act::send_during, 5000ms, RecvStatus::value},
      {"sender dropped during the wait", Act::drop_during, 5000ms, RecvStatus::closed},
      {"nothing before the deadline", Act::nothing, 30ms, RecvStatus::timed_out},
      {"value before a deadline already past", Act::send_before, 0ms, RecvStatus::value},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = tcc::make_oneshot<int>();
    if (c.act == Act::send_before) {
      EXPECT_TRUE(std::move(tx).send(7));
    }
    // With nothing to do, the sender stays here until the wait has ended:
    // dropped with the thread, it would end the wait before the deadline.
    std::optional<tcc::OneshotSender<int>> kept;
    if (c.act == Act::nothing) kept.emplace(std::move(tx));
    // The thread sleeps 20 ms before acting, so send_during and drop_during happen while
    // recv_until is already waiting.
    std::thread other([tx = std::move(tx), act = c.act]() mutable {
      std::this_thread::sleep_for(20ms);
      if (act == Act::send_during) {
        EXPECT_TRUE(std::move(tx).send(7));
      }
      if (act == Act::drop_during) tx = {};
    });
    auto started = std::chrono::steady_clock::now();
    auto got = run_async(rx.recv_until(tcc::deadline_after(c.deadline)));
    auto waited = std::chrono::steady_clock::now() - started;
    other.join();
    EXPECT_EQ(got.status, c.expected) << c.name;
    EXPECT_EQ(got.value.has_value(), c.expected == RecvStatus::value) << c.name;
    if (got.value) {
      EXPECT_EQ(*got.value, 7) << c.name;
    }
    // A timed-out wait must have lasted at least the deadline; the 5 s cases must end well under 4
    // s, showing the value or the closed sender ended them and not the timer.
    if (c.expected == RecvStatus::timed_out) {
      EXPECT_GE(waited, c.deadline) << c.name;
    }
    if (c.deadline >= 5000ms) {
      EXPECT_LT(waited, 4s) << c.name << ": the deadline timer held the wait";
    }
  }
}

TEST(Oneshot, ValueSentAfterATimedOutWaitIsKeptForTheReceiver) {
  auto [tx, rx] = tcc::make_oneshot<int>();
  // The timed-out wait leaves the channel open, so the later send still succeeds and try_recv
  // returns the value.
  EXPECT_EQ(run_async(rx.recv_until(tcc::deadline_after(5ms))).status, tcc::RecvStatus::timed_out);
  EXPECT_TRUE(std::move(tx).send(4));
  EXPECT_EQ(rx.try_recv(), 4);
}

TEST(Oneshot, SendRacingTheDeadlineOfATimedWaitIsSeenExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = tcc::make_oneshot<int>();
    std::thread sender([tx = std::move(tx), round]() mutable { std::move(tx).send(round); });
    auto first = run_async(rx.recv_until(tcc::deadline_after(std::chrono::microseconds(round % 50))));
    sender.join();
    int seen = 0;
    if (first.status == tcc::RecvStatus::value) {
      EXPECT_EQ(*first.value, round);
      ++seen;
    } else {
      // The sender always sends, so the only other status possible here is timed_out, never
      // closed.
      EXPECT_EQ(first.status, tcc::RecvStatus::timed_out);
    }
    if (auto again = rx.try_recv()) {
      EXPECT_EQ(*again, round);
      ++seen;
    }
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}

TEST(Oneshot, CancelledTimedWaitThrowsAndLeavesTheValueForLater) {
  auto [tx, rx] = tcc::make_oneshot<int>();
  // The outer deadline cancels the inner wait long before its own deadline.
  auto outer = run_async(tcc::with_deadline(rx.recv_until(tcc::deadline_after(60s)), tcc::deadline_after(10ms)), 5s);
  EXPECT_EQ(outer, std::nullopt);
  EXPECT_TRUE(std::move(tx).send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}
