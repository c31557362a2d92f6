// The writer and reader tasks over a real WebSocket on loopback.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/session.hpp>
#include <tavrin_control_client/websocket_connection.hpp>

#include "log_capture.hpp"
#include "run_async.hpp"
#include "ws_test_peer.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;
using tavrin_test::PeerMessage;
using tavrin_test::run_async;
using tavrin_test::WsTestPeer;

TEST(SessionTasks, WriterShutdownWithMessagesQueued) {
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);

  auto [tx, rx] = make_unbounded_queue<std::string>();
  constexpr int queued = 64;
  for (int i = 0; i < queued; ++i) tx.push("m" + std::to_string(i));
  auto shutdown = std::make_shared<StopSignal>();
  shutdown->signal();  // given before the writer looks: it stays given
  runtime::spawn_detached(connection->executor(), session_writer(std::move(rx), connection, shutdown));

  // Some queued messages may still go out, in order; then one Close without
  // a status code; the rest is discarded.
  int sent = 0;
  PeerMessage m = peer.next();
  while (m.kind == PeerMessage::Kind::text) {
    EXPECT_EQ(m.data, "m" + std::to_string(sent));
    ++sent;
    m = peer.next();
  }
  ASSERT_EQ(m.kind, PeerMessage::Kind::close);
  EXPECT_EQ(m.close_code, std::nullopt);
  EXPECT_LT(sent, queued);
  EXPECT_TRUE(peer.silent_for(100ms));
  EXPECT_FALSE(tx.push("late"));  // the writer dropped its receiver
}

TEST(SessionTasks, WriterSendsEverythingQueuedInOrderWhileMoreArrives) {
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);
  auto [tx, rx] = make_unbounded_queue<std::string>();
  constexpr int total = 600;
  // A burst is waiting before the writer starts, more comes while it sends.
  for (int i = 0; i < total / 2; ++i) tx.push("m" + std::to_string(i));
  runtime::spawn_detached(connection->executor(),
                          session_writer(std::move(rx), connection, std::make_shared<StopSignal>()));
  std::thread pusher([&tx] {
    for (int i = total / 2; i < total; ++i) tx.push("m" + std::to_string(i));
  });
  for (int i = 0; i < total; ++i) {
    PeerMessage m = peer.next();
    ASSERT_EQ(m.kind, PeerMessage::Kind::text) << "message " << i;
    ASSERT_EQ(m.data, "m" + std::to_string(i));
  }
  pusher.join();
  tx = QueueSender<std::string>();
  EXPECT_EQ(peer.next().kind, PeerMessage::Kind::close);
}

// A real connection that records the writer's hold_writes calls.
class HoldRecorder final : public WebSocketConnection {
 public:
  explicit HoldRecorder(std::shared_ptr<WebSocketConnection> inner) : inner_(std::move(inner)) {}
  const boost::asio::any_io_executor& executor() const override { return inner_->executor(); }
  boost::asio::awaitable<InboundMessage> read() override { return inner_->read(); }
  boost::asio::awaitable<bool> write_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(held_ ? "held write" : "write");
    }
    return inner_->write_text(text);
  }
  boost::asio::awaitable<void> close() override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(held_ ? "held close" : "close");
    }
    return inner_->close();
  }
  void on_peer_close(std::function<void()> listener) override { inner_->on_peer_close(std::move(listener)); }
  void hold_writes(bool hold) override {
    {
      std::lock_guard lock(mutex_);
      held_ = hold;
      calls_.push_back(hold ? "hold" : "release");
    }
    inner_->hold_writes(hold);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::shared_ptr<WebSocketConnection> inner_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool held_ = false;
};

// A writer over a HoldRecorder, started with `count` messages queued.
class WriterHolds : public ::testing::Test {
 protected:
  void start(int count, std::shared_ptr<StopSignal> shutdown) {
    auto inner = peer.connect();
    ASSERT_TRUE(inner);
    connection = std::make_shared<HoldRecorder>(inner);
    auto [sender, receiver] = make_unbounded_queue<std::string>();
    tx = std::move(sender);
    for (int i = 0; i < count; ++i) tx.push("m" + std::to_string(i));
    runtime::spawn_detached(connection->executor(), session_writer(std::move(receiver), connection, std::move(shutdown)));
  }

  WsTestPeer peer;
  std::shared_ptr<HoldRecorder> connection;
  QueueSender<std::string> tx;
};

