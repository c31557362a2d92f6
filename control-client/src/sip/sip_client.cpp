// The pairing of the dial-out client with its router, and the slot that
// keeps the one connected client of a Python ControlClient.

#include <tavrin_control_client/sip_client.hpp>

#include <utility>

namespace tavrin_control_client {
namespace {

class SipInputSink final : public ClientInputHandler {
 public:
  SipInputSink(std::shared_ptr<SipRouter> router, std::shared_ptr<Transport> transport)
      : router_(std::move(router)), transport_(std::move(transport)) {}

  std::optional<ChannelQueueId> deliver(SipInput input) override {
    return router_->route_input(std::move(input), transport_);
  }
  std::vector<ChannelQueueId> open_queues() override { return router_->open_queues(); }
  void end_queues(std::span<const ChannelQueueId> queues) override { router_->end_channels(queues); }

 private:
  std::shared_ptr<SipRouter> router_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace

std::shared_ptr<ClientInputHandler> sip_input_sink(std::shared_ptr<SipRouter> router,
                                                   std::shared_ptr<Transport> transport) {
  return std::make_shared<SipInputSink>(std::move(router), std::move(transport));
}

std::shared_ptr<SipRouter> attach_router(const Client& client) {
  auto router = SipRouter::make();
  client.shared()->set_handler(sip_input_sink(router, client.transport()));
  return router;
}

boost::asio::awaitable<Result<std::shared_ptr<SipClient>>> ConnectionSlot::get_or_connect(ConfigFactory make_config,
                                                                                          RouterSetup setup) {
  // Once connected the client stays: later callers need not queue for the slot.
  if (auto held = stored()) {
    if (setup) setup(*held->router);
    co_return held;
  }
  Result<std::shared_ptr<SipClient>> outcome;
  {
    auto slot = co_await slot_.lock();
    if (*slot) {
      if (setup) setup(*(*slot)->router);
      outcome = *slot;
    } else {
      // The router and its handlers are in place before the first session
      // starts, so an event right after the hello answer finds them.
      std::shared_ptr<SipRouter> router;
      auto client = co_await Client::connect(make_config(), [&](const Client& made) {
        router = attach_router(made);
        if (setup) setup(*router);
      });
      if (client) {
        *slot = std::make_shared<SipClient>(SipClient{std::move(*client), std::move(router)});
        stored_.store(*slot, std::memory_order_release);
        outcome = *slot;
      } else {
        outcome = std::unexpected(std::move(client.error()));
      }
    }
  }
  // The slot is let go: a stop that came while it was held applies now
  // (or by whoever holds it next).
  apply_pending_stop();
  co_return outcome;
}

void ConnectionSlot::try_close() {
  // The flag first: a holder that lets go after our failed try_lock sees it.
  stop_pending_.store(true, std::memory_order_seq_cst);
  apply_pending_stop();
}

void ConnectionSlot::apply_pending_stop() {
  while (stop_pending_.load(std::memory_order_seq_cst)) {
    auto slot = slot_.try_lock();
    if (!slot) return;  // the holder applies it when it lets go
    if (stop_pending_.exchange(false, std::memory_order_seq_cst) && **slot) (**slot)->close();
    // With no client stored, no connect was in progress: the stop is dropped.
  }
}

std::shared_ptr<SipClient> ConnectionSlot::peek() {
  auto slot = slot_.try_lock();
  if (!slot) return nullptr;
  return **slot;
}

}  // namespace tavrin_control_client
