// The event router: new calls, per-call queues and application events.

#include <tavrin_control_client/sip_router.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/runtime.hpp>

namespace tavrin_control_client {

namespace {

// The text of the exception being handled; for use inside a catch block.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::shared_ptr<SipRouter> SipRouter::make() { return std::make_shared<SipRouter>(); }

std::pair<QueueReceiver<SipEvent>, ChannelQueueId> SipRouter::open_channel(const std::string& channel) {
  auto [sender, receiver] = make_unbounded_queue<SipEvent>();
  std::optional<QueueSender<SipEvent>> earlier;
  std::uint64_t serial;
  {
    std::lock_guard lock(calls_mutex_);
    serial = next_serial_++;
    if (auto it = calls_.find(channel); it != calls_.end()) {
      earlier.emplace(std::move(it->second.sender));
      it->second = LiveQueue{std::move(sender), serial};
    } else {
      calls_.emplace(channel, LiveQueue{std::move(sender), serial});
    }
  }
  // The earlier call's queue ends here (outside the lock) after what it holds.
  return {std::move(receiver), ChannelQueueId{channel, serial}};
}

std::optional<ChannelQueueId> SipRouter::route_event(EventFrame frame, const std::shared_ptr<Transport>& transport) {
  const EventKind kind = frame.kind();

  if (kind.is(EventKind::Named::StasisStart)) {
    if (!frame.channel) {
      log(Level::Warn, targets::sip, "control(sip): StasisStart without a channel \u2014 dropping");
      return std::nullopt;
    }
    auto [events, id] = open_channel(*frame.channel);
    deliver_call(CallHandle::from_stasis_start(std::move(frame), transport, std::move(events)));
    return id;
  }

  if (kind.is(EventKind::Named::StasisEnd)) {
    if (!frame.channel) return std::nullopt;
    const std::string channel = *frame.channel;
    std::optional<QueueSender<SipEvent>> ended;
    {
      // Delivery and removal in one step, so that a new call that takes the
      // channel id meanwhile is never the one removed.
      std::lock_guard lock(calls_mutex_);
      if (auto it = calls_.find(channel); it != calls_.end()) {
        (void)it->second.sender.push(SipEvent::from_frame(std::move(frame)));
        ended.emplace(std::move(it->second.sender));
        calls_.erase(it);
      }
    }
    return std::nullopt;
  }

  if (frame.channel) {
    const std::string channel = *frame.channel;
    deliver_event(channel, SipEvent::from_frame(std::move(frame)));
    return std::nullopt;
  }

  std::lock_guard lock(app_event_handler_mutex_);
  if (app_event_handler_) {
    // The handler runs on the session's reader: whatever it throws ends here.
    try {
      (*app_event_handler_)(SipEvent::from_frame(std::move(frame)));
    } catch (...) {
      if (log_enabled()) {
        log(Level::Warn, targets::sip_app_event, "control(sip): app event handler failed \u2014 dropped",
            {{"error", current_exception_text()}});
      }
    }
  } else if (log_enabled()) {
    log(Level::Debug, targets::sip_app_event, "control(sip): no app event handler \u2014 dropped",
        {{"event", frame.event}});
  }
  return std::nullopt;
}

ChannelQueueId SipRouter::reattach(ChannelSnapshot snapshot, const std::shared_ptr<Transport>& transport) {
  auto [events, id] = open_channel(snapshot.channel);
  deliver_call(CallHandle::from_snapshot(snapshot, transport, std::move(events)));
  return id;
}

std::optional<ChannelQueueId> SipRouter::route_input(SipInput input, const std::shared_ptr<Transport>& transport) {
  if (auto* frame = std::get_if<EventFrame>(&input.value)) return route_event(std::move(*frame), transport);
  return reattach(std::move(std::get<ChannelSnapshot>(input.value)), transport);
}

void SipRouter::deliver_event(const std::string& channel, SipEvent event) {
  std::lock_guard lock(calls_mutex_);
  if (auto it = calls_.find(channel); it != calls_.end()) {
    // Refused when the call's handle is gone: the event is dropped.
    (void)it->second.sender.push(std::move(event));
  }
}

void SipRouter::deliver_call(std::shared_ptr<CallHandle> handle) {
  std::lock_guard lock(call_handler_mutex_);
  if (call_handler_) {
    if (!call_tasks_) call_tasks_.emplace(boost::asio::make_strand(runtime::executor()));
    // The handler is called here, in the order the calls come, so that what
    // it hands over at once (the Python bridges queue the call's dispatch)
    // keeps that order beside the application events, which are handed over
    // under their lock as they are routed; its operation runs in the task.
    StartedCall started;
    try {
      started.operation.emplace((*call_handler_)(std::move(handle)));
    } catch (...) {
      started.error = current_exception_text();
    }
    runtime::spawn_detached(*call_tasks_, call_handler_task(std::move(started)));
    return;
  }
  if (log_enabled()) {
    log(Level::Debug, targets::sip, "control(sip): no handler/stream \u2014 call dropped",
        {{"channel", handle->channel_id}});
  }
}

void SipRouter::set_call_handler(CallHandler handler) {
  CallHandler earlier;
  std::lock_guard lock(call_handler_mutex_);
  earlier = std::exchange(call_handler_, std::move(handler));
}

void SipRouter::set_app_event_handler(AppEventHandler handler) {
  AppEventHandler earlier;
  std::lock_guard lock(app_event_handler_mutex_);
  earlier = std::exchange(app_event_handler_, std::move(handler));
}

void SipRouter::end_channels(std::span<const ChannelQueueId> queues) {
  // Released after the lock, in the order of the declarations.
  std::vector<QueueSender<SipEvent>> ended;
  ended.reserve(queues.size());
  std::lock_guard lock(calls_mutex_);
  for (const auto& queue : queues) {
    auto it = calls_.find(queue.channel);
    if (it != calls_.end() && it->second.serial == queue.serial) {
      ended.push_back(std::move(it->second.sender));
      calls_.erase(it);
    }
  }
}

std::vector<ChannelQueueId> SipRouter::open_queues() {
  std::lock_guard lock(calls_mutex_);
  std::vector<ChannelQueueId> out;
  out.reserve(calls_.size());
  for (const auto& [channel, live] : calls_) out.push_back(ChannelQueueId{channel, live.serial});
  return out;
}

boost::asio::awaitable<void> call_handler_task(StartedCall started) {
  // Started from a runtime thread the task would begin inline, inside
  // deliver_call and under its lock; the operation runs only after that. The
  // tasks of one router go through this post in the order they started.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::optional<std::string> error = std::move(started.error);
  if (started.operation) {
    try {
      auto outcome = co_await std::move(*started.operation);
      if (!outcome) error = outcome.error().message();
    } catch (...) {
      // A handler whose operation throws fails like one that returns an
      // error, as does one that throws when called.
      error = current_exception_text();
    }
  }
  if (error && log_enabled()) {
    log(Level::Warn, targets::sip, "control(sip): call handler returned an error", {{"error", std::move(*error)}});
  }
}

}  // namespace tavrin_control_client
