#include <tavrin_control_client/sip_server.hpp>

#include <mutex>
#include <utility>

namespace tavrin_control_client {

boost::asio::awaitable<Result<ListenerSlot::Bound>> ListenerSlot::get_or_bind(ServerConfig config) {
  // Held across the whole bind, so concurrent first callers bind once.
  auto slot = co_await listener_.lock();
  if (*slot) co_return Bound{(*slot)->server, (*slot)->local_addr, false};

  auto bound = SipServer::bind(std::move(config));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto address = (*bound)->local_addr();
  // On failure the fresh listener is released here and nothing is kept.
  if (!address) co_return std::unexpected(std::move(address.error()));

  std::string text = to_string(*address);
  *slot = Held{*bound, text};
  {
    std::lock_guard lock(published_mutex_);
    published_ = *bound;
  }
  co_return Bound{std::move(*bound), std::move(text), true};
}

std::shared_ptr<SipServer> ListenerSlot::bound_now() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}

}  // namespace tavrin_control_client
