#pragma once
// The state of one Python ControlClient, shared by the object and every task
// that one of its methods starts: the configuration it was constructed with,
// the closed flag that handler dispatch reads, the slot of the connected
// client and the two handler slots.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/sip_client.hpp>

#include "bridge/task_context.hpp"
#include "bridge/unless_closed.hpp"
#include "capi/object_slot.hpp"

namespace tavrin_control {

struct ControlClientState {
  // Fixed at construction; copied into the ClientConfig at the first connect.
  std::string url{tavrin_control_client::default_control_url};
  std::string app;
  std::string token;
  tavrin_control_client::Duration reply_timeout = tavrin_control_client::Duration::from_millis(10000);
  tavrin_control_client::Duration reconnect_backoff = tavrin_control_client::Duration::from_millis(1000);
  std::uint32_t protocol = 1;

  // Set by close(), cleared by run(); every bridge and UnlessClosed wrapper
  // made for this client holds a share.
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);
  // Empty until the first successful connect; then kept for good.
  tavrin_control_client::ConnectionSlot connection;
  // The registered handlers. Only the Python object touches them, always
  // attached; it empties them before it lets go of the state, so the state
  // may end on a worker thread.
  ObjectSlot on_call;
  ObjectSlot on_app_event;
  // A weak reference to the future of the run() last started, if any.
  ObjectSlot run_future;

  // Where this client's commands run (its session's executor), as the
  // calling threads last saw it. It holds until the client's session
  // changes, so that a command need not ask the session, whose mutex and
  // counts the workers use all the time. Attached threads only.
  struct CommandHome {
    std::mutex mutex;
    std::shared_ptr<tavrin_control_client::SipClient> client;  // once connected
    std::uint64_t session_changes = 0;
    std::optional<boost::asio::any_io_executor> executor;
  } command_home;

  [[nodiscard]] tavrin_control_client::ClientConfig client_config() const;
};

using ControlClientStatePtr = std::shared_ptr<ControlClientState>;

// The stored client, or the first connect with hello (concurrent callers
// connect once); `setup` and `prepare` as in ConnectionSlot::get_or_connect_since.
// `stops_at_call` is the connection's stops() read when the method was
// called, so that a close() between the call and this body's start ends it.
// Runs on the runtime, not attached.
[[nodiscard]] boost::asio::awaitable<tavrin_control_client::Result<std::shared_ptr<tavrin_control_client::SipClient>>>
get_or_connect(ControlClientStatePtr state, std::uint64_t stops_at_call,
               tavrin_control_client::ConnectionSlot::ClientSetup setup = {},
               tavrin_control_client::ConnectionSlot::ClientSetup prepare = {});

// Attached, on the thread that calls a method which may make the first
// connect (connect(), command(), describe(), originate()): the install of
// the handlers registered at this moment on the router of that connect,
// bound to `loop`, so that a call the server sends as soon as it has
// answered hello reaches on_call also when run() comes only later (run()
// then puts the handlers registered at its own call in their place).
// Empty once connected, and with no handler registered. False with the
// Python error set.
[[nodiscard]] bool first_connect_handlers(ControlClientState& state, const TaskContextPtr& loop,
                                          tavrin_control_client::ConnectionSlot::ClientSetup& out);

// The state of a ControlClient instance, or nullptr (no Python error) when
// `object` is not one.
[[nodiscard]] ControlClientStatePtr control_client_state_of(PyObject* object) noexcept;

}  // namespace tavrin_control
