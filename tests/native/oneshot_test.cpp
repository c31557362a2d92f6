#include <chrono>
#include <memory>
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
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, CancelledWaitKeepsTheValueForTheNextOne) {
  auto [tx, rx] = tcc::make_oneshot<int>();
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
    auto first = run_async(tcc::with_deadline(rx.recv(), tcc::deadline_after(std::chrono::microseconds(round % 50))));
    sender.join();
    int seen = 0;
    if (first && *first) {
      EXPECT_EQ(**first, round);
      ++seen;
    }
    if (auto again = run_async(rx.recv())) {
      EXPECT_EQ(*again, round);
      ++seen;
    }
    EXPECT_EQ(seen, 1) << "round " << round;
  }
}
