// Event routing: new calls, per-call queues in order, the end of a call's
// queue, application events and re-attached channels.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/sip_router.hpp>

#include "log_capture.hpp"
#include "run_async.hpp"
#include "waiting.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::run_async;
using namespace std::chrono_literals;

// Every command fails with ClientError::closed(). The tests here exercise routing only and compare
// this transport by identity when checking what a call carries.
class FakeTransport : public Transport {
 public:
  awaitable<Result<Value>> command(std::optional<std::string>, std::string, Value, Value) override {
    co_return std::unexpected(ClientError::closed());
  }
};

// Sets only the event name, channel and payload. The other frame fields keep their defaults, and
// tests that need app, call_id or sip_call_id assign them afterwards.
EventFrame event(std::string name, std::optional<std::string> channel, Value payload = nullptr) {
  EventFrame frame;
  frame.event = std::move(name);
  frame.channel = std::move(channel);
  frame.payload = std::move(payload);
  return frame;
}

// Adds each comparison's bool as 0 or 1, giving the number of captured events logged under that
// target.
std::size_t count_target(const tavrin_test::LogCapture& logs, std::string_view target) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.target == target;
  return n;
}

// The fixture's call handler body: it pushes the call into the test's queue and reports success,
// so next_call can take each call the router hands over.
awaitable<Result<void>> hand_over(QueueSender<std::shared_ptr<CallHandle>> calls, std::shared_ptr<CallHandle> call) {
  calls.push(std::move(call));
  co_return Result<void>{};
}

// A router whose call handler passes every new call to the test.
struct RouterFixture : ::testing::Test {
  // The lambda captures a copy of the queue's sender, so each call the router hands over lands in
  // `calls`. router is already made here, because default member initializers run before the
  // constructor body.
  RouterFixture() {
    auto [tx, rx] = make_unbounded_queue<std::shared_ptr<CallHandle>>();
    calls = std::move(rx);
    router->set_call_handler(std::make_shared<std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>(
        [tx](std::shared_ptr<CallHandle> call) { return hand_over(tx, std::move(call)); }));
  }

  std::shared_ptr<CallHandle> next_call() {
    // Waits at most 5 s and gives nullptr when no call came, which is why tests ASSERT_NE before
    // using the result.
    auto call = run_async(calls.recv(), 5s);
    return call ? *call : nullptr;
  }

  // The call's next event name, "<end>" once the queue has ended.
  static std::string next_name(const std::shared_ptr<CallHandle>& call) {
    // next_event yields nothing once the call's queue has ended, whether by StasisEnd, takeover or
    // end_channels. That becomes "<end>", and later reads keep returning "<end>".
    auto ev = run_async(CallHandle::next_event(call), 5s);
    if (!ev) return "<end>";
    return std::string(ev->kind.name());
  }

  std::shared_ptr<SipRouter> router = SipRouter::make();
  std::shared_ptr<Transport> transport = std::make_shared<FakeTransport>();
  QueueReceiver<std::shared_ptr<CallHandle>> calls;
};

// The new CallHandle copies channel, call_id, sip_call_id, app and payload from the StasisStart
// frame, along with the transport the frame arrived on, and is not marked reattached.
TEST_F(RouterFixture, StasisStartMakesACallFromTheFrame) {
  EventFrame start = event("StasisStart", "ch-1", Value{{"caller", "alice"}});
  start.app = "demo";
  start.call_id = "call-1";
  start.sip_call_id = "sip-1";
  router->route_event(std::move(start), transport);

  auto call = next_call();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->channel_id, "ch-1");
  EXPECT_EQ(call->call_id, "call-1");
  EXPECT_EQ(call->sip_call_id, "sip-1");
  EXPECT_EQ(call->app, "demo");
  EXPECT_EQ(call->payload, (Value{{"caller", "alice"}}));
  EXPECT_EQ(call->transport, transport);
  EXPECT_FALSE(call->reattached);

  // Without the optional keys the fields are absent and the payload null.
  router->route_event(event("StasisStart", "ch-2"), transport);
  auto bare = next_call();
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->call_id, std::nullopt);
  EXPECT_EQ(bare->sip_call_id, std::nullopt);
  EXPECT_EQ(bare->app, std::nullopt);
  EXPECT_TRUE(bare->payload.is_null());
}

