#include "types/control_client.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/async_method.hpp"
#include "bridge/json_bridge.hpp"
#include "capi/args.hpp"
#include "capi/process_object.hpp"
#include "capi/py_ref.hpp"
#include "types/control_client_state.hpp"
#include "types/handler_dispatch.hpp"
#include "types/originate_method.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

cc::ClientConfig ControlClientState::client_config() const {
  cc::ClientConfig config;
  config.url = url;
  config.app = app;
  config.token = token;
  config.reply_timeout = reply_timeout;
  config.reconnect_backoff = reconnect_backoff;
  config.protocol = protocol;
  return config;
}

awaitable<cc::Result<std::shared_ptr<cc::SipClient>>> get_or_connect(ControlClientStatePtr state,
                                                                      std::uint64_t stops_at_call,
                                                                      cc::ConnectionSlot::ClientSetup setup,
                                                                      cc::ConnectionSlot::ClientSetup prepare) {
  ControlClientState& held = *state;
  co_return co_await held.connection.get_or_connect_since(
      [state = std::move(state)] { return state->client_config(); }, stops_at_call, std::move(setup),
      std::move(prepare));
}

namespace {

// A share of the handler in `slot` for a bridge, or none. False with the
// Python error set.
bool snapshot_handler(ObjectSlot& slot, SharedHandler& out) {
  PyRef handler = slot.get();
  if (!handler) return true;
  out = share_handler(handler.get());
  return out != nullptr;
}

}  // namespace

