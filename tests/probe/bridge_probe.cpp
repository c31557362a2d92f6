// Test-only module: native operations run through the frame of the module's
// asynchronous methods, each with one result kind or one way to fail, the
// JSON bridge, a router with the handler bridges installed that is fed frames
// from native code, and the going-away flag and exit hook of this module's
// copy of the bridge.

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sip_router.hpp>

#include "bridge/async_method.hpp"
#include "bridge/control_error.hpp"
#include "bridge/control_error_py.hpp"
#include "bridge/guard.hpp"
#include "bridge/json_bridge.hpp"
#include "bridge/task_context.hpp"
#include "capi/args.hpp"
#include "capi/object_slot.hpp"
#include "capi/py_ref.hpp"
#include "types/handler_dispatch.hpp"
#include "types/module_functions.hpp"

namespace tavrin_control {
namespace {

namespace cc = tavrin_control_client;
namespace asio = boost::asio;

// Each call of a body factory made through start() adds one here, before the factory runs. A
// factory that throws, as in frame_alloc_fails, is still counted. counters() reports the total.
std::atomic<std::uint64_t> bodies_made{0};
// Bodies that have started and whose frames are not yet destroyed. A body adds one when its
// LiveBody local is built and takes it off when that local is destroyed, so the count falls back
// to zero once every frame is gone, cancelled ones included.
std::atomic<std::int64_t> live_bodies{0};

// Counts the bodies whose coroutine frame is alive.
struct LiveBody {
  // A body's first statement builds this local, so a frame counts as alive only once its body has
  // begun to run. The destructor runs whenever the frame is torn down: on co_return, on a throw,
  // or when a suspended frame is destroyed.
  LiveBody() { live_bodies.fetch_add(1); }
  ~LiveBody() { live_bodies.fetch_sub(1); }
  LiveBody(const LiveBody&) = delete;
  LiveBody& operator=(const LiveBody&) = delete;
};

// A zero delay returns without making a timer, so delay_ms=0 bodies finish without suspending.
// Otherwise the timer is made on the executor of the coroutine that awaits this one.
awaitable<void> sleep_ms(std::uint32_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The only way these functions start a method body. It counts the body and then hands the factory
// to start_async_method, whose PyObject is returned to Python unchanged.
template <class MakeBody>
PyObject* start(MakeBody make_body) {
  return start_async_method([&] {
    bodies_made.fetch_add(1);
    return make_body();
  });
}

// Declares `bound` in the caller's scope, so it can appear only once per function. On a binding
// failure the function returns nullptr at once.
#define BIND(sig)         \
  BoundArgs bound;        \
  if (!(sig).bind(args, nargs, kwnames, bound)) return nullptr

using Args = PyObject* const*;

// ---- one result kind each ----

awaitable<Outcome<NoResult>> none_body(std::uint32_t delay) {
  // Every body keeps this local alive across its awaits, so a body cancelled during the sleep is
  // still subtracted from live_bodies.
  LiveBody live;
  co_await sleep_ms(delay);
  co_return NoResult{};
}

// resolve_none(delay_ms=0)
PyObject* resolve_none(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_none", {Param::positional_or_keyword("delay_ms", Param::optional)}};
  BIND(sig);
  std::uint32_t delay = 0;
  if (!to_int(bound, 0, delay)) return nullptr;
  // The delay is copied into the factory, so nothing in the factory refers to this function's
  // locals.
  return start([=] { return none_body(delay); });
}

// An absent text stays absent in the result, which resolve_text documents as resolving to None.
awaitable<Outcome<OptionalText>> text_body(OptionalText text, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  co_return text;
}

// resolve_text(text=None, *, delay_ms=0)
PyObject* resolve_text(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_text", {Param::positional_or_keyword("text", Param::optional),
                                              Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  OptionalText text;
  std::uint32_t delay = 0;
  if (!to_optional_text(bound, 0, text) || !to_int(bound, 1, delay)) return nullptr;
  // The factory moves `text` out of this function's local, so the body owns its own copy of the
  // string.
  return start([&] { return text_body(std::move(text), delay); });
}

awaitable<Outcome<bool>> bool_body(bool flag, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  co_return flag;
}

// resolve_bool(flag, *, delay_ms=0)
PyObject* resolve_bool(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_bool",
                             {Param::positional_or_keyword("flag"), Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  bool flag = false;
  std::uint32_t delay = 0;
  // Both conversions must succeed. On the first failure the function returns with no body made and
  // bodies_made unchanged.
  if (!to_bool(bound, 0, flag) || !to_int(bound, 1, delay)) return nullptr;
  return start([=] { return bool_body(flag, delay); });
}

// A reply result as the reply-converting bodies turn it into Python.
awaitable<Outcome<CrossThreadRef>> object_body(cc::Value value, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  // The Python object is built inside the body, after the delay, through convert_under_guard. That
  // is the same place a reply-converting body builds it, not on the calling thread.
  co_return convert_under_guard([&] { return value_to_py(value); });
}

// Reads a str argument and parses it as JSON. A parse failure raises ValueError carrying the
// parser's message and leaves `out` untouched.
bool parse_arg(const BoundArgs& bound, std::size_t index, cc::Value& out) {
  std::string text;
  if (!to_text(bound, index, text)) return false;
  auto parsed = cc::parse_json(text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

// resolve_object(json_text, *, delay_ms=0)
PyObject* resolve_object(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_object", {Param::positional_or_keyword("json_text"),
                                                Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  cc::Value value;
  std::uint32_t delay = 0;
  if (!parse_arg(bound, 0, value) || !to_int(bound, 1, delay)) return nullptr;
  return start([&] { return object_body(std::move(value), delay); });
}

awaitable<Outcome<CrossThreadRef>> event_body(std::string name, cc::Value payload, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  // event_to_py answers on two levels. An absent outer result becomes interpreter_gone_error(). An
  // inner error is returned as the failure. Otherwise the body resolves to the built dict.
  auto dict = event_to_py(cc::EventKind::parse(name), payload);
  if (!dict) co_return failure(interpreter_gone_error());
  if (!*dict) co_return failure(std::move(dict->error()));
  co_return std::move(**dict);
}

// resolve_event(name, payload_json, *, delay_ms=0): as Call.next_event yields it
PyObject* resolve_event(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_event", {Param::positional_or_keyword("name"),
                                               Param::positional_or_keyword("payload_json"),
                                               Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  std::string name;
  cc::Value payload;
  std::uint32_t delay = 0;
  // The name is passed to EventKind::parse as given. Only the payload has to be valid JSON.
  if (!to_text(bound, 0, name) || !parse_arg(bound, 1, payload) || !to_int(bound, 2, delay)) return nullptr;
  return start([&] { return event_body(std::move(name), std::move(payload), delay); });
}

// ---- failures ----

awaitable<Outcome<NoResult>> fail_body(cc::ClientError error, bool convert_in_body, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  if (convert_in_body) co_return failure(control_error_to_py(std::move(error)));
  co_return failure(std::move(error));
}

// fail(kind, *, code=None, text="", millis=0, status=0, in_body=False, delay_ms=0)
PyObject* fail(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fail",
                             {Param::positional_or_keyword("kind"), Param::keyword_only("code", Param::optional),
                              Param::keyword_only("text", Param::optional), Param::keyword_only("millis", Param::optional),
                              Param::keyword_only("status", Param::optional),
                              Param::keyword_only("in_body", Param::optional),
                              Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  std::string kind;
  OptionalText code;
  std::string text;
  std::uint64_t millis = 0;
  std::uint16_t status = 0;
  bool in_body = false;
  std::uint32_t delay = 0;
  if (!to_text(bound, 0, kind) || !to_optional_text(bound, 1, code) || !to_text(bound, 2, text) ||
      !to_int(bound, 3, millis) || !to_int(bound, 4, status) || !to_bool(bound, 5, in_body) ||
      !to_int(bound, 6, delay)) {
    return nullptr;
  }
  // Each kind reads only its own keywords and ignores the rest. Rejected uses code and text,
  // timeout uses millis, unauthorized uses status and websocket uses text. For example,
  // fail("closed", text="x") is just a closed error.
  std::optional<cc::ClientError> error;
  if (kind == "rejected") {
    // A missing code is looked up as the empty string. Like any code that does not map to a wire
    // value, that raises ValueError("unknown refusal code").
    auto parsed = cc::control_error_code_from_wire(code.value_or(""));
    if (!parsed) {
      PyErr_SetString(PyExc_ValueError, "unknown refusal code");
      return nullptr;
    }
    error = cc::ClientError::rejected(*parsed, text);
  } else if (kind == "timeout") {
    error = cc::ClientError::timeout(cc::Duration::from_millis(millis));
  } else if (kind == "closed") {
    error = cc::ClientError::closed();
  } else if (kind == "unauthorized") {
    error = cc::ClientError::unauthorized(status);
  } else if (kind == "websocket") {
    error = cc::ClientError::websocket(text);
  } else {
    PyErr_SetString(PyExc_ValueError, "unknown error kind");
    return nullptr;
  }
  // `error` is always set here, because every branch that does not set it returns first.
  return start([&] { return fail_body(std::move(*error), in_body, delay); });
}

awaitable<Outcome<NoResult>> never_body() {
  LiveBody live;
  // A deadline of time_point::max means the wait never expires by itself. On cancellation
  // async_wait with use_awaitable throws, so the frame ends by that exception and the co_return
  // below is not reached.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return NoResult{};
}

// never(): a body that only ends when it is cancelled
PyObject* never(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"never", {}};
  BIND(sig);
  return start([] { return never_body(); });
}

awaitable<Outcome<NoResult>> crash_body(OptionalText text, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  // A given text throws std::runtime_error with that text. Otherwise an int is thrown, a fault
  // that does not derive from std::exception and so carries no what() message.
  if (text) throw std::runtime_error(*text);
  throw 42;  // a fault without a text
}

// crash(text=None, *, delay_ms=0): a task that ends by an exception
PyObject* crash(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"crash", {Param::positional_or_keyword("text", Param::optional),
                                       Param::keyword_only("delay_ms", Param::optional)}};
  BIND(sig);
  OptionalText text;
  std::uint32_t delay = 0;
  if (!to_optional_text(bound, 0, text) || !to_int(bound, 1, delay)) return nullptr;
  return start([&] { return crash_body(std::move(text), delay); });
}

// typed(text, port, flag, note=None, *, count=0, offset=0): resolves to the
// converted arguments as a dict
PyObject* typed(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"typed",
                             {Param::positional_or_keyword("text"), Param::positional_or_keyword("port"),
                              Param::positional_or_keyword("flag"),
                              Param::positional_or_keyword("note", Param::optional),
                              Param::keyword_only("count", Param::optional),
                              Param::keyword_only("offset", Param::optional)}};
  BIND(sig);
  std::string text;
  std::uint16_t port = 0;
  bool flag = false;
  OptionalText note;
  std::uint64_t count = 0;
  std::int32_t offset = 0;
  // Each integer converter gets its own width. Port is read as uint16, count as uint64 and offset
  // as int32, so out-of-range values are rejected at the width each argument has here.
  if (!to_text(bound, 0, text) || !to_int(bound, 1, port) || !to_bool(bound, 2, flag) ||
      !to_optional_text(bound, 3, note) || !to_int(bound, 4, count) || !to_int(bound, 5, offset)) {
    return nullptr;
  }
  cc::Value value = {{"text", text}, {"port", port}, {"flag", flag}, {"count", count}, {"offset", offset}};
  // `note` is added after the initializer list so that an absent note becomes a JSON null rather
  // than being left out of the dict.
  value["note"] = note ? cc::Value(*note) : cc::Value(nullptr);
  // No delay: the dict is converted inside the body through object_body, the same path
  // resolve_object takes.
  return start([&] { return object_body(std::move(value), 0); });
}

// ---- synchronous helpers ----

// from_json(text): value_to_py of the parsed text
PyObject* from_json(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"from_json", {Param::positional_or_keyword("text")}};
  BIND(sig);
  cc::Value value;
  if (!parse_arg(bound, 0, value)) return nullptr;
  // Runs on the calling thread with no method frame. The returned object is whatever value_to_py
  // built for the parsed value.
  return value_to_py(value).release();
}

// to_json(obj=<omitted>): the compact text of py_to_value(obj)
PyObject* to_json(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"to_json", {Param::positional_or_keyword("obj", Param::optional)}};
  BIND(sig);
  // When obj is omitted, bound[0] is passed through as the binder left it, so this shows what
  // py_to_value does with an absent argument.
  auto value = py_to_value(bound[0]);
  if (!value) return nullptr;
  std::string text;
  // A value that write_json cannot write raises ValueError with the writer's message.
  if (auto written = cc::write_json(*value, text); !written) {
    PyErr_SetString(PyExc_ValueError, written.error().c_str());
    return nullptr;
  }
  return py_str(text).release();
}

awaitable<void> call_in_scope_body(TaskContextPtr context, CrossThreadRef fn) {
  // The whole call runs only if attach_if_running runs the operation. The inner block ends the
  // task-context scope before the references are dropped.
  attach_if_running([&] {
    {
      TaskContextScope scope(context);
      PyRef result = PyRef::steal(PyObject_CallNoArgs(fn.get()));
      // An exception from fn() is printed and cleared on the worker thread. It never reaches the
      // caller of call_in_scope, which has already returned None.
      if (!result) PyErr_PrintEx(0);
    }
    // Both Python-holding references are dropped inside the attached operation, while this thread
    // is attached, rather than when the coroutine frame goes away.
    fn.reset();
    context.reset();
  });
  co_return;
}

// call_in_scope(fn): calls fn() on a worker thread with the caller's task
// context installed, the way handler dispatch calls a synchronous handler
PyObject* call_in_scope(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"call_in_scope", {Param::positional_or_keyword("fn")}};
  BIND(sig);
  // The context is the one of the task running call_in_scope. If none is found, the function
  // returns nullptr with the error already raised.
  TaskContextPtr context = find_task_context();
  if (!context) return nullptr;
  try {
    // The body is detached, so call_in_scope returns None before fn runs. Only a failure to spawn,
    // thrown as a std::exception, becomes RuntimeError.
    cc::runtime::spawn_detached(call_in_scope_body(std::move(context), CrossThreadRef::from(PyRef::borrow(bound[0]))));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}


// ---- faults at the edges of the frame ----

// The raw bytes of a bytes argument (no decoding).
bool bytes_arg(const BoundArgs& bound, std::size_t index, std::string& out) {
  PyObject* object = bound[index];
  // PyBytes_Check also accepts bytes subclasses. str and bytearray raise TypeError.
  if (!PyBytes_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "expected bytes");
    return false;
  }
  // Copies exactly PyBytes_GET_SIZE bytes, so embedded NUL bytes and non-UTF-8 sequences are kept
  // as they are.
  out.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
  return true;
}

// fail_raw(text: bytes, *, in_body=False): a WebSocket error whose text is
// these bytes, UTF-8 or not
PyObject* fail_raw(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fail_raw", {Param::positional_or_keyword("text"),
                                          Param::keyword_only("in_body", Param::optional)}};
  BIND(sig);
  std::string text;
  bool in_body = false;
  if (!bytes_arg(bound, 0, text) || !to_bool(bound, 1, in_body)) return nullptr;
  // The bytes go into the websocket error as they are, without any UTF-8 check, and the body fails
  // with no delay.
  return start([&] { return fail_body(cc::ClientError::websocket(text), in_body, 0); });
}

