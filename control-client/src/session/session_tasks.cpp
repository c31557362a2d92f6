// Session::start and the writer and reader tasks of a session.

#include <tavrin_control_client/session.hpp>

#include <deque>
#include <utility>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/waiters.hpp>
#include <tavrin_control_client/websocket_connection.hpp>

namespace tavrin_control_client {

std::shared_ptr<Session> Session::start(std::shared_ptr<WebSocketConnection> stream,
                                        std::shared_ptr<std::atomic<std::uint64_t>> next_id, Duration reply_timeout,
                                        EventSink sink) {
  auto [outbound, queue] = make_unbounded_queue<std::string>();
  auto shutdown = std::make_shared<StopSignal>();
  auto session = Session::make(std::move(next_id), std::move(outbound), reply_timeout, shutdown);
  const auto home = stream->executor();
  session->home_ = home;
  runtime::spawn_detached(home, session_writer(std::move(queue), stream, std::move(shutdown)));
  runtime::spawn_detached(home, session_reader(std::move(stream), session, std::move(sink)));
  return session;
}

boost::asio::awaitable<void> session_writer(QueueReceiver<std::string> outbound,
                                            std::shared_ptr<WebSocketConnection> stream,
                                            std::shared_ptr<StopSignal> shutdown) {
  // The shutdown signal wakes the wait for the queue, so one wait serves
  // both sources without a race of two tasks. What has been queued is taken
  // in one step and sent message after message without waiting in between.
  //
  // Two or more messages at once are written held (hold_writes), so the
  // kernel sends them together when the last is written rather than one by
  // one (the socket sends each write at once otherwise: TCP_NODELAY); a lone
  // message goes out as it is written.
  shutdown->on_signal(outbound.interrupter());
  std::deque<std::string> batch;
  bool held = false;
  for (;;) {
    if (batch.empty()) {
      outbound.try_recv_all(batch);
      if (batch.size() > 1 && !held) {
        stream->hold_writes(true);
        held = true;
      } else if (batch.empty() && held) {
        stream->hold_writes(false);
        held = false;
      }
    }
    const bool stopping = shutdown->is_signalled();
    if (!batch.empty()) {
      // A message and the signal both ready: a fair draw between them.
      if (stopping && sync_detail::coin()) break;
      if (!co_await stream->write_text(batch.front())) break;
      batch.pop_front();
      continue;
    }
    if (stopping || outbound.is_ended()) break;
    if (!co_await outbound.ready()) break;
  }
  if (held) stream->hold_writes(false);
  // The queue ends before the Close goes out: what is still queued is
  // discarded, and a request pushed from now on fails with Closed instead
  // of vanishing.
  batch.clear();
  outbound = QueueReceiver<std::string>();
  co_await stream->close();
}

namespace {

void log_peer_closed() { log(Level::Debug, targets::session, "control: peer closed the connection"); }

}  // namespace

boost::asio::awaitable<void> session_reader(std::shared_ptr<WebSocketConnection> stream,
                                            std::shared_ptr<Session> session, EventSink sink) {
  // However the reader ends, by the connection's end or by an exception out
  // of dispatch, the session closes and the listener lets go of this frame.
  struct Ending {
    WebSocketConnection& stream;
    Session& session;
    ~Ending() {
      stream.on_peer_close(nullptr);
      session.close();
    }
  } ending{*stream, *session};

  // The peer's Close closes the session as soon as it arrives; the read that
  // saw it may still be finishing the closing handshake.
  bool peer_close_logged = false;
  stream->on_peer_close([&session, &peer_close_logged] {
    if (!peer_close_logged) {
      peer_close_logged = true;
      log_peer_closed();
    }
    session->close();
  });

  for (bool reading = true; reading;) {
    InboundMessage message = co_await stream->read();
    switch (message.kind) {
      case InboundMessage::Kind::text:
        Session::dispatch_inbound(message.data, session, sink);
        break;
      case InboundMessage::Kind::binary:
        log(Level::Warn, targets::session, "control: ignoring unexpected binary frame");
        break;
      case InboundMessage::Kind::peer_closed:
        if (!peer_close_logged) {
          peer_close_logged = true;
          log_peer_closed();
        }
        reading = false;
        break;
      case InboundMessage::Kind::read_error:
        if (log_enabled()) {
          log(Level::Debug, targets::session, "control: read error", {{"error", std::string(message.data)}});
        }
        reading = false;
        break;
      case InboundMessage::Kind::end:
        reading = false;
        break;
    }
  }
}

}  // namespace tavrin_control_client
