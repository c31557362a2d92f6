#include "types/control_server.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tavrin_control_client/server.hpp>
#include <tavrin_control_client/sip_server.hpp>
#include <tavrin_control_client/socket_address.hpp>

#include "bridge/async_method.hpp"
#include "capi/args.hpp"
#include "capi/debug_quote.hpp"
#include "capi/process_object.hpp"
#include "capi/py_ref.hpp"
#include "types/control_server_state.hpp"
#include "types/handler_dispatch.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

using StatePtr = std::shared_ptr<ControlServerState>;

struct ControlServerObject {
  PyObject_HEAD
  StatePtr state;
};

ControlServerObject* as_server(PyObject* self) { return reinterpret_cast<ControlServerObject*>(self); }
const StatePtr& state_of(PyObject* self) { return as_server(self)->state; }

constexpr std::uint16_t default_port = 8790;
constexpr std::uint64_t default_reply_timeout_ms = 10000;

// ---- construction ----

// ControlServer(app, token, bind=None, reply_timeout_ms=10000)
PyObject* control_server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"ControlServer",
                             {Param::positional_or_keyword("app"), Param::positional_or_keyword("token"),
                              Param::positional_or_keyword("bind", Param::optional),
                              Param::positional_or_keyword("reply_timeout_ms", Param::optional)}};
  // The binder takes the vectorcall form: positional items, then the values
  // of the keywords named in a tuple.
  std::vector<PyObject*> items;
  PyRef kwnames;
  try {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      if (!kwnames) return nullptr;
      Py_ssize_t pos = 0;
      Py_ssize_t index = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(kwnames.get(), index++, Py_NewRef(key));
        items.push_back(value);
      }
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  BoundArgs bound;
  if (!sig.bind(items.data(), PyTuple_GET_SIZE(args), kwnames.get(), bound)) return nullptr;

  std::string app;
  std::string token;
  std::optional<std::string> bind_text;
  std::uint64_t reply_timeout_ms = default_reply_timeout_ms;
  if (!to_text(bound, 0, app) || !to_text(bound, 1, token) || !to_optional_text(bound, 2, bind_text) ||
      !to_int(bound, 3, reply_timeout_ms)) {
    return nullptr;
  }

  std::optional<cc::SocketAddress> address;
  if (bind_text) {
    address = cc::parse_socket_address(*bind_text);
    if (!address) {
      try {
        const std::string message = "invalid bind address " + debug_quote(*bind_text) + ": invalid socket address syntax";
        PyErr_SetString(PyExc_ValueError, message.c_str());
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
      }
      return nullptr;
    }
  } else {
    address = cc::SocketAddress::v4_unspecified(default_port);
  }

  StatePtr state;
  try {
    state = std::make_shared<ControlServerState>(std::move(app), std::move(token),
                                                 cc::Duration::from_millis(reply_timeout_ms), *address);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&as_server(self.get())->state) StatePtr(std::move(state));
  return self.release();
}