// crash_raw(text: bytes): a task that ends by an exception with these bytes
PyObject* crash_raw(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"crash_raw", {Param::positional_or_keyword("text")}};
  BIND(sig);
  std::string text;
  if (!bytes_arg(bound, 0, text)) return nullptr;
  // Moving the string into an OptionalText always gives it a value, so this body always throws the
  // runtime_error carrying those bytes, never the int.
  return start([&] { return crash_body(std::move(text), 0); });
}

// How many of the coming deliveries still have to fail. A value of zero or less means none.
std::atomic<int> delivery_faults{0};

void throw_on_delivery() {
  // The load keeps the counter from being driven below zero once it is spent. With a count of 2,
  // the first two calls see fetch_sub return 2 and then 1 and throw; the third sees 0 from load
  // and neither throws nor decrements.
  if (delivery_faults.load() > 0 && delivery_faults.fetch_sub(1) > 0) throw std::bad_alloc();
}

// fail_deliveries(count): the next `count` deliveries run out of memory
// while converting
PyObject* fail_deliveries(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"fail_deliveries", {Param::positional_or_keyword("count")}};
  BIND(sig);
  int count = 0;
  if (!to_int(bound, 0, count)) return nullptr;
  delivery_faults.store(count);
  // The hook is handed to the bridge on every call and is not removed here. Once the count is
  // spent, the hook does nothing.
  detail::set_delivery_fault_for_testing(&throw_on_delivery);
  Py_RETURN_NONE;
}

