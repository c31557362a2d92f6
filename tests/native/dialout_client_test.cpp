// The dial-out client's operations: the connection slot, commands, close,
// and the supervised run loop with reconnect, back-off and resync.

#include <optional>
#include <thread>

#include <tavrin_control_client/sync/timeout.hpp>

#include <gtest/gtest.h>

#include "dialout_support.hpp"
#include "log_capture.hpp"
#include "waiting.hpp"

namespace tavrin_test {
namespace {

using tcc::ClientError;

// Logged when a connection the run loop was watching is lost. Several tests count it to tell a
// loss the loop saw from one it did not, or from a close.
constexpr const char* closed_warn = "control: connection closed \u2014 reconnecting";
// Logged for each failed reconnect attempt before the loop waits out the back-off. Tests also read
// its "error" field.
constexpr const char* backoff_warn = "control: reconnect failed \u2014 backing off";

// Captures url and both delays by value, so the slot can call the factory later, each time it
// needs to connect. The tests pass a reply_ms of 300 to make an unanswered command time out fast,
// and 30000 to keep a hello waiting.
tcc::ConnectionSlot::ConfigFactory factory(const std::string& url, std::uint64_t reply_ms = 3000,
                                      std::uint64_t backoff_ms = 100) {
  return [=] { return config_for(url, reply_ms, backoff_ms); };
}

// The channel key is added only when one is given. Any failure from write_json is ignored, since
// these frames are fixed test input.
std::string event_text(std::string_view event, std::optional<std::string> channel) {
  tcc::Value v{{"type", "event"}, {"event", std::string(event)}};
  if (channel) v["channel"] = *channel;
  std::string out;
  (void)tcc::write_json(v, out);
  return out;
}

// Runs the connect to completion. On failure it records a non-fatal failure with the error message
// and returns null, so each caller still needs its own ASSERT_TRUE.
std::shared_ptr<tcc::SipClient> connect_slot(tcc::ConnectionSlot& slot, const std::string& url,
                                             std::uint64_t reply_ms = 3000, std::uint64_t backoff_ms = 100) {
  auto client = run_async(slot.get_or_connect(factory(url, reply_ms, backoff_ms)));
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// A client connected through its slot, whose router hands its calls to `calls`.
struct ConnectedFixture {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  std::shared_ptr<tcc::SipClient> client;
  CallCollector calls;

  // Installs the call handler only when the connect succeeded; tests check client before using
  // anything else.
  explicit ConnectedFixture(std::uint64_t reply_ms = 3000, std::uint64_t backoff_ms = 100) {
    client = connect_slot(slot, server.url(), reply_ms, backoff_ms);
    if (client) client->router->set_call_handler(calls.handler());
  }
};

// Two connects started together share one attempt: both get the same client, over one TCP
// connection, after one command (the hello).
TEST(DialoutSlot, ConcurrentFirstConnectsOpenOneConnection) {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  auto first = start(slot.get_or_connect(factory(server.url())));
  auto second = start(slot.get_or_connect(factory(server.url())));
  ASSERT_TRUE(ready_within(first, 5s));
  ASSERT_TRUE(ready_within(second, 5s));
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.commands().size(), 1u);
  // A connected slot answers at once, even when the connection is gone.
  server.drop_connections();
  // Waits until the client has seen the loss. The next get_or_connect then tests a slot holding a
  // closed client, not one still racing the drop.
  ASSERT_TRUE(eventually([&] { return (*a)->client->shared()->current_session()->is_closed(); }));
  auto again = run_async(slot.get_or_connect(factory(server.url())));
  ASSERT_TRUE(again);
  // The stored client comes back without a new dial (still one connection), and its commands fail
  // closed.
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(run_async((*a)->client->describe()).error(), ClientError::closed());
  slot.try_close();
}

TEST(DialoutSlot, AFailedFirstConnectKeepsNothingAndTheNextCallTriesAfresh) {
  ControlTestServer server;
  // A 401 refusal of the upgrade comes back as unauthorized(401), and the slot keeps nothing from
  // the attempt.
  server.set_upgrade_answer({401, std::nullopt});
  tcc::ConnectionSlot slot;
  auto failed = run_async(slot.get_or_connect(factory(server.url())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ClientError::unauthorized(401));
  // The default answer is 101 with the tavrin-control.v1 subprotocol, so the next connect
  // succeeds.
  server.set_upgrade_answer({});
  auto client = connect_slot(slot, server.url());
  ASSERT_TRUE(client);
  // A fresh client: its hello is c-1 again.
  ASSERT_TRUE(server.wait_commands(1));
  EXPECT_NE(server.commands()[0].find(R"("id":"c-1")"), std::string::npos);
  slot.try_close();
}

TEST(DialoutSlot, ACloseDuringTheFirstConnectEndsItAtOnceAndKeepsNothing) {
  ControlTestServer server;
  // A responder that never answers leaves the hello waiting. The 30000 ms reply limit means only
  // the close can end it within the 2 s below.
  server.set_responder([](const tcc::Value&, std::size_t) { return std::optional<std::string>(); });
  tcc::ConnectionSlot slot;
  // A second caller queued behind the connect ends with it.
  auto connecting = start(slot.get_or_connect(factory(server.url(), 30000)));
  // Waiting for the hello on the server makes sure the close lands during the hello wait, not
  // during the dial.
  ASSERT_TRUE(server.wait_commands(1));
  auto queued = start(slot.get_or_connect(factory(server.url(), 30000)));
  slot.try_close();
  ASSERT_TRUE(ready_within(connecting, 2s)) << "the close did not end the connect waiting for hello";
  ASSERT_TRUE(ready_within(queued, 2s));
  EXPECT_EQ(connecting.get().error(), ClientError::closed());
  EXPECT_EQ(queued.get().error(), ClientError::closed());
  EXPECT_TRUE(server.wait_ended(1)) << "the stopped attempt's connection stays open";
  // After a stopped first connect, the slot stores no client.
  EXPECT_EQ(slot.peek(), nullptr);
  // The stop is spent: the next call connects afresh, and stays connected.
  server.set_responder([](const tcc::Value& command, std::size_t) { return default_answer(command); });
  auto client = connect_slot(slot, server.url());
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->client->shared()->is_closed());
  // Two connections in all: the stopped attempt's, then this new one's.
  EXPECT_EQ(server.connections(), 2u);
  slot.try_close();
}

TEST(DialoutSlot, AFirstConnectGivenUpDuringHelloClosesItsConnection) {
  ControlTestServer server;
  server.set_responder([](const tcc::Value&, std::size_t) { return std::optional<std::string>(); });
  tcc::ConnectionSlot slot;
  // The limit leaves a sanitizer build on a loaded machine time to reach
  // its hello: given up before the upgrade, the attempt has no WebSocket to end.
  auto given_up =
      run_async(tcc::with_deadline(slot.get_or_connect(factory(server.url(), 30000)), tcc::deadline_after(1500ms)), 5s);
  EXPECT_FALSE(given_up.has_value());
  // The hello reached the server, so a WebSocket was open when the attempt was given up.
  ASSERT_EQ(server.commands().size(), 1u) << "given up before its hello was sent";
  EXPECT_TRUE(server.wait_ended(1)) << "the abandoned attempt's connection stays open";
  EXPECT_EQ(slot.peek(), nullptr);
}

TEST(DialoutSlot, EventsBeforeTheFirstHelloCompletesAreDropped) {
  ControlTestServer server;
  server.set_responder([](const tcc::Value&, std::size_t) { return std::optional<std::string>(); });
  tcc::ConnectionSlot slot;
  auto connecting = start(slot.get_or_connect(factory(server.url())));
  ASSERT_TRUE(server.wait_commands(1));
  // This event arrives before the hello is answered, then the hello reply is sent by hand with the
  // first id, c-1.
  server.send_text(event_text("StasisStart", "early"));
  server.send_text(ok_reply("c-1", tcc::Value{{"app", "a"}, {"protocol", 1}, {"subprotocol", "tavrin-control.v1"}}));
  ASSERT_TRUE(ready_within(connecting, 5s));
  auto client = connecting.get();
  ASSERT_TRUE(client);
  // The early event opened no call queue.
  EXPECT_TRUE((*client)->router->open_queues().empty());
  // Events after it reach the router.
  server.send_text(event_text("StasisStart", "late"));
  // Delivery is asynchronous, so the test polls until the late event's queue appears.
  ASSERT_TRUE(eventually([&] { return (*client)->router->open_queues().size() == 1; }));
  EXPECT_EQ((*client)->router->open_queues()[0].channel, "late");
  slot.try_close();
}

TEST(DialoutSlot, ACloseBeforeAnyConnectStopsNothing) {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  slot.try_close();
  // A close before any connect leaves nothing behind to stop. The 300 ms reply limit makes the
  // unanswered command below fail quickly.
  auto client = connect_slot(slot, server.url(), 300);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->client->shared()->is_closed());
  auto reply = run_async(client->client->command("m", "v", nullptr, nullptr));
  // Not answered by the default script: the request times out rather than being closed.
  EXPECT_TRUE(reply.error().is<ClientError::Timeout>()) << reply.error().message();
  // The same try_close that stopped nothing earlier now closes this connected client.
  slot.try_close();
  EXPECT_TRUE(client->client->shared()->is_closed());
}

TEST(DialoutSlot, AUseCalledBeforeAStopEndsClosedEvenIfItBeginsAfterIt) {
  // A use reads the stop count when it is called and runs later: a stop in
  // between ends it, also when another use, called after the stop, has
  // connected meanwhile; that connection stays the later use's.
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  // The stop count read here stands for the moment the use is called, before the close below.
  const std::uint64_t called_before = slot.stops();
  slot.try_close();
  // Fails closed without dialling: the server saw no connection.
  auto before = run_async(slot.get_or_connect_since(factory(server.url()), called_before));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), ClientError::closed());
  EXPECT_EQ(server.connections(), 0u);
  auto later = connect_slot(slot, server.url());
  ASSERT_TRUE(later);
  // The old count still fails, even now that a client is stored, and that failure leaves the later
  // use's client open.
  auto still_before = run_async(slot.get_or_connect_since(factory(server.url()), called_before));
  ASSERT_FALSE(still_before);
  EXPECT_EQ(still_before.error(), ClientError::closed());
  EXPECT_FALSE(later->client->shared()->is_closed());
  // With the current count, the stored client is returned; no second connection is made.
  auto current = run_async(slot.get_or_connect_since(factory(server.url()), slot.stops()));
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, later);
  EXPECT_EQ(server.connections(), 1u);
  slot.try_close();
}