void control_server_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  StatePtr state = std::move(as_server(self)->state);
  as_server(self)->state.~StatePtr();
  if (state) {
    // The handler goes now, while attached; the state itself may live on in
    // the bodies of bind() and serve(), which end on worker threads.
    state->on_call.clear();
    // The last share takes the listener and its router with it, whose locks
    // worker threads hold while they attach: release it detached.
    Py_BEGIN_ALLOW_THREADS;
    state.reset();
    Py_END_ALLOW_THREADS;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- plain methods ----

PyObject* on_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"on_call", {Param::positional_or_keyword("handler")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  state_of(self)->on_call.set(bound[0]);
  return Py_NewRef(bound[0]);
}

// Detached, on any thread: installs `bridge` (empty: none) in the bound
// router while `serve` is still the latest era; an earlier era's bridge
// stays out. False when nothing is bound yet.
bool install_if_latest(ControlServerState& state, const cc::CallHandler& bridge, std::uint64_t serve) {
  std::lock_guard lock(state.install_mutex);
  if (state.era->load() != serve) return true;
  std::shared_ptr<cc::SipServer> bound = state.listener.bound_now();
  if (!bound) return false;
  bound->router()->set_call_handler(bridge);
  return true;
}

// close(): no call delivered from now on reaches a handler of this server,
// and the router lets go of the bridge; calls delivered before go on. The
// lock and the router's are taken detached.
void close_state(ControlServerState& state) {
  Py_BEGIN_ALLOW_THREADS;
  try {
    std::lock_guard lock(state.install_mutex);
    state.era->fetch_add(1);
    if (std::shared_ptr<cc::SipServer> bound = state.listener.bound_now()) bound->router()->set_call_handler(nullptr);
  } catch (const std::system_error&) {
    // The era moved on all the same, unless the lock failed: then nothing did.
  }
  Py_END_ALLOW_THREADS;
  state.on_call.clear();
}

PyObject* server_close(PyObject* self, PyObject*) {
  close_state(*state_of(self));
  Py_RETURN_NONE;
}

PyObject* get_local_addr(PyObject* self, void*) {
  std::optional<std::string> text;
  try {
    text = state_of(self)->local_addr();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::system_error&) {
    PyErr_SetString(PyExc_RuntimeError, "cannot lock the bound address");
    return nullptr;
  }
  if (!text) Py_RETURN_NONE;
  return py_str(*text).release();
}

// ---- asynchronous methods ----

// The listener, bound on first use; the bound address is noted for the
// local_addr getter on every success, so it is set before any bind() resolves.
awaitable<cc::Result<cc::ListenerSlot::Bound>> get_or_bind(const StatePtr& state) {
  auto bound = co_await state->listener.get_or_bind(state->config());
  if (bound) state->set_local_addr(bound->local_addr);
  co_return bound;
}

awaitable<Outcome<OptionalText>> bind_body(StatePtr state) {
  auto bound = co_await get_or_bind(state);
  if (!bound) co_return failure(std::move(bound.error()));
  OptionalText text = std::move(bound->local_addr);
  bound->server.reset();
  co_return text;
}

PyObject* server_bind(PyObject* self, PyObject*) {
  return start_async_method([state = state_of(self)] { return bind_body(state); });
}

awaitable<Outcome<NoResult>> serve_body(StatePtr state, cc::CallHandler call_handler, std::uint64_t serve) {
  auto bound = co_await get_or_bind(state);
  if (!bound) co_return failure(std::move(bound.error()));
  try {
    (void)install_if_latest(*state, call_handler, serve);
  } catch (const std::system_error&) {
    // The router keeps what it had.
  }
  // Ends only with an accept error; a cancellation drops this body.
  cc::ClientError error = co_await cc::SipServer::serve(std::move(bound->server), nullptr);
  co_return failure(std::move(error));
}

// serve() and run(): the loop context first (without one nothing else
// happens), then the handler registered now; from then on this serve() is
// the latest, and only its bridge admits calls.
PyObject* serve(PyObject* self, PyObject*) {
  const StatePtr& state = state_of(self);
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  LoopContextPtr loop = call.context();
  SharedHandler shared;
  HandlerQueuePtr queue;
  if (PyRef handler = state->on_call.get()) {
    shared = share_handler(handler.get());
    if (!shared) return nullptr;
    queue = make_handler_queue(*loop);
    if (!queue) return nullptr;
  }
  // Installed now as well, not only once the body runs: the accept loop of a
  // serve() cancelled a moment ago ends on a worker thread some time later,
  // and a call it still accepts must reach this handler, not the one before.
  // Without a handler, none is installed: a call then reaches no handler of
  // an earlier serve().
  cc::CallHandler call_handler;
  std::uint64_t serve = 0;
  bool no_memory = false;
  bool no_lock = false;
  Py_BEGIN_ALLOW_THREADS;
  try {
    std::lock_guard lock(state->install_mutex);
    serve = state->era->fetch_add(1) + 1;
    if (shared) call_handler = server_call_bridge(std::move(shared), loop, Admission{state->era, serve}, std::move(queue));
    if (std::shared_ptr<cc::SipServer> bound = state->listener.bound_now()) bound->router()->set_call_handler(call_handler);
  } catch (const std::bad_alloc&) {
    no_memory = true;
  } catch (const std::system_error&) {
    no_lock = true;
  }
  Py_END_ALLOW_THREADS;
  if (no_memory) return PyErr_NoMemory();
  if (no_lock) {
    PyErr_SetString(PyExc_RuntimeError, "cannot lock the server's handler");
    return nullptr;
  }
  return launch_async_method(std::move(call),
                             [&] { return serve_body(state, std::move(call_handler), serve); });
}

PyObject* aenter(PyObject* self, PyObject*) {
  return start_async_method([self] { return resolve_to(CrossThreadRef::from(PyRef::borrow(self))); });
}

PyObject* aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"__aexit__", {Param::var_positional("_args")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  // Closed when called, not when awaited; also when no loop runs.
  close_state(*state_of(self));
  return start_async_method([] { return resolve_false(); });
}

// ---- the type ----


PyMethodDef control_server_methods[] = {
    {"on_call", fastcall_function(&on_call), METH_FASTCALL | METH_KEYWORDS,
     "on_call($self, handler)\n--\n\n"
     "Register the per-call handler; usable as a decorator (the handler is returned unchanged).\n\n"
     "Each accepted call is handed to it as a Call, with the same handle and dispatch as\n"
     "ControlClient.on_call. A handler registered while serve() runs is used by the next serve()."},
    {"bind", &server_bind, METH_NOARGS,
     "bind($self)\n--\n\n"
     "Bind the listener (idempotent); resolves to the bound address text.\n\n"
     "Useful with port 0 to learn the port the system chose."},
    {"serve", &serve, METH_NOARGS,
     "serve($self)\n--\n\n"
     "Bind if needed, register the handler bridge and run the accept loop for ever.\n\n"
     "Runs until it is cancelled or the listener fails; the listener stays bound either way."},
    {"run", &serve, METH_NOARGS,
     "run($self)\n--\n\n"
     "Alias of serve()."},
    {"close", &server_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Drop the registered handler so that no further accepted call is dispatched into Python,\n"
     "also while serve() runs. Close before the interpreter goes away."},
    {"__aenter__", &aenter, METH_NOARGS,
     "__aenter__($self)\n--\n\n"
     "`async with ControlServer(...) as server:` closes the server on the way out, also on an\n"
     "exception or a cancellation."},
    {"__aexit__", fastcall_function(&aexit), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, *_args)\n--\n\n"
     "Close the server at once, as close() does; resolves to False, so that an\n"
     "exception of the async with block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef control_server_getset[] = {
    {"local_addr", get_local_addr, nullptr,
     "The bound address once bind() (or serve()) has run, else None; with a port-0 bind, the\n"
     "address the call server must dial.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char control_server_doc[] =
    "ControlServer(app, token, bind=None, reply_timeout_ms=10000)\n--\n\n"
    "The per-call-connect control server: a WebSocket server, because in this mode the call\n"
    "server dials the application.\n\n"
    "Construct it, register a handler with `on_call` (used as a decorator), then await `serve()`.\n"
    "Each accepted connection owns exactly one call, whose first frame is a pushed StasisStart;\n"
    "no hello is exchanged. `bind` defaults to \"0.0.0.0:8790\".";

PyType_Slot control_server_slots[] = {
    {Py_tp_doc, const_cast<char*>(control_server_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&control_server_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&control_server_dealloc)},
    {Py_tp_methods, control_server_methods},
    {Py_tp_getset, control_server_getset},
    {0, nullptr},
};

PyType_Spec control_server_spec = {
    "tavrin_control.ControlServer",
    sizeof(ControlServerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    control_server_slots,
};

ProcessType control_server_process_type{control_server_spec};

}  // namespace

PyObject* control_server_type() { return control_server_process_type.get(); }

}  // namespace tavrin_control
