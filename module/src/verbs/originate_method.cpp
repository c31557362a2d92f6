// ControlClient.originate: the checks and packing (originate_args.cpp) on
// the calling thread, then one task that connects when needed and sends the
// command over the client's transport, whichever session is current.

#include "types/originate_method.hpp"

#include <utility>

#include "types/control_client_state.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

// GCC 16 pairs the coroutine frame's class operator delete with the aligned
// operator new it inlines from Asio's recycling allocator, and warns of a
// mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Outcome<cc::Value>> originate_body(ControlClientStatePtr state, std::uint64_t stops_at_call,
                                             cc::ConnectionSlot::ClientSetup prepare, cc::OriginateRequest request) {
  auto connected = co_await get_or_connect(std::move(state), stops_at_call, {}, std::move(prepare));
  if (!connected) co_return failure(std::move(connected.error()));
  co_return co_await originate_over((*connected)->client->transport(), std::move(request));
}
#pragma GCC diagnostic pop

}  // namespace

PyObject* client_originate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  cc::OriginateRequest request;
  if (!build_originate(args, nargs, kwnames, request)) return nullptr;
  ControlClientStatePtr state = control_client_state_of(self);
  if (!state) {
    PyErr_SetString(PyExc_TypeError, "originate() needs a ControlClient");
    return nullptr;
  }
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  cc::ConnectionSlot::ClientSetup prepare;
  if (!first_connect_handlers(*state, call.context(), prepare)) return nullptr;
  const std::uint64_t stops = state->connection.stops();
  return launch_async_method(std::move(call), [&] {
    return originate_body(std::move(state), stops, std::move(prepare), std::move(request));
  });
}

}  // namespace tavrin_control
