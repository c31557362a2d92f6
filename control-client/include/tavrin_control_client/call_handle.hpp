#pragma once
// The native state of one call: who it is, what the server said when it
// arrived, where its commands go and where its events wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
#include <tavrin_control_client/verbs/verb.hpp>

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

  // An event taken off the call's queue together with the reader's hold on
  // the queue: until the hold goes, no other reader takes an event, so one
  // put back is read next, ahead of any that came meanwhile.
  struct TakenEvent {
    std::optional<SipEvent> event;  // nullopt once no more can come, or when cancelled
    AsyncMutex<QueueReceiver<SipEvent>>::Guard queue;
    bool cancelled = false;  // the wait was cancelled before it took anything

    // The event goes back to the front of the queue (nothing happens at the end).
    void put_back();
  };
  // next_event for a reader that may yet fail to hand the event on: it keeps
  // the hold until it knows whether the event was delivered. A cancelled wait
  // ends with `cancelled` set rather than by throwing: readers under short
  // time limits are cancelled by the thousand, and each exception thrown
  // through the waiting coroutines costs tens of microseconds.
  //
  // A read begun where an event could also be taken at once (try_take_event)
  // is counted as starting until its wait has reached the queue's lock, so
  // that no read taken at once gets ahead of it meanwhile.
  class StartingRead {
   public:
    StartingRead() = default;
    explicit StartingRead(std::shared_ptr<CallHandle> handle) noexcept;
    StartingRead(StartingRead&& other) noexcept = default;
    StartingRead& operator=(StartingRead&&) = delete;
    StartingRead(const StartingRead&) = delete;
    StartingRead& operator=(const StartingRead&) = delete;
    ~StartingRead() { release(); }
    // The read holds the lock, waits for it, or will never take it.
    void release() noexcept;

   private:
    std::shared_ptr<CallHandle> handle_;
  };
  static boost::asio::awaitable<TakenEvent> take_event(std::shared_ptr<CallHandle> handle,
                                                       StartingRead starting = {});

  // The next event if it is queued now and no read is ahead of this one (none
  // holds the lock, waits for it or is starting): taken with the hold, as
  // take_event takes it. Also the end (no event, no hold) when no more can
  // come. nullopt when the read has to wait. Any thread; never blocks.
  static std::optional<TakenEvent> try_take_event(CallHandle& handle);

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

  // The call-control verbs. Each sends one command and yields success or the
  // transport's error unchanged; the reply's result is discarded.
  static boost::asio::awaitable<Result<void>> answer(std::shared_ptr<CallHandle> handle);
  static boost::asio::awaitable<Result<void>> answer_with(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                          std::optional<std::string> reason,
                                                          std::optional<std::string> body,
                                                          std::optional<std::string> content_type);
  // Answers and anchors the call's media on the server's media engine.
  static boost::asio::awaitable<Result<void>> answer_anchored(std::shared_ptr<CallHandle> handle,
                                                              std::optional<std::string> profile,
                                                              std::optional<std::string> ws_uri);
  static boost::asio::awaitable<Result<void>> ring(std::shared_ptr<CallHandle> handle,
                                                   std::optional<std::string> reason);
  static boost::asio::awaitable<Result<void>> progress(std::shared_ptr<CallHandle> handle);
  static boost::asio::awaitable<Result<void>> reject(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                     std::optional<std::string> reason);
  static boost::asio::awaitable<Result<void>> hangup(std::shared_ptr<CallHandle> handle,
                                                     std::optional<std::string> reason);
  // Abandons an un-answered call with nothing on the wire ("drop").
  static boost::asio::awaitable<Result<void>> drop_call(std::shared_ptr<CallHandle> handle,
                                                        std::optional<std::string> reason, bool ban);
  // Stops the dial that rings for this call.
  static boost::asio::awaitable<Result<void>> cancel_dial(std::shared_ptr<CallHandle> handle,
                                                          std::optional<std::string> reason);

  // The SIP headers the server keeps for the call. get_header yields the
  // text under "value" of the result, none when there is no such text.
  static boost::asio::awaitable<Result<void>> set_header(std::shared_ptr<CallHandle> handle, std::string name,
                                                         std::string value);
  static boost::asio::awaitable<Result<std::optional<std::string>>> get_header(std::shared_ptr<CallHandle> handle,
                                                                               std::string name);
  static boost::asio::awaitable<Result<void>> remove_header(std::shared_ptr<CallHandle> handle, std::string name);

  // The call's variables on the server; sent without a module.
  static boost::asio::awaitable<Result<void>> set_var(std::shared_ptr<CallHandle> handle, std::string key,
                                                      std::string value);
  static boost::asio::awaitable<Result<std::optional<std::string>>> get_var(std::shared_ptr<CallHandle> handle,
                                                                            std::string key);

  // Any verb of module "sip", sent as given with the caller's arguments
  // (null when there are none); yields the reply's result as it came.
  static boost::asio::awaitable<Result<Value>> command(std::shared_ptr<CallHandle> handle, std::string verb,
                                                       Value args);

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
  // The StartingRead reads now.
  std::atomic<std::size_t> reads_starting{0};
};

}  // namespace tavrin_control_client
