// The pairing of the dial-out client with its router, and the slot that
// keeps the one connected client of a Python ControlClient.

#include <tavrin_control_client/sip_client.hpp>

#include <experimental/scope>
#include <utility>
#include <variant>

namespace tavrin_control_client {
namespace {

// Whether routing `input` may make a call, which needs the client as its transport.
bool may_open_call(const SipInput& input) {
  const auto* frame = std::get_if<EventFrame>(&input.value);
  return frame == nullptr || frame->kind().is(EventKind::Named::StasisStart);
}

// The client holds its sink, so the sink refers to the client weakly: a
// strong share would keep a dropped client, and its connection, alive for
// good. The calls it makes hold the client strongly, as their transport.
class SipInputSink final : public ClientInputHandler {
 public:
  SipInputSink(std::shared_ptr<SipRouter> router, std::weak_ptr<ClientShared> client)
      : router_(std::move(router)), client_(std::move(client)) {}

  std::optional<ChannelQueueId> deliver(SipInput input) override {
    std::shared_ptr<Transport> transport;
    if (may_open_call(input)) {
      auto client = client_.lock();
      if (!client) return std::nullopt;  // a client going away makes no calls
      transport = std::make_shared<Client>(std::move(client));
    }
    return router_->route_input(std::move(input), transport);
  }
  std::vector<ChannelQueueId> open_queues() override { return router_->open_queues(); }
  void end_queues(std::span<const ChannelQueueId> queues) override { router_->end_channels(queues); }

 private:
  std::shared_ptr<SipRouter> router_;
  std::weak_ptr<ClientShared> client_;
};

}  // namespace

std::shared_ptr<ClientInputHandler> sip_input_sink(std::shared_ptr<SipRouter> router,
                                                   std::weak_ptr<ClientShared> client) {
  return std::make_shared<SipInputSink>(std::move(router), std::move(client));
}

std::shared_ptr<SipRouter> attach_router(const Client& client) {
  auto router = SipRouter::make();
  client.shared()->set_handler(sip_input_sink(router, client.shared()));
  return router;
}

boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> ConnectionSlot::get_or_connect(ConfigFactory make_config,
                                                                                          ClientSetup setup) {
  // The stops are counted at the call: one made after it concerns this call.
  return get_or_connect_since(std::move(make_config), stops(), std::move(setup));
}

boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> ConnectionSlot::get_or_connect_since(
    ConfigFactory make_config, std::uint64_t stops_at_call, ClientSetup setup, ClientSetup prepare) {
  // A stop since the call ends it, also when another use has connected
  // since: that connection was made after the stop, for later uses.
  if (stops_.load() != stops_at_call) co_return std::unexpected(ClientError::closed());
  // Once connected the client stays: later callers need not queue for the slot.
  if (auto held = stored()) {
    if (setup) setup(*held->client, *held->router);
    co_return held;
  }
  auto slot = co_await slot_.lock();
  if (*slot) {
    if (setup) setup(*(*slot)->client, *(*slot)->router);
    co_return *slot;
  }
  auto shared = std::make_shared<ClientShared>(make_config());
  {
    // Under the mutex that try_close counts its stops under: a stop is
    // either seen here or reaches the client below.
    std::lock_guard lock(connecting_mutex_);
    // A stop while this call waited for the slot ends it as one during
    // its attempt would.
    if (stops_.load() != stops_at_call) co_return std::unexpected(ClientError::closed());
    connecting_ = shared;
  }
  // Whichever way the attempt ends (also when its caller gives up on it),
  // a later stop no longer concerns it.
  std::experimental::scope_exit forget_attempt([this] {
    std::lock_guard lock(connecting_mutex_);
    connecting_.reset();
  });
  // The router and its handlers are in place before the first session
  // starts, so an event right after the hello answer finds them.
  std::shared_ptr<SipRouter> router;
  auto client = co_await Client::connect(shared, [&](const Client& made) {
    router = attach_router(made);
    if (prepare) prepare(made, *router);
    if (setup) setup(made, *router);
  });
  if (!client) co_return std::unexpected(std::move(client.error()));
  *slot = std::make_shared<SipClient>(SipClient{std::move(*client), std::move(router)});
  stored_.store(*slot, std::memory_order_release);
  co_return *slot;
}

void ConnectionSlot::try_close() {
  std::shared_ptr<ClientShared> connecting;
  {
    std::lock_guard lock(connecting_mutex_);
    stops_.fetch_add(1);
    connecting = connecting_;
  }
  // The attempt in progress ends at once, with Closed; nothing of it stays.
  if (connecting) connecting->close();
  // A client stored by now (possibly by that attempt, as it ended) stops
  // for good.
  if (auto held = stored()) held->close();
}

std::shared_ptr<SipClient> ConnectionSlot::peek() {
  auto slot = slot_.try_lock();
  if (!slot) return nullptr;
  return **slot;
}

}  // namespace tavrin_control_client