// One call's events come out in the order routed, of any kind, including names the router does not
// know. An event for another channel and one routed after StasisEnd are not queued, so StasisEnd
// is the last event before "<end>".
TEST_F(RouterFixture, EventsArriveInOrderWithStasisEndLastThenTheEnd) {
  router->route_event(event("StasisStart", "ch"), transport);
  auto call = next_call();
  ASSERT_NE(call, nullptr);

  router->route_event(event("ChannelStateChange", "ch", Value{{"state", "up"}}), transport);
  router->route_event(event("SomethingNew", "ch"), transport);  // unknown kinds travel alike
  router->route_event(event("ChannelDtmfReceived", "ch"), transport);
  router->route_event(event("ChannelStateChange", "other-channel"), transport);  // nobody's: dropped
  router->route_event(event("StasisEnd", "ch"), transport);
  router->route_event(event("ChannelStateChange", "ch"), transport);  // after the end: dropped

  EXPECT_EQ(next_name(call), "ChannelStateChange");
  EXPECT_EQ(next_name(call), "SomethingNew");
  EXPECT_EQ(next_name(call), "ChannelDtmfReceived");
  EXPECT_EQ(next_name(call), "StasisEnd");
  EXPECT_EQ(next_name(call), "<end>");
  EXPECT_EQ(next_name(call), "<end>");
}

// The queued SipEvent carries the parsed kind, the payload and the whole frame, including fields
// like app that routing does not use.
TEST_F(RouterFixture, EventKeepsPayloadAndFrame) {
  router->route_event(event("StasisStart", "ch"), transport);
  auto call = next_call();
  ASSERT_NE(call, nullptr);
  EventFrame dtmf = event("ChannelDtmfReceived", "ch", Value{{"digit", "5"}});
  dtmf.app = "demo";
  router->route_event(std::move(dtmf), transport);

  auto ev = run_async(CallHandle::next_event(call), 5s);
  ASSERT_TRUE(ev);
  const SipEvent& got = *ev;
  EXPECT_TRUE(got.kind.is(EventKind::Named::ChannelDtmfReceived));
  EXPECT_EQ(got.payload, (Value{{"digit", "5"}}));
  EXPECT_EQ(got.frame.channel, "ch");
  EXPECT_EQ(got.frame.app, "demo");
}

// A second StasisStart on the same channel ends the first call's queue after the events it already
// holds (here ChannelStateChange). Events routed after that go to the new call.
TEST_F(RouterFixture, SecondStasisStartTakesTheChannelOver) {
  router->route_event(event("StasisStart", "ch"), transport);
  auto first = next_call();
  router->route_event(event("ChannelStateChange", "ch"), transport);
  router->route_event(event("StasisStart", "ch"), transport);
  auto second = next_call();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  router->route_event(event("PlayStarted", "ch"), transport);

  EXPECT_EQ(next_name(first), "ChannelStateChange");
  EXPECT_EQ(next_name(first), "<end>");
  EXPECT_EQ(next_name(second), "PlayStarted");
}

// A snapshot routed through route_input makes a reattached call. Its ids come from the snapshot,
// and an empty call_id stays an engaged empty string, not nullopt. app is absent, and the payload
// is the whole snapshot as a JSON object.
TEST_F(RouterFixture, ReattachMakesACallFromTheSnapshot) {
  router->route_event(event("StasisStart", "ch"), transport);
  auto earlier = next_call();
  ASSERT_NE(earlier, nullptr);

  ChannelSnapshot snapshot{.channel = "ch", .call_id = "", .sip_call_id = "sip-9", .state = "Up", .vars = {{"k", "v"}}};
  router->route_input(SipInput{snapshot}, transport);
  auto call = next_call();
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->reattached);
  EXPECT_EQ(call->channel_id, "ch");
  EXPECT_EQ(call->call_id, std::optional<std::string>(""));
  EXPECT_EQ(call->sip_call_id, "sip-9");
  EXPECT_EQ(call->app, std::nullopt);
  EXPECT_EQ(call->payload,
            (Value{{"call_id", ""}, {"channel", "ch"}, {"sip_call_id", "sip-9"}, {"state", "Up"}, {"vars", {{"k", "v"}}}}));
  EXPECT_EQ(call->transport, transport);

  // The re-attached call's queue replaces the earlier one.
  router->route_input(SipInput{event("ChannelHangupRequest", "ch")}, transport);
  EXPECT_EQ(next_name(earlier), "<end>");
  EXPECT_EQ(next_name(call), "ChannelHangupRequest");
}