TEST(DialoutCommands, CommandsAndDescribeGoOutAsFramesAndYieldTheResult) {
  ControlTestServer server;
  // default_answer is tried first so the hello still succeeds; every other verb gets one of the
  // three scripted answers.
  server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    if (auto answer = default_answer(command)) return answer;
    if (command["verb"] == "describe") return ok_reply(command["id"], tcc::Value{{"adapters", {1, 2}}});
    if (command["verb"] == "nope") return error_reply(command["id"], "not_found", "gone");
    return ok_reply_without_result(command["id"]);
  });
  tcc::ConnectionSlot slot;
  auto client = connect_slot(slot, server.url());
  ASSERT_TRUE(client);

  auto schema = run_async(client->client->describe());
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, (tcc::Value{{"adapters", {1, 2}}}));
  // The target is given as {"b":1,"a":2} but goes out as {"a":2,"b":1}, and an empty object args
  // goes out as {}. A reply with no result reads as null.
  auto raw = run_async(client->client->command("sip", "ping", tcc::Value{{"b", 1}, {"a", 2}}, tcc::Value::object()));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->is_null());
  // The text code "not_found" maps to ControlErrorCode::NotFound. With no module given, the frame
  // has no "module" key at all.
  auto refused = run_async(client->client->command(std::nullopt, "nope", nullptr, nullptr));
  EXPECT_EQ(refused.error(), ClientError::rejected(tcc::ControlErrorCode::NotFound, "gone"));

  // Four frames: the hello (c-1) plus three commands with ids counting up. The keys go out in a
  // fixed order: id, type, module, verb, target, args.
  ASSERT_TRUE(server.wait_commands(4));
  auto sent = server.commands();
  EXPECT_EQ(sent[1], R"({"id":"c-2","type":"command","verb":"describe","target":null,"args":null})");
  EXPECT_EQ(sent[2], R"({"id":"c-3","type":"command","module":"sip","verb":"ping","target":{"a":2,"b":1},"args":{}})");
  EXPECT_EQ(sent[3], R"({"id":"c-4","type":"command","verb":"nope","target":null,"args":null})");
  slot.try_close();
}

