// Inbound dispatch and the request steps, on a session without a socket: the
// test plays the writer (it takes the frames off the outbound queue) and the
// reader (it hands texts to dispatch_inbound).

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/session.hpp>

#include "log_capture.hpp"
#include "run_async.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;
using tavrin_test::run_async;

struct Bare {
  Bare() {
    auto [tx, rx] = make_unbounded_queue<std::string>();
    outbound = std::move(rx);
    session = Session::make(make_request_counter(), std::move(tx), Duration::from_millis(5000),
                            std::make_shared<StopSignal>());
  }

  std::future<Result<Value>> send(std::string verb, Value target = nullptr) {
    return boost::asio::co_spawn(runtime::executor(), session->command("sip", std::move(verb), std::move(target), nullptr),
                                 boost::asio::use_future);
  }

  QueueReceiver<std::string> outbound;
  std::shared_ptr<Session> session;
};

// Each case is dispatched alone after the log is cleared. It must leave exactly one event on the
// session target, carrying exactly one field. Where that field holds the JSON reader's own error
// text, `any_value` only checks that a value is present.
TEST(Dispatch, DroppedFramesAndTheirLogEvents) {
  struct Case {
    std::string text;
    Level level;
    std::string message;
    std::string field;
    std::optional<std::string> value;  // checked unless `any_value`
    bool any_value = false;
  };
  const std::string malformed = "control: malformed inbound frame \u2014 dropping";
  const std::string bad_reply = "control: unparseable reply frame";
  const std::string bad_event = "control: unparseable event frame";
  const std::string unknown = "control: ignoring frame of unknown type";
  const std::string unmatched = "control: reply for unknown/expired id \u2014 dropping";
  // Text that does not parse, and reply or event records that fail to read, log at Warn with the
  // reader's error. A missing, non-string or other type (the match is case-sensitive, as "Reply"
  // shows) logs at Debug with that type or no value. A well-formed reply whose id has no waiting
  // request logs the id.
  const std::vector<Case> cases = {
      {"not json", Level::Warn, malformed, "error", {}, true},
      {R"({"type":"reply"} trailing)", Level::Warn, malformed, "error", {}, true},
      {R"({"type":"reply","id":"c-1","status":"OK"})", Level::Warn, bad_reply, "error", {}, true},
      {R"({"type":"reply","id":1,"status":"ok"})", Level::Warn, bad_reply, "error", {}, true},
      {R"({"type":"reply","id":"c-1","status":"error","error":{"code":"teapot","message":"m"}})", Level::Warn,
       bad_reply, "error", {}, true},
      {R"({"type":"event","channel":"ch"})", Level::Warn, bad_event, "error", {}, true},
      {R"({"type":"Reply","id":"c-1","status":"ok"})", Level::Debug, unknown, "other", "Reply"},
      {R"({"type":"command","id":"c-1"})", Level::Debug, unknown, "other", "command"},
      {R"({"id":"c-1","status":"ok"})", Level::Debug, unknown, "other", std::nullopt},
      {R"({"type":7})", Level::Debug, unknown, "other", std::nullopt},
      {R"(["reply","c-1","ok"])", Level::Debug, unknown, "other", std::nullopt},
      {R"("reply")", Level::Debug, unknown, "other", std::nullopt},
      {R"({"type":"reply","id":"c-404","status":"ok"})", Level::Debug, unmatched, "id", "c-404"},
  };

  tavrin_test::ScopedLogCapture logs;
  Bare bare;
  int sink_calls = 0;
  // The sink only counts its calls, so the test can show that none of these frames reached it.
  auto sink = std::make_shared<std::function<void(EventFrame)>>([&](EventFrame) { ++sink_calls; });
  for (const auto& c : cases) {
    logs->clear();
    Session::dispatch_inbound(c.text, bare.session, sink);
    auto events = logs->events();
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, c.level) << c.text;
    EXPECT_EQ(events[0].target, targets::session) << c.text;
    EXPECT_EQ(events[0].message, c.message) << c.text;
    ASSERT_EQ(events[0].fields.size(), 1u) << c.text;
    EXPECT_EQ(events[0].fields[0].first, c.field) << c.text;
    if (c.any_value) {
      EXPECT_TRUE(events[0].fields[0].second.has_value()) << c.text;
    } else {
      EXPECT_EQ(events[0].fields[0].second, c.value) << c.text;
    }
  }
  // None of the dropped frames reach the sink, and none of them close the session.
  EXPECT_EQ(sink_calls, 0);
  EXPECT_FALSE(bare.session->is_closed());

  // The JSON reader's position is part of the text.
  logs->clear();
  // The frame is cut off after the key, so the reader fails at the end of the text and reports its
  // position.
  Session::dispatch_inbound("{\"type\":", bare.session, sink);
  auto e = logs->wait_for_message(malformed, 0ms);
  ASSERT_TRUE(e);
  EXPECT_NE(e->field("error")->find(" at line 1 column "), std::string::npos) << *e->field("error");
}

