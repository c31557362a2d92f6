// The call handle: built by the router, read by everything that acts on a call.

#include <tavrin_control_client/call_handle.hpp>

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace tavrin_control_client {

CallHandle::CallHandle(std::string channel_id, std::optional<std::string> call_id,
                       std::optional<std::string> sip_call_id, std::optional<std::string> app, Value payload,
                       std::shared_ptr<Transport> transport, QueueReceiver<SipEvent> events, bool reattached)
    : channel_id(std::move(channel_id)),
      call_id(std::move(call_id)),
      sip_call_id(std::move(sip_call_id)),
      app(std::move(app)),
      payload(std::move(payload)),
      transport(std::move(transport)),
      events(std::move(events)),
      reattached(reattached) {}

std::shared_ptr<CallHandle> CallHandle::from_stasis_start(EventFrame frame, std::shared_ptr<Transport> transport,
                                                          QueueReceiver<SipEvent> events) {
  return std::make_shared<CallHandle>(std::move(frame.channel).value_or(std::string()), std::move(frame.call_id),
                                      std::move(frame.sip_call_id), std::move(frame.app), std::move(frame.payload),
                                      std::move(transport), std::move(events), false);
}

std::shared_ptr<CallHandle> CallHandle::from_snapshot(const ChannelSnapshot& snapshot,
                                                      std::shared_ptr<Transport> transport,
                                                      QueueReceiver<SipEvent> events) {
  auto payload = snapshot.to_value();
  return std::make_shared<CallHandle>(snapshot.channel, snapshot.call_id, snapshot.sip_call_id, std::nullopt,
                                      payload ? std::move(*payload) : Value(nullptr), std::move(transport),
                                      std::move(events), true);
}

boost::asio::awaitable<std::optional<SipEvent>> CallHandle::next_event(std::shared_ptr<CallHandle> handle) {
  // The frame owns its share of the handle, so the mutex and the queue stay
  // alive however long the wait lasts, whoever else lets go meanwhile.
  auto queue = co_await handle->events.lock();
  co_return co_await queue->recv();
}

CallHandle::StartingRead::StartingRead(std::shared_ptr<CallHandle> handle) noexcept : handle_(std::move(handle)) {
  if (handle_) handle_->reads_starting.fetch_add(1);
}

void CallHandle::StartingRead::release() noexcept {
  if (auto handle = std::exchange(handle_, nullptr)) handle->reads_starting.fetch_sub(1);
}

boost::asio::awaitable<CallHandle::TakenEvent> CallHandle::take_event(std::shared_ptr<CallHandle> handle,
                                                                      StartingRead starting) {
  auto queue = co_await handle->events.lock_unless_cancelled();
  // Released only now: a read taken at once sees the lock held or waited for.
  starting.release();
  // A wait for the lock that was cancelled, or the lock taken just as the
  // wait was: nothing taken, and the hold goes at once to the next reader.
  if (!queue || sync_detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    co_return TakenEvent{std::nullopt, {}, true};
  }
  auto receipt = co_await (*queue)->recv_unless_cancelled();
  if (receipt.cancelled) co_return TakenEvent{std::nullopt, {}, true};
  co_return TakenEvent{std::move(receipt.value), std::move(*queue), false};
}

std::optional<CallHandle::TakenEvent> CallHandle::try_take_event(CallHandle& handle) {
  // A starting read seen gone has reached the lock before: try_lock then
  // finds it held or waited for, or the read over.
  if (handle.reads_starting.load() != 0) return std::nullopt;
  auto queue = handle.events.try_lock();
  if (!queue) return std::nullopt;
  if (auto event = (*queue)->try_recv()) return TakenEvent{std::move(event), std::move(*queue), false};
  if ((*queue)->is_ended()) return TakenEvent{};
  return std::nullopt;
}

void CallHandle::TakenEvent::put_back() {
  if (event && queue) queue->put_back(*std::exchange(event, std::nullopt));
}

}  // namespace tavrin_control_client