TEST(DialoutCommands, CloseFailsWaitingAndLaterCommandsAndIsFinal) {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  auto client = connect_slot(slot, server.url(), 30000);
  ASSERT_TRUE(client);
  // The default script does not answer "slow", and the 30000 ms reply limit keeps it waiting until
  // the close.
  auto waiting = start(client->client->command(std::nullopt, "slow", nullptr, nullptr));
  ASSERT_TRUE(server.wait_commands(2));
  slot.try_close();
  ASSERT_TRUE(ready_within(waiting, 2s)) << "a waiting command outlived the close";
  EXPECT_EQ(waiting.get().error(), ClientError::closed());
  EXPECT_EQ(run_async(client->client->command(std::nullopt, "later", nullptr, nullptr)).error(),
            ClientError::closed());
  // Idempotent; the slot keeps the stopped client and connects nothing new.
  slot.try_close();
  // Closing again, through the slot or through the client, is harmless.
  client->close();
  // The slot hands back its stopped client instead of dialling: still one connection and two
  // commands.
  auto again = run_async(slot.get_or_connect(factory(server.url())));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, client);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_TRUE(server.wait_ended(1));
  EXPECT_EQ(server.commands().size(), 2u);
}

TEST(DialoutCommands, ACommandWithoutAnySessionFailsClosedAndUsesNoId) {
  // The client has no stored session, and the URL on port 1 is never dialled.
  auto shared = std::make_shared<tcc::ClientShared>(config_for("ws://127.0.0.1:1/"));
  tcc::Client client(shared);
  EXPECT_EQ(run_async(client.command(std::nullopt, "x", nullptr, nullptr)).error(), ClientError::closed());
  EXPECT_EQ(run_async(client.transport()->command("sip", "x", nullptr, nullptr)).error(), ClientError::closed());
  // A command refused for want of a session takes no id: the counter is still at its first value.
  EXPECT_EQ(shared->next_id->load(), 1u);
}

