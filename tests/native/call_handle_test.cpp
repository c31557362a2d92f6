// The call handle: its fields from either origin and its one-reader queue.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "run_async.hpp"
#include "waiting.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;

SipEvent named(std::string name) {
  EventFrame frame;
  frame.event = std::move(name);
  frame.channel = "ch";
  return SipEvent::from_frame(std::move(frame));
}

TEST(CallHandle, SnapshotWithoutVarsStillCarriesEveryKey) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  ChannelSnapshot snapshot;
  snapshot.channel = "ch";
  auto call = CallHandle::from_snapshot(snapshot, nullptr, std::move(rx));
  EXPECT_TRUE(call->reattached);
  EXPECT_EQ(call->call_id, std::optional<std::string>(""));
  EXPECT_EQ(call->sip_call_id, std::optional<std::string>(""));
  EXPECT_EQ(call->app, std::nullopt);
  EXPECT_EQ(call->payload.dump(), R"({"call_id":"","channel":"ch","sip_call_id":"","state":"","vars":{}})");
}

TEST(CallHandle, OneReaderAtATime) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  EventFrame start;
  start.event = "StasisStart";
  start.channel = "ch";
  auto call = CallHandle::from_stasis_start(std::move(start), nullptr, std::move(rx));

  auto first = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  tx.push(named("PlayStarted"));
  // Exactly one reader gets it; the other still waits.
  std::future<std::optional<SipEvent>>* ready = nullptr;
  for (int i = 0; i < 5000 && !ready; ++i) {
    if (first.wait_for(1ms) == std::future_status::ready) ready = &first;
    else if (second.wait_for(0ms) == std::future_status::ready) ready = &second;
  }
  ASSERT_NE(ready, nullptr);
  auto& got = *ready;
  auto& waiting = ready == &first ? second : first;
  EXPECT_EQ(got.get()->kind.name(), "PlayStarted");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  tx.push(named("PlayFinished"));
  tx = QueueSender<SipEvent>();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->kind.name(), "PlayFinished");
  EXPECT_EQ(tavrin_test::run_async(CallHandle::next_event(call), 5s), std::nullopt);
}

std::shared_ptr<CallHandle> make_call(QueueReceiver<SipEvent> rx) {
  return std::make_shared<CallHandle>("ch", std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr, std::move(rx),
                                      false);
}

std::optional<std::string> name_of(const std::optional<SipEvent>& ev) {
  if (!ev) return std::nullopt;
  return std::string(ev->kind.name());
}

// The reader is waiting with the lock held once nobody else can take it.
void wait_until_locked(CallHandle& call) {
  ASSERT_TRUE(tavrin_test::eventually([&] { return !call.events.try_lock(); }));
}

TEST(CallHandle, AWaitHoldsTheHandleItReads) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));
  std::weak_ptr<CallHandle> weak = call;

  // The caller lets go before the wait has even started.
  auto wait = CallHandle::next_event(std::move(call));
  EXPECT_FALSE(weak.expired());
  tx.push(named("PlayStarted"));
  EXPECT_EQ(name_of(tavrin_test::run_async(std::move(wait), 5s)), "PlayStarted");
  EXPECT_TRUE(tavrin_test::eventually([&] { return weak.expired(); }));
}

TEST(CallHandle, ReadersAreServedInTheOrderTheyBeganToWait) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));

  auto first = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  wait_until_locked(*call);
  auto second = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  ASSERT_TRUE(tavrin_test::eventually([&] { return call->events.waiter_count() == 1; }));

  tx.push(named("PlayStarted"));
  tx.push(named("PlayFinished"));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name_of(first.get()), "PlayStarted");
  EXPECT_EQ(name_of(second.get()), "PlayFinished");
}