// frame_alloc_fails(): a method whose body cannot be allocated
PyObject* frame_alloc_fails(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"frame_alloc_fails", {}};
  BIND(sig);
  // This lambda contains no co_await or co_return, so it is an ordinary function that throws
  // before any coroutine frame exists. bodies_made still counts it; live_bodies never does.
  return start([]() -> awaitable<Outcome<NoResult>> { throw std::bad_alloc(); });
}

awaitable<Outcome<CrossThreadRef>> nothing_body() {
  LiveBody live;
  // An empty CrossThreadRef is returned without attaching to the interpreter. The docstring gives
  // None as the result.
  co_return CrossThreadRef{};
}

// resolve_nothing(): an object body that yields None without attaching
PyObject* resolve_nothing(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"resolve_nothing", {}};
  BIND(sig);
  return start([] { return nothing_body(); });
}

// ---- a router with the handler bridges ----

struct ProbeRouter {
  // Shared with route_body, which holds its own copy while routing, so the router can outlive the
  // capsule while a route is still running.
  std::shared_ptr<cc::SipRouter> router;
  // Set to true by close_router. Client call bridges and the app-event bridge are given this flag.
  ClosedFlag closed;
  // A server's era: its bridge admits calls while it reads 1.
  ServeEra era = std::make_shared<std::atomic<std::uint64_t>>(1);
};