// session_changes goes up by one for each take, each store and the close. A store refused after
// the close leaves it unchanged.
TEST(DialoutCommands, TheCountOfSessionChangesMovesWithEveryStoreTakeAndClose) {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  auto client = connect_slot(slot, server.url());
  ASSERT_TRUE(client);
  const auto& shared = client->client->shared();
  const std::uint64_t connected = shared->session_changes();
  // At least one change, since connecting stored the first session.
  EXPECT_GE(connected, 1u);  // the first session was stored
  auto session = shared->take_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(shared->session_changes(), connected + 1);
  ASSERT_TRUE(shared->store_session(session));
  EXPECT_EQ(shared->session_changes(), connected + 2);
  // Closing drops the stored session: a change. A store refused after it is none.
  slot.try_close();
  EXPECT_EQ(shared->session_changes(), connected + 3);
  EXPECT_FALSE(shared->store_session(session));
  EXPECT_EQ(shared->session_changes(), connected + 3);
}

TEST(DialoutCommands, AStoreThatReplacesALiveSessionStopsIt) {
  ControlTestServer server;
  tcc::ConnectionSlot slot;
  auto client = connect_slot(slot, server.url());
  ASSERT_TRUE(client);
  const auto& shared = client->client->shared();
  auto first = shared->current_session();
  // Opens a second session over a new connection, alongside the one the connect stored.
  auto second = run_async(tcc::ClientShared::open_session(shared));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(shared->store_session(*second));
  EXPECT_TRUE(first->is_closed());
  EXPECT_TRUE(server.wait_ended(1)) << "the replaced session's connection stays open";
  // Storing the stored session again replaces nothing.
  ASSERT_TRUE(shared->store_session(*second));
  EXPECT_FALSE((*second)->is_closed());
  EXPECT_EQ(server.ended(), 1u);
  slot.try_close();
}

TEST(DialoutCommands, EventsAndCallsReachTheRouterAndStopWithTheClient) {
  ConnectedFixture f;
  // Binds references to the fixture's members, so these names use the fixture's own server, slot,
  // client and calls.
  auto& [server, slot, client, calls] = f;
  ASSERT_TRUE(client);
  // The StasisStart for ch1 makes the first call; the DTMF event then goes into that call's queue.
  server.send_text(event_text("StasisStart", "ch1"));
  server.send_text(event_text("ChannelDtmfReceived", "ch1"));
  auto call = calls.wait(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "ch1");
  auto dtmf = run_async(tavrin_control_client::CallHandle::next_event(call));
  ASSERT_TRUE(dtmf);
  EXPECT_EQ(dtmf->frame.event, "ChannelDtmfReceived");
  // The call's commands go through the client.
  auto sent = start(call->transport->command("sip", "answer", call->channel_target(), tcc::Value::object()));
  ASSERT_TRUE(server.wait_commands(2));
  EXPECT_EQ(server.commands()[1],
            R"({"id":"c-2","type":"command","module":"sip","verb":"answer","target":{"channel":"ch1"},"args":{}})");
  // Stopped for good: the call can get no more events, its queue ends.
  slot.try_close();
  ASSERT_TRUE(ready_within(sent, 2s));
  EXPECT_EQ(sent.get().error(), ClientError::closed());
  auto end = run_async(tavrin_control_client::CallHandle::next_event(call), 2s);
  EXPECT_FALSE(end);
  // Once the client is closed, the router holds no open call queues.
  EXPECT_TRUE(eventually([&] { return client->router->open_queues().empty(); }));
}

// The client, its session, its router and the calls it made hold one another
// in no cycle: once nobody uses a client it is freed whole, and one dropped
// without a close closes its connection as it goes.
TEST(DialoutCommands, AClientNobodyUsesIsFreedWholeAndItsConnectionClosed) {
  // close_first picks an explicit close over a plain drop; with_call adds a collected call that
  // holds its transport.
  struct Case {
    const char* name;
    bool close_first;
    bool with_call;
  };
  for (const Case& c : {Case{"closed", true, false}, Case{"dropped", false, false},
                        Case{"closed after a call", true, true}, Case{"dropped after a call", false, true}}) {
    SCOPED_TRACE(c.name);
    ControlTestServer server;
    std::weak_ptr<tcc::ClientShared> shared;
    std::weak_ptr<tcc::SipRouter> router;
    {
      CallCollector calls;
      tcc::ConnectionSlot slot;
      auto client = connect_slot(slot, server.url());
      ASSERT_TRUE(client);
      shared = client->client->shared();
      router = client->router;
      if (c.with_call) {
        client->router->set_call_handler(calls.handler());
        server.send_text(event_text("StasisStart", "ch1"));
        ASSERT_TRUE(calls.wait(0));  // the collector keeps the call, and it its transport, to the end of the block
      }
      if (c.close_first) slot.try_close();
    }
    EXPECT_TRUE(eventually([&] { return shared.expired() && router.expired(); }));
    // In the dropped cases, the connection is closed only by freeing the client.
    EXPECT_TRUE(server.wait_ended(1));
  }
}