TEST(CallHandle, AnAbandonedReaderLosesNothing) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));
  auto soon = [] { return deadline_after(30ms); };

  // Abandoned while waiting for an event: the next reader gets it.
  EXPECT_EQ(tavrin_test::run_async(with_deadline(CallHandle::next_event(call), soon()), 5s), std::nullopt);
  tx.push(named("PlayStarted"));
  EXPECT_EQ(name_of(tavrin_test::run_async(CallHandle::next_event(call), 5s)), "PlayStarted");

  // Abandoned while waiting for the lock behind another reader: it leaves
  // the line, and the two events go to the holder and the reader after it.
  auto holder = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  wait_until_locked(*call);
  EXPECT_EQ(tavrin_test::run_async(with_deadline(CallHandle::next_event(call), soon()), 5s), std::nullopt);
  EXPECT_EQ(call->events.waiter_count(), 0u);
  tx.push(named("ChannelDtmfReceived"));
  tx.push(named("StasisEnd"));
  ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name_of(holder.get()), "ChannelDtmfReceived");
  EXPECT_EQ(name_of(tavrin_test::run_async(CallHandle::next_event(call), 5s)), "StasisEnd");
  tx = QueueSender<SipEvent>();
  EXPECT_EQ(tavrin_test::run_async(CallHandle::next_event(call), 5s), std::nullopt);
}

// A taken event that its reader could not hand on goes back: the reader
// waiting behind it, and any after, read it first, then what came while it
// was out, then the end, even when the queue ended meanwhile.
TEST(CallHandle, ATakenEventPutBackIsReadNextAheadOfLaterOnesAndTheEnd) {
  struct Case {
    const char* name;
    bool end_while_out;
  };
  for (const Case& c : {Case{"queue open", false}, Case{"queue ended while out", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_unbounded_queue<SipEvent>();
    auto call = make_call(std::move(rx));
    tx.push(named("ChannelDtmfReceived"));
    auto taken = tavrin_test::run_async(CallHandle::take_event(call), 5s);
    ASSERT_TRUE(taken.event);

    // While the hold lasts, the next reader waits, even with an event queued.
    auto next = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
    tx.push(named("StasisEnd"));
    if (c.end_while_out) tx = QueueSender<SipEvent>();
    ASSERT_TRUE(tavrin_test::eventually([&] { return call->events.waiter_count() == 1; }));
    EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);

    taken.put_back();
    taken = CallHandle::TakenEvent{};  // lets go of the hold
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(name_of(next.get()), "ChannelDtmfReceived");
    EXPECT_EQ(name_of(tavrin_test::run_async(CallHandle::next_event(call), 5s)), "StasisEnd");
    tx = QueueSender<SipEvent>();
    EXPECT_EQ(tavrin_test::run_async(CallHandle::next_event(call), 5s), std::nullopt);
  }
}

// A take_event started on `ex` under a cancellation signal of its own, and
// how it ended: by an exception, or with the TakenEvent it yielded.
struct CancellableTake {
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<std::promise<std::pair<std::exception_ptr, CallHandle::TakenEvent>>> ended =
      std::make_shared<std::promise<std::pair<std::exception_ptr, CallHandle::TakenEvent>>>();
  std::future<std::pair<std::exception_ptr, CallHandle::TakenEvent>> outcome = ended->get_future();
  boost::asio::any_io_executor ex;

  CancellableTake(boost::asio::any_io_executor on, std::shared_ptr<CallHandle> call) : ex(std::move(on)) {
    boost::asio::co_spawn(ex, CallHandle::take_event(std::move(call)),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [ended = ended](std::exception_ptr e, CallHandle::TakenEvent taken) {
                                ended->set_value({e, std::move(taken)});
                              }));
  }
  // Cancels it on its own executor, as a cancelled future's task is.
  void cancel() const {
    boost::asio::post(ex, [signal = signal] { signal->emit(boost::asio::cancellation_type::all); });
  }
};

