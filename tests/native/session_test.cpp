// Requests over a real WebSocket on loopback: ids, matching, outcomes,
// timeouts, closing.

#include <chrono>
#include <future>
#include <map>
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
#include "ws_test_peer.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;
using tavrin_test::PeerMessage;
using tavrin_test::run_async;
using tavrin_test::WsTestPeer;

// A session over a connection to an in-process peer.
struct Wire {
  // Connects to the in-process peer and starts a session on that connection with the given
  // counter, reply timeout and sink. If the connection fails, EXPECT_NE records it and `session`
  // stays null, which is why every test asserts on `session` first.
  explicit Wire(std::shared_ptr<std::atomic<std::uint64_t>> counter, Duration timeout = Duration::from_millis(5000),
                EventSink sink = nullptr) {
    auto connection = peer.connect();
    EXPECT_NE(connection, nullptr);
    if (connection) session = Session::start(std::move(connection), std::move(counter), timeout, std::move(sink));
  }

  // Starts a command; the caller waits on the future (bounded).
  std::future<Result<Value>> send(std::optional<std::string> module, std::string verb, Value target = nullptr,
                                  Value args = nullptr) {
    // The command coroutine is spawned at once, so the peer can read its frame before the caller
    // touches the returned future; `outcome` is what bounds the wait.
    return boost::asio::co_spawn(runtime::executor(),
                                 session->command(std::move(module), std::move(verb), std::move(target), std::move(args)),
                                 boost::asio::use_future);
  }

  // The next command the peer received, parsed.
  Value next_command() {
    // Anything other than a text frame fails the test and yields null rather than handing binary
    // data to the JSON parser.
    PeerMessage m = peer.next();
    EXPECT_EQ(m.kind, PeerMessage::Kind::text);
    if (m.kind != PeerMessage::Kind::text) return nullptr;
    return Value::parse(m.data);
  }

  // `peer` is declared before `session` because the constructor body connects through it, so it
  // must already be built; it is also destroyed after the session.
  WsTestPeer peer;
  std::shared_ptr<Session> session;
};

// Bounds the wait so that a request that never finishes fails the test instead of hanging it. In
// that case it returns a config error carrying test text, so callers still get a Result they can
// compare.
Result<Value> outcome(std::future<Result<Value>>& f, std::chrono::milliseconds limit = 5000ms) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "request did not finish in time";
    return std::unexpected(ClientError::config("test: no outcome"));
  }
  return f.get();
}

// Folds both branches into one string so a single EXPECT_EQ can check either. A success with
// {"done":true} gives `<ok: {"done":true}>`; a failure gives the error's message alone.
std::string error_text(const Result<Value>& r) { return r ? "<ok: " + r->dump() + ">" : r.error().message(); }

// Ids are "c-" followed by the shared counter's number, and the counter is shared across sessions,
// so the second session continues where the first left off.
TEST(Session, CommandFramesAndIdsAcrossSessionsSharingACounter) {
  auto counter = make_request_counter();
  Wire first(counter);
  ASSERT_TRUE(first.session);

  // The frame text is compared exactly, so its key order (id, type, module, verb, target, args) is
  // part of what is checked.
  auto hangup = first.send("sip", "hangup", Value{{"channel", "ch-1"}}, Value{{"reason", "busy"}});
  PeerMessage frame = first.peer.next();
  EXPECT_EQ(frame.data,
            R"({"id":"c-1","type":"command","module":"sip","verb":"hangup","target":{"channel":"ch-1"},"args":{"reason":"busy"}})");
  // The reply lists "type" before "id", the reverse of the command's order.
  first.peer.send_text(R"({"type":"reply","id":"c-1","status":"ok","result":{"done":true}})");
  auto r = outcome(hangup);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, (Value{{"done", true}}));

  // A closed session refuses at once and takes no id.
  first.session->close();
  auto refused = first.send("sip", "answer");
  EXPECT_EQ(error_text(outcome(refused)), "control connection is closed");

  Wire second(counter);
  ASSERT_TRUE(second.session);
  auto describe = second.send(std::nullopt, "describe");
  // With no module, the "module" key is left out entirely, while a null target and null args are
  // still written as null.
  EXPECT_EQ(second.peer.next().data, R"({"id":"c-2","type":"command","verb":"describe","target":null,"args":null})");
  second.peer.send_text(R"({"type":"reply","id":"c-2","status":"ok"})");
  auto d = outcome(describe);
  ASSERT_TRUE(d) << error_text(d);
  EXPECT_TRUE(d->is_null());
  // The counter holds the next number to hand out: c-1 and c-2 were used, and the refused send
  // took none, so it reads 3.
  EXPECT_EQ(counter->load(), 3u);

  // Another client or server has its own counter.
  Wire other(make_request_counter());
  ASSERT_TRUE(other.session);
  auto hello = other.send(std::nullopt, "hello");
  // A fresh counter starts again at c-1, whatever other counters have handed out.
  EXPECT_EQ(other.next_command()["id"], "c-1");
}