TEST_F(WriterHolds, ABurstIsHeldAndReleasedBeforeTheWriterWaitsOrCloses) {
  ASSERT_NO_FATAL_FAILURE(start(3, std::make_shared<StopSignal>()));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(peer.next().data, "m" + std::to_string(i));
  // A lone message after the burst went out is written as it is; the
  // release before the writer waited let it (and the burst) go at once.
  tx.push("lone");
  ASSERT_EQ(peer.next().data, "lone");
  tx = QueueSender<std::string>();
  ASSERT_EQ(peer.next().kind, PeerMessage::Kind::close);
  const std::vector<std::string> expected{"hold",    "held write", "held write", "held write",
                                          "release", "write",      "close"};
  EXPECT_EQ(connection->calls(), expected);
}

TEST_F(WriterHolds, AHeldBurstIsReleasedWhenTheWriterIsShutDown) {
  auto shutdown = std::make_shared<StopSignal>();
  shutdown->signal();
  ASSERT_NO_FATAL_FAILURE(start(64, shutdown));
  PeerMessage m = peer.next();
  while (m.kind == PeerMessage::Kind::text) m = peer.next();
  ASSERT_EQ(m.kind, PeerMessage::Kind::close);
  const std::vector<std::string> calls = connection->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");  // not "held close": released first
}

TEST(SessionTasks, WriterEndsWithItsQueue) {
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);
  auto [tx, rx] = make_unbounded_queue<std::string>();
  tx.push("only");
  runtime::spawn_detached(connection->executor(),
                          session_writer(std::move(rx), connection, std::make_shared<StopSignal>()));
  tx = QueueSender<std::string>();  // the last sender goes, as with a released session

  EXPECT_EQ(peer.next().data, "only");
  PeerMessage close = peer.next();
  EXPECT_EQ(close.kind, PeerMessage::Kind::close);
  EXPECT_EQ(close.close_code, std::nullopt);
}

TEST(SessionTasks, ShutdownOfAStartedSession) {
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);
  auto session = Session::start(connection, make_request_counter(), Duration::from_millis(5000), nullptr);
  connection.reset();
  session->shutdown()->signal();

  PeerMessage close = peer.next();
  EXPECT_EQ(close.kind, PeerMessage::Kind::close);
  EXPECT_EQ(close.close_code, std::nullopt);
  // The peer answers the Close; the reader then ends and closes the session.
  run_async(session->closed(), 5s);
  auto refused = run_async(session->request("sip", "answer", nullptr, nullptr), 5s);
  EXPECT_EQ(refused.error(), ClientError::closed());
}

TEST(SessionTasks, ReaderDispatchesInOrderAndSkipsBinaryFrames) {
  tavrin_test::ScopedLogCapture logs;
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);
  auto [tx, rx] = make_unbounded_queue<EventFrame>();
  auto sink = std::make_shared<std::function<void(EventFrame)>>([tx](EventFrame f) { tx.push(std::move(f)); });
  auto session = Session::start(connection, make_request_counter(), Duration::from_millis(5000), sink);

  constexpr int events = 20;
  for (int i = 0; i < events; ++i) {
    if (i == 5) peer.send_binary("\x01\x02");
    peer.send_text(R"({"type":"event","event":"E)" + std::to_string(i) + R"(","channel":"ch"})");
  }
  for (int i = 0; i < events; ++i) {
    auto frame = run_async(rx.recv(), 5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->event, "E" + std::to_string(i));
  }
  auto warn = logs->wait_for_message("control: ignoring unexpected binary frame");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->target, targets::session);
  EXPECT_TRUE(warn->fields.empty());

  // Still open: a request goes out and its reply comes back.
  EXPECT_FALSE(session->is_closed());
  auto session_for_request = session;
  std::thread replier([&peer] {
    PeerMessage m = peer.next();
    if (m.kind == PeerMessage::Kind::text) {
      peer.send_text(R"({"type":"reply","id":")" + Value::parse(m.data)["id"].get<std::string>() +
                     R"(","status":"ok","result":1})");
    }
  });
  auto r = run_async(session_for_request->command("sip", "answer", nullptr, nullptr), 5s);
  replier.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
}

// Starts a session from the connection's strand and publishes it before the
// next suspension, as a per-call connection does.
awaitable<std::shared_ptr<Session>> start_and_publish(std::shared_ptr<WebSocketConnection> connection, EventSink sink,
                                                      std::shared_ptr<std::shared_ptr<Session>> slot) {
  auto session = Session::start(connection, make_request_counter(), Duration::from_millis(5000), std::move(sink));
  *slot = session;
  co_return session;
}