TEST(DialoutCommands, WithoutARunLoopALostConnectionEndsTheCallsAndALaterRunReattachesThem) {
  ConnectedFixture f;
  auto& [server, slot, client, calls] = f;
  ASSERT_TRUE(client);
  server.send_text(event_text("StasisStart", "ch1"));
  server.send_text(event_text("ChannelDtmfReceived", "ch1"));
  auto call = calls.wait(0);
  ASSERT_TRUE(call);
  server.drop_connections();
  // Nothing will reconnect: the call reads what it holds, then its end.
  auto dtmf = run_async(tcc::CallHandle::next_event(call), 2s);
  ASSERT_TRUE(dtmf);
  EXPECT_EQ(dtmf->frame.event, "ChannelDtmfReceived");
  EXPECT_FALSE(run_async(tcc::CallHandle::next_event(call), 2s));
  EXPECT_TRUE(client->router->open_queues().empty());

  server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    if (command["verb"] == "resync") {
      return ok_reply(command["id"], tcc::Value{{"channels", {tcc::Value{{"channel", "ch1"}}}}});
    }
    return default_answer(command);
  });
  // The run loop starts only after the loss. It still reconnects, and the resync listing ch1 gives
  // the handler a second, reattached call.
  auto run = start(client->client->supervise());
  auto again = calls.wait(1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reattached);
  EXPECT_EQ(again->channel_id, "ch1");
  slot.try_close();
  ASSERT_TRUE(ready_within(run, 2s));
}

// ---------------------------------------------------------------- run loop

TEST(DialoutRun, ADroppedConnectionIsReplacedAtOnceWithHelloAndResyncAndCallsAreReattached) {
  ScopedLogCapture logs;
  ConnectedFixture f;
  ASSERT_TRUE(f.client);
  f.server.send_text(event_text("StasisStart", "kept"));
  f.server.send_text(event_text("StasisStart", "gone"));
  auto kept = f.calls.wait(0);
  auto gone = f.calls.wait(1);
  ASSERT_TRUE(kept && gone);
  // The reply to "answer" echoes its connection index. Below, this shows which connection an old
  // call's command used.
  f.server.set_responder([](const tcc::Value& command, std::size_t connection) -> std::optional<std::string> {
    if (command["verb"] == "resync") {
      return ok_reply(command["id"],
                      tcc::Value{{"channels", {tcc::Value{{"channel", "kept"}, {"call_id", "K"}, {"state", "up"}}}}});
    }
    if (command["verb"] == "answer") return ok_reply(command["id"], tcc::Value{{"on", connection}});
    return default_answer(command);
  });
  auto run = start(f.client->client->supervise());
  // The run loop must be waiting on the live session before it drops: a
  // session already closed when the loop starts is replaced without the warning.
  ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));

  f.server.drop_connections();
  // Three frames: the first hello, then the reconnect's hello (c-2) and its resync (c-3), sent in
  // that order on the second connection.
  ASSERT_TRUE(f.server.wait_commands(3));
  auto sent = f.server.commands();
  EXPECT_EQ(sent[1], R"({"id":"c-2","type":"command","verb":"hello","target":null,"args":{"app":"a","protocol":1}})");
  EXPECT_EQ(sent[2], R"({"id":"c-3","type":"command","verb":"resync","target":null,"args":null})");
  EXPECT_EQ(f.server.connections(), 2u);

  // Index 2: the third call handed to the collector, after "kept" and "gone".
  auto reattached = f.calls.wait(2);
  ASSERT_TRUE(reattached);
  EXPECT_TRUE(reattached->reattached);
  EXPECT_EQ(reattached->channel_id, "kept");
  EXPECT_EQ(reattached->call_id, "K");
  EXPECT_FALSE(reattached->app);
  EXPECT_EQ(reattached->payload["state"], "up");
  // "count" is 1 because the resync listed a single channel.
  auto info = logs->wait_for_message("control: reattached channels after reconnect");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->field("count"), "1");
  ASSERT_EQ(logs->count(closed_warn), 1u);
  EXPECT_EQ(logs->with_message(closed_warn)[0].target, "tavrin_control_client::client");

  // Both earlier queues end: one replaced by the re-attached call, one not listed.
  EXPECT_FALSE(run_async(tavrin_control_client::CallHandle::next_event(kept), 2s));
  EXPECT_FALSE(run_async(tavrin_control_client::CallHandle::next_event(gone), 2s));
  // A call made before the reconnect sends over the new session.
  auto answer = run_async(kept->transport->command("sip", "answer", kept->channel_target(), tcc::Value::object()));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["on"], 1);

  // Closing ends the run with success and adds no warning.
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
  EXPECT_TRUE(run.get());
  EXPECT_EQ(logs->count(closed_warn), 1u) << "a close must not log the reconnect warning";
}

