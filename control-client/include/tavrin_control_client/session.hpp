#pragma once
// The shared state of one open control WebSocket: request ids, reply slots,
// the reply timeout, and the writer and reader tasks that run the socket.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/sync/notify.hpp>
#include <tavrin_control_client/sync/oneshot.hpp>
#include <tavrin_control_client/sync/stop_signal.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>
#include <tavrin_control_client/transport.hpp>

namespace tavrin_control_client {

class WebSocketConnection;

// Where a session's reader hands each readable event frame, in arrival order,
// never concurrently for one session. It runs on the reader task and must not
// wait for anything slow.
using EventSink = std::shared_ptr<std::function<void(EventFrame)>>;

// The request-id counter of one client or one server, starting at 1.
std::shared_ptr<std::atomic<std::uint64_t>> make_request_counter();

class Session : public Transport, public std::enable_shared_from_this<Session> {
 public:
  using Outbound = QueueSender<std::string>;

  // Takes over an open connection: starts the writer and reader tasks on its
  // executor and returns the session. Neither task is kept by anyone.
  // Called from the connection's executor, no inbound frame reaches `sink`
  // before the caller next suspends, so state the sink needs (the session
  // itself, say) can be published right after this returns.
  static std::shared_ptr<Session> start(std::shared_ptr<WebSocketConnection> stream,
                                        std::shared_ptr<std::atomic<std::uint64_t>> next_id, Duration reply_timeout,
                                        EventSink sink);

  // The state alone, without tasks: commands go to `outbound`.
  static std::shared_ptr<Session> make(std::shared_ptr<std::atomic<std::uint64_t>> next_id, Outbound outbound,
                                       Duration reply_timeout, std::shared_ptr<StopSignal> shutdown);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() override;

  // The executor of the connection's reading and writing (set by start;
  // empty for a session made without tasks). A request issued on it crosses
  // no thread on its way out or back.
  [[nodiscard]] const std::optional<boost::asio::any_io_executor>& home() const noexcept { return home_; }

  // Sends one command under a fresh id and waits for its reply under the
  // reply timeout.
  boost::asio::awaitable<Result<Value>> request(std::optional<std::string> module, std::string verb, Value target,
                                                Value args);

  // Run by the reader with a reply as it reads it: after the reply is
  // counted and before the waiting request gets it or the reader reads on,
  // so that what it does is in place for every frame behind the reply.
  // It must not wait for anything slow.
  using ReplyHook = std::function<void(const ReplyFrame&)>;
  // request, with `on_reply` run on the reader when the reply comes. It is
  // not run when the request stops waiting first (a timeout, a close).
  boost::asio::awaitable<Result<Value>> request_then(std::optional<std::string> module, std::string verb,
                                                     Value target, Value args, ReplyHook on_reply);

  boost::asio::awaitable<Result<Value>> command(std::optional<std::string> module, std::string verb, Value target,
                                                Value args) override;

  // Idempotent: fails every waiting request with Closed and wakes closed().
  // Leaves the socket and the tasks alone.
  void close();
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // How many replies have reached a waiting request so far. Counted by the
  // reader before it reads on, so an event that the sink gets after a reply
  // sees that reply counted.
  std::uint64_t replies_completed() const noexcept { return replies_completed_.load(std::memory_order_acquire); }
  // Completes once the session is closed (at once if it already is).
  boost::asio::awaitable<void> closed();

  // The writer's stop signal; stays given once signalled.
  const std::shared_ptr<StopSignal>& shutdown() const noexcept { return shutdown_; }
  Duration reply_timeout() const noexcept { return reply_timeout_; }

  // Handles one inbound text message: completes a reply slot, hands an event
  // to the sink, or logs and drops what cannot be used.
  static void dispatch_inbound(std::string_view text, const std::shared_ptr<Session>& session, const EventSink& sink);

 private:
  struct Private {};

 public:
  Session(Private, std::shared_ptr<std::atomic<std::uint64_t>> next_id, Outbound outbound, Duration reply_timeout,
          std::shared_ptr<StopSignal> shutdown);

 private:
  boost::asio::awaitable<Result<Value>> send_and_wait(std::optional<std::string> module, std::string verb,
                                                      Value target, Value args, ReplyHook on_reply);
  void remove_slot(const std::string& id);
  // Removes and yields the hook of request `id`, if it has one; under pending_mutex_.
  ReplyHook take_hook_locked(const std::string& id);
  // Completes the slot of `reply.id`; false when no request waits under it.
  bool complete(ReplyFrame reply);

  Duration reply_timeout_;
  std::optional<boost::asio::any_io_executor> home_;  // written once, by start, before the session is shared
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  Outbound outbound_;
  std::shared_ptr<StopSignal> shutdown_;
  std::mutex pending_mutex_;
  std::unordered_map<std::string, OneshotSender<ReplyFrame>> pending_;
  // The hooks of requests made with request_then, by id; under pending_mutex_.
  std::unordered_map<std::string, ReplyHook> hooks_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> replies_completed_{0};
  Notify closed_notify_;
};

// The two tasks of a session, started by Session::start.
// Sends what the queue yields until the queue ends, a send fails or shutdown is
// signalled; then drops the queue's receiver (later pushes are refused) and
// sends one Close message without a status code.
boost::asio::awaitable<void> session_writer(QueueReceiver<std::string> outbound,
                                            std::shared_ptr<WebSocketConnection> stream,
                                            std::shared_ptr<StopSignal> shutdown);
// Reads until the connection ends, dispatching each text message, also after
// the writer's Close; closes the session as soon as the peer's Close arrives,
// and in any case when it ends (an exception out of the event sink included).
boost::asio::awaitable<void> session_reader(std::shared_ptr<WebSocketConnection> stream,
                                            std::shared_ptr<Session> session, EventSink sink);

}  // namespace tavrin_control_client
