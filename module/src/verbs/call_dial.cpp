// Call.dial: the targets and options checked in a fixed order, then the dial
// verb as one task; its reply becomes a dict (4 keys, or 9 with on_answer).

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tavrin_control_client/verbs/dial.hpp>

#include "types/call_arg_methods.hpp"
#include "verbs/verb_bodies.hpp"
#include "verbs/verb_checks.hpp"
#include "verbs/verb_params.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

// The bound arguments of dial. The optional fields stay empty when their parameter is not given.
// headers and ringback are RawArg so that their Python objects reach the later checks, which
// accept more than one type.
struct DialArgs {
  SequenceArg targets;
  std::optional<std::string> strategy;
  std::optional<std::uint32_t> timeout;
  RawArg headers;
  std::optional<std::string> profile, from_uri, from_display, p_asserted_identity, privacy, on_answer;
  RawArg ringback;
};

// Raised both when ringback is given with no on_answer and when it is given with on_answer
// "connect". Only the "bridge" form carries a ringback.
constexpr std::string_view ringback_needs_bridge =
    "dial ringback needs on_answer=\"bridge\": a connecting dial's caller hears the phones' own ringing";

// Clears `out` first, so no strategy is left over from a previous use. Absent text leaves the
// strategy empty. Text that dial_strategy_from_text cannot map raises ValueError quoting it, and
// `out` stays empty.
bool parse_dial_strategy(const std::optional<std::string>& text, std::optional<cc::DialStrategy>& out) {
  out.reset();
  if (!text) return true;
  out = cc::dial_strategy_from_text(*text);
  if (!out) return raise_value_error_quoting("dial strategy must be \"parallel\" or \"sequential\", not ", *text);
  return true;
}

// The ringback's type is checked before on_answer is read, so a ringback of the wrong type raises
// TypeError even when on_answer is also invalid. For example, on_answer="connect" with
// ringback=True gives the bridge-only ValueError. on_answer="bridge" with no ringback gives bridge
// with an empty ringback.
bool parse_ringback(const std::optional<std::string>& on_answer, RawArg ringback_arg,
                    std::optional<cc::OnAnswer>& out) {
  out.reset();
  std::optional<cc::Ringback> ringback;
  if (ringback_arg.given()) {
    PyObject* object = ringback_arg.object;
    std::string_view tone;
    // The bool case comes first. False gives Ringback::enabled(false), which still counts as a
    // given ringback, so ringback=False without on_answer="bridge" is rejected too.
    if (PyBool_Check(object)) {
      ringback = cc::Ringback::enabled(object == Py_True);
    } else if (PyUnicode_Check(object) && py_utf8(object, tone) && !tone.empty()) {
      ringback = cc::Ringback::tone(std::string(tone));
    } else {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "dial ringback must be a non-empty tone string or a bool");
      return false;
    }
  }
  if (!on_answer) {
    if (ringback) return raise_value_error(ringback_needs_bridge);
    return true;
  }
  if (*on_answer == "connect") {
    if (ringback) return raise_value_error(ringback_needs_bridge);
    out = cc::OnAnswer::connect();
    return true;
  }
  if (*on_answer == "bridge") {
    out = cc::OnAnswer::bridge(std::move(ringback));
    return true;
  }
  // Any other on_answer text, including other capitalisations such as "Bridge", is rejected here,
  // because the comparisons above are exact.
  return raise_value_error_quoting("dial on_answer must be \"connect\" or \"bridge\", not ", *on_answer);
}

// Reads the four string keys first, and any one of them failing stops the parse. A headers value
// of None counts as absent. The checks then run in this order: neither uri nor aor, aor with
// next_hop, then both uri and aor. The target is appended only after all of them pass.
bool parse_dial_target(PyObject* item, std::vector<cc::DialTarget>& out) {
  if (!PyDict_Check(item)) {
    return raise_value_error(
        "each dial target must be a dict: {\"uri\": ...} to dial it as written, or {\"aor\": ...} to fork to every "
        "registered contact over its own flow");
  }
  std::optional<std::string> uri, aor, next_hop, to;
  if (!dict_str_item(item, "uri", uri) || !dict_str_item(item, "aor", aor) ||
      !dict_str_item(item, "next_hop", next_hop) || !dict_str_item(item, "to", to)) {
    return false;
  }
  cc::HeaderList headers;
  PyRef headers_item;
  if (!dict_item(item, "headers", headers_item)) return false;
  if (headers_item && headers_item.get() != Py_None && !parse_headers("headers", headers_item.get(), headers)) {
    return false;
  }
  if (!uri && !aor) return raise_value_error("a dial target requires a string \"uri\" or \"aor\"");
  // This check applies only when uri is absent. A dict with uri, aor and next_hop skips it and
  // gets the "never both" error below.
  if (aor && !uri && next_hop) {
    return raise_value_error(
        "an aor target takes no \"next_hop\": each of its branches routes over its own contact's captured flow");
  }
  if (uri && aor) {
    return raise_value_error(
        "a dial target names \"uri\" or \"aor\", never both \xe2\x80\x94 tavrin reads the aor and ignores the uri "
        "beside it");
  }
  // A uri target keeps its next_hop. An aor target never has one, because next_hop beside an aor
  // was rejected above.
  cc::DialTarget target = uri ? cc::DialTarget::by_uri(std::move(*uri), std::move(next_hop))
                              : cc::DialTarget::by_aor(std::move(*aor));
  target.to = std::move(to);
  target.headers = std::move(headers);
  out.push_back(std::move(target));
  return true;
}

