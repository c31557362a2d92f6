#pragma once
// A dial-out client paired with the router that its inbound events feed,
// and the get-or-connect slot that the Python client keeps it in.

#include <atomic>
#include <functional>
#include <memory>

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

// The client's input handler over `router`: events are routed with
// `transport` as the Transport of new calls, snapshots re-attached.
std::shared_ptr<ClientInputHandler> sip_input_sink(std::shared_ptr<SipRouter> router,
                                                   std::shared_ptr<Transport> transport);

// A new router fed by `client`: installs its sip_input_sink (with a Transport
// over the same client) as the client's input handler, replacing any earlier one.
std::shared_ptr<SipRouter> attach_router(const Client& client);

// An asynchronous mutex over the one SipClient of a Python client, held across
// the whole first connect and hello, so that concurrent first uses connect once.
class ConnectionSlot {
 public:
  using ConfigFactory = std::function<ClientConfig()>;
  // Given the router to install handlers on.
  using RouterSetup = std::function<void(SipRouter&)>;

  // The stored client, or a new one connected with the configuration that
  // `make_config` gives (called only when connecting). Nothing is stored
  // after a failure, so the next caller tries afresh. `setup` is applied to
  // the client's router once: when this call connects, before the new
  // connection can deliver an event; otherwise to the stored client's router.
  boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> get_or_connect(ConfigFactory make_config,
                                                                            RouterSetup setup = {});

  // Stops the stored client now when nobody holds the slot. While a connect
  // holds it, the stop is remembered and applied as soon as the slot is let
  // go, so a client being connected at the time of a close does not run on.
  // Never waits. With no client (and no connect in progress) nothing happens.
  void try_close();

  // The stored client, if any, when nobody holds the slot (for tests).
  std::shared_ptr<SipClient> peek();

  // The client once one is stored (it stays stored for good), without
  // waiting for the slot; nullptr before.
  [[nodiscard]] std::shared_ptr<SipClient> stored() const { return stored_.load(std::memory_order_acquire); }

 private:
  // Applies a remembered stop if the slot is free; the holder that finds
  // it busy leaves the job to the current holder's release.
  void apply_pending_stop();

  AsyncMutex<std::shared_ptr<SipClient>> slot_;
  std::atomic<bool> stop_pending_{false};
  std::atomic<std::shared_ptr<SipClient>> stored_;
};

}  // namespace tavrin_control_client