// router_arg and destroy_router must both use this exact name. PyCapsule_GetPointer returns null
// with an exception set for a capsule of another name or for an object that is not a capsule.
constexpr const char router_capsule_name[] = "_tavrin_probe.router";

void destroy_router(PyObject* capsule) {
  auto* router = static_cast<ProbeRouter*>(PyCapsule_GetPointer(capsule, router_capsule_name));
  // A capsule whose pointer cannot be read holds nothing to delete.
  if (router == nullptr) return;
  // Handlers hold Python references; the router's lock is taken detached.
  Py_BEGIN_ALLOW_THREADS;
  delete router;
  Py_END_ALLOW_THREADS;
}

ProbeRouter* router_arg(PyObject* object) {
  return static_cast<ProbeRouter*>(PyCapsule_GetPointer(object, router_capsule_name));
}

// make_router(on_call=None, on_app_event=None, *, server=False): captures the
// running loop and context as run() does and installs the bridges
PyObject* make_router(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"make_router", {Param::positional_or_keyword("on_call", Param::optional),
                                             Param::positional_or_keyword("on_app_event", Param::optional),
                                             Param::keyword_only("server", Param::optional)}};
  BIND(sig);
  bool server = false;
  if (!to_bool(bound, 2, server)) return nullptr;
  // The context of the calling task stands in for the loop that run() captures. Without one, the
  // function returns with the error already set.
  LoopContextPtr loop = find_task_context();
  if (!loop) return nullptr;
  // An omitted argument and an explicit None both mean that no handler is installed.
  PyObject* on_call = bound[0] != nullptr && bound[0] != Py_None ? bound[0] : nullptr;
  PyObject* on_app_event = bound[1] != nullptr && bound[1] != Py_None ? bound[1] : nullptr;
  SharedHandler call_handler = on_call ? share_handler(on_call) : nullptr;
  SharedHandler app_handler = on_app_event ? share_handler(on_app_event) : nullptr;
  // A handler that was given but could not be shared aborts the call with share_handler's error.
  if ((on_call && !call_handler) || (on_app_event && !app_handler)) return nullptr;
  HandlerQueuePtr queue = make_handler_queue(*loop);
  if (!queue) return nullptr;
  ProbeRouter* router = nullptr;
  try {
    // The closed flag starts false and the era takes its default of 1. If new throws, router is
    // still nullptr, so the delete in the handler does nothing.
    router = new ProbeRouter{cc::SipRouter::make(), std::make_shared<std::atomic<bool>>(false)};
    cc::CallHandler call_bridge;
    if (call_handler) {
      // A server bridge is admitted through the era read against 1. A client bridge checks the
      // closed flag. The app-event bridge uses the closed flag in both modes.
      call_bridge = server ? server_call_bridge(call_handler, loop, Admission{router->era, 1}, queue)
                           : client_call_bridge(call_handler, loop, router->closed, queue);
    }
    cc::AppEventHandler app_bridge;
    if (app_handler) app_bridge = app_event_bridge(app_handler, loop, router->closed, queue);
    // Workers attach while holding the router's locks: take them detached.
    Py_BEGIN_ALLOW_THREADS;
    if (call_bridge) router->router->set_call_handler(std::move(call_bridge));
    if (app_bridge) router->router->set_app_event_handler(std::move(app_bridge));
    Py_END_ALLOW_THREADS;
  } catch (const std::bad_alloc&) {
    delete router;
    return PyErr_NoMemory();
  }
  // From here the capsule owns the router, and destroy_router deletes it when the capsule is
  // freed.
  PyObject* capsule = PyCapsule_New(router, router_capsule_name, &destroy_router);
  if (capsule == nullptr) {
    // The pending error is taken out before the detached delete and put back afterwards, so
    // nothing run while the router is destroyed can replace it. The function then returns the null
    // capsule.
    PyObject* error = PyErr_GetRaisedException();
    Py_BEGIN_ALLOW_THREADS;
    delete router;
    Py_END_ALLOW_THREADS;
    PyErr_SetRaisedException(error);
  }
  return capsule;
}