// route_event returns the queue id of the call a StasisStart opened, and each call gets its own
// serial. end_channels ends only the listed queues, after the events they already hold; an id
// matching no open queue is ignored, and other channels' queues stay open.
TEST_F(RouterFixture, EndChannelsEndsOnlyThoseQueuesAfterWhatTheyHold) {
  auto a_id = router->route_event(event("StasisStart", "a"), transport);
  auto a = next_call();
  auto b_id = router->route_event(event("StasisStart", "b"), transport);
  auto b = next_call();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(a_id && b_id);
  EXPECT_EQ(a_id->channel, "a");
  EXPECT_NE(a_id->serial, b_id->serial);
  router->route_event(event("PlayStarted", "a"), transport);

  // "not-live" with serial 99 matches no open queue and must be skipped without error.
  const std::vector<ChannelQueueId> gone{*a_id, ChannelQueueId{"not-live", 99}};
  router->end_channels(gone);
  router->route_event(event("PlayFinished", "a"), transport);
  router->route_event(event("PlayFinished", "b"), transport);

  EXPECT_EQ(next_name(a), "PlayStarted");
  EXPECT_EQ(next_name(a), "<end>");
  EXPECT_EQ(next_name(b), "PlayFinished");
}

// The serial lets end_channels tell calls of one channel apart. Ending the old id of ch ends only
// the old call's queue, which had already ended by takeover, and the newer call of ch stays open
// and listed.
TEST_F(RouterFixture, EndChannelsLeavesANewerCallOfTheSameChannelOpen) {
  auto old_id = router->route_event(event("StasisStart", "ch"), transport);
  auto old_call = next_call();
  auto new_id = router->route_event(event("StasisStart", "ch"), transport);
  auto new_call = next_call();
  ASSERT_TRUE(old_id && new_id);
  ASSERT_NE(new_call, nullptr);
  EXPECT_EQ(router->open_queues(), std::vector<ChannelQueueId>{*new_id});

  // A late clean-up for the connection of the earlier call.
  const std::vector<ChannelQueueId> stale{*old_id};
  router->end_channels(stale);
  router->route_event(event("PlayStarted", "ch"), transport);

  EXPECT_EQ(next_name(old_call), "<end>");
  EXPECT_EQ(next_name(new_call), "PlayStarted");
  EXPECT_EQ(router->open_queues(), std::vector<ChannelQueueId>{*new_id});
}