TEST(SessionTasks, FrameWaitingAtStartSeesThePublishedSession) {
  WsTestPeer peer;
  auto connection = peer.connect();
  ASSERT_TRUE(connection);
  peer.send_text(R"({"type":"event","event":"StasisStart","channel":"ch"})");
  std::this_thread::sleep_for(50ms);  // the frame is already waiting on the socket

  auto slot = std::make_shared<std::shared_ptr<Session>>();
  auto [tx, rx] = make_unbounded_queue<bool>();
  auto sink = std::make_shared<std::function<void(EventFrame)>>([slot, tx](EventFrame) { tx.push(*slot != nullptr); });
  const auto strand = connection->executor();
  auto session = run_async(boost::asio::co_spawn(strand, start_and_publish(connection, sink, slot), boost::asio::use_awaitable), 5s);
  ASSERT_TRUE(session);
  auto published = run_async(rx.recv(), 5s);
  ASSERT_TRUE(published);
  EXPECT_TRUE(*published);
}

// Closing, whichever side begins it. The raw peer answers nothing by itself
// and never closes the TCP connection unless a test drops it.

using Framing = WsTestPeer::Framing;
using Clock = std::chrono::steady_clock;

std::future<Result<Value>> start_request(const std::shared_ptr<Session>& session) {
  return boost::asio::co_spawn(runtime::executor(), session->command("sip", "hold", nullptr, nullptr),
                               boost::asio::use_future);
}

// The request's error message, "<ok>" for a result, or "<pending>" when it
// did not end within `limit`.
std::string outcome_within(std::future<Result<Value>>& f, std::chrono::milliseconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) return "<pending>";
  Result<Value> r = f.get();
  return r ? "<ok>" : r.error().message();
}

std::string outcome_now(Result<Value> r) { return r ? "<ok>" : r.error().message(); }

constexpr const char* closed_text = "control connection is closed";

std::shared_ptr<Session> start_on(WsTestPeer& peer, EventSink sink = nullptr) {
  auto connection = peer.connect();
  if (!connection) return nullptr;
  return Session::start(std::move(connection), make_request_counter(), Duration::from_millis(60000), std::move(sink));
}

TEST(SessionClosing, PeerCloseClosesTheSessionBeforeTheTcpConnectionEnds) {
  tavrin_test::ScopedLogCapture logs;
  WsTestPeer peer(Framing::raw);
  auto session = start_on(peer);
  ASSERT_TRUE(session);
  auto waiting = start_request(session);
  ASSERT_EQ(peer.next().kind, PeerMessage::Kind::text);

  const auto sent = Clock::now();
  peer.close();  // the TCP connection stays open
  EXPECT_EQ(outcome_within(waiting, 1000ms), closed_text);
  run_async(session->closed(), 1s);
  EXPECT_LT(Clock::now() - sent, 1s);
  EXPECT_EQ(outcome_now(run_async(session->request("sip", "answer", nullptr, nullptr), 1s)), closed_text);
  ASSERT_TRUE(logs->wait_for_message("control: peer closed the connection", 1s));

  // The Close is answered with its own code; the teardown, which waits for
  // the server to end the TCP stream, is cut once the close timeout passes.
  PeerMessage answer = peer.next();
  EXPECT_EQ(answer.kind, PeerMessage::Kind::close);
  EXPECT_EQ(answer.close_code, 1000);
  PeerMessage end = peer.next(websocket_close_timeout + 2s);
  EXPECT_EQ(end.kind, PeerMessage::Kind::error);
  EXPECT_EQ(end.data, "eof");
  EXPECT_GE(Clock::now() - sent, websocket_close_timeout - 100ms);
  std::this_thread::sleep_for(100ms);  // the reader's last read ends with the cut
  EXPECT_EQ(logs->count("control: peer closed the connection"), 1u);
  EXPECT_EQ(logs->count("control: read error"), 0u);
}

TEST(SessionClosing, UnansweredCloseIsCutAfterTheCloseTimeout) {
  tavrin_test::ScopedLogCapture logs;
  WsTestPeer peer(Framing::raw);
  auto session = start_on(peer);
  ASSERT_TRUE(session);
  session->shutdown()->signal();
  PeerMessage close = peer.next();
  ASSERT_EQ(close.kind, PeerMessage::Kind::close);
  EXPECT_EQ(close.close_code, std::nullopt);
  const auto sent = Clock::now();
  EXPECT_FALSE(session->is_closed());  // the reader goes on until the connection ends

  PeerMessage end = peer.next(websocket_close_timeout + 2s);
  EXPECT_EQ(end.kind, PeerMessage::Kind::error);
  EXPECT_EQ(end.data, "eof");
  EXPECT_GE(Clock::now() - sent, websocket_close_timeout - 100ms);
  run_async(session->closed(), 2s);
  auto error = logs->wait_for_message("control: read error", 2s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->level, Level::Debug);
  EXPECT_FALSE(error->field("error").value_or("").empty());
}