// Three requests are in flight at once, and their replies arrive in reverse order. Each future
// must still get back the verb it sent, which shows that replies are matched by id and not by
// arrival order.
TEST(Session, RepliesAreMatchedInAnyOrder) {
  Wire wire(make_request_counter());
  ASSERT_TRUE(wire.session);
  std::vector<std::future<Result<Value>>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(wire.send("sip", "verb-" + std::to_string(i)));

  // Ordered by id text; with single-digit ids c-1..c-3 this is also numeric order.
  std::map<std::string, std::string> verb_of;  // id -> verb
  for (int i = 0; i < 3; ++i) {
    Value command = wire.next_command();
    verb_of[command["id"].get<std::string>()] = command["verb"].get<std::string>();
  }
  ASSERT_EQ(verb_of.size(), 3u);
  // Reverse iteration sends the replies for c-3, c-2, c-1 in that order.
  for (auto it = verb_of.rbegin(); it != verb_of.rend(); ++it) {
    wire.peer.send_text(Value{{"type", "reply"}, {"id", it->first}, {"status", "ok"}, {"result", it->second}}.dump());
  }
  for (int i = 0; i < 3; ++i) {
    auto r = outcome(pending[i]);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, "verb-" + std::to_string(i));
  }
}

// Only the status decides the outcome. For "ok", the result is returned (a missing or null result
// gives null), even when an error body is also present. For "error", the code is mapped to a named
// kind, such as invalid_state to InvalidState. A missing or null error body becomes a
// ProtocolError.
TEST(Session, ReplyOutcomes) {
  struct Case {
    std::string reply_rest;  // the reply's keys after id and type
    std::string expected;    // the result as JSON, or the error's message
  };
  // The cases run one after another on a single session, so each one also checks that the previous
  // request was cleared.
  const std::vector<Case> cases = {
      {R"("status":"ok","result":[1,"two"])", R"(<ok: [1,"two"]>)"},
      {R"("status":"ok")", "<ok: null>"},
      {R"("status":"ok","result":null)", "<ok: null>"},
      {R"("status":"ok","result":5,"error":{"code":"not_found","message":"x"})", "<ok: 5>"},
      {R"("status":"error","error":{"code":"invalid_state","message":"not now"})",
       "control command rejected (InvalidState): not now"},
      {R"("status":"error","error":{"code":"not_found","message":""},"result":1)", "control command rejected (NotFound): "},
      {R"("status":"error")", "control command rejected (ProtocolError): error reply without an error body"},
      {R"("status":"error","error":null)", "control command rejected (ProtocolError): error reply without an error body"},
  };
  Wire wire(make_request_counter());
  ASSERT_TRUE(wire.session);
  for (const auto& c : cases) {
    auto request = wire.send("sip", "answer");
    Value command = wire.next_command();
    // Here the reply lists "id" before "type", unlike the other tests, so key order in replies
    // must not matter.
    wire.peer.send_text(R"({"id":")" + command["id"].get<std::string>() + R"(","type":"reply",)" + c.reply_rest + "}");
    EXPECT_EQ(error_text(outcome(request)), c.expected) << c.reply_rest;
  }
}

// An error code outside the mapped set makes the whole reply frame unparseable. The client logs a
// warning and leaves the request pending, so it fails only when its own timeout runs out.
TEST(Session, UnreadableReplyLeavesTheRequestToItsTimeout) {
  tavrin_test::ScopedLogCapture logs;
  // The short 300ms timeout keeps the test quick, and the error message quotes that configured
  // duration.
  Wire wire(make_request_counter(), Duration::from_millis(300));
  ASSERT_TRUE(wire.session);
  auto request = wire.send("sip", "answer");
  Value command = wire.next_command();
  wire.peer.send_text(Value{{"type", "reply"},
                            {"id", command["id"]},
                            {"status", "error"},
                            {"error", {{"code", "teapot"}, {"message", "short and stout"}}}}
                          .dump());
  // Waits for the warning first, because it is logged when the frame arrives, long before the
  // request times out.
  auto warn = logs->wait_for_message("control: unparseable reply frame");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, targets::session);
  EXPECT_TRUE(warn->field("error").has_value());
  EXPECT_EQ(error_text(outcome(request)), "timed out awaiting a reply after 300ms");
}