// Each drop case checks its log level, target and fields. The two silent drops must add no log
// events, which the counts at the end confirm: two under the sip target and one under the app
// event target.
TEST(Router, DropsAndTheirLogEvents) {
  tavrin_test::ScopedLogCapture logs;
  auto router = SipRouter::make();
  auto transport = std::make_shared<FakeTransport>();

  // No call handler: the call is dropped with its DEBUG event, and its later
  // events go nowhere.
  router->route_event(event("StasisStart", "lonely"), transport);
  auto dropped = logs->wait_for_message("control(sip): no handler/stream \u2014 call dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, Level::Debug);
  EXPECT_EQ(dropped->target, targets::sip);
  EXPECT_EQ(dropped->field("channel"), "lonely");
  router->route_event(event("ChannelStateChange", "lonely"), transport);

  // A StasisStart without a channel makes no call.
  router->route_event(event("StasisStart", std::nullopt), transport);
  auto no_channel = logs->wait_for_message("control(sip): StasisStart without a channel \u2014 dropping");
  ASSERT_TRUE(no_channel);
  EXPECT_EQ(no_channel->level, Level::Warn);
  EXPECT_EQ(no_channel->target, targets::sip);
  EXPECT_TRUE(no_channel->fields.empty());

  // Silent drops: an unknown channel, a StasisEnd without a channel.
  router->route_event(event("PlayStarted", "unknown"), transport);
  router->route_event(event("StasisEnd", std::nullopt), transport);

  // No application-event handler.
  router->route_event(event("DeviceStateChanged", std::nullopt), transport);
  auto app = logs->wait_for_message("control(sip): no app event handler \u2014 dropped");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->level, Level::Debug);
  EXPECT_EQ(app->target, targets::sip_app_event);
  EXPECT_EQ(app->field("event"), "DeviceStateChanged");

  // Exactly the two messages above were logged under sip: the unknown channel and the StasisEnd
  // without a channel logged nothing.
  EXPECT_EQ(count_target(*logs, targets::sip), 2u);
  EXPECT_EQ(count_target(*logs, targets::sip_app_event), 1u);
}

// An event without a channel goes to the app event handler. The handler runs before route_event
// returns, so try_recv finds the event without waiting, and no drop is logged.
TEST(Router, AppEventsGoToTheHandler) {
  tavrin_test::ScopedLogCapture logs;
  auto router = SipRouter::make();
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  router->set_app_event_handler(std::make_shared<std::function<void(SipEvent)>>([tx](SipEvent ev) { tx.push(std::move(ev)); }));
  router->route_event(event("BridgeFailed", std::nullopt, Value{{"reason", "x"}}), std::make_shared<FakeTransport>());

  auto got = rx.try_recv();  // called on the routing thread, before route_event returned
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->kind.is(EventKind::Named::BridgeFailed));
  EXPECT_EQ(got->payload, (Value{{"reason", "x"}}));
  EXPECT_EQ(count_target(*logs, targets::sip_app_event), 0u);
}

// A handler that fails at once with a closed error, whose message the router logs in the error
// field.
awaitable<Result<void>> refuse(std::shared_ptr<CallHandle>) { co_return std::unexpected(ClientError::closed()); }

TEST(Router, CallHandlerErrorIsLogged) {
  tavrin_test::ScopedLogCapture logs;
  auto router = SipRouter::make();
  router->set_call_handler(std::make_shared<std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>(refuse));
  router->route_event(event("StasisStart", "ch"), std::make_shared<FakeTransport>());

  auto warn = logs->wait_for_message("control(sip): call handler returned an error");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, targets::sip);
  // The field holds the error's message text, not its kind.
  EXPECT_EQ(warn->field("error"), "control connection is closed");
}

awaitable<Result<void>> throw_while_running(std::shared_ptr<CallHandle>) {
  throw std::runtime_error("handler operation failed");
  co_return Result<void>{};
}