TEST(SessionClosing, EventsAfterOurCloseStillReachTheSink) {
  tavrin_test::ScopedLogCapture logs;
  WsTestPeer peer(Framing::raw);
  auto [tx, rx] = make_unbounded_queue<EventFrame>();
  auto sink = std::make_shared<std::function<void(EventFrame)>>([tx](EventFrame f) { tx.push(std::move(f)); });
  auto session = start_on(peer, sink);
  ASSERT_TRUE(session);
  session->shutdown()->signal();
  ASSERT_EQ(peer.next().kind, PeerMessage::Kind::close);

  constexpr int events = 5;
  for (int i = 0; i < events; ++i) {
    peer.send_text(R"({"type":"event","event":"StasisEnd","channel":"ch-)" + std::to_string(i) + R"("})");
  }
  peer.close();
  for (int i = 0; i < events; ++i) {
    auto frame = run_async(rx.recv(), 2s);
    ASSERT_TRUE(frame) << "event " << i;
    EXPECT_EQ(frame->channel, "ch-" + std::to_string(i));
  }
  run_async(session->closed(), 2s);
  auto debug = logs->wait_for_message("control: peer closed the connection", 2s);
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->level, Level::Debug);

  // The peer's Close answered ours: no second Close goes out, the TCP
  // stream just ends, well before the close timeout.
  PeerMessage end = peer.next(2s);
  EXPECT_EQ(end.kind, PeerMessage::Kind::error) << end.data;
  EXPECT_EQ(end.data, "eof");
  EXPECT_EQ(logs->count("control: read error"), 0u);
}

TEST(SessionClosing, RequestDuringTheCloseFailsWithClosed) {
  WsTestPeer peer(Framing::raw);
  auto session = start_on(peer);
  ASSERT_TRUE(session);
  session->shutdown()->signal();
  ASSERT_EQ(peer.next().kind, PeerMessage::Kind::close);

  auto late = start_request(session);
  EXPECT_EQ(outcome_within(late, 2000ms), closed_text);
  EXPECT_TRUE(peer.silent_for(200ms));  // nothing follows the Close
}

TEST(SessionClosing, ThrowingSinkStillClosesTheSession) {
  WsTestPeer peer;
  auto sink = std::make_shared<std::function<void(EventFrame)>>([](EventFrame) { throw std::runtime_error("sink"); });
  auto session = start_on(peer, sink);
  ASSERT_TRUE(session);
  auto waiting = start_request(session);
  ASSERT_EQ(peer.next().kind, PeerMessage::Kind::text);

  peer.send_text(R"({"type":"event","event":"StasisStart","channel":"ch"})");
  EXPECT_EQ(outcome_within(waiting, 2000ms), closed_text);
  run_async(session->closed(), 2s);
}

// Our sending half shut while the peer stays connected: the next write
// fails, with the reader waiting on a link that may never speak again (the
// raw peer keeps its socket open and silent), or on one whose peer keeps
// sending. The waiting request fails with Closed and the session ends: at
// once on the silent link, within the close timeout on the chatty one.
TEST(SessionWriteFailure, EndsTheSessionWithoutWaitingOnTheLink) {
  struct Case {
    const char* name;
    bool chatty;
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {Case{"silent", false, 1000ms},
                        Case{"chatty", true, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 websocket_close_timeout + 1000ms)}}) {
    SCOPED_TRACE(c.name);
    WsTestPeer peer(Framing::raw);
    auto [tx, rx] = make_unbounded_queue<EventFrame>();
    auto sink = std::make_shared<std::function<void(EventFrame)>>([tx](EventFrame f) { tx.push(std::move(f)); });
    auto connection = peer.connect([](int descriptor) { ::shutdown(descriptor, SHUT_WR); });
    ASSERT_TRUE(connection);
    auto session = Session::start(std::move(connection), make_request_counter(), Duration::from_millis(60000), sink);
    PeerMessage end = peer.next();
    ASSERT_EQ(end.kind, PeerMessage::Kind::error);
    ASSERT_EQ(end.data, "eof");  // the peer has seen our sending half end

    // The reader has taken this one and waits for the next.
    peer.send_text(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-first"})");
    auto first = run_async(rx.recv(), 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->channel, "ch-first");

    std::atomic<bool> stop{false};
    std::thread chatter;
    if (c.chatty) {
      chatter = std::thread([&] {
        for (int i = 0; !stop.load() && i < 10000; ++i) {
          peer.send_text(R"({"type":"event","event":"ChannelDtmfReceived","channel":"ch-chat"})");
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    const auto sent = Clock::now();
    auto waiting = start_request(session);
    EXPECT_EQ(outcome_within(waiting, c.bound), closed_text);
    run_async(session->closed(), c.bound);
    EXPECT_LT(Clock::now() - sent, c.bound);
    stop = true;
    if (chatter.joinable()) chatter.join();
  }
}

}  // namespace
}  // namespace tavrin_control_client
