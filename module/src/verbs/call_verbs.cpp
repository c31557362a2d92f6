#include "types/call_verbs.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tavrin_control_client/call_handle.hpp>

#include "bridge/async_method.hpp"
#include "bridge/event_future.hpp"
#include "bridge/guard.hpp"
#include "bridge/json_bridge.hpp"
#include "bridge/task_context.hpp"
#include "capi/args.hpp"
#include "types/call.hpp"
#include "verbs/verb_bodies.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

using HandlePtr = std::shared_ptr<cc::CallHandle>;

// A share of the call's handle for the task; the method descriptor makes sure
// that `self` is a Call.
HandlePtr handle_of(PyObject* self) {
  const HandlePtr* handle = call_handle_of(self);
  return handle != nullptr ? *handle : nullptr;
}

// The bodies, by result kind. Each takes the operation (not started yet) by
// value and turns its outcome into the method's result.

awaitable<Outcome<NoResult>> discarded(awaitable<cc::Result<void>> operation) {
  cc::Result<void> sent = co_await std::move(operation);
  if (!sent) co_return failure(std::move(sent.error()));
  co_return NoResult{};
}

awaitable<Outcome<OptionalText>> text_or_none(awaitable<cc::Result<std::optional<std::string>>> operation) {
  cc::Result<std::optional<std::string>> sent = co_await std::move(operation);
  if (!sent) co_return failure(std::move(sent.error()));
  co_return std::move(*sent);
}

// A call's event taken off its queue, with the reader's hold on the queue:
// it becomes its dict where it is delivered.
class QueuedEvent final : public TakenItem {
 public:
  explicit QueuedEvent(cc::CallHandle::TakenEvent taken) noexcept : taken_(std::move(taken)) {}
  PyRef to_py() override { return event_dict(taken_.event->kind.name(), taken_.event->payload); }
  void give_back() override { taken_.put_back(); }

 private:
  cc::CallHandle::TakenEvent taken_;
};

// The event stays the reader's, with its hold on the queue, until it has
// reached the future, and while a task awaits the future until that task has
// read it: an event whose future was cancelled first, or whose awaiting task
// was cancelled before it resumed, goes back to the front of the queue for
// the next reader. One that cannot become a dict fails this reader and is
// dropped, so that it does not fail every reader after it. The body itself
// never attaches: the dict, and the check that the interpreter is not going
// away (also for the None at the end), come where the result is delivered.
//
// A cancelled read (its future was cancelled: a time limit ran out) ends
// without an exception and takes nothing. Only a cancelled future cancels
// the task, and its outcome is then dropped; were it ever delivered, it must
// not read as the end of the call.
awaitable<Outcome<Taken>> next_event_body(HandlePtr handle, cc::CallHandle::StartingRead starting) {
  cc::CallHandle::TakenEvent taken = co_await cc::CallHandle::take_event(std::move(handle), std::move(starting));
  if (taken.cancelled) {
    std::string message(native_task_error_prefix);
    message += "the read was cancelled";
    co_return failure(PendingError::native_task_error(std::move(message)));
  }
  if (!taken.event) co_return Taken{};
  co_return Taken(std::make_unique<QueuedEvent>(std::move(taken)));
}

// A read on the running loop's own thread when the call's next event is
// queued already (or the call has ended) and no read of the call is ahead:
// the event is taken here, at the call, and becomes its dict here, kept in
// the future for its first await (event_future_keeping). Neither a worker
// nor the loop's inbox takes part. nullptr with no error set when the read
// has to wait or cannot be served so (no running loop, a handler's scope
// that lends a loop to another thread, an interpreter going away); nullptr
// with the error set when the event could not become a dict, which fails
// this read and is dropped, as a delivery drops it.
PyObject* read_at_once(PyObject* self) {
  if (current_task_context() || interpreter_going_away()) return nullptr;
  release_deferred();  // as every method's start does
  HandlePtr handle = handle_of(self);
  if (!handle) return nullptr;
  std::optional<cc::CallHandle::TakenEvent> event = cc::CallHandle::try_take_event(*handle);
  if (!event) return nullptr;
  PyRef loop = running_loop();
  if (!loop) {
    PyErr_Clear();
    event->put_back();
    return nullptr;
  }
  PyRef value;
  Taken taken;
  if (event->event) {
    value = event_dict(event->event->kind.name(), event->event->payload);
    if (!value) return nullptr;
    try {
      taken = Taken(std::make_unique<QueuedEvent>(std::move(*event)));
    } catch (const std::bad_alloc&) {
      event->put_back();
      PyErr_NoMemory();
      return nullptr;
    }
  } else {
    value = PyRef::borrow(Py_None);
  }
  PyRef future = event_future_keeping(loop.get(), value.get(), taken);
  if (!future) PyErr_Clear();  // `taken` goes back as it goes: read the other way
  return future.release();
}

template <class Operation>
PyObject* start_discarded(Operation&& operation) {
  return start_async_method([&] { return discarded(operation()); });
}