// Each event frame is read and handed to the sink in the same call that receives its text. A null
// or missing optional field becomes nullopt, and a missing payload becomes JSON null.
TEST(Dispatch, EventsReachTheSinkAsReadInOrder) {
  Bare bare;
  std::vector<EventFrame> seen;
  auto sink = std::make_shared<std::function<void(EventFrame)>>([&](EventFrame f) { seen.push_back(std::move(f)); });
  Session::dispatch_inbound(R"({"type":"event","event":"StasisStart","channel":"ch","app":"a","payload":{"n":1}})",
                            bare.session, sink);
  Session::dispatch_inbound(R"({"type":"event","event":"PlayStarted","channel":null,"ts":1})", bare.session, sink);
  Session::dispatch_inbound(R"({"type":"event","event":"A","event":"B","channel":"ch"})", bare.session, sink);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].event, "StasisStart");
  EXPECT_EQ(seen[0].channel, "ch");
  EXPECT_EQ(seen[0].app, "a");
  EXPECT_EQ(seen[0].payload, (Value{{"n", 1}}));
  EXPECT_EQ(seen[1].event, "PlayStarted");
  EXPECT_EQ(seen[1].channel, std::nullopt);
  EXPECT_TRUE(seen[1].payload.is_null());
  EXPECT_EQ(seen[2].event, "B");  // a repeated key keeps its last value
}

// Covers the three outcomes of a command: reply received, frame not writable, and queue without a
// reader. Each must remove its id's slot, which later replies confirm by being logged as unknown.
TEST(Dispatch, RequestStepsAndSlots) {
  tavrin_test::ScopedLogCapture logs;
  Bare bare;

  // The frame goes out with a TRACE event naming its id; the reply completes it.
  auto answered = bare.send("answer", Value{{"channel", "ch"}});
  // The test acts as the writer and takes the queued text, waiting up to 5 s. The fresh request
  // counter gives the first command id "c-1". Keys are written in the fixed order id, type,
  // module, verb, target, args.
  auto text = run_async(bare.outbound.recv(), 5s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"c-1","type":"command","module":"sip","verb":"answer","target":{"channel":"ch"},"args":null})");
  auto trace = logs->wait_for_message("control: sending command");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->level, Level::Trace);
  EXPECT_EQ(trace->field("id"), "c-1");
  // A null sink is passed because only a reply is dispatched here.
  Session::dispatch_inbound(R"({"type":"reply","id":"c-1","status":"ok","result":"fine"})", bare.session, nullptr);
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answered.get().value(), "fine");

  // A frame that cannot be written: nothing is queued and the slot goes.
  auto bad = bare.send("answer", Value{{"channel", std::string("\xff\xfe")}});
  ASSERT_EQ(bad.wait_for(5s), std::future_status::ready);
  auto bad_result = bad.get();
  ASSERT_FALSE(bad_result);
  EXPECT_TRUE(bad_result.error().is<ClientError::Serialization>());
  EXPECT_EQ(bad_result.error().message().rfind("serialization error: ", 0), 0u);
  EXPECT_FALSE(bare.outbound.try_recv());
  logs->clear();
  Session::dispatch_inbound(R"({"type":"reply","id":"c-2","status":"ok"})", bare.session, nullptr);
  EXPECT_EQ(logs->count("control: reply for unknown/expired id \u2014 dropping"), 1u);

  // The writer is gone: Closed, and the slot goes too.
  bare.outbound = QueueReceiver<std::string>();
  auto unsent = bare.send("answer");
  ASSERT_EQ(unsent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(unsent.get().error(), ClientError::closed());
  logs->clear();
  Session::dispatch_inbound(R"({"type":"reply","id":"c-3","status":"ok"})", bare.session, nullptr);
  EXPECT_EQ(logs->count("control: reply for unknown/expired id \u2014 dropping"), 1u);
}

}  // namespace
}  // namespace tavrin_control_client
