#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <tavrin_control_client/server.hpp>
#include <tavrin_control_client/sip_server.hpp>

#include "log_capture.hpp"
#include "percall_dialer.hpp"
#include "serve_fixture.hpp"
#include "waiting.hpp"

namespace tavrin_control_client {
namespace {

using namespace tavrin_test;

const std::string bearer = std::string("Bearer ") + test_token;
const std::string refusal = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized";
constexpr std::string_view bad_token = "control: per-call dial presented a bad/missing token";
constexpr std::string_view rejected = "control: rejected per-call dial";

// No event of ours may carry the token, in its message or in any field.
void expect_token_never_logged(const LogCapture& logs) {
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(test_token), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) {
      if (value) {
        EXPECT_EQ(value->find(test_token), std::string::npos) << e.message << " " << name;
      }
    }
  }
}

TEST(PerCallHandshake, AcceptedFormsNameTheSubprotocol) {
  ServingServer s;
  const Headers cases[] = {
      {{"Authorization", bearer}},
      {{"Authorization", std::string("bearer ") + test_token}},
      {{"authorization", bearer}, {"Sec-WebSocket-Protocol", "other.v2, another"}},
      {{"AUTHORIZATION", bearer}, {"Sec-WebSocket-Protocol", "tavrin-control.v1"}},
  };
  for (const auto& headers : cases) {
    auto dial = dial_per_call(s.port, headers);
    EXPECT_TRUE(dial.peer) << headers[0].second << ": " << dial.error;
    EXPECT_EQ(dial.subprotocol, "tavrin-control.v1");
  }
}

TEST(PerCallHandshake, RefusedFormsAllGetTheSameBareRefusal) {
  ScopedLogCapture logs;
  ServingServer s;
  const std::string token = test_token;
  const std::string cases[] = {
      "",  // no Authorization header
      "Authorization: Bearer wrong-token\r\n",
      "Authorization: BEARER " + token + "\r\n",
      "Authorization: Bearer  " + token + "\r\n",
      "Authorization: Bearer\t" + token + "\r\n",
      "Authorization: Bearer x" + token + "\r\n",
      "Authorization: Bearer " + token + "x\r\n",
      "Authorization: Basic " + token + "\r\n",
      "Authorization: " + token + "\r\n",
      "Authorization: Bearer " + token + "\xc3\xa9\r\n",
      "Authorization:\r\n",
      "Authorization: Bearer " + token + "\r\nAuthorization: Bearer " + token + "\r\n",
      "Authorization: Bearer " + token + "\r\nauthorization: Bearer wrong\r\n",
  };
  std::size_t n = 0;
  for (const auto& extra : cases) {
    ++n;
    auto answer = raw_exchange(s.port, upgrade_request(s.port, extra));
    EXPECT_TRUE(answer.connected);
    EXPECT_EQ(answer.bytes, refusal) << extra;
    EXPECT_TRUE(answer.closed) << extra;
    ASSERT_TRUE(eventually([&] { return logs->count(rejected) >= n; })) << extra;
    EXPECT_EQ(logs->count(bad_token), n) << extra;
  }
  for (const auto& e : logs->with_message(bad_token)) {
    EXPECT_EQ(e.level, Level::Warn);
    EXPECT_EQ(e.target, targets::server);
    EXPECT_TRUE(e.fields.empty());
  }
  for (const auto& e : logs->with_message(rejected)) {
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_EQ(e.field("peer")->rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE(e.field("error"));
  }
  EXPECT_EQ(logs->count("control: per-call dial accepted"), 0u);
  expect_token_never_logged(*logs);
  // The same request with the right header goes through.
  auto ok = raw_exchange(s.port, upgrade_request(s.port, "Authorization: " + bearer + "\r\n"), 500ms);
  EXPECT_EQ(ok.bytes.rfind("HTTP/1.1 101 ", 0), 0u) << ok.bytes;
}

TEST(PerCallHandshake, RequestsThatAreNoUpgradeGetNoTokenRefusal) {
  ScopedLogCapture logs;
  ServingServer s;
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      // A control byte the HTTP parser itself refuses.
      upgrade_request(0, std::string("Authorization: Bearer ") + test_token + "\x01\r\n"),
      "not http at all\r\n\r\n",
  };
  std::size_t n = 0;
  for (const auto& request : cases) {
    ++n;
    auto answer = raw_exchange(s.port, request);
    EXPECT_TRUE(answer.closed) << request;
    EXPECT_EQ(answer.bytes.find("401"), std::string::npos) << answer.bytes;
    EXPECT_EQ(answer.bytes.find(" 101 "), std::string::npos) << answer.bytes;
    bool logged = eventually([&] { return logs->count(rejected) >= n; });
    ASSERT_TRUE(logged) << request;
  }
  EXPECT_EQ(logs->count(bad_token), 0u);
  for (const auto& e : logs->with_message(rejected)) EXPECT_NE(e.field("error").value_or(""), "");
  expect_token_never_logged(*logs);
}