TEST(DialoutRun, AConnectionUpLongerThanTheBackOffIsReplacedAtOnce) {
  // Both the session that connect() opened and the one the loop opened
  // have been up past the back-off when they drop: neither waits for it.
  constexpr auto backoff = 1000ms;
  // A back-off of 1000 ms is given in milliseconds through the fixture.
  ConnectedFixture f(3000, backoff.count());
  ASSERT_TRUE(f.client);
  auto run = start(f.client->client->supervise());
  ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));
  // Connection numbers 2 and 3 are the loop's two replacements. Each pass sleeps past the back-off
  // before dropping, then gives the reconnect 800 ms, less than the back-off.
  for (std::size_t connection = 2; connection <= 3; ++connection) {
    SCOPED_TRACE(connection);
    std::this_thread::sleep_for(backoff + 100ms);
    f.server.drop_connections();
    EXPECT_TRUE(f.server.wait_connections(connection, backoff - 200ms)) << "the reconnect waited for the back-off";
    // Each connection adds a hello, and each one after the first also a resync, so 3 commands by
    // connection 2 and 5 by connection 3.
    ASSERT_TRUE(f.server.wait_commands(2 * connection - 1));  // its hello and resync
    ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));
  }
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
  EXPECT_TRUE(run.get());
}

TEST(DialoutRun, ConnectionsThatDropRightAfterHelloAreFollowedByTheBackOff) {
  // A server that answers every hello and then hangs up: each such
  // connection counts as a failed attempt, so the client dials once per
  // back-off instead of as fast as it can. Once the server keeps a
  // connection, the calls are re-attached as after any reconnect.
  constexpr auto backoff = 300ms;
  // The test runs once for each way of hanging up right after the hello: a Close frame, or a
  // reset.
  for (HangUp how : {HangUp::close_frame, HangUp::reset}) {
    SCOPED_TRACE(how == HangUp::close_frame ? "Close frame" : "reset");
    ScopedLogCapture logs;
    ConnectedFixture f(3000, backoff.count());
    ASSERT_TRUE(f.client);
    f.server.send_text(event_text("StasisStart", "ch1"));
    auto call = f.calls.wait(0);
    ASSERT_TRUE(call);
    f.server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
      if (command["verb"] == "resync") {
        return ok_reply(command["id"], tcc::Value{{"channels", {tcc::Value{{"channel", "ch1"}}}}});
      }
      return default_answer(command);
    });
    auto run = start(f.client->client->supervise());
    ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));

    f.server.set_hang_up_after_hello(how);
    const auto before = f.server.connections();
    const auto since = std::chrono::steady_clock::now();
    f.server.drop_connections();
    // Over about 5 back-offs of 300 ms, a client that backed off would dial around five times; one
    // that did not would dial far more often.
    std::this_thread::sleep_for(5 * backoff);
    const auto dialled = f.server.connections() - before;
    const auto window = std::chrono::steady_clock::now() - since;
    // Dividing the durations gives how many whole back-offs fit in the window. The extra one
    // allows for the dial made at once after the first drop.
    EXPECT_LE(dialled, static_cast<std::size_t>(window / backoff) + 1) << "in " << window / 1ms << " ms";
    EXPECT_GE(dialled, 2u) << "the client stopped dialling";
    EXPECT_EQ(logs->count(backoff_warn), 0u) << "each hello was answered";
    EXPECT_GE(logs->count(closed_warn), dialled) << "each drop is logged as a lost connection";

    // Once the server keeps connections again, the next resync reattaches ch1.
    f.server.set_hang_up_after_hello(HangUp::none);
    auto again = f.calls.wait(1, 5s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->reattached);
    EXPECT_EQ(again->channel_id, "ch1");
    f.client->close();
    ASSERT_TRUE(ready_within(run, 2s));
    EXPECT_TRUE(run.get());
  }
}

TEST(DialoutRun, CloseEndsTheBackOffAfterAShortLivedConnection) {
  // A 60000 ms back-off: unless the close ended it, the run would outlast the 2 s wait.
  ConnectedFixture f(3000, 60000);
  ASSERT_TRUE(f.client);
  auto run = start(f.client->client->supervise());
  ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));
  // The first session is younger than the back-off: the loop backs off
  // as soon as it has seen the drop.
  f.server.drop_connections();
  // The loop is waiting again and holds no session: it is inside the back-off, not reconnecting.
  ASSERT_TRUE(eventually([&] {
    auto shared = f.client->client->shared();
    return shared->stop.waiting() == 1 && !shared->current_session();
  }));
  EXPECT_EQ(f.server.connections(), 1u);
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s)) << "the back-off outlived the close";
  EXPECT_TRUE(run.get());
  // No dial happened during the back-off.
  EXPECT_EQ(f.server.connections(), 1u);
}