// A reader whose wait is cancelled (its time limit ran out) ends without an
// exception and takes nothing, whether it waited for an event with the hold
// or for the hold behind another reader: readers under short time limits are
// cancelled by the thousand, and an exception thrown through their coroutines
// costs far more than the wait. The event that comes next goes to the next
// reader.
TEST(CallHandle, ACancelledTakeEndsWithoutAnExceptionAndTakesNothing) {
  struct Case {
    const char* name;
    bool behind_another;
  };
  for (const Case& c : {Case{"waiting for an event", false}, Case{"waiting for the hold", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_unbounded_queue<SipEvent>();
    auto call = make_call(std::move(rx));
    auto ex = runtime::executor();
    std::future<std::optional<SipEvent>> holder;
    if (c.behind_another) {
      holder = boost::asio::co_spawn(ex, CallHandle::next_event(call), boost::asio::use_future);
      wait_until_locked(*call);
    }
    CancellableTake take(ex, call);
    if (c.behind_another) {
      ASSERT_TRUE(tavrin_test::eventually([&] { return call->events.waiter_count() == 1; }));
    } else {
      wait_until_locked(*call);
    }
    take.cancel();
    ASSERT_EQ(take.outcome.wait_for(5s), std::future_status::ready);
    auto [error, taken] = take.outcome.get();
    EXPECT_FALSE(error) << "the cancelled wait threw";
    EXPECT_TRUE(taken.cancelled);
    EXPECT_FALSE(taken.event);
    EXPECT_FALSE(taken.queue) << "a cancelled reader keeps no hold";
    EXPECT_EQ(call->events.waiter_count(), 0u);

    tx.push(named("PlayStarted"));
    if (c.behind_another) {
      ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(name_of(holder.get()), "PlayStarted");
    } else {
      EXPECT_EQ(name_of(tavrin_test::run_async(CallHandle::next_event(call), 5s)), "PlayStarted");
    }
  }
}

// A cancel that lands as the event arrives, or as the hold passes from the
// reader before: in every round the reader either took the event (not
// cancelled) or took nothing, never by an exception, and each event is read
// exactly once, in order, by it or by the reader after it.
TEST(CallHandle, ACancelRacingTheEventOrTheHoldLosesNothingAndThrowsNothing) {
  constexpr int rounds = 300;
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));
  auto ex = runtime::executor();
  int taken_by_cancelled = 0;
  for (int round = 0; round < rounds; ++round) {
    // Odd rounds: the reader waits for the hold, which the round's first
    // read holds until the event comes.
    std::future<std::optional<SipEvent>> before;
    if (round % 2 == 1) {
      before = boost::asio::co_spawn(ex, CallHandle::next_event(call), boost::asio::use_future);
      wait_until_locked(*call);
    }
    CancellableTake take(ex, call);
    std::thread pusher([&tx = tx, round] { tx.push(named(round % 2 == 1 ? "PlayStarted" : "ChannelDtmfReceived")); });
    take.cancel();
    pusher.join();
    if (round % 2 == 1) {
      tx.push(named("ChannelDtmfReceived"));
      ASSERT_EQ(before.wait_for(5s), std::future_status::ready);
      ASSERT_EQ(name_of(before.get()), "PlayStarted");
    }
    ASSERT_EQ(take.outcome.wait_for(5s), std::future_status::ready);
    auto [error, taken] = take.outcome.get();
    ASSERT_FALSE(error) << "round " << round << ": the cancelled wait threw";
    if (taken.event) {
      ASSERT_FALSE(taken.cancelled);
      ASSERT_EQ(name_of(taken.event), "ChannelDtmfReceived");
      ++taken_by_cancelled;
      continue;
    }
    ASSERT_TRUE(taken.cancelled);
    ASSERT_EQ(name_of(tavrin_test::run_async(CallHandle::next_event(call), 5s)), "ChannelDtmfReceived")
        << "round " << round;
  }
  auto hold = call->events.try_lock();
  ASSERT_TRUE(hold);
  EXPECT_FALSE((*hold)->try_recv()) << "an event was left behind";
  // Both outcomes came up, or the rounds did not show the window.
  EXPECT_GT(taken_by_cancelled, 0);
  EXPECT_LT(taken_by_cancelled, rounds);
}