TEST(PerCallHandshake, AHalfOpenPeerIsClosedAfterTheHandshakeLimit) {
  ScopedLogCapture logs;
  auto config = loopback_config();
  config.handshake_timeout = 300ms;
  ServingServer s(config);

  for (const std::string& start : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    auto answer = raw_exchange(s.port, start, 5000ms);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes, "");
    EXPECT_GE(answer.elapsed, 250ms);
    EXPECT_LT(answer.elapsed, 4000ms);
  }
  EXPECT_TRUE(eventually([&] { return logs->count(rejected) >= 2; }));

  // Once open, a connection has no limit: idle past the handshake limit, it still carries its call.
  auto dial = dial_per_call(s.port, {{"Authorization", bearer}});
  ASSERT_TRUE(dial.peer);
  EXPECT_TRUE(dial.peer->silent_for(700ms));
  dial.peer->send_text(stasis_start("late"));
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "late");
}

// One masked client text frame (payload below 64 KiB).
std::string masked_text_frame(const std::string& payload) {
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string frame;
  frame += static_cast<char>(0x81);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  for (unsigned char m : mask) frame += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A StasisStart frame of `size` bytes in all (at least 130), padded in its payload.
std::string stasis_start_frame(const std::string& channel, std::size_t size) {
  const std::string head = R"({"type":"event","event":"StasisStart","channel":")" + channel +
                           R"(","app":"percall-test","payload":{"pad":")";
  const std::string tail = "\"}}";
  const std::size_t json = size - 8;  // 2 bytes of header, 2 of length, 4 of mask
  return masked_text_frame(head + std::string(json - head.size() - tail.size(), 'p') + tail);
}

// A valid upgrade request of exactly `size` bytes, padded with a header of its own.
std::string upgrade_request_of_size(std::uint16_t port, std::size_t size) {
  const std::string auth = "Authorization: " + bearer + "\r\n";
  const std::size_t bare = upgrade_request(port, auth + "X-Pad: \r\n").size();
  return upgrade_request(port, auth + "X-Pad: " + std::string(size - bare, 'p') + "\r\n");
}

TEST(PerCallHandshake, AFrameSentRightBehindTheRequestIsNotLost) {
  ServingServer s;
  // The request and the first frame in one write, without waiting for the answer.
  const std::string frame = masked_text_frame(stasis_start("eager"));
  ASSERT_LT(stasis_start("eager").size(), 126u);
  auto answer = raw_exchange(s.port, upgrade_request(s.port, "Authorization: " + bearer + "\r\n") + frame, 500ms);
  EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 101 ", 0), 0u) << answer.bytes;
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "eager");
}

