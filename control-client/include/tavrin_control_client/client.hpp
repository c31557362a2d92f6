#pragma once
// The dial-out client: its configuration, the state shared by all handles of
// one client, and the handle itself, which is also the Transport of the calls
// its router creates (each command goes over whatever session is current).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/session.hpp>
#include <tavrin_control_client/sip_input.hpp>
#include <tavrin_control_client/sip_router.hpp>
#include <tavrin_control_client/sync/notify.hpp>
#include <tavrin_control_client/transport.hpp>

namespace tavrin_control_client {

inline constexpr std::string_view default_control_url = "ws://127.0.0.1:9090/control/ws";
inline constexpr std::string_view control_subprotocol = "tavrin-control.v1";

struct ClientConfig {
  std::string url{default_control_url};
  std::string app;
  std::string token;
  Duration reply_timeout = Duration::from_millis(10000);
  Duration reconnect_backoff = Duration::from_millis(1000);
  std::uint32_t protocol = 1;
};

// What the upgrade request is made of: where to connect and what to send.
struct UpgradeRequest {
  bool tls = false;
  std::string host;         // to resolve: a name, or an address without brackets
  std::string port;         // as given in the URL, or 80 / 443
  std::string host_header;  // the URL's authority without user info
  std::string target;       // path and query; "/" for an empty path
  // Our own headers, in the order they are set: Authorization, Sec-WebSocket-Protocol.
  std::vector<std::pair<std::string, std::string>> headers;
  bool host_is_name = true;  // false for an IP literal (no SNI then)
};

// Turns the control URL and the token into the upgrade request. A bad URL is
// reported before a bad token; nothing is sent either way.
Result<UpgradeRequest> build_request(std::string_view url, std::string_view token);

// Where the client hands inbound events and re-attached channels: the router
// (sip_client.hpp). Called under the client's handler mutex, one input at a time.
class ClientInputHandler {
 public:
  virtual ~ClientInputHandler() = default;
  // Yields the queue that the input opened, if it opened one.
  virtual std::optional<ChannelQueueId> deliver(SipInput input) = 0;
  virtual std::vector<ChannelQueueId> open_queues() = 0;
  // Ends exactly these queues, after the events they hold.
  virtual void end_queues(std::span<const ChannelQueueId> queues) = 0;
};

class ClientShared : public std::enable_shared_from_this<ClientShared> {
 public:
  explicit ClientShared(ClientConfig config);
  // Closes the stored session, if any.
  ~ClientShared();
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;

  // Connects, upgrades, starts a session and exchanges hello. The session is
  // not stored; one that is not yielded (hello failed, the attempt was given
  // up) is closed. A stop of the client (close()) ends the attempt wherever
  // it waits, with Closed.
  static boost::asio::awaitable<Result<std::shared_ptr<Session>>> open_session(std::shared_ptr<ClientShared> self);

  // Sends resync on a newly opened session and re-attaches the channels it
  // lists; of the queues in `before` (those open before the new session could
  // route anything), the ones it does not list are ended. The session's
  // reader does both as it reads the answer, so the frames behind the answer
  // reach the re-attached calls. Logs failures and never fails.
  static boost::asio::awaitable<void> resync(std::shared_ptr<ClientShared> self, std::shared_ptr<Session> session,
                                             std::vector<ChannelQueueId> before);

  // The stored session, closed or not.
  std::shared_ptr<Session> current_session();
  // The stored session and when it was stored: just after its hello was
  // answered, so the run loop can tell how long it has been up.
  struct StoredSession {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point since;
  };
  StoredSession stored_session();
  // Stores `session` unless the client is stopped; false (nothing stored) then.
  // A session that it displaces is stopped, never left connected.
  bool store_session(std::shared_ptr<Session> session);
  // Empties the slot; yields what it held.
  std::shared_ptr<Session> take_session();
  // How often the stored session has changed (stored or taken): what a
  // caller learnt of the session holds until this count moves. Read it
  // before asking for the session.
  std::uint64_t session_changes() const noexcept { return session_changes_.load(std::memory_order_acquire); }

  // Hands one input to the handler; dropped silently without one. Once the
  // client is stopped, a queue that the input opens is ended at once.
  void dispatch(SipInput input);
  void set_handler(std::shared_ptr<ClientInputHandler> handler);
  // The queues that the handler holds open at this moment.
  std::vector<ChannelQueueId> open_queues();

  // The first connect of a client (Client::connect). From begin on, inputs
  // of the session being opened are dropped until its hello is answered and
  // held from the answer on; finish delivers what was held, in order, when
  // the connect succeeded, and drops it with the handler when it did not.
  void begin_first_connect();
  // The session that open_session has just started (before its hello).
  void opening(const std::shared_ptr<Session>& session);
  void finish_first_connect(bool connected);

  // A run loop supervises the client between enter_run and leave_run
  // (RunPresence).
  void enter_run() noexcept { run_loops_.fetch_add(1, std::memory_order_seq_cst); }
  void leave_run();
  std::size_t run_loops() const noexcept { return run_loops_.load(std::memory_order_seq_cst); }
  // Ends the queues of the client's calls if nothing can feed them any more:
  // the client is stopped, or its session has closed and no run loop is
  // there to reconnect and resync. Looked at on a runtime task, at once.
  void end_unfed_calls();

  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Stops the client for good (see Client::close). Takes only the session
  // mutex on the calling thread.
  void close();