// A read taken at once gets an event only when it is queued and no read is
// ahead: none holding the lock, waiting for it, or started and on its way
// to it. The end is taken so too; an empty open queue means waiting.
TEST(CallHandle, ATakeAtOnceNeverGetsAheadOfAReadBegunBeforeIt) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));
  EXPECT_FALSE(CallHandle::try_take_event(*call)) << "nothing queued yet";

  tx.push(named("PlayStarted"));
  {
    // A read that has begun but not reached the lock keeps it from others.
    CallHandle::StartingRead starting(call);
    EXPECT_FALSE(CallHandle::try_take_event(*call));
    auto ahead = tavrin_test::run_async(CallHandle::take_event(call, std::move(starting)), 5s);
    EXPECT_EQ(name_of(ahead.event), "PlayStarted");
    EXPECT_EQ(call->reads_starting.load(), 0u);
    tx.push(named("PlayFinished"));
    EXPECT_FALSE(CallHandle::try_take_event(*call)) << "the hold of the read ahead";
    ahead.put_back();
  }
  auto again = CallHandle::try_take_event(*call);
  ASSERT_TRUE(again);
  EXPECT_EQ(name_of(again->event), "PlayStarted") << "the event put back, first";

  // While this take holds the queue, a reader waits behind it, and a take
  // at once after that reader finds it waiting.
  auto behind = boost::asio::co_spawn(runtime::executor(), CallHandle::next_event(call), boost::asio::use_future);
  ASSERT_TRUE(tavrin_test::eventually([&] { return call->events.waiter_count() == 1; }));
  EXPECT_FALSE(CallHandle::try_take_event(*call));
  *again = CallHandle::TakenEvent{};
  ASSERT_EQ(behind.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(name_of(behind.get()), "PlayFinished");

  // A StartingRead that never runs lets go as it goes.
  { CallHandle::StartingRead dropped(call); }
  EXPECT_EQ(call->reads_starting.load(), 0u);

  tx.push(named("StasisEnd"));
  tx = QueueSender<SipEvent>();
  auto last = CallHandle::try_take_event(*call);
  ASSERT_TRUE(last);
  EXPECT_EQ(name_of(last->event), "StasisEnd");
  *last = CallHandle::TakenEvent{};
  for (int i = 0; i < 2; ++i) {
    auto end = CallHandle::try_take_event(*call);
    ASSERT_TRUE(end) << "the end is there at once";
    EXPECT_FALSE(end->event);
    EXPECT_FALSE(end->queue) << "no hold for the end";
  }
}

// Takes at once on one thread and waiting reads begun from it, in turn,
// while another thread pushes: every event is read once, in order. The
// waiting reads start on one worker, in the order they began, as those of
// one loop do.
TEST(CallHandle, TakesAtOnceAndWaitingReadsTogetherReadEveryEventInOrder) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  auto call = make_call(std::move(rx));
  const boost::asio::any_io_executor home = runtime::executor();
  constexpr int count = 3000;
  std::thread pusher([&tx] {
    for (int i = 0; i < count; ++i) tx.push(named("E" + std::to_string(i)));
    tx = QueueSender<SipEvent>();
  });
  std::vector<std::string> read;
  std::vector<std::future<std::optional<SipEvent>>> waiting;
  auto collect = [&] {
    for (auto& w : waiting) {
      ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
      if (auto ev = w.get()) read.emplace_back(ev->kind.name());
    }
    waiting.clear();
  };
  for (int round = 0; read.size() < static_cast<std::size_t>(count) && round < 100000; ++round) {
    if (round % 3 == 0) {
      // A waiting read, counted as starting from here, as the module counts it.
      CallHandle::StartingRead starting(call);
      auto read_one = [](std::shared_ptr<CallHandle> call,
                         CallHandle::StartingRead starting) -> boost::asio::awaitable<std::optional<SipEvent>> {
        auto taken = co_await CallHandle::take_event(std::move(call), std::move(starting));
        co_return std::move(taken.event);
      };
      waiting.push_back(boost::asio::co_spawn(home, read_one(call, std::move(starting)),
                                              boost::asio::use_future));
      continue;
    }
    if (auto taken = CallHandle::try_take_event(*call)) {
      collect();  // reads begun before this one have ended before it could take
      if (!taken->event) break;
      read.emplace_back(taken->event->kind.name());
    }
  }
  collect();
  pusher.join();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(read[i], "E" + std::to_string(i)) << "at " << i;
}

}  // namespace
}  // namespace tavrin_control_client
