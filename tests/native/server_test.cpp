/*
 * Tests for ListenerSlot and for serve() over the ServingServer fixture, which supplies a running
 * serve with its server, port and call queue. A slot binds its listener once, even when first
 * calls race, and keeps nothing after a failed bind. serve() logs the configured address, leaves
 * the listener bound when cancelled so a later serve() takes connections that queued meanwhile,
 * and connections it accepted keep working after it ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include <tavrin_control_client/server.hpp>
#include <tavrin_control_client/sip_server.hpp>

#include "log_capture.hpp"
#include "percall_dialer.hpp"
#include "serve_fixture.hpp"

namespace tavrin_control_client {
namespace {

using namespace tavrin_test;

// The system category's own text for EADDRINUSE, so the expected bind message matches whatever
// wording the platform gives.
std::string address_in_use_text() { return boost::system::error_code(EADDRINUSE, boost::system::system_category()).message(); }

TEST(ListenerSlot, BindsOnceAndShowsTheChosenPort) {
  ListenerSlot slot;
  auto first = run_async(slot.get_or_bind(loopback_config(0)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->newly_bound);
  auto port = first->server->local_addr()->port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(first->local_addr, "127.0.0.1:" + std::to_string(port));

  // A second call binds nothing new: the same server, the same text.
  auto second = run_async(slot.get_or_bind(loopback_config(0)));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->newly_bound);
  EXPECT_EQ(second->server, first->server);
  EXPECT_EQ(second->local_addr, first->local_addr);
}

TEST(ListenerSlot, ConcurrentFirstCallsBindOnce) {
  ListenerSlot slot;
  std::vector<std::future<Result<ListenerSlot::Bound>>> calls;
  // All four calls are spawned before any finishes, so they race for the first bind; only one may
  // report newly_bound.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(boost::asio::co_spawn(runtime::executor(), slot.get_or_bind(loopback_config(0)),
                                          boost::asio::use_future));
  }
  std::shared_ptr<SipServer> server;
  int newly = 0;
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto bound = c.get();
    ASSERT_TRUE(bound);
    // The first result fixes the expected server; every other result must share it.
    if (!server) server = bound->server;
    EXPECT_EQ(bound->server, server);
    newly += bound->newly_bound ? 1 : 0;
  }
  EXPECT_EQ(newly, 1);
}

TEST(ListenerSlot, AFailedBindKeepsNothingAndALaterCallBinds) {
  // A separate server takes a system-chosen port first, so the slot's bind to that same port fails
  // with address in use.
  auto holder = SipServer::bind(loopback_config(0));
  ASSERT_TRUE(holder);
  const auto port = (*holder)->local_addr()->port;

  ListenerSlot slot;
  auto failed = run_async(slot.get_or_bind(loopback_config(port)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ClientError::Config>());
  EXPECT_EQ(failed.error().message(),
            "configuration error: bind 127.0.0.1:" + std::to_string(port) + ": " + address_in_use_text());

  // Once the holder is gone, a retry on the same port must bind, since the failed call left the
  // slot empty.
  holder->reset();  // frees the port
  auto retried = run_async(slot.get_or_bind(loopback_config(port)));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_TRUE(retried->newly_bound);
  EXPECT_EQ(retried->local_addr, "127.0.0.1:" + std::to_string(port));
}

TEST(Server, ServeLogsTheConfiguredAddressAndAcceptsDials) {
  ScopedLogCapture logs;
  ServingServer s;
  auto listening = logs->wait_for_message("control: per-call-connect server listening");
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->level, Level::Info);
  EXPECT_EQ(listening->target, targets::server);
  EXPECT_EQ(listening->field("listen"), "127.0.0.1:0");  // the configured port, not the bound one
  EXPECT_EQ(listening->field("app"), "percall-test");

  auto dial = dial_per_call(s.port, {{"Authorization", std::string("Bearer ") + test_token}});
  EXPECT_TRUE(dial.peer) << dial.error;
}

TEST(Server, CancelledServeKeepsTheListenerForTheNextServe) {
  ServingServer s;
  // A serve() that ends by cancellation ends with nothing else.
  EXPECT_FALSE(s.serving->stop().has_value());
  s.serving.reset();

  // Dialled while nobody accepts: the connection waits in the listen queue.
  auto pending = std::async(std::launch::async, [port = s.port] {
    return dial_per_call(port, {{"Authorization", std::string("Bearer ") + test_token}}, 8000ms);
  });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);

  // A new serve() on the same server must accept the connection that waited in the listen queue.
  s.serving.emplace(s.server, s.calls.handler());
  ASSERT_EQ(pending.wait_for(8s), std::future_status::ready);
  auto dial = pending.get();
  ASSERT_TRUE(dial.peer) << dial.error;
  dial.peer->send_text(stasis_start("after-restart"));
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "after-restart");
}

TEST(Server, ConnectionsOutliveTheEndOfServe) {
  ServingServer s;
  auto dial = dial_per_call(s.port, {{"Authorization", std::string("Bearer ") + test_token}});
  ASSERT_TRUE(dial.peer);
  dial.peer->send_text(stasis_start("ch-1"));
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  // serve() ends before the command is sent; the reply must still travel over the connection it
  // accepted.
  s.serving.reset();

  auto reply = start_command(call, "answer");
  auto command = dial.peer->next();
  ASSERT_EQ(command.kind, PeerMessage::Kind::text);
  ASSERT_NE(command.data.find(R"("id":"c-1")"), std::string::npos) << command.data;
  dial.peer->send_text(R"({"type":"reply","id":"c-1","status":"ok"})");
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
}

}  // namespace
}  // namespace tavrin_control_client