TEST(DialoutRun, FailedAttemptsBackOffByTheFixedDelayUntilTheServerIsBack) {
  ScopedLogCapture logs;
  ConnectedFixture f(3000, 100);
  ASSERT_TRUE(f.client);
  auto run = start(f.client->client->supervise());
  // With the listener closed, every dial is refused and each refusal logs the back-off warning.
  f.server.stop_listening();
  auto first = logs->wait_for_message(backoff_warn);
  ASSERT_TRUE(first);
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return logs->count(backoff_warn) >= 3; }, 5s));
  const auto elapsed = std::chrono::steady_clock::now() - t1;
  // Two back-offs of 100 ms lie between the first and third warnings; the 150 ms floor leaves room
  // for timing slack.
  EXPECT_GE(elapsed, 150ms) << "two back-offs of 100 ms lie between the first and the third attempt";
  EXPECT_TRUE(first->field("error")->starts_with("websocket error: IO error: ")) << *first->field("error");
  EXPECT_EQ(first->target, "tavrin_control_client::client");

  f.server.listen_again();
  ASSERT_TRUE(f.server.wait_commands(3, 5s));
  // The resync is c-3, right after the hello c-2, so the refused dials used up no command ids.
  EXPECT_EQ(f.server.commands()[2], R"({"id":"c-3","type":"command","verb":"resync","target":null,"args":null})");
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
  EXPECT_TRUE(run.get());
}

TEST(DialoutRun, AReconnectRefusedAtTheHttpLevelEndsTheRunWithThatError) {
  // The connection drops while the run watches it, or before the run first
  // looks at it: either way the closed session is not left behind, and the
  // call that nothing will re-attach ends. Only a loss the run saw is
  // logged as one.
  for (bool closed_before_the_run : {false, true}) {
    SCOPED_TRACE(closed_before_the_run ? "closed before the run" : "closed during the run");
    ScopedLogCapture logs;
    ConnectedFixture f;
    ASSERT_TRUE(f.client);
    f.server.send_text(event_text("StasisStart", "ch1"));
    auto call = f.calls.wait(0);
    ASSERT_TRUE(call);
    f.server.set_upgrade_answer({403, std::nullopt});
    // The result type of start is named through decltype, so the run can be started in either
    // branch and awaited after both.
    std::optional<decltype(start(f.client->client->supervise()))> run;
    if (!closed_before_the_run) {
      run.emplace(start(f.client->client->supervise()));
      // Waiting on the live session, so that it sees the loss.
      ASSERT_TRUE(eventually([&] { return f.client->client->shared()->stop.waiting() == 1; }));
    }
    f.server.drop_connections();
    if (closed_before_the_run) {
      // The test waits until the client has noticed the closed session before starting the run.
      // The run then finds it already closed and never sees the loss.
      ASSERT_TRUE(eventually(
          [&] {
            auto session = f.client->client->shared()->current_session();
            return session && session->is_closed();
          },
          5s));
      run.emplace(start(f.client->client->supervise()));
    }
    ASSERT_TRUE(ready_within(*run, 5s));
    auto outcome = run->get();
    ASSERT_FALSE(outcome);
    // A 403 refusal of the reconnect ends the run with unauthorized(403) instead of backing off,
    // and leaves the client closed.
    EXPECT_EQ(outcome.error(), ClientError::unauthorized(403));
    EXPECT_FALSE(f.client->client->shared()->current_session());
    EXPECT_EQ(run_async(f.client->client->describe()).error(), ClientError::closed());
    EXPECT_FALSE(run_async(tcc::CallHandle::next_event(call), 2s)) << "the call still waits for events";
    EXPECT_EQ(logs->count(closed_warn), closed_before_the_run ? 0u : 1u);
  }
}

TEST(DialoutRun, AFailedHelloOnReconnectBacksOffAndLeavesNoConnectionOpen) {
  ScopedLogCapture logs;
  ConnectedFixture f(3000, 100);
  ASSERT_TRUE(f.client);
  // Every command is refused, the reconnect's hello included, so each attempt counts as failed.
  f.server.set_responder([](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
    return error_reply(command["id"], "unavailable", "busy");
  });
  auto run = start(f.client->client->supervise());
  f.server.drop_connections();
  ASSERT_TRUE(eventually([&] { return logs->count(backoff_warn) >= 2; }, 5s));
  // The text code "unavailable" maps to Unavailable in the logged error.
  EXPECT_EQ(*logs->with_message(backoff_warn)[0].field("error"), "control command rejected (Unavailable): busy");
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
  EXPECT_TRUE(run.get());
  // Every connection has ended: the first by the drop, the others by the client.
  const auto opened = f.server.connections();
  // The test waits for the server to see every opened connection end, within 3 s.
  EXPECT_TRUE(f.server.wait_ended(opened, 3s)) << f.server.ended() << " of " << opened;
}

