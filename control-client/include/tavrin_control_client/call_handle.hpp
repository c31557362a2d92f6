#pragma once
// The native state of one call: who it is, what the server said when it
// arrived, where its commands go and where its events wait.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/sync/async_mutex.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>
#include <tavrin_control_client/transport.hpp>
#include <tavrin_control_client/verb.hpp>

namespace tavrin_control_client {

struct CallHandle {
  CallHandle(std::string channel_id, std::optional<std::string> call_id, std::optional<std::string> sip_call_id,
             std::optional<std::string> app, Value payload, std::shared_ptr<Transport> transport,
             QueueReceiver<SipEvent> events, bool reattached);

  // A new call announced by a StasisStart that carries a channel; the frame's
  // fields are taken over.
  static std::shared_ptr<CallHandle> from_stasis_start(EventFrame frame, std::shared_ptr<Transport> transport,
                                                       QueueReceiver<SipEvent> events);
  // A channel that the server still holds after a reconnect.
  static std::shared_ptr<CallHandle> from_snapshot(const ChannelSnapshot& snapshot,
                                                   std::shared_ptr<Transport> transport,
                                                   QueueReceiver<SipEvent> events);

  CallHandle(const CallHandle&) = delete;
  CallHandle& operator=(const CallHandle&) = delete;

  // The next event of the call, oldest first; nullopt once no more can come.
  // One reader at a time, served in the order they began to wait; a reader
  // abandoned while it waits takes nothing off the queue. The handle is held
  // for the whole wait.
  static boost::asio::awaitable<std::optional<SipEvent>> next_event(std::shared_ptr<CallHandle> handle);

  // The command target of every verb of this call: {"channel": channel_id}.
  Value channel_target() const;

  // Sends one verb of module "sip" to the call over its transport and yields
  // the reply's result unchanged. `args` is taken over.
  static boost::asio::awaitable<Result<Value>> send_verb(std::shared_ptr<CallHandle> handle, Verb verb, Value args);
  // send_verb for a verb whose reply means success, whatever its result.
  static boost::asio::awaitable<Result<void>> send_verb_discard(std::shared_ptr<CallHandle> handle, Verb verb,
                                                                Value args);
  // send_verb for a verb whose result is text or none (result_value_str).
  static boost::asio::awaitable<Result<std::optional<std::string>>> send_verb_text(std::shared_ptr<CallHandle> handle,
                                                                                  Verb verb, Value args);

  // Fixed at construction, only read afterwards.
  std::string channel_id;
  std::optional<std::string> call_id;
  std::optional<std::string> sip_call_id;
  std::optional<std::string> app;
  Value payload;
  std::shared_ptr<Transport> transport;
  // Held by the one reader while it waits for the next event.
  AsyncMutex<QueueReceiver<SipEvent>> events;
  bool reattached;
};

}  // namespace tavrin_control_client