bool first_connect_handlers(ControlClientState& state, const TaskContextPtr& loop,
                            cc::ConnectionSlot::ClientSetup& out) {
  if (state.connection.stored()) return true;
  SharedHandler on_call;
  SharedHandler on_app_event;
  if (!snapshot_handler(state.on_call, on_call) || !snapshot_handler(state.on_app_event, on_app_event)) {
    return false;
  }
  if (!on_call && !on_app_event) return true;
  HandlerQueuePtr queue = make_handler_queue(*loop);
  if (!queue) return false;
  try {
    out = [on_call = std::move(on_call), on_app_event = std::move(on_app_event), loop, closed = state.closed,
           queue = std::move(queue)](const cc::Client&, cc::SipRouter& router) {
      if (on_app_event) router.set_app_event_handler(app_event_bridge(on_app_event, loop, closed, queue));
      if (on_call) router.set_call_handler(client_call_bridge(on_call, loop, closed, queue));
    };
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

namespace {

struct ControlClientObject {
  PyObject_HEAD
  ControlClientStatePtr state;
};

ControlClientObject* as_client(PyObject* self) { return reinterpret_cast<ControlClientObject*>(self); }
const ControlClientStatePtr& state_of(PyObject* self) { return as_client(self)->state; }

// ---- the bodies, on the runtime ----

awaitable<Outcome<NoResult>> connect_body(ControlClientStatePtr state, std::uint64_t stops_at_call,
                                          cc::ConnectionSlot::ClientSetup prepare) {
  auto connected = co_await get_or_connect(std::move(state), stops_at_call, {}, std::move(prepare));
  if (!connected) co_return failure(std::move(connected.error()));
  co_return NoResult{};
}

// The schema becomes a Python object where it is delivered.
awaitable<Outcome<cc::Value>> describe_body(ControlClientStatePtr state, std::uint64_t stops_at_call,
                                            cc::ConnectionSlot::ClientSetup prepare) {
  auto connected = co_await get_or_connect(std::move(state), stops_at_call, {}, std::move(prepare));
  if (!connected) co_return failure(std::move(connected.error()));
  cc::Result<cc::Value> reply = co_await (*connected)->client->describe();
  if (!reply) co_return failure(std::move(reply.error()));
  co_return std::move(*reply);
}

// The reply is converted when it is delivered, on the loop's side, so the
// worker never waits for the interpreter.
awaitable<Outcome<cc::Value>> command_body(ControlClientStatePtr state, std::uint64_t stops_at_call,
                                           cc::ConnectionSlot::ClientSetup prepare, std::optional<std::string> module,
                                           std::string verb, cc::Value target, cc::Value args) {
  // Once connected, the stored client is taken as it is, without queueing
  // for the connection slot (a stop since the call ends the command as
  // there).
  std::shared_ptr<cc::SipClient> client = state->connection.stored();
  if (client && state->connection.stops() != stops_at_call) co_return failure(cc::ClientError::closed());
  if (!client) {
    auto connected = co_await get_or_connect(std::move(state), stops_at_call, {}, std::move(prepare));
    if (!connected) co_return failure(std::move(connected.error()));
    client = std::move(*connected);
  }
  cc::Result<cc::Value> reply =
      co_await client->client->command(std::move(module), std::move(verb), std::move(target), std::move(args));
  if (!reply) co_return failure(std::move(reply.error()));
  co_return std::move(*reply);
}

// connect if needed, hand the handlers taken when run() was called to the
// router, then supervise the connection until the client is stopped. On a
// first connect the handlers are in place before the connection can deliver
// an event, so a call right after hello reaches them.
awaitable<Outcome<NoResult>> run_body(ControlClientStatePtr state, std::uint64_t stops_before, SharedHandler on_call,
                                      SharedHandler on_app_event, LoopContextPtr loop, HandlerQueuePtr queue) {
  ClosedFlag closed = state->closed;
  // The run loop counts from before the first connect: the calls of a first
  // connection that is lost at once then wait for the loop's reconnect and
  // resync instead of ending as calls that nothing feeds.
  std::optional<cc::RunPresence> presence;
  auto install = [&](const cc::Client& client, cc::SipRouter& router) {
    presence.emplace(client.shared());
    if (on_app_event) router.set_app_event_handler(app_event_bridge(std::move(on_app_event), loop, closed, queue));
    if (on_call) router.set_call_handler(client_call_bridge(std::move(on_call), loop, closed, queue));
  };
  auto connected = co_await get_or_connect(state, stops_before, install);
  // A stop that ended the first connect ends the run as any stop does.
  if (!connected && state->connection.stops() != stops_before) co_return NoResult{};
  if (!connected) co_return failure(std::move(connected.error()));
  const cc::SipClient& sip = **connected;
  cc::Result<void> ended = co_await sip.client->supervise();
  if (!ended) co_return failure(std::move(ended.error()));
  co_return NoResult{};
}

// ---- construction ----

// Binds (args, kwargs) of tp_new with a Signature, through the vectorcall
// form it expects. `storage` and `kwnames` keep what `bound` points into.
bool bind_tuple_call(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& storage,
                     PyRef& kwnames, BoundArgs& bound) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  try {
    storage.reserve(static_cast<std::size_t>(nargs + nkw));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) storage.push_back(PyTuple_GET_ITEM(args, i));
  if (nkw > 0) {
    kwnames = PyRef::steal(PyTuple_New(nkw));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (k < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
      PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
      storage.push_back(value);
    }
  }
  return sig.bind(storage.data(), nargs, kwnames.get(), bound);
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig{"ControlClient",
                             {Param::positional_or_keyword("app"), Param::positional_or_keyword("token"),
                              Param::positional_or_keyword("url", Param::optional),
                              Param::positional_or_keyword("protocol", Param::optional),
                              Param::positional_or_keyword("reply_timeout_ms", Param::optional),
                              Param::positional_or_keyword("reconnect_backoff_ms", Param::optional)}};
  std::vector<PyObject*> storage;
  PyRef kwnames;
  BoundArgs bound;
  if (!bind_tuple_call(sig, args, kwargs, storage, kwnames, bound)) return nullptr;

  std::string app, token;
  std::optional<std::string> url;
  std::uint32_t protocol = 1;
  std::uint64_t reply_timeout_ms = 10000;
  std::uint64_t reconnect_backoff_ms = 1000;
  if (!to_text(bound, 0, app) || !to_text(bound, 1, token) || !to_optional_text(bound, 2, url) ||
      !to_int(bound, 3, protocol) || !to_int(bound, 4, reply_timeout_ms) || !to_int(bound, 5, reconnect_backoff_ms)) {
    return nullptr;
  }

  ControlClientStatePtr state;
  try {
    state = std::make_shared<ControlClientState>();
    if (url) state->url = std::move(*url);
    state->app = std::move(app);
    state->token = std::move(token);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  state->protocol = protocol;
  state->reply_timeout = cc::Duration::from_millis(reply_timeout_ms);
  state->reconnect_backoff = cc::Duration::from_millis(reconnect_backoff_ms);

  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  new (&as_client(object.get())->state) ControlClientStatePtr(std::move(state));
  return object.release();
}

// A handler that refers back to its client (a closure, a bound method) makes
// a cycle through the handler slots, which the collector can see and break.
int client_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const ControlClientStatePtr& state = as_client(self)->state;
  if (!state) return 0;
  if (int found = state->on_call.traverse(visit, arg)) return found;
  return state->on_app_event.traverse(visit, arg);
}

int client_clear(PyObject* self) {
  const ControlClientStatePtr& state = as_client(self)->state;
  if (state) {
    state->on_call.clear();
    state->on_app_event.clear();
    state->run_future.clear();
  }
  return 0;
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Tasks may keep the state beyond this object and drop it on a worker
  // thread: the Python references it holds go now, while attached.
  client_clear(self);
  as_client(self)->state.~ControlClientStatePtr();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- handlers ----

PyObject* register_handler(ObjectSlot& slot, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  slot.set(bound[0]);
  return Py_NewRef(bound[0]);
}

PyObject* client_on_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"on_call", {Param::positional_or_keyword("handler")}};
  return register_handler(state_of(self)->on_call, sig, args, nargs, kwnames);
}

PyObject* client_on_app_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"on_app_event", {Param::positional_or_keyword("handler")}};
  return register_handler(state_of(self)->on_app_event, sig, args, nargs, kwnames);
}

