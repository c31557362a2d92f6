// Test-only module: Calls whose transport records each command and answers
// with a scripted reply (a result, or a refusal with a code and a text).

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>
#include <tavrin_control_client/transport.hpp>

#include "bridge/async_method.hpp"
#include "bridge/control_error.hpp"
#include "bridge/json_bridge.hpp"
#include "capi/args.hpp"
#include "capi/py_ref.hpp"
#include "types/call.hpp"
#include "types/originate_method.hpp"

namespace tavrin_control {
namespace {

namespace cc = tavrin_control_client;

class RecordingTransport final : public cc::Transport {
 public:
  boost::asio::awaitable<cc::Result<cc::Value>> command(std::optional<std::string> module, std::string verb,
                                                        cc::Value target, cc::Value args) override {
    // The lock covers the whole body, so the recorded log and the scripted reply stay consistent
    // with concurrent script() and take() calls.
    std::lock_guard lock(mutex_);
    cc::Value record = cc::Value::object();
    // An absent module is recorded as JSON null, so every record has all four keys.
    record["module"] = module ? cc::Value(*module) : cc::Value(nullptr);
    record["verb"] = verb;
    record["target"] = std::move(target);
    record["args"] = std::move(args);
    sent_.push_back(std::move(record));
    // A refusal takes precedence over the stored result, and the same reply is repeated for each
    // command until script() is called again.
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return result_;
  }

  // Both fields are replaced together; a null refusal clears an earlier one, so the result is
  // returned again.
  void script(cc::Value result, std::optional<cc::ClientError> refusal) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    refusal_ = std::move(refusal);
  }

