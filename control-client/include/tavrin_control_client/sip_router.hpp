#pragma once
// Routes inbound events: a StasisStart becomes a new call, an event with a
// channel goes to that call's queue (a StasisEnd last, then the queue ends),
// an event without a channel goes to the application-event handler.

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/sip_input.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>
#include <tavrin_control_client/transport.hpp>

namespace tavrin_control_client {

// Given each new call; the router runs the returned operation in a task of its own.
using CallHandler = std::shared_ptr<std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>;
// Given each event without a channel, under the router's lock: must return quickly.
using AppEventHandler = std::shared_ptr<std::function<void(SipEvent)>>;

class SipRouter : public std::enable_shared_from_this<SipRouter> {
 public:
  static std::shared_ptr<SipRouter> make();

  // One event that arrived on a session whose commands go through `transport`.
  void route_event(EventFrame frame, const std::shared_ptr<Transport>& transport);
  // A channel listed by a resync: a new, re-attached call in place of any earlier one.
  void reattach(ChannelSnapshot snapshot, const std::shared_ptr<Transport>& transport);
  // Either of the two above.
  void route_input(SipInput input, const std::shared_ptr<Transport>& transport);

  // Puts one event on a live channel's queue; dropped silently otherwise.
  void deliver_event(const std::string& channel, SipEvent event);
  // Hands one new call to the call handler, or drops it when there is none.
  void deliver_call(std::shared_ptr<CallHandle> handle);

  void set_call_handler(CallHandler handler);
  void set_app_event_handler(AppEventHandler handler);

  // Forgets these channels: their queues end after the events they hold.
  // For a per-call connection that closed without a StasisEnd and for the
  // channels a resync no longer lists.
  void end_channels(std::span<const std::string> channels);

 private:
  // Registers a fresh queue under `channel`, releasing any earlier one.
  QueueReceiver<SipEvent> open_channel(const std::string& channel);

  std::mutex call_handler_mutex_;
  CallHandler call_handler_;
  std::mutex calls_mutex_;
  std::unordered_map<std::string, QueueSender<SipEvent>> calls_;
  std::mutex app_event_handler_mutex_;
  AppEventHandler app_event_handler_;
};

// Runs one call's handler and logs the error it returns.
boost::asio::awaitable<void> call_handler_task(CallHandler handler, std::shared_ptr<CallHandle> handle);

}  // namespace tavrin_control_client