// ---- awaitable methods ----

PyObject* client_connect(PyObject* self, PyObject*) {
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  const ControlClientStatePtr& state = state_of(self);
  cc::ConnectionSlot::ClientSetup prepare;
  if (!first_connect_handlers(*state, call.context(), prepare)) return nullptr;
  const std::uint64_t stops = state->connection.stops();
  return launch_async_method(std::move(call), [&] { return connect_body(state, stops, std::move(prepare)); });
}

PyObject* client_describe(PyObject* self, PyObject*) {
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  const ControlClientStatePtr& state = state_of(self);
  cc::ConnectionSlot::ClientSetup prepare;
  if (!first_connect_handlers(*state, call.context(), prepare)) return nullptr;
  const std::uint64_t stops = state->connection.stops();
  return launch_async_method(std::move(call), [&] { return describe_body(state, stops, std::move(prepare)); });
}

// The executor of the client's session, or none before the first connect
// or while there is no session. Attached.
std::optional<boost::asio::any_io_executor> command_home(ControlClientState& state) {
  auto& home = state.command_home;
  std::lock_guard lock(home.mutex);
  if (!home.client) {
    home.client = state.connection.stored();  // stored for good once it is
    if (!home.client) return std::nullopt;
  }
  const std::uint64_t changes = home.client->client->session_changes();
  if (!home.executor || changes != home.session_changes) {
    home.session_changes = changes;
    home.executor = home.client->client->session_home();
  }
  return home.executor;
}