// Each fault gets the same WARN as an error result, and the second StasisStart still gets its
// call. The fault may be an exception thrown by the call itself, one thrown inside the coroutine,
// a throw of a non-exception (logged as "unknown error") or an empty std::function
// (bad_function_call).
TEST(Router, CallHandlerFaultsAreLoggedAndContained) {
  using Handler = std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>;
  struct Case {
    const char* what;
    Handler handler;
    const char* error;
  };
  // The first lambda has no co_ keyword, so it is not a coroutine and throws when called.
  // throw_while_running is a coroutine and throws only once its body runs.
  const Case cases[] = {
      {"throws when called",
       [](std::shared_ptr<CallHandle>) -> awaitable<Result<void>> { throw std::runtime_error("no operation for you"); },
       "no operation for you"},
      {"its operation throws", throw_while_running, "handler operation failed"},
      {"throws something that is not an exception", [](std::shared_ptr<CallHandle>) -> awaitable<Result<void>> { throw 7; },
       "unknown error"},
      {"empty callable", Handler(), "bad_function_call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin_test::ScopedLogCapture logs;
    auto router = SipRouter::make();
    router->set_call_handler(std::make_shared<Handler>(c.handler));
    auto transport = std::make_shared<FakeTransport>();
    router->route_event(event("StasisStart", "ch-a"), transport);
    router->route_event(event("StasisStart", "ch-b"), transport);

    // One WARN per call, and the router goes on handing out calls.
    ASSERT_TRUE(tavrin_test::eventually(
        [&] { return logs->count("control(sip): call handler returned an error") == 2; }));
    for (const auto& warn : logs->with_message("control(sip): call handler returned an error")) {
      EXPECT_EQ(warn.level, Level::Warn);
      EXPECT_EQ(warn.target, targets::sip);
      ASSERT_TRUE(warn.field("error"));
      // find rather than equality: the logged text only has to contain the expected part, e.g. a
      // library's bad_function_call message.
      EXPECT_NE(warn.field("error")->find(c.error), std::string::npos) << *warn.field("error");
    }
  }
}

// A throw from the app event handler is caught inside route_event, logged as WARN with the
// exception's message and the event dropped. The next event then reaches the handler, so routing
// is not left blocked.
TEST(Router, AppEventHandlerFaultStaysInTheRouter) {
  tavrin_test::ScopedLogCapture logs;
  auto router = SipRouter::make();
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  router->set_app_event_handler(std::make_shared<std::function<void(SipEvent)>>([tx](SipEvent ev) {
    if (ev.frame.event == "Faulty") throw std::runtime_error("app handler fault");
    tx.push(std::move(ev));
  }));
  auto transport = std::make_shared<FakeTransport>();

  EXPECT_NO_THROW(router->route_event(event("Faulty", std::nullopt), transport));
  auto warn = logs->wait_for_message("control(sip): app event handler failed \u2014 dropped");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, targets::sip_app_event);
  EXPECT_EQ(warn->field("error"), "app handler fault");

  // The lock was let go: the next event reaches the handler.
  EXPECT_NO_THROW(router->route_event(event("DeviceStateChanged", std::nullopt), transport));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.event, "DeviceStateChanged");
}

// Once the test holds no share of the call, events for its channel are dropped. A later
// StasisStart reuses the channel id with a fresh queue that holds only what comes after it:
// StasisEnd, then "<end>", not the earlier PlayStarted.
TEST_F(RouterFixture, EventsForAReleasedCallAreDropped) {
  router->route_event(event("StasisStart", "ch"), transport);
  auto call = next_call();
  ASSERT_NE(call, nullptr);
  std::weak_ptr<CallHandle> weak = call;
  call.reset();
  // The handler task may still be finishing; wait (bounded) for the last share.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(weak.expired());
  router->route_event(event("PlayStarted", "ch"), transport);
  router->route_event(event("StasisEnd", "ch"), transport);

  // The channel id is free for a new call, whose queue starts empty.
  router->route_event(event("StasisStart", "ch"), transport);
  auto next = next_call();
  ASSERT_NE(next, nullptr);
  router->route_event(event("StasisEnd", "ch"), transport);
  EXPECT_EQ(next_name(next), "StasisEnd");
  EXPECT_EQ(next_name(next), "<end>");
}

// Set only around route_event in route_from_runtime. A handler body that starts on that thread
// during routing would see true.
thread_local bool tl_routing = false;

// Counts the runs whose coroutine body began while routing was still in progress on the same
// thread.
awaitable<Result<void>> note_inline(std::shared_ptr<std::atomic<int>> inline_calls, std::shared_ptr<CallHandle>) {
  if (tl_routing) inline_calls->fetch_add(1);
  co_return Result<void>{};
}

awaitable<void> route_from_runtime(std::shared_ptr<SipRouter> router, std::shared_ptr<Transport> transport) {
  tl_routing = true;
  router->route_event(event("StasisStart", "ch"), transport);
  tl_routing = false;
  co_return;
}