template <class Operation>
PyObject* start_text(Operation&& operation) {
  return start_async_method([&] { return text_or_none(operation()); });
}

}  // namespace

// ---- call-control verbs ----

extern const char call_answer_doc[] =
    "answer($self)\n--\n\n"
    "Answer the call; nothing is anchored (answer_anchored() anchors its media on the\n"
    "media engine, where prompts and recordings run).";

PyObject* call_answer(PyObject* self, PyObject*) {
  return start_discarded([&] { return cc::CallHandle::answer(handle_of(self)); });
}

extern const char call_answer_with_doc[] =
    "answer_with($self, code, reason=None, body=None, content_type=None)\n--\n\n"
    "Answer with the given SIP status code, and the reason phrase, body and content\n"
    "type when given.";

PyObject* call_answer_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"answer_with",
                             {Param::positional_or_keyword("code"),
                              Param::positional_or_keyword("reason", Param::optional),
                              Param::positional_or_keyword("body", Param::optional),
                              Param::positional_or_keyword("content_type", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::uint16_t code = 0;
  std::optional<std::string> reason, body, content_type;
  if (!to_int(bound, 0, code) || !to_optional_text(bound, 1, reason) || !to_optional_text(bound, 2, body) ||
      !to_optional_text(bound, 3, content_type)) {
    return nullptr;
  }
  return start_discarded([&] {
    return cc::CallHandle::answer_with(handle_of(self), code, std::move(reason), std::move(body),
                                       std::move(content_type));
  });
}

extern const char call_answer_anchored_doc[] =
    "answer_anchored($self, profile=None, ws_uri=None)\n--\n\n"
    "Answer the parked call and anchor its media on the media engine in one act.\n\n"
    "profile names a media profile on the server; ws_uri overrides that profile's\n"
    "WebSocket bridge URI for this call.";

PyObject* call_answer_anchored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"answer_anchored",
                             {Param::positional_or_keyword("profile", Param::optional),
                              Param::positional_or_keyword("ws_uri", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::string> profile, ws_uri;
  if (!to_optional_text(bound, 0, profile) || !to_optional_text(bound, 1, ws_uri)) return nullptr;
  return start_discarded(
      [&] { return cc::CallHandle::answer_anchored(handle_of(self), std::move(profile), std::move(ws_uri)); });
}

// ring, hangup and cancel_dial: one optional reason.
namespace {
using ReasonVerb = awaitable<cc::Result<void>> (*)(HandlePtr, std::optional<std::string>);

PyObject* reason_only(const Signature& sig, ReasonVerb verb, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::string> reason;
  if (!to_optional_text(bound, 0, reason)) return nullptr;
  return start_discarded([&] { return verb(handle_of(self), std::move(reason)); });
}
}  // namespace

extern const char call_ring_doc[] =
    "ring($self, reason=None)\n--\n\n"
    "Send 180 Ringing: alerting only, no early media.";

PyObject* call_ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"ring", {Param::positional_or_keyword("reason", Param::optional)}};
  return reason_only(sig, &cc::CallHandle::ring, self, args, nargs, kwnames);
}

extern const char call_progress_doc[] =
    "progress($self)\n--\n\n"
    "Send the call's progress (early-media) step, which is kept apart from ringing.";

PyObject* call_progress(PyObject* self, PyObject*) {
  return start_discarded([&] { return cc::CallHandle::progress(handle_of(self)); });
}

extern const char call_reject_doc[] =
    "reject($self, code, reason=None)\n--\n\n"
    "Refuse the un-answered call with the given SIP status code (403, 486, ...) and\n"
    "reason phrase.";

PyObject* call_reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"reject", {Param::positional_or_keyword("code"),
                                        Param::positional_or_keyword("reason", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::uint16_t code = 0;
  std::optional<std::string> reason;
  if (!to_int(bound, 0, code) || !to_optional_text(bound, 1, reason)) return nullptr;
  return start_discarded([&] { return cc::CallHandle::reject(handle_of(self), code, std::move(reason)); });
}

extern const char call_hangup_doc[] =
    "hangup($self, reason=None)\n--\n\n"
    "End the call; the reason is sent as given.";

PyObject* call_hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"hangup", {Param::positional_or_keyword("reason", Param::optional)}};
  return reason_only(sig, &cc::CallHandle::hangup, self, args, nargs, kwnames);
}

extern const char call_drop_doc[] =
    "drop($self, reason=None, *, ban=False)\n--\n\n"
    "Abandon an un-answered call with nothing on the wire (no final response, no CANCEL).\n\n"
    "The reason is for the server's log and call record only; ban=True scores the\n"
    "caller's source address toward the server's automatic ban.";