TEST(PerCallHandshake, LongRequestsAndTheFramesBehindThemAreNotLost) {
  ServingServer s;
  struct Case {
    const char* channel;
    std::size_t request;  // bytes of the whole upgrade request
    std::size_t frame;    // bytes of the StasisStart written with it; 0: none
  };
  const Case cases[] = {
      {"both-short", 1050, 150},      // 1.2 KB in one write
      {"both-longer", 1450, 150},     // 1.6 KB
      {"both-long", 1700, 1600},      // 3.3 KB: the frame alone is past Beast's own read buffer
      {"request-alone", 1700, 0},     // 1.7 KB
      {"near-the-limit", 8100, 2000}, // the request just within 8 KB
  };
  for (const auto& c : cases) {
    std::string bytes = upgrade_request_of_size(s.port, c.request);
    ASSERT_EQ(bytes.size(), c.request);
    if (c.frame) bytes += stasis_start_frame(c.channel, c.frame);
    auto answer = raw_exchange(s.port, bytes, 500ms);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 101 ", 0), 0u) << c.channel << ": " << answer.bytes;
    EXPECT_FALSE(answer.closed) << c.channel;
    if (!c.frame) continue;
    auto call = s.calls.next();
    ASSERT_TRUE(call) << c.channel;
    EXPECT_EQ(call->channel_id, c.channel);
  }
  // Past the header limit the request is refused without an answer.
  auto answer = raw_exchange(s.port, upgrade_request_of_size(s.port, 8300), 3000ms);
  EXPECT_EQ(answer.bytes, "");
  EXPECT_TRUE(answer.closed);

  // A dialer's long request is answered, and its call goes through.
  auto dial = dial_per_call(s.port, {{"Authorization", bearer}, {"X-Pad", std::string(1500, 'p')}});
  ASSERT_TRUE(dial.peer) << dial.error;
  dial.peer->send_text(stasis_start("dialled-long"));
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "dialled-long");
}

// Peers that close their end before the request is whole (a port probe
// sends nothing at all) are dropped, and the server goes on serving.
TEST(PerCallHandshake, APeerThatClosesBeforeItsRequestIsWholeIsDropped) {
  ServingServer s;
  for (const std::string& sent : {std::string(), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    SCOPED_TRACE(sent.size());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), s.port});
    if (!sent.empty()) boost::asio::write(socket, boost::asio::buffer(sent));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    char byte;
    boost::system::error_code ec;
    EXPECT_EQ(socket.read_some(boost::asio::buffer(&byte, 1), ec), 0u);  // closed without an answer
    EXPECT_TRUE(ec);
  }
  auto dial = dial_per_call(s.port, {{"Authorization", bearer}});
  ASSERT_TRUE(dial.peer) << dial.error;
  dial.peer->send_text(stasis_start("after-probes"));
  auto call = s.calls.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->channel_id, "after-probes");
}

// Answers the next command on `peer` with an ok reply and returns its id.
std::string answer_next(PerCallPeer& peer) {
  auto m = peer.next();
  if (m.kind != PeerMessage::Kind::text) return "<nothing>";
  auto value = parse_json(m.data);
  if (!value || !value->contains("id")) return "<bad frame>";
  std::string id = (*value)["id"].get<std::string>();
  peer.send_text(R"({"type":"reply","id":")" + id + R"(","status":"ok","result":")" + id + R"("})");
  return id;
}

TEST(PerCallConnection, EachCallTalksOverItsOwnConnectionWithIdsFromOneCounter) {
  ScopedLogCapture logs;
  ServingServer s;
  auto first = dial_per_call(s.port, {{"Authorization", bearer}});
  auto second = dial_per_call(s.port, {{"Authorization", bearer}});
  ASSERT_TRUE(first.peer && second.peer);
  // Logged once the answer is written: the dialer may see it first.
  ASSERT_TRUE(eventually([&] { return logs->count("control: per-call dial accepted") >= 2; }));
  auto accepted = logs->with_message("control: per-call dial accepted");
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].level, Level::Info);
  EXPECT_EQ(accepted[0].field("peer")->rfind("127.0.0.1:", 0), 0u);

  // Pushed at once after the handshake, the StasisStart becomes a call.
  first.peer->send_text(stasis_start("ch-1"));
  auto call1 = s.calls.next();
  ASSERT_TRUE(call1);
  EXPECT_EQ(call1->channel_id, "ch-1");
  EXPECT_EQ(call1->app, "percall-test");

  for (const char* expected : {"c-1", "c-2"}) {
    auto reply = start_command(call1, "answer");
    EXPECT_EQ(answer_next(*first.peer), expected);
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto result = reply.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, Value(expected));
  }
  EXPECT_TRUE(second.peer->silent_for(100ms));

  second.peer->send_text(stasis_start("ch-2"));
  auto call2 = s.calls.next();
  ASSERT_TRUE(call2);
  auto reply = start_command(call2, "ring");
  EXPECT_EQ(answer_next(*second.peer), "c-3");
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  EXPECT_TRUE(first.peer->silent_for(100ms));
  expect_token_never_logged(*logs);
}