// done counts calls of the handler lambda, which returns the coroutine. inline_calls counts bodies
// that started during route_event, and it must stay 0 over 20 routings.
TEST(Router, CallHandlersOperationNeverRunsInsideRouting) {
  auto router = SipRouter::make();
  auto inline_calls = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  router->set_call_handler(std::make_shared<std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>(
      [inline_calls, done](std::shared_ptr<CallHandle> call) {
        done->fetch_add(1);
        return note_inline(inline_calls, std::move(call));
      }));
  // Routed from a runtime thread, where a task started by the router could
  // otherwise begin at once, under the router's lock.
  for (int i = 0; i < 20; ++i) run_async(route_from_runtime(router, std::make_shared<FakeTransport>()), 5s);
  // Polls up to 5000 ms until all 20 handler calls are seen.
  for (int i = 0; i < 5000 && done->load() < 20; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done->load(), 20);
  EXPECT_EQ(inline_calls->load(), 0);
}

// Calls delivered one after another, from one thread or from several that
// take turns (as the readers of per-call connections do), reach the call
// handler in the order they were delivered: its tasks start in that order,
// where tasks spread over the workers overtake one another.
TEST(Router, CallHandlerIsCalledInTheOrderCallsWereDelivered) {
  constexpr int calls = 400;
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> channels;
  };
  auto seen = std::make_shared<Seen>();
  auto router = SipRouter::make();
  router->set_call_handler(std::make_shared<std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>(
      [seen](std::shared_ptr<CallHandle> call) {
        {
          std::lock_guard lock(seen->mutex);
          seen->channels.push_back(call->channel_id);
        }
        return note_inline(std::make_shared<std::atomic<int>>(0), std::move(call));
      }));
  auto transport = std::make_shared<FakeTransport>();
  // `turn` lets one thread route at a time, and `next` only advances under it, so the two threads'
  // deliveries form one total order, ch-0 up to ch-399, whichever thread sends each.
  std::mutex turn;
  int next = 0;
  auto deliver = [&] {
    for (;;) {
      std::lock_guard lock(turn);
      if (next == calls) return;
      router->route_event(event("StasisStart", "ch-" + std::to_string(next++)), transport);
    }
  };
  std::thread other(deliver);
  deliver();
  other.join();
  std::vector<std::string> expected;
  for (int i = 0; i < calls; ++i) expected.push_back("ch-" + std::to_string(i));
  // Waits up to about 5 s for all 400 handlers to record their channel. The final check then
  // compares under the lock.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(seen->mutex);
      if (seen->channels.size() == expected.size()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->channels, expected);
}

// Calls and application events routed one after another reach their
// handlers in that one order: a handler that queues work at once (as the
// Python bridges do) queues calls and events as they came, where a call
// handler called later, in the call's task, would fall behind the events
// routed after it.
TEST(Router, CallsAndAppEventsAreHandedOverInTheOrderRouted) {
  constexpr int rounds = 200;
  auto seen = std::make_shared<std::vector<std::string>>();  // written while routing, on this thread
  auto router = SipRouter::make();
  router->set_call_handler(std::make_shared<std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>(
      [seen](std::shared_ptr<CallHandle> call) {
        seen->push_back(call->channel_id);
        return note_inline(std::make_shared<std::atomic<int>>(0), std::move(call));
      }));
  router->set_app_event_handler(std::make_shared<std::function<void(SipEvent)>>(
      [seen](SipEvent event) { seen->push_back("event-" + std::to_string(event.payload.get<int>())); }));
  auto transport = std::make_shared<FakeTransport>();
  std::vector<std::string> expected;
  for (int i = 0; i < rounds; ++i) {
    router->route_event(event("StasisStart", "ch-" + std::to_string(i)), transport);
    // The payload carries the round number, which the app handler reads back with get<int>, so
    // round 3 records "event-3" right after "ch-3".
    router->route_event(event("DialogStateChanged", std::nullopt, Value(i)), transport);
    expected.push_back("ch-" + std::to_string(i));
    expected.push_back("event-" + std::to_string(i));
  }
  EXPECT_EQ(*seen, expected);
}

}  // namespace
}  // namespace tavrin_control_client