PyObject* call_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"drop", {Param::positional_or_keyword("reason", Param::optional),
                                      Param::keyword_only("ban", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::optional<std::string> reason;
  bool ban = false;
  if (!to_optional_text(bound, 0, reason) || !to_bool(bound, 1, ban)) return nullptr;
  return start_discarded([&] { return cc::CallHandle::drop_call(handle_of(self), std::move(reason), ban); });
}

extern const char call_cancel_dial_doc[] =
    "cancel_dial($self, reason=None)\n--\n\n"
    "Give up the dial ringing for this call and leave the caller alone.";

PyObject* call_cancel_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"cancel_dial", {Param::positional_or_keyword("reason", Param::optional)}};
  return reason_only(sig, &cc::CallHandle::cancel_dial, self, args, nargs, kwnames);
}

// ---- headers and variables ----

namespace {
// Two required texts (name and value, key and value).
bool two_texts(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string& first,
               std::string& second) {
  BoundArgs bound;
  return sig.bind(args, nargs, kwnames, bound) && to_text(bound, 0, first) && to_text(bound, 1, second);
}
bool one_text(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string& first) {
  BoundArgs bound;
  return sig.bind(args, nargs, kwnames, bound) && to_text(bound, 0, first);
}
}  // namespace

extern const char call_set_header_doc[] =
    "set_header($self, name, value)\n--\n\n"
    "Set a header on the stored A-leg INVITE.";

PyObject* call_set_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"set_header", {Param::positional_or_keyword("name"), Param::positional_or_keyword("value")}};
  std::string name, value;
  if (!two_texts(sig, args, nargs, kwnames, name, value)) return nullptr;
  return start_discarded(
      [&] { return cc::CallHandle::set_header(handle_of(self), std::move(name), std::move(value)); });
}

extern const char call_get_header_doc[] =
    "get_header($self, name)\n--\n\n"
    "Resolves to the value of a header of the stored A-leg INVITE, or None when it\n"
    "has no such header.";

PyObject* call_get_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"get_header", {Param::positional_or_keyword("name")}};
  std::string name;
  if (!one_text(sig, args, nargs, kwnames, name)) return nullptr;
  return start_text([&] { return cc::CallHandle::get_header(handle_of(self), std::move(name)); });
}

extern const char call_remove_header_doc[] =
    "remove_header($self, name)\n--\n\n"
    "Remove a header from the stored A-leg INVITE.";

PyObject* call_remove_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"remove_header", {Param::positional_or_keyword("name")}};
  std::string name;
  if (!one_text(sig, args, nargs, kwnames, name)) return nullptr;
  return start_discarded([&] { return cc::CallHandle::remove_header(handle_of(self), std::move(name)); });
}

extern const char call_set_var_doc[] =
    "set_var($self, key, value)\n--\n\n"
    "Set a channel variable.";

PyObject* call_set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"set_var", {Param::positional_or_keyword("key"), Param::positional_or_keyword("value")}};
  std::string key, value;
  if (!two_texts(sig, args, nargs, kwnames, key, value)) return nullptr;
  return start_discarded([&] { return cc::CallHandle::set_var(handle_of(self), std::move(key), std::move(value)); });
}

extern const char call_get_var_doc[] =
    "get_var($self, key)\n--\n\n"
    "Resolves to a channel variable's value, or None when it is not set.";

PyObject* call_get_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"get_var", {Param::positional_or_keyword("key")}};
  std::string key;
  if (!one_text(sig, args, nargs, kwnames, key)) return nullptr;
  return start_text([&] { return cc::CallHandle::get_var(handle_of(self), std::move(key)); });
}

// ---- raw command and events ----

extern const char call_command_doc[] =
    "command($self, verb, args=None)\n--\n\n"
    "Send any verb of module \"sip\" with any arguments (anything json.dumps\n"
    "accepts; None sends null) and return the reply's result.";

PyObject* call_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"command", {Param::positional_or_keyword("verb"),
                                         Param::positional_or_keyword("args", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  std::string verb;
  if (!to_text(bound, 0, verb)) return nullptr;
  std::optional<cc::Value> value = py_to_value(bound[1]);
  if (!value) return nullptr;
  return start_async_method(
      [&] { return reply_result_body(cc::CallHandle::command(handle_of(self), std::move(verb), std::move(*value))); });
}

extern const char call_next_event_doc[] =
    "next_event($self)\n--\n\n"
    "Wait for the call's next event: a dict {\"kind\": name, \"payload\": payload},\n"
    "or None once the call has no more events.";

PyObject* call_next_event(PyObject* self, PyObject*) {
  if (PyObject* future = read_at_once(self)) return future;
  if (PyErr_Occurred() != nullptr) return nullptr;
  PreparedMethod call = prepare_async_method(&make_event_future);
  if (!call) return nullptr;
  // A read cancelled before it started has nothing to give back.
  call.skip_if_cancelled_first();
  HandlePtr handle = handle_of(self);
  // Counted from here, so that no read taken at once gets ahead of this one
  // before it reaches the queue's lock.
  cc::CallHandle::StartingRead starting(handle);
  return launch_async_method(std::move(call), [&] { return next_event_body(std::move(handle), std::move(starting)); });
}

}  // namespace tavrin_control