TEST(DialoutRun, AStopDuringAReconnectAttemptEndsTheRunAndClosesTheNewSession) {
  ConnectedFixture f;
  ASSERT_TRUE(f.client);
  f.server.set_responder([](const tcc::Value& command, std::size_t connection) -> std::optional<std::string> {
    // Connection index 1 is the reconnect: its hello stays unanswered, so the close lands while it
    // waits.
    if (connection == 1) return std::nullopt;  // the reconnect's hello waits
    return default_answer(command);
  });
  auto run = start(f.client->client->supervise());
  f.server.drop_connections();
  ASSERT_TRUE(f.server.wait_commands(2));
  f.client->close();
  // The hello reply sent after the close must not revive the attempt: no resync follows, and no
  // session is stored.
  f.server.send_text(ok_reply("c-2", tcc::Value{{"app", "a"}, {"protocol", 1}, {"subprotocol", "tavrin-control.v1"}}));
  ASSERT_TRUE(ready_within(run, 3s)) << "the stop was lost";
  EXPECT_TRUE(run.get());
  EXPECT_TRUE(f.server.wait_ended(2));
  EXPECT_EQ(f.server.commands().size(), 2u) << "no resync after a stop";
  EXPECT_FALSE(f.client->client->shared()->current_session());
}

TEST(DialoutRun, CloseEndsAWaitingRunAndLaterRunsEndAtOnce) {
  ScopedLogCapture logs;
  ConnectedFixture f;
  ASSERT_TRUE(f.client);
  auto run = start(f.client->client->supervise());
  // A run on a live session waits rather than returning; 100 ms is only a short sample of that.
  EXPECT_FALSE(ready_within(run, 100ms));
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
  EXPECT_TRUE(run.get());
  // After a close, a new run returns success at once, without dialling or logging a loss.
  EXPECT_TRUE(run_async(f.client->client->supervise(), 2s));
  EXPECT_EQ(logs->count(closed_warn), 0u);
  EXPECT_EQ(f.server.connections(), 1u);
}

TEST(DialoutRun, ARunOnALiveSessionSendsNoResync) {
  ConnectedFixture f;
  ASSERT_TRUE(f.client);
  auto run = start(f.client->client->supervise());
  // Sampled for 200 ms: no resync and no new connection while the session stays up.
  EXPECT_FALSE(ready_within(run, 200ms));
  EXPECT_EQ(f.server.commands().size(), 1u);
  EXPECT_EQ(f.server.connections(), 1u);
  f.client->close();
  ASSERT_TRUE(ready_within(run, 2s));
}

TEST(DialoutRun, AFailedOrUnreadableResyncIsLoggedAndTheNewSessionKept) {
  struct Case {
    std::string message;
    std::function<std::string(const std::string& id)> reply;
    std::string error;
  };
  // In one case the resync is rejected; in the other its result cannot be read ("channels" is
  // null). An empty error text means only the field's presence is checked.
  const Case cases[] = {
      {"control: resync after reconnect failed",
       [](const std::string& id) { return error_reply(id, "invalid_state", "later"); },
       "control command rejected (InvalidState): later"},
      {"control: resync result unparseable",
       [](const std::string& id) { return ok_reply(id, tcc::Value{{"channels", nullptr}}); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedLogCapture logs;
    ConnectedFixture f;
    ASSERT_TRUE(f.client);
    f.server.send_text(event_text("StasisStart", "old"));
    auto old = f.calls.wait(0);
    ASSERT_TRUE(old);
    // Captures c by reference; the run and the responder's uses end within this pass of the loop.
    f.server.set_responder([&](const tcc::Value& command, std::size_t) -> std::optional<std::string> {
      if (command["verb"] == "resync") return c.reply(command["id"]);
      return default_answer(command);
    });
    auto run = start(f.client->client->supervise());
    // Dropped only once the run loop supervises the client: a call whose
    // session closes with no run loop there has its queue ended.
    ASSERT_TRUE(eventually([&] { return f.client->client->shared()->run_loops() == 1; }));
    f.server.drop_connections();
    auto warn = logs->wait_for_message(c.message);
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, tcc::Level::Warn);
    if (!c.error.empty()) {
      EXPECT_EQ(warn->field("error"), c.error);
    }
    // Both cases log an "error" field, whatever its text.
    EXPECT_TRUE(warn->field("error").has_value());
    // The new session stays in use; the old call keeps its queue, since the
    // server may still hold it.
    auto current = f.client->client->shared()->current_session();
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->is_closed());
    EXPECT_EQ(f.server.connections(), 2u);
    // The old call keeps its queue open, and no new call is made, since nothing was reattached.
    EXPECT_EQ(f.client->router->open_queues().size(), 1u);
    EXPECT_EQ(f.calls.count(), 1u);
    f.client->close();
    ASSERT_TRUE(ready_within(run, 2s));
  }
}

}  // namespace
}  // namespace tavrin_test