awaitable<void> route_body(std::shared_ptr<cc::SipRouter> router, cc::SipInput input) {
  // route_input is called on a worker thread with nullptr as its second argument, so handlers are
  // reached through the bridges exactly as they are for frames read from a connection.
  router->route_input(std::move(input), nullptr);
  co_return;
}

// route(router, json_text, *, reattach=False): an event frame (or, with
// reattach, a channel snapshot) routed on a worker thread
PyObject* route(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"route", {Param::positional_or_keyword("router"), Param::positional_or_keyword("json_text"),
                                       Param::keyword_only("reattach", Param::optional)}};
  BIND(sig);
  ProbeRouter* router = router_arg(bound[0]);
  if (router == nullptr) return nullptr;
  cc::Value value;
  bool reattach = false;
  if (!parse_arg(bound, 1, value) || !to_bool(bound, 2, reattach)) return nullptr;
  std::optional<cc::SipInput> input;
  // With reattach the JSON must be a channel snapshot; otherwise it must be an event frame. Either
  // parse failure raises ValueError with the parser's message, and nothing is spawned.
  if (reattach) {
    auto snapshot = cc::ChannelSnapshot::from_value(value);
    if (!snapshot) {
      PyErr_SetString(PyExc_ValueError, snapshot.error().c_str());
      return nullptr;
    }
    input.emplace(cc::SipInput{std::move(*snapshot)});
  } else {
    auto frame = cc::EventFrame::deserialize(value);
    if (!frame) {
      PyErr_SetString(PyExc_ValueError, frame.error().c_str());
      return nullptr;
    }
    input.emplace(cc::SipInput{std::move(*frame)});
  }
  try {
    // The body runs detached, so route returns None before any handler has seen the input. Only a
    // spawn failure is reported, as RuntimeError.
    cc::runtime::spawn_detached(route_body(router->router, std::move(*input)));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// close_router(router): what close() does to the dispatch: marks the owner
// closed (a server's era moves on) and empties the handlers
PyObject* close_router(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"close_router", {Param::positional_or_keyword("router")}};
  BIND(sig);
  ProbeRouter* router = router_arg(bound[0]);
  if (router == nullptr) return nullptr;
  // The flags change first and the handlers are emptied afterwards. The era moves from 1 to 2, so
  // the server bridge's Admission{era, 1} no longer matches. A second call moves it to 3, and
  // closed stays true.
  router->closed->store(true);
  router->era->fetch_add(1);
  // Emptying the handlers releases the bridges, so it is done with the GIL released, as when they
  // were installed.
  Py_BEGIN_ALLOW_THREADS;
  router->router->set_call_handler(nullptr);
  router->router->set_app_event_handler(nullptr);
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

// ---- a handler slot ----

ObjectSlot& probe_slot() {
  static auto* slot = new ObjectSlot;  // never destroyed: may hold an object at exit
  return *slot;
}

// slot_set(obj): holds obj (None empties the slot)
PyObject* slot_set(PyObject*, PyObject* object) {
  // Passing None stores nullptr, which empties the slot.
  probe_slot().set(object == Py_None ? nullptr : object);
  Py_RETURN_NONE;
}

// slot_get(): what the slot holds, or None
PyObject* slot_get(PyObject*, PyObject*) {
  // A held object is returned through the reference that get() gave back. An empty slot returns a
  // new reference to None.
  PyRef held = probe_slot().get();
  return held ? held.release() : Py_NewRef(Py_None);
}

PyObject* mark_going_away(PyObject*, PyObject*) {
  // Only the going-away flag of this module's copy of the bridge is set. The method returns None
  // without reading it back.
  mark_interpreter_going_away();
  Py_RETURN_NONE;
}

PyObject* counters(PyObject*, PyObject*) {
  // K and L build the tuple from unsigned long long and long long, matching the casts. live_bodies
  // is signed, so a value below zero would show up as such.
  return Py_BuildValue("(KL)", static_cast<unsigned long long>(bodies_made.load()),
                       static_cast<long long>(live_bodies.load()));
}

// The cast goes through void (*)() so the fastcall function pointer converts to PyCFunction. The
// flags make Python call it with the vector-and-kwnames signature that BIND expects.
#define FASTCALL(name, doc) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, doc}

// The table ends with the all-null entry, which the interpreter uses to find its end.
PyMethodDef methods[] = {
    FASTCALL(resolve_none, "resolve_none(delay_ms=0): resolves to ()"),
    FASTCALL(resolve_text, "resolve_text(text=None, *, delay_ms=0): resolves to text"),
    FASTCALL(resolve_bool, "resolve_bool(flag, *, delay_ms=0): resolves to flag"),
    FASTCALL(resolve_object, "resolve_object(json_text, *, delay_ms=0): resolves to the converted value"),
    FASTCALL(resolve_event, "resolve_event(name, payload_json, *, delay_ms=0): resolves to the event dict"),
    FASTCALL(fail, "fail(kind, *, code=None, text='', millis=0, status=0, in_body=False, delay_ms=0)"),
    FASTCALL(never, "never(): never resolves by itself"),
    FASTCALL(crash, "crash(text=None, *, delay_ms=0): the task ends by an exception"),
    FASTCALL(typed, "typed(text, port, flag, note=None, *, count=0, offset=0)"),
    FASTCALL(from_json, "from_json(text)"),
    FASTCALL(to_json, "to_json(obj=<omitted>)"),
    FASTCALL(call_in_scope, "call_in_scope(fn)"),
    FASTCALL(fail_raw, "fail_raw(text: bytes, *, in_body=False)"),
    FASTCALL(crash_raw, "crash_raw(text: bytes)"),
    FASTCALL(fail_deliveries, "fail_deliveries(count)"),
    FASTCALL(frame_alloc_fails, "frame_alloc_fails()"),
    FASTCALL(resolve_nothing, "resolve_nothing(): resolves to None"),
    FASTCALL(make_router, "make_router(on_call=None, on_app_event=None, *, server=False)"),
    FASTCALL(route, "route(router, json_text, *, reattach=False)"),
    FASTCALL(close_router, "close_router(router)"),
    {"slot_set", slot_set, METH_O, "slot_set(obj): holds obj in a handler slot (None empties it)"},
    {"slot_get", slot_get, METH_NOARGS, "slot_get(): what the handler slot holds, or None"},
    {"mark_going_away", mark_going_away, METH_NOARGS, "sets this module's going-away flag, and nothing else"},
    {"counters", counters, METH_NOARGS, "(bodies made, bodies alive)"},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
  // PyModule_AddObjectRef does not steal the reference, so the exception types stay owned by the
  // bridge. Any failure makes module execution fail.
  if (PyModule_AddObjectRef(module, "ControlError", control_error_type()) != 0) return -1;
  if (PyModule_AddObjectRef(module, "NativeTaskError", native_task_error_type()) != 0) return -1;
  // The exit hook of this copy of the bridge, registered at import as the
  // module registers its own.
  if (!add_exit_hook(module)) return -1;
  return 0;
}

// The exec slot runs probe_exec when the module is created. Py_MOD_GIL_NOT_USED declares that the
// module does not need the GIL on free-threaded builds.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state. All shared state lives in the
// file-scope statics above.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tavrin_probe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tavrin_control

// Multi-phase initialisation: this returns the definition, and the interpreter then runs the exec
// slot to create the module.
PyMODINIT_FUNC PyInit__tavrin_probe() { return PyModuleDef_Init(&tavrin_control::definition); }