TEST(PerCallConnection, ManyConnectionsPushingAtOnceAllBecomeCalls) {
  ServingServer s;
  constexpr int count = 8;
  std::vector<std::future<DialOutcome>> dials;
  for (int i = 0; i < count; ++i) {
    dials.push_back(std::async(std::launch::async, [port = s.port, i] {
      auto dial = dial_per_call(port, {{"Authorization", bearer}});
      if (dial.peer) dial.peer->send_text(stasis_start("burst-" + std::to_string(i)));
      return dial;
    }));
  }
  std::vector<DialOutcome> open;
  for (auto& d : dials) open.push_back(d.get());
  std::set<std::string> seen;
  for (int i = 0; i < count; ++i) {
    auto call = s.calls.next();
    ASSERT_TRUE(call) << "after " << i << " calls";
    seen.insert(call->channel_id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

std::optional<SipEvent> next_event(const std::shared_ptr<CallHandle>& call, std::chrono::milliseconds limit) {
  auto got = run_async(with_deadline(CallHandle::next_event(call), deadline_after(limit)), limit + 5s);
  if (!got) return SipEvent{EventKind::parse("<still waiting>"), nullptr, {}};
  return *got;
}

TEST(PerCallConnection, ClosingWithoutStasisEndEndsOnlyThatConnectionsCalls) {
  ScopedLogCapture logs;
  ServingServer s;
  constexpr std::string_view closed_message = "control: per-call connection closed";
  // Connections of earlier tests in the same process may still be closing:
  // count only the closes of connections this test's server accepted.
  auto closes = [&] {
    std::set<std::string> ours;
    for (const auto& e : logs->with_message("control: per-call dial accepted")) ours.insert(e.field("peer").value_or(""));
    std::size_t n = 0;
    for (const auto& e : logs->with_message(closed_message)) n += ours.contains(e.field("peer").value_or("")) ? 1 : 0;
    return n;
  };

  // A call whose connection ends without its StasisEnd reads what it holds, then the end.
  {
    auto dial = dial_per_call(s.port, {{"Authorization", bearer}});
    ASSERT_TRUE(dial.peer);
    dial.peer->send_text(stasis_start("lonely"));
    auto call = s.calls.next();
    ASSERT_TRUE(call);
    dial.peer->send_text(R"({"type":"event","event":"ChannelDtmfReceived","channel":"lonely"})");
    dial.peer->close();
    ASSERT_TRUE(eventually([&] { return closes() >= 1; }));
    auto event = next_event(call, 2s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind.name(), "ChannelDtmfReceived");
    EXPECT_FALSE(next_event(call, 2s));
    // Commands on it now fail as closed.
    auto reply = start_command(call, "hangup");
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    auto result = reply.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<ClientError::Closed>());
  }
  EXPECT_EQ(closes(), 1u);

  // A newer connection took the same channel id: the older one's close leaves it alone.
  auto older = dial_per_call(s.port, {{"Authorization", bearer}});
  auto newer = dial_per_call(s.port, {{"Authorization", bearer}});
  ASSERT_TRUE(older.peer && newer.peer);
  older.peer->send_text(stasis_start("shared"));
  auto old_call = s.calls.next();
  ASSERT_TRUE(old_call);
  newer.peer->send_text(stasis_start("shared"));
  auto new_call = s.calls.next();
  ASSERT_TRUE(new_call);
  older.peer->close();
  ASSERT_TRUE(eventually([&] { return closes() >= 2; }));
  EXPECT_FALSE(next_event(old_call, 2s));  // replaced: it had ended already
  newer.peer->send_text(R"({"type":"event","event":"ChannelStateChange","channel":"shared"})");
  auto event = next_event(new_call, 2s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind.name(), "ChannelStateChange");
  EXPECT_EQ(closes(), 2u);
  for (const auto& e : logs->with_message(closed_message)) {
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_TRUE(e.field("peer"));
  }
}

}  // namespace
}  // namespace tavrin_control_client