// A request with no reply fails with a Timeout that carries the configured 250ms. A reply that
// comes later is dropped with a debug log naming its id, and it does not close the session.
TEST(Session, ReplyTimeoutAndTheLateReply) {
  tavrin_test::ScopedLogCapture logs;
  Wire wire(make_request_counter(), Duration::from_millis(250));
  ASSERT_TRUE(wire.session);
  const auto started = std::chrono::steady_clock::now();
  auto request = wire.send("sip", "ring");
  const std::string id = wire.next_command()["id"].get<std::string>();
  auto r = outcome(request);
  // The clock started before the send, so the measured time covers the full reply timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<ClientError::Timeout>());
  EXPECT_EQ(r.error().get_if<ClientError::Timeout>()->after, Duration::from_millis(250));
  EXPECT_EQ(r.error().message(), "timed out awaiting a reply after 250ms");

  wire.peer.send_text(R"({"type":"reply","id":")" + id + R"(","status":"ok"})");
  auto late = logs->wait_for_message("control: reply for unknown/expired id \u2014 dropping");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->level, Level::Debug);
  EXPECT_EQ(late->field("id"), id);
  // The late reply only gets logged; the session stays open.
  EXPECT_FALSE(wire.session->is_closed());
}

// The 60s timeout means only `close` can end these requests within the test.
TEST(Session, CloseFailsEveryWaitingRequestOnce) {
  auto counter = make_request_counter();
  Wire wire(counter, Duration::from_millis(60000));
  ASSERT_TRUE(wire.session);
  std::vector<std::future<Result<Value>>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(wire.send("sip", "hold"));
  // Reading all three frames ensures each request was registered and sent before `close`, so
  // `close` must fail requests that are really pending.
  for (int i = 0; i < 3; ++i) wire.next_command();  // all three are registered and sent

  auto closed = boost::asio::co_spawn(runtime::executor(), wire.session->closed(), boost::asio::use_future);
  // `closed()` must not complete while the session is still open.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);

  wire.session->close();
  // Each waiting request fails with the closed error.
  for (auto& p : pending) EXPECT_EQ(error_text(outcome(p)), "control connection is closed");
  EXPECT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wire.session->is_closed());

  // A second `close` is a no-op, and `closed()` still completes for a waiter that starts
  // afterwards.
  wire.session->close();                      // nothing more happens
  run_async(wire.session->closed(), 5s);      // completes at once after the close
  auto after = wire.send("sip", "hold");
  EXPECT_EQ(error_text(outcome(after)), "control connection is closed");
  // Three holds used numbers 1 to 3, so the next number is 4; the send refused after close took
  // none.
  EXPECT_EQ(counter->load(), 4u);
}

// A closing handshake from the peer fails the pending request and completes `closed()`. It is
// logged at debug level with no fields, and it is not reported as a read error.
TEST(Session, PeerCloseEndsTheSession) {
  tavrin_test::ScopedLogCapture logs;
  Wire wire(make_request_counter(), Duration::from_millis(60000));
  ASSERT_TRUE(wire.session);
  auto request = wire.send("sip", "hold");
  wire.next_command();
  wire.peer.close();

  EXPECT_EQ(error_text(outcome(request)), "control connection is closed");
  run_async(wire.session->closed(), 5s);
  auto debug = logs->wait_for_message("control: peer closed the connection");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->level, Level::Debug);
  EXPECT_EQ(debug->target, targets::session);
  EXPECT_TRUE(debug->fields.empty());
  EXPECT_EQ(logs->count("control: read error"), 0u);
}

// Dropping the connection without a handshake is logged as a read error. Its "error" field is
// non-empty, and the test checks it does not start with the "websocket error: " prefix.
TEST(Session, LostConnectionIsAReadError) {
  tavrin_test::ScopedLogCapture logs;
  Wire wire(make_request_counter(), Duration::from_millis(60000));
  ASSERT_TRUE(wire.session);
  auto request = wire.send("sip", "hold");
  wire.next_command();
  wire.peer.drop();  // no closing handshake

  EXPECT_EQ(error_text(outcome(request)), "control connection is closed");
  auto debug = logs->wait_for_message("control: read error");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->level, Level::Debug);
  auto text = debug->field("error");
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  // `rfind(prefix, 0)` returns 0 only when the text starts with the prefix, so this asserts the
  // prefix is absent.
  EXPECT_NE(text->rfind("websocket error: ", 0), 0u) << *text;  // the WebSocket layer's own text
  EXPECT_EQ(logs->count("control: peer closed the connection"), 0u);
}

}  // namespace
}  // namespace tavrin_control_client