PyObject* client_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"command",
                             {Param::positional_or_keyword("verb"),
                              Param::positional_or_keyword("module", Param::optional),
                              Param::positional_or_keyword("target", Param::optional),
                              Param::positional_or_keyword("args", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::string verb;
  std::optional<std::string> module;
  if (!to_text(bound, 0, verb) || !to_optional_text(bound, 1, module)) return nullptr;
  std::optional<cc::Value> target = py_to_value(bound[2]);
  if (!target) return nullptr;
  std::optional<cc::Value> command_args = py_to_value(bound[3]);
  if (!command_args) return nullptr;
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  const ControlClientStatePtr& state = state_of(self);
  const std::uint64_t stops = state->connection.stops();
  cc::ConnectionSlot::ClientSetup prepare;
  // Once connected, the command runs beside its connection.
  if (auto home = command_home(*state)) {
    call.run_beside(std::move(*home));
  } else if (!first_connect_handlers(*state, call.context(), prepare)) {
    return nullptr;
  }
  return launch_async_method_on_worker(std::move(call), [state, stops, prepare = std::move(prepare),
                                                         module = std::move(module), verb = std::move(verb),
                                                         target = std::move(*target),
                                                         command_args = std::move(*command_args)]() mutable {
    // Copies, made and freed on the worker: the originals stay in this
    // closure, which is freed on the loop's thread where they were made.
    // The state's share goes with the body, which lets go of it there.
    return command_body(std::move(state), stops, std::move(prepare), module, verb, target, command_args);
  });
}

// Whether the run() last started on this client is still under way: its
// future, held weakly, is alive and not done. A cancelled run is over at
// once for its caller, before its body has wound down.
bool run_under_way(ControlClientState& state) {
  PyRef weak = state.run_future.get();
  if (!weak) return false;
  PyObject* future = nullptr;
  if (PyWeakref_GetRef(weak.get(), &future) <= 0) {
    PyErr_Clear();
    return false;
  }
  PyRef held = PyRef::steal(future);
  PyRef done = PyRef::steal(PyObject_CallMethod(held.get(), "done", nullptr));
  const int finished = done ? PyObject_IsTrue(done.get()) : -1;
  if (finished < 0) PyErr_Clear();
  return finished == 0;
}

// Remembers the future of a run just started. Without a weak reference to
// it (none can be made), the next run() is not refused.
void remember_run(ControlClientState& state, PyObject* future) {
  PyRef weak = PyRef::steal(PyWeakref_NewRef(future, nullptr));
  if (!weak) PyErr_Clear();
  state.run_future.set(weak.get());
}

PyObject* client_run(PyObject* self, PyObject*) {
  const ControlClientStatePtr& state = state_of(self);
  // 1. The loop first: without one nothing else happens.
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  // One run loop per client: a second one would open a second connection
  // and deliver everything twice.
  if (run_under_way(*state)) {
    PyErr_SetString(PyExc_RuntimeError, "run() is already running on this client");
    return nullptr;
  }
  // 2. The handlers registered at this moment.
  SharedHandler on_call;
  SharedHandler on_app_event;
  if (!snapshot_handler(state->on_call, on_call) || !snapshot_handler(state->on_app_event, on_app_event)) {
    return nullptr;
  }
  // One ordered hand-over for both handlers, made on the loop's thread.
  HandlerQueuePtr queue;
  if (on_call || on_app_event) {
    queue = make_handler_queue(*call.context());
    if (!queue) return nullptr;
  }
  // 3. Dispatch into Python is open again; a stop from now on ends this run.
  state->closed->store(false);
  const std::uint64_t stops = state->connection.stops();
  // 4. The body.
  PyObject* future = launch_async_method(std::move(call), [&](TaskContextPtr loop) {
    return run_body(state, stops, std::move(on_call), std::move(on_app_event), std::move(loop), std::move(queue));
  });
  if (future != nullptr) remember_run(*state, future);
  return future;
}

// ---- stopping ----

// Stops the connected client for good, or ends the connect in progress and
// every use called before this stop.
void stop_client(ControlClientState& state) { state.connection.try_close(); }

void close_client(ControlClientState& state) {
  state.closed->store(true);
  stop_client(state);
  state.on_call.clear();
  state.on_app_event.clear();
}

PyObject* client_shutdown(PyObject* self, PyObject*) {
  stop_client(*state_of(self));
  Py_RETURN_NONE;
}

PyObject* client_close(PyObject* self, PyObject*) {
  close_client(*state_of(self));
  Py_RETURN_NONE;
}

PyObject* client_aenter(PyObject* self, PyObject*) {
  return start_async_method([&] { return resolve_to(CrossThreadRef::from(PyRef::borrow(self))); });
}

PyObject* client_aexit(PyObject* self, PyObject*) {
  close_client(*state_of(self));
  return start_async_method([] { return resolve_false(); });
}

// ---- the type ----

constexpr int fastcall_flags = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef client_methods[] = {
    {"on_call", fastcall_function(&client_on_call), fastcall_flags,
     "on_call($self, handler)\n--\n\n"
     "Register the handler given each new call (a Call); plain or async. Returns the\n"
     "handler, so it serves as a decorator. run() takes the handler registered when it\n"
     "starts; a first connect made before run() installs the one registered when the\n"
     "method that made it was called, so that calls arriving before run() reach it."},
    {"on_app_event", fastcall_function(&client_on_app_event), fastcall_flags,
     "on_app_event($self, handler)\n--\n\n"
     "Register the handler of application-level events: events an application opts\n"
     "into on the server that concern no channel (for example \"DialogStateChanged\").\n"
     "It is called as handler(event, payload) with the event's name and its payload,\n"
     "plain or async, and installed by the first connect and by run(), as on_call.\n"
     "Returns the handler."},
    {"connect", &client_connect, METH_NOARGS,
     "connect($self)\n--\n\n"
     "Connect and send hello; does nothing once connected."},
    {"describe", &client_describe, METH_NOARGS,
     "describe($self)\n--\n\n"
     "Fetch the schema of the server's registered adapters."},
    {"command", fastcall_function(&client_command), fastcall_flags,
     "command($self, verb, module=None, target=None, args=None)\n--\n\n"
     "Send a raw command on any module (the generic module, verb, target and\n"
     "arguments primitive) and return the reply's result."},
    {"originate", fastcall_function(&client_originate), fastcall_flags, originate_doc},
    {"run", &client_run, METH_NOARGS,
     "run($self)\n--\n\n"
     "Connect if needed, register the handler bridges and drive the supervised\n"
     "connection loop (reconnect and resync) until the client is stopped.\n"
     "A client has one run loop: while one run() is under way, another raises\n"
     "RuntimeError."},
    {"shutdown", &client_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Stop the client and unblock run(); the handlers stay registered."},
    {"close", &client_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Stop the client and drop the registered handlers, so that nothing more is\n"
     "dispatched into Python on this client. Prefer it (or async with) to letting\n"
     "the process exit with run() in flight."},
    {"__aenter__", &client_aenter, METH_NOARGS,
     "__aenter__($self)\n--\n\n"
     "async with ControlClient(...) as client: closes the client on the way out,\n"
     "also on an exception or a cancellation."},
    {"__aexit__", &client_aexit, METH_VARARGS,
     "__aexit__($self, *_args)\n--\n\n"
     "Close the client at once, as close() does; resolves to False, so that an\n"
     "exception of the async with block propagates."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char client_doc[] =
    "ControlClient(app, token, url=None, protocol=1, reply_timeout_ms=10000, reconnect_backoff_ms=1000)\n--\n\n"
    "The dial-out control client: construct it, register a handler with on_call,\n"
    "then await run().";

PyType_Slot client_slots[] = {
    {Py_tp_doc, const_cast<char*>(client_doc)},
    {Py_tp_new, reinterpret_cast<void*>(&client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&client_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&client_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&client_clear)},
    {Py_tp_methods, client_methods},
    {0, nullptr},
};

PyType_Spec client_spec = {
    "tavrin_control.ControlClient",
    sizeof(ControlClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    client_slots,
};

ProcessType client_process_type{client_spec};

}  // namespace

PyObject* control_client_type() { return client_process_type.get(); }

ControlClientStatePtr control_client_state_of(PyObject* object) noexcept {
  PyObject* type = client_process_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
  return as_client(object)->state;
}

}  // namespace tavrin_control