  std::vector<cc::Value> take() {
    std::lock_guard lock(mutex_);
    // Returns the log and leaves it empty, so each call reports only the commands recorded since
    // the previous take().
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<cc::Value> sent_;
  cc::Value result_;
  std::optional<cc::ClientError> refusal_;
};

// Returns null with a TypeError set both for a non-Call object and for a Call whose transport is
// not a RecordingTransport.
std::shared_ptr<RecordingTransport> transport_of(PyObject* call) {
  const auto* handle = call_handle_of(call);
  if (handle == nullptr) {
    PyErr_SetString(PyExc_TypeError, "expected a Call");
    return nullptr;
  }
  auto transport = std::dynamic_pointer_cast<RecordingTransport>((*handle)->transport);
  if (!transport) PyErr_SetString(PyExc_TypeError, "not a probe call");
  return transport;
}

using Args = PyObject* const*;

// When the argument is absent or None, this succeeds and leaves `out` untouched, so script() then
// stores a default Value; invalid JSON raises ValueError with the parser's message.
bool json_arg(const BoundArgs& bound, std::size_t index, cc::Value& out) {
  std::optional<std::string> text;
  if (!to_optional_text(bound, index, text)) return false;
  if (!text) return true;
  auto parsed = cc::parse_json(*text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

// make_call(channel_id="c1"): a Call over a recording transport whose
// replies are ok with a null result until scripted
PyObject* make_probe_call(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"make_call", {Param::positional_or_keyword("channel_id", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::string channel = "c1";
  // channel keeps "c1" when channel_id is omitted.
  if (!to_text(bound, 0, channel)) return nullptr;
  try {
    // Only the receiver is handed to the handle; the sender is not kept, so nothing here pushes
    // SIP events into this call.
    auto [sender, receiver] = cc::make_unbounded_queue<cc::SipEvent>();
    // Each call gets its own fresh RecordingTransport with a default result and no refusal.
    auto handle = std::make_shared<cc::CallHandle>(channel, std::nullopt, std::nullopt, std::nullopt, cc::Value(),
                                                   std::make_shared<RecordingTransport>(), std::move(receiver),
                                                   false);
    return make_call(std::move(handle)).release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

// script(call, result_json=None, *, code=None, text=""): the reply to every
// later command: a result, or with `code` a refusal
PyObject* script(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"script", {Param::positional_or_keyword("call"),
                                        Param::positional_or_keyword("result_json", Param::optional),
                                        Param::keyword_only("code", Param::optional),
                                        Param::keyword_only("text", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  auto transport = transport_of(bound[0]);
  if (!transport) return nullptr;
  cc::Value result;
  std::optional<std::string> code;
  std::string text;
  // The short-circuit stops at the first failed conversion, leaving that conversion's exception
  // set and the transport unchanged.
  if (!json_arg(bound, 1, result) || !to_optional_text(bound, 2, code) || !to_text(bound, 3, text)) return nullptr;
  std::optional<cc::ClientError> refusal;
  // `text` is used only when `code` is given; the result is still stored alongside a refusal but
  // is not returned while the refusal is set.
  if (code) {
    auto parsed = cc::control_error_code_from_wire(*code);
    // An unrecognised wire code raises ValueError before anything is scripted.
    if (!parsed) {
      PyErr_SetString(PyExc_ValueError, "unknown refusal code");
      return nullptr;
    }
    refusal = cc::ClientError::rejected(*parsed, text);
  }
  transport->script(std::move(result), std::move(refusal));
  Py_RETURN_NONE;
}

// sent(call): the commands sent since the last call, oldest first, each as
// {"module", "verb", "target", "args"}
PyObject* sent(PyObject*, PyObject* call) {
  auto transport = transport_of(call);
  if (!transport) return nullptr;
  // The log is emptied before conversion, so a failure partway through still discards these
  // records.
  std::vector<cc::Value> records = transport->take();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const cc::Value& record : records) {
    PyRef item = value_to_py(record);
    // On failure the partly built list is released by PyRef, and the Python error from the failed
    // step propagates.
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// originate_args(channel, to=None, *, ...): ControlClient.originate's checks
// and packing, then the command's argument object as a dict
PyObject* originate_args(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  cc::OriginateRequest request;
  if (!build_originate(args, nargs, kwnames, request)) return nullptr;
  return value_to_py(cc::originate_args(request)).release();
}

// originate_over(call, channel, to=None, *, ...): ControlClient.originate's
// checks, then the command over the call's recording transport; resolves to
// the result dict
PyObject* originate_over_call(PyObject*, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // PyVectorcall_NARGS strips the offset flag from nargs; the first positional argument must be
  // the call.
  if (PyVectorcall_NARGS(nargs) < 1) {
    PyErr_SetString(PyExc_TypeError, "originate_over() needs a call");
    return nullptr;
  }
  auto transport = transport_of(args[0]);
  if (!transport) return nullptr;
  cc::OriginateRequest request;
  // Skipping args[0] keeps kwnames valid, because keyword values follow the positional ones in the
  // vectorcall array.
  if (!build_originate(args + 1, PyVectorcall_NARGS(nargs) - 1, kwnames, request)) return nullptr;
  // The probe transport is passed in, so the originate command lands in this call's log and gets
  // its scripted reply.
  return start_async_method([&] { return originate_over(transport, std::move(request)); });
}

// The function is cast through a generic function pointer to fit the PyCFunction slot; the
// METH_FASTCALL | METH_KEYWORDS flags make Python call it with its real signature.
#define FASTCALL(name, function, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), METH_FASTCALL | METH_KEYWORDS, doc}

// The all-null entry ends the table.
PyMethodDef methods[] = {
    FASTCALL("make_call", make_probe_call, "make_call(channel_id='c1')"),
    FASTCALL("script", script, "script(call, result_json=None, *, code=None, text='')"),
    FASTCALL("originate_args", originate_args, "originate_args(channel, to=None, *, ...)"),
    FASTCALL("originate_over", originate_over_call, "originate_over(call, channel, to=None, *, ...)"),
    {"sent", sent, METH_O, "sent(call): the commands sent since the last call"},
    {nullptr, nullptr, 0, nullptr},
};

// Exposes the ControlError type so tests can catch scripted refusals; a nonzero return makes
// module creation fail.
int probe_exec(PyObject* module) {
  return PyModule_AddObjectRef(module, "ControlError", control_error_type());
}

// Multi-phase initialisation runs probe_exec on each new module; the module declares that it does
// not rely on the GIL.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&probe_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// m_size 0 means the module keeps no per-module state.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tavrin_probe_verbs", nullptr, 0, methods, slots,
                          nullptr, nullptr, nullptr};

}  // namespace
}  // namespace tavrin_control

// PyModuleDef_Init returns the definition, and Python then creates the module and runs its exec
// slot.
PyMODINIT_FUNC PyInit__tavrin_probe_verbs() { return PyModuleDef_Init(&tavrin_control::definition); }
