// Test-only module: native operations run through the frame of the module's
// asynchronous methods, each with one result kind or one way to fail, plus the
// JSON bridge and the going-away flag of this module's copy of the bridge.

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/runtime.hpp>

#include "args.hpp"
#include "async_method.hpp"
#include "control_error.hpp"
#include "control_error_py.hpp"
#include "guard.hpp"
#include "json_bridge.hpp"
#include "py_ref.hpp"
#include "task_context.hpp"

namespace tavrin_control {
namespace {

namespace cc = tavrin_control_client;
namespace asio = boost::asio;

std::atomic<std::uint64_t> bodies_made{0};
std::atomic<std::int64_t> live_bodies{0};

// Counts the bodies whose coroutine frame is alive.
struct LiveBody {
  LiveBody() { live_bodies.fetch_add(1); }
  ~LiveBody() { live_bodies.fetch_sub(1); }
  LiveBody(const LiveBody&) = delete;
  LiveBody& operator=(const LiveBody&) = delete;
};

awaitable<void> sleep_ms(std::uint32_t ms) {
  if (ms == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

template <class MakeBody>
PyObject* start(MakeBody make_body) {
  return start_async_method([&] {
    bodies_made.fetch_add(1);
    return make_body();
  });
}

#define BIND(sig)         \
  BoundArgs bound;        \
  if (!(sig).bind(args, nargs, kwnames, bound)) return nullptr

using Args = PyObject* const*;

// ---- one result kind each ----

awaitable<Outcome<NoResult>> none_body(std::uint32_t delay) {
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
  return start([=] { return none_body(delay); });
}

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
  if (!to_bool(bound, 0, flag) || !to_int(bound, 1, delay)) return nullptr;
  return start([=] { return bool_body(flag, delay); });
}

// A reply result as the reply-converting bodies turn it into Python.
awaitable<Outcome<CrossThreadRef>> object_body(cc::Value value, std::uint32_t delay) {
  LiveBody live;
  co_await sleep_ms(delay);
  co_return convert_under_guard([&] { return value_to_py(value); });
}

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
  std::optional<cc::ClientError> error;
  if (kind == "rejected") {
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
  return start([&] { return fail_body(std::move(*error), in_body, delay); });
}

awaitable<Outcome<NoResult>> never_body() {
  LiveBody live;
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
  if (!to_text(bound, 0, text) || !to_int(bound, 1, port) || !to_bool(bound, 2, flag) ||
      !to_optional_text(bound, 3, note) || !to_int(bound, 4, count) || !to_int(bound, 5, offset)) {
    return nullptr;
  }
  cc::Value value = {{"text", text}, {"port", port}, {"flag", flag}, {"count", count}, {"offset", offset}};
  value["note"] = note ? cc::Value(*note) : cc::Value(nullptr);
  return start([&] { return object_body(std::move(value), 0); });
}

// ---- synchronous helpers ----

// from_json(text): value_to_py of the parsed text
PyObject* from_json(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"from_json", {Param::positional_or_keyword("text")}};
  BIND(sig);
  cc::Value value;
  if (!parse_arg(bound, 0, value)) return nullptr;
  return value_to_py(value).release();
}

// to_json(obj=<omitted>): the compact text of py_to_value(obj)
PyObject* to_json(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"to_json", {Param::positional_or_keyword("obj", Param::optional)}};
  BIND(sig);
  auto value = py_to_value(bound[0]);
  if (!value) return nullptr;
  std::string text;
  if (auto written = cc::write_json(*value, text); !written) {
    PyErr_SetString(PyExc_ValueError, written.error().c_str());
    return nullptr;
  }
  return py_str(text).release();
}

awaitable<void> call_in_scope_body(TaskContextPtr context, CrossThreadRef fn) {
  attach_if_running([&] {
    {
      TaskContextScope scope(context);
      PyRef result = PyRef::steal(PyObject_CallNoArgs(fn.get()));
      if (!result) PyErr_PrintEx(0);
    }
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
  TaskContextPtr context = find_task_context();
  if (!context) return nullptr;
  try {
    cc::runtime::spawn_detached(call_in_scope_body(std::move(context), CrossThreadRef::from(PyRef::borrow(bound[0]))));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* mark_going_away(PyObject*, PyObject*) {
  mark_interpreter_going_away();
  Py_RETURN_NONE;
}

PyObject* counters(PyObject*, PyObject*) {
  return Py_BuildValue("(KL)", static_cast<unsigned long long>(bodies_made.load()),
                       static_cast<long long>(live_bodies.load()));
}

#define FASTCALL(name, doc) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, doc}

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
    {"mark_going_away", mark_going_away, METH_NOARGS, "sets this module's going-away flag"},
    {"counters", counters, METH_NOARGS, "(bodies made, bodies alive)"},
    {nullptr, nullptr, 0, nullptr},
};

int probe_exec(PyObject* module) {
  if (PyModule_AddObjectRef(module, "ControlError", control_error_type()) != 0) return -1;
  if (PyModule_AddObjectRef(module, "NativeTaskError", native_task_error_type()) != 0) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tavrin_probe", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tavrin_control

PyMODINIT_FUNC PyInit__tavrin_probe() { return PyModuleDef_Init(&tavrin_control::definition); }