  const ClientConfig config;
  const std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  // The run loop's stop signal: wakes only the waits present when notified.
  Notify stop;

 private:
  static boost::asio::awaitable<void> end_queues_if_unfed(std::shared_ptr<ClientShared> self);
  // The resync answer, on the reader: re-attaches what an ok answer lists
  // and ends the queues of `before` it does not list. Yields how many it
  // re-attached, or why the result is unusable; nothing for a refusal.
  std::optional<std::expected<std::size_t, std::string>> reattach_listed(const ReplyFrame& reply,
                                                                         std::span<const ChannelQueueId> before);
  // Ends the calls' queues once `session` has closed, if nothing feeds them then.
  static boost::asio::awaitable<void> watch_session(std::weak_ptr<ClientShared> self, std::shared_ptr<Session> session);
  // Under handler_mutex_.
  void deliver_locked(SipInput input);
  bool calls_unfed();
  void end_queues_if_unfed_locked();

  std::mutex session_mutex_;
  std::shared_ptr<Session> session_;
  std::chrono::steady_clock::time_point session_since_;
  // On a line of its own: read on every command by threads that never take
  // the session's mutex, which the workers take all the time.
  alignas(64) std::atomic<std::uint64_t> session_changes_{0};
  std::mutex handler_mutex_;
  std::shared_ptr<ClientInputHandler> handler_;
  // The first connect, under handler_mutex_.
  bool first_connect_ = false;
  std::weak_ptr<Session> first_session_;
  std::vector<SipInput> held_;
  std::atomic<std::size_t> run_loops_{0};
  std::atomic<bool> closed_{false};
};

// Counts a run loop of the client for as long as it lives: while one is
// counted, a closed session leaves the calls' queues open for the run loop's
// reconnect and resync. supervise() holds one; a caller that is about to
// supervise holds one from before its first connect, so that calls whose
// first connection is lost at once wait for that resync too.
class RunPresence {
 public:
  explicit RunPresence(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) { shared_->enter_run(); }
  ~RunPresence() { shared_->leave_run(); }
  RunPresence(const RunPresence&) = delete;
  RunPresence& operator=(const RunPresence&) = delete;

 private:
  std::shared_ptr<ClientShared> shared_;
};

class Client final : public Transport {
 public:
  explicit Client(std::shared_ptr<ClientShared> shared) : shared_(std::move(shared)) {}

  // Given the new client before its first session can deliver anything.
  using Prepare = std::function<void(const Client&)>;

  // A new client with its first session (hello done), or why there is none.
  // `prepare` installs what is to receive the inputs of that session.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(ClientConfig config, Prepare prepare = {});
  // The same over a ClientShared made beforehand, through which a close()
  // reaches the attempt; Closed when that stops it.
  static boost::asio::awaitable<Result<std::shared_ptr<Client>>> connect(std::shared_ptr<ClientShared> shared,
                                                                         Prepare prepare = {});

  // A raw command over the current session; Closed without one.
  boost::asio::awaitable<Result<Value>> command(std::optional<std::string> module, std::string verb, Value target,
                                                Value args) override;
  boost::asio::awaitable<Result<Value>> describe();
  // The executor of the current session's connection, if there is a session.
  [[nodiscard]] std::optional<boost::asio::any_io_executor> session_home() const;
  // ClientShared::session_changes of this client.
  [[nodiscard]] std::uint64_t session_changes() const noexcept { return shared_->session_changes(); }

  // A new Transport over the same client, for the calls of its router.
  std::shared_ptr<Transport> transport() const;
  // The event sink given to each session this client opens.
  EventSink event_sink() const;

  // Supervises the connection until the client is stopped (success) or a
  // reconnect's token is refused (HTTP 401 or 403, that Unauthorized error;
  // another HTTP answer is a failed attempt): a closed
  // session is replaced at once, unless it closed within the back-off of its
  // hello answer; a failed attempt, and such a short-lived session, wait the
  // fixed back-off; every reconnect is followed by resync.
  boost::asio::awaitable<Result<void>> supervise();

  // Stops the client for good: no more commands, no reconnects, the current
  // session closed, the run loop woken. Never waits; idempotent.
  void close();

  const std::shared_ptr<ClientShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<ClientShared> shared_;
};

// Stops a session that is not kept: its writer sends a Close message, its
// waiting requests fail with Closed.
void abandon_session(const std::shared_ptr<Session>& session);

// The inbound event sink of the client's sessions: ClientShared::dispatch.
void dispatch_client_event(const std::shared_ptr<ClientShared>& shared, EventFrame frame);

enum class StopOr { stop, other };
// Whichever comes first: the session closing, or the client's stop signal.
boost::asio::awaitable<StopOr> wait_closed_or_stop(std::shared_ptr<ClientShared> shared,
                                                   std::shared_ptr<Session> session);
// Whichever comes first: the reconnect back-off running out, or the stop signal.
boost::asio::awaitable<StopOr> wait_backoff_or_stop(std::shared_ptr<ClientShared> shared);

}  // namespace tavrin_control_client