// Adapts dial_reply_to_value into the converter pointer that value_body takes.
cc::Value reply_value(const cc::DialReply& reply) { return cc::dial_reply_to_value(reply); }

// The checks run in a fixed order: strategy, headers, privacy, ringback with on_answer, then each
// target in sequence order. The first failure returns nullptr with its error set, and no task is
// started. An empty targets sequence passes here with an empty vector.
PyObject* build_dial(PyObject* self, DialArgs a) {
  cc::DialOptions options;
  if (!parse_dial_strategy(a.strategy, options.strategy)) return nullptr;
  if (a.headers.given() && !parse_headers("headers", a.headers.object, options.headers)) return nullptr;
  if (!check_privacy("dial", a.privacy, options.privacy)) return nullptr;
  if (!parse_ringback(a.on_answer, a.ringback, options.on_answer)) return nullptr;
  std::vector<cc::DialTarget> targets;
  // Growing the vector and its strings can throw std::bad_alloc. It is turned into a Python
  // MemoryError rather than being allowed to leave a CPython entry point.
  try {
    for (Py_ssize_t i = 0; i < a.targets.size(); ++i) {
      if (!parse_dial_target(a.targets[i], targets)) return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  // The remaining options are moved in only after every check has passed, and they carry no checks
  // of their own here.
  options.timeout = a.timeout;
  options.profile = std::move(a.profile);
  options.from = std::move(a.from_uri);
  options.from_display = std::move(a.from_display);
  options.p_asserted_identity = std::move(a.p_asserted_identity);
  // The lambda captures the locals by reference and moves targets and options into cc::dial.
  // value_body turns the reply into the method's dict through reply_value.
  return start_async_method([&] {
    return value_body(cc::dial(call_handle_share(self), std::move(targets), std::move(options)), &reply_value);
  });
}

}  // namespace

// The text before "\n--\n\n" is the signature that Python's introspection reads; the rest is the
// help text.
extern const char call_dial_doc[] =
    "dial($self, targets, strategy=None, timeout=None, headers=None, profile=None, from_uri=None, "
    "from_display=None, p_asserted_identity=None, privacy=None, on_answer=None, ringback=None)\n--\n\n"
    "Ring one or more targets as new legs while the caller stays unanswered and the\n"
    "application keeps the call. Each target is a dict: {\"uri\": ...} dialled as\n"
    "written, or {\"aor\": ...} forked to every registered contact.\n\n"
    "on_answer=\"bridge\" rings phones for a caller that was already answered and\n"
    "anchored and bridges the first phone that answers; ringback (a bool or a tone)\n"
    "goes with it.\n\n"
    "Resolves to a dict with channel, targets, strategy and timeout, and, when the\n"
    "server reports an on_answer, also on_answer, group_id, total_timeout, ringback\n"
    "and branches.";

// The parameter table is a function-local static, built once on the first call. A binding failure
// returns with bind's error already set.
PyObject* call_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = DialArgs;
  static const auto table = verb_params<A>(
      "dial", req<&A::targets>("targets"), opt<&A::strategy>("strategy"), opt<&A::timeout>("timeout"),
      opt<&A::headers>("headers"), opt<&A::profile>("profile"), opt<&A::from_uri>("from_uri"),
      opt<&A::from_display>("from_display"), opt<&A::p_asserted_identity>("p_asserted_identity"),
      opt<&A::privacy>("privacy"), opt<&A::on_answer>("on_answer"), opt<&A::ringback>("ringback"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return build_dial(self, std::move(a));
}

}  // namespace tavrin_control
