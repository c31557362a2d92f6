#pragma once
// A dial-out client paired with the router that its inbound events feed,
// and the get-or-connect slot that the Python client keeps it in.

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/sip_router.hpp>
#include <tavrin_control_client/sync/async_mutex.hpp>

namespace tavrin_control_client {

struct SipClient {
  std::shared_ptr<Client> client;
  std::shared_ptr<SipRouter> router;

  // Client::close on the pair's client.
  void close() const { client->close(); }
};

// The input handler of `client` over `router`: events are routed with a
// Transport over the client for new calls, snapshots re-attached. It holds
// the client weakly, as the client holds it; once the client is gone, no
// input makes a call.
std::shared_ptr<ClientInputHandler> sip_input_sink(std::shared_ptr<SipRouter> router,
                                                   std::weak_ptr<ClientShared> client);

// A new router fed by `client`: installs its sip_input_sink as the client's
// input handler, replacing any earlier one.
std::shared_ptr<SipRouter> attach_router(const Client& client);

// An asynchronous mutex over the one SipClient of a Python client, held across
// the whole first connect and hello, so that concurrent first uses connect once.
class ConnectionSlot {
 public:
  using ConfigFactory = std::function<ClientConfig()>;
  // Given the client and the router to install handlers on.
  using ClientSetup = std::function<void(const Client&, SipRouter&)>;

  // The stored client, or a new one connected with the configuration that
  // `make_config` gives (called only when connecting). Nothing is stored
  // after a failure, so the next caller tries afresh. Closed when a stop
  // (try_close) came while this call waited for the slot or connected.
  // `setup` is applied to the client and its router once: when this call
  // connects, before the new connection can deliver an event; otherwise to
  // the stored client and its router.
  boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> get_or_connect(ConfigFactory make_config,
                                                                            ClientSetup setup = {});
  // get_or_connect for a caller that read stops() when its use began, which
  // may be before this coroutine first runs: a stop made since then ends
  // this call as one during its connect would. `prepare` is applied only
  // when this call connects, before `setup` and before the new connection
  // can deliver an event; a client found stored does not see it.
  boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> get_or_connect_since(ConfigFactory make_config,
                                                                                  std::uint64_t stops_at_call,
                                                                                  ClientSetup setup = {},
                                                                                  ClientSetup prepare = {});

  // Stops the stored client for good, and ends a connect in progress at
  // once: that connect and the calls queued behind it fail with Closed and
  // store nothing, so a later call connects afresh, as after any failed
  // connect. Never waits. With no client and no connect in progress nothing
  // happens.
  void try_close();

  // How many stops try_close has made: a caller that sees this move while
  // it connects knows that a stop ended its connect.
  [[nodiscard]] std::uint64_t stops() const noexcept { return stops_.load(); }

  // The stored client, if any, when nobody holds the slot (for tests).
  std::shared_ptr<SipClient> peek();

  // The client once one is stored (it stays stored for good), without
  // waiting for the slot; nullptr before.
  [[nodiscard]] std::shared_ptr<SipClient> stored() const { return stored_.load(std::memory_order_acquire); }

 private:
  AsyncMutex<std::shared_ptr<SipClient>> slot_;
  // The client of the connect in progress, which a stop closes.
  std::mutex connecting_mutex_;
  std::shared_ptr<ClientShared> connecting_;
  std::atomic<std::uint64_t> stops_{0};
  std::atomic<std::shared_ptr<SipClient>> stored_;
};

}  // namespace tavrin_control_client
