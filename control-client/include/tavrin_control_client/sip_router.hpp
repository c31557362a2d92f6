#pragma once
// Routes inbound events: a StasisStart becomes a new call, an event with a
// channel goes to that call's queue (a StasisEnd last, then the queue ends),
// an event without a channel goes to the application-event handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

// Given each new call. The router calls it as it delivers the call, under
// its lock, so it must return quickly: the operation it returns runs in a
// task of its own, after deliver_call has returned. The handler is called in
// the order the calls were delivered, so work it queues at once is queued in
// that order (beside the application events, which are handed over as they
// are routed). What it throws, or its operation throws or returns as an
// error, is logged.
using CallHandler = std::shared_ptr<std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<CallHandle>)>>;
// Given each event without a channel, under the router's lock: must return
// quickly. What it throws is logged and the event dropped.
using AppEventHandler = std::shared_ptr<std::function<void(SipEvent)>>;

// One opened queue of a channel. A later StasisStart or re-attach of the same
// channel id opens a queue with another serial, so a late clean-up meant for
// the earlier call never ends the newer one.
struct ChannelQueueId {
  std::string channel;
  std::uint64_t serial = 0;
  friend bool operator==(const ChannelQueueId&, const ChannelQueueId&) = default;
};

class SipRouter : public std::enable_shared_from_this<SipRouter> {
 public:
  static std::shared_ptr<SipRouter> make();

  // One event that arrived on a session whose commands go through `transport`.
  // Yields the queue that a StasisStart opened, nullopt for anything else.
  std::optional<ChannelQueueId> route_event(EventFrame frame, const std::shared_ptr<Transport>& transport);
  // A channel listed by a resync: a new, re-attached call in place of any earlier one.
  ChannelQueueId reattach(ChannelSnapshot snapshot, const std::shared_ptr<Transport>& transport);
  // Either of the two above.
  std::optional<ChannelQueueId> route_input(SipInput input, const std::shared_ptr<Transport>& transport);

  // Puts one event on a live channel's queue; dropped silently otherwise.
  void deliver_event(const std::string& channel, SipEvent event);
  // Hands one new call to the call handler, or drops it when there is none.
  // The calls' tasks start in the order of these calls (the order the
  // router's lock was taken in, when several sessions deliver at once).
  void deliver_call(std::shared_ptr<CallHandle> handle);

  void set_call_handler(CallHandler handler);
  void set_app_event_handler(AppEventHandler handler);

  // Ends exactly these queues (after the events they hold); a channel whose
  // queue has been replaced since keeps its newer one. For a per-call
  // connection that closed without a StasisEnd, for the channels a resync no
  // longer lists and for the calls of a client stopped for good.
  void end_channels(std::span<const ChannelQueueId> queues);
  // The queues open at this moment.
  std::vector<ChannelQueueId> open_queues();

 private:
  struct LiveQueue {
    QueueSender<SipEvent> sender;
    std::uint64_t serial;
  };
  // Registers a fresh queue under `channel`, releasing any earlier one.
  std::pair<QueueReceiver<SipEvent>, ChannelQueueId> open_channel(const std::string& channel);

  std::mutex call_handler_mutex_;
  CallHandler call_handler_;
  // Under call_handler_mutex_: the strand that every call's task is started
  // on, made with the first; one for the router, so that the tasks start in
  // the order they were delivered, where tasks spread over the workers would
  // race one another.
  std::optional<boost::asio::any_io_executor> call_tasks_;
  std::mutex calls_mutex_;
  std::unordered_map<std::string, LiveQueue> calls_;
  std::uint64_t next_serial_ = 1;  // under calls_mutex_
  std::mutex app_event_handler_mutex_;
  AppEventHandler app_event_handler_;
};

// What calling the call handler gave: its operation, or what it threw.
struct StartedCall {
  std::optional<boost::asio::awaitable<Result<void>>> operation;
  std::optional<std::string> error;
};

// Runs one call's operation and logs the error it returns or the exception
// it throws (or the handler threw when called); nothing leaves the task.
boost::asio::awaitable<void> call_handler_task(StartedCall started);

}  // namespace tavrin_control_client
