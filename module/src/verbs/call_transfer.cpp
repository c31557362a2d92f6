// Call methods of the transfer verbs (refer, transfer, accept_refer,
// reject_refer, complete_refer, replace_peer) and of bridge, unbridge and
// route. Every comparison here is exact: no text is folded or trimmed.

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tavrin_control_client/verbs/bridge_route.hpp>
#include <tavrin_control_client/verbs/transfer.hpp>

#include "types/call_arg_methods.hpp"
#include "verbs/verb_bodies.hpp"
#include "verbs/verb_checks.hpp"
#include "verbs/verb_params.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

using Args = PyObject* const*;

// ---- refer, transfer ----

namespace {

// The single required argument shared by refer and transfer.
struct ReferArgs {
  std::string to;
};

// The shared body of refer and transfer. Any name other than "refer" selects the transfer table.
// Both names send the same cc::refer command, so they differ only in the method name their binding
// errors carry.
PyObject* refer_method(std::string_view function, PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // One table per name, so that binding errors name the method called.
  static const auto refer_table = verb_params<ReferArgs>("refer", req<&ReferArgs::to>("to"));
  static const auto transfer_table = verb_params<ReferArgs>("transfer", req<&ReferArgs::to>("to"));
  ReferArgs a;
  if (!(function == "refer" ? refer_table : transfer_table).bind(args, nargs, kwnames, a)) return nullptr;
  return start_no_result([&] { return cc::refer(call_handle_share(self), std::move(a.to)); });
}

}  // namespace

extern const char call_refer_doc[] =
    "refer($self, to)\n--\n\n"
    "Blind transfer: send the far party a REFER to `to`. Zero or more\n"
    "TransferProgress events follow, then exactly one TransferCompleted or\n"
    "TransferFailed (see is_transfer_final).";

PyObject* call_refer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passes its own name so that refer_method picks the refer table.
  return refer_method("refer", self, args, nargs, kwnames);
}

extern const char call_transfer_doc[] =
    "transfer($self, to)\n--\n\n"
    "Blind-transfer alias for refer: send the far party a REFER to `to`.";

PyObject* call_transfer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  // The same command as refer, bound with the transfer table.
  return refer_method("transfer", self, args, nargs, kwnames);
}

// ---- accept_refer ----

namespace {

// mode stays text. Only the exact value "controller" is treated specially, and any other text is
// passed to cc::accept_refer unchanged. headers is a RawArg for parse_headers.
struct AcceptReferArgs {
  std::optional<std::string> target, next_hop, mode, profile;
  std::optional<std::string> aor, from_uri, from_display, p_asserted_identity, privacy;
  RawArg headers;
  std::optional<std::uint32_t> timeout;
  std::optional<std::string> number_policy, format;
};

// The identity of the leg a transfer dials, after its checks.
bool leg_identity(std::string_view verb, std::optional<std::string> next_hop, std::optional<std::string> from_uri,
                  std::optional<std::string> from_display, std::optional<std::string> p_asserted_identity,
                  std::optional<std::string> number_policy, std::optional<std::string> format,
                  const std::optional<std::string>& privacy, RawArg headers, cc::LegIdentity& out) {
  // Privacy is checked before headers, and each writes its field of `out` directly. On failure
  // `out` may already hold the parsed privacy.
  if (!check_privacy(verb, privacy, out.privacy)) return false;
  if (headers.given() && !parse_headers("headers", headers.object, out.headers)) return false;
  out.next_hop = std::move(next_hop);
  out.from = std::move(from_uri);
  out.from_display = std::move(from_display);
  out.p_asserted_identity = std::move(p_asserted_identity);
  out.number_policy = std::move(number_policy);
  out.format = std::move(format);
  return true;
}

// Two forms. With mode "controller", every argument except timeout must be absent, and only
// timeout is sent. In every other form, timeout is rejected. For example, mode="controller" with
// target="sip:x" raises, and timeout=30 with no mode raises. "Controller" with a capital falls
// into the second form.
PyObject* build_accept_refer(PyObject* self, AcceptReferArgs a) {
  if (a.mode && *a.mode == "controller") {
    const bool other = a.target || a.next_hop || a.profile || a.aor || a.from_uri || a.from_display ||
                       a.p_asserted_identity || a.privacy || a.headers.given() || a.number_policy || a.format;
    if (other) {
      raise_value_error("accept_refer mode \"controller\" dials no leg: it takes timeout only");
      return nullptr;
    }
    // Nothing is dialled in this form, so no target or identity checks run.
    return start_no_result([&] { return cc::accept_refer_controller(call_handle_share(self), a.timeout); });
  }
  if (a.timeout) {
    raise_value_error("accept_refer timeout applies to mode \"controller\"");
    return nullptr;
  }
  // When neither target nor aor is given, the target stays empty and is sent empty. replace_peer,
  // by contrast, rejects an empty target.
  std::optional<cc::TargetSpec> target;
  if (!check_target_or_aor("accept_refer", std::move(a.target), std::move(a.aor), target)) return nullptr;
  cc::LegIdentity identity;
  if (!leg_identity("accept_refer", std::move(a.next_hop), std::move(a.from_uri), std::move(a.from_display),
                    std::move(a.p_asserted_identity), std::move(a.number_policy), std::move(a.format), a.privacy,
                    a.headers, identity)) {
    return nullptr;
  }
  return start_no_result([&] {
    // mode and profile are moved into the command as given, with no mapping.
    return cc::accept_refer(call_handle_share(self), std::move(target), std::move(a.mode), std::move(a.profile),
                            std::move(identity));
  });
}

}  // namespace

extern const char call_accept_refer_doc[] =
    "accept_refer($self, target=None, next_hop=None, mode=None, profile=None, *, aor=None, from_uri=None, "
    "from_display=None, p_asserted_identity=None, privacy=None, headers=None, timeout=None, number_policy=None, "
    "format=None)\n--\n\n"
    "Accept a pending inbound REFER (surfaced as a TransferRequested event) and run\n"
    "the transfer: target overrides the Refer-To URI, aor names the target by its\n"
    "address-of-record instead, mode is \"terminate\" or \"transparent\", and the\n"
    "identity arguments are those dial takes, for the leg the transfer dials.\n\n"
    "mode=\"controller\" is the transfer the application carries out itself: the\n"
    "server answers 202 and dials nothing; the application moves the parties and\n"
    "reports with complete_refer. That form takes timeout only.";

PyObject* call_accept_refer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = AcceptReferArgs;
  static const auto table = verb_params<A>(
      "accept_refer", opt<&A::target>("target"), opt<&A::next_hop>("next_hop"), opt<&A::mode>("mode"),
      opt<&A::profile>("profile"), kwonly<&A::aor>("aor"), kwonly<&A::from_uri>("from_uri"),
      kwonly<&A::from_display>("from_display"), kwonly<&A::p_asserted_identity>("p_asserted_identity"),
      kwonly<&A::privacy>("privacy"), kwonly<&A::headers>("headers"), kwonly<&A::timeout>("timeout"),
      kwonly<&A::number_policy>("number_policy"), kwonly<&A::format>("format"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return build_accept_refer(self, std::move(a));
}

// ---- reject_refer, complete_refer ----

namespace {

// The argument shape shared by reject_refer and complete_refer. code is required and bound as a
// 16-bit unsigned value, and reason may be absent.
struct CodeReasonArgs {
  std::uint16_t code = 0;
  std::optional<std::string> reason;
};

}  // namespace

extern const char call_reject_refer_doc[] =
    "reject_refer($self, code, reason=None)\n--\n\n"
    "Reject a pending inbound REFER with a final non-2xx status.";

// code and reason go on as bound. Nothing here checks the status class of code.
PyObject* call_reject_refer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = CodeReasonArgs;
  static const auto table =
      verb_params<A>("reject_refer", req<&A::code>("code"), opt<&A::reason>("reason"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return start_no_result([&] { return cc::reject_refer(call_handle_share(self), a.code, std::move(a.reason)); });
}

extern const char call_complete_refer_doc[] =
    "complete_refer($self, code, reason=None)\n--\n\n"
    "Report how a transfer accepted with mode=\"controller\" went: code (a 2xx for a\n"
    "transfer that succeeded) and reason go into the NOTIFY that ends the\n"
    "referrer's subscription.";

// The same binding as reject_refer under its own table, so errors name complete_refer.
PyObject* call_complete_refer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = CodeReasonArgs;
  static const auto table =
      verb_params<A>("complete_refer", req<&A::code>("code"), opt<&A::reason>("reason"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return start_no_result([&] { return cc::complete_refer(call_handle_share(self), a.code, std::move(a.reason)); });
}

// ---- bridge, unbridge ----

namespace {

// on_peer_hangup stays text until parse_on_peer_hangup maps it. with_channel is required.
struct BridgeArgs {
  std::string with_channel;
  std::optional<std::string> on_peer_hangup;
};

struct UnbridgeArgs {
  std::optional<std::string> reason;
};

}  // namespace

extern const char call_bridge_doc[] =
    "bridge($self, with_channel, on_peer_hangup=None)\n--\n\n"
    "Join this call to another leg that the application owns; this call keeps its\n"
    "media session. with_channel is sent as \"with\" (a Python keyword);\n"
    "on_peer_hangup is \"hangup\" or \"hold\". Resolves to the reply's result.";

// A bad on_peer_hangup is reported before anything is sent. start_reply_result makes the reply's
// result the resolved value.
PyObject* call_bridge(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = BridgeArgs;
  static const auto table = verb_params<A>("bridge", req<&A::with_channel>("with_channel"),
                                           opt<&A::on_peer_hangup>("on_peer_hangup"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  std::optional<cc::OnPeerHangup> on_peer_hangup;
  if (!parse_on_peer_hangup(a.on_peer_hangup, on_peer_hangup)) return nullptr;
  return start_reply_result(
      [&] { return cc::bridge(call_handle_share(self), std::move(a.with_channel), on_peer_hangup); });
}

extern const char call_unbridge_doc[] =
    "unbridge($self, reason=None)\n--\n\n"
    "Break this call's bridge; both legs stay answered, owned and held. reason is\n"
    "carried on the ChannelUnbridged events. Resolves to the reply's result.";

// reason is optional and is sent as given.
PyObject* call_unbridge(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = UnbridgeArgs;
  static const auto table = verb_params<A>("unbridge", opt<&A::reason>("reason"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return start_reply_result([&] { return cc::unbridge(call_handle_share(self), std::move(a.reason)); });
}

// ---- replace_peer ----

namespace {

// replace_a_leg is an optional bool that goes on unchanged. The rest mirrors accept_refer's target
// and identity arguments, without mode.
struct ReplacePeerArgs {
  std::optional<std::string> target, next_hop;
  std::optional<bool> replace_a_leg;
  std::optional<std::string> profile;
  std::optional<std::uint32_t> timeout;
  std::optional<std::string> aor, from_uri, from_display, p_asserted_identity, privacy;
  RawArg headers;
  std::optional<std::string> number_policy, format;
};

// check_target_or_aor can succeed with no target, so an empty target is rejected separately here.
// The target is checked first and the identity second. The first failure returns nullptr before
// any task starts.
PyObject* build_replace_peer(PyObject* self, ReplacePeerArgs a) {
  std::optional<cc::TargetSpec> target;
  if (!check_target_or_aor("replace_peer", std::move(a.target), std::move(a.aor), target)) return nullptr;
  if (!target) {
    raise_value_error("replace_peer requires a target URI or aor=");
    return nullptr;
  }
  cc::LegIdentity identity;
  if (!leg_identity("replace_peer", std::move(a.next_hop), std::move(a.from_uri), std::move(a.from_display),
                    std::move(a.p_asserted_identity), std::move(a.number_policy), std::move(a.format), a.privacy,
                    a.headers, identity)) {
    return nullptr;
  }
  return start_reply_result([&] {
    // replace_a_leg, timeout and profile go on unchanged, and the checked target is moved out of
    // its optional.
    return cc::replace_peer(call_handle_share(self), std::move(*target), a.replace_a_leg, std::move(a.profile),
                            a.timeout, std::move(identity));
  });
}

}  // namespace

extern const char call_replace_peer_doc[] =
    "replace_peer($self, target=None, next_hop=None, replace_a_leg=None, profile=None, timeout=None, *, aor=None, "
    "from_uri=None, from_display=None, p_asserted_identity=None, privacy=None, headers=None, number_policy=None, "
    "format=None)\n--\n\n"
    "Replace one leg of this answered call with a freshly dialled target, with no\n"
    "REFER; the replaced leg stays up while the target rings. Wait for PeerReplaced\n"
    "or ReplaceFailed for the outcome. Resolves to the reply's result.";

PyObject* call_replace_peer(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = ReplacePeerArgs;
  static const auto table = verb_params<A>(
      "replace_peer", opt<&A::target>("target"), opt<&A::next_hop>("next_hop"),
      opt<&A::replace_a_leg>("replace_a_leg"), opt<&A::profile>("profile"), opt<&A::timeout>("timeout"),
      kwonly<&A::aor>("aor"), kwonly<&A::from_uri>("from_uri"), kwonly<&A::from_display>("from_display"),
      kwonly<&A::p_asserted_identity>("p_asserted_identity"), kwonly<&A::privacy>("privacy"),
      kwonly<&A::headers>("headers"), kwonly<&A::number_policy>("number_policy"), kwonly<&A::format>("format"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  return build_replace_peer(self, std::move(a));
}

// ---- route ----

namespace {

// strategy defaults to "sequential" and is sent as text, with no mapping. headers applies to the
// whole route, apart from each target's own headers.
struct RouteArgs {
  SequenceArg targets;
  std::string strategy = "sequential";
  RawArg headers;
};

// A missing or None item of a target dict is absent; `item` stays empty.
bool present_item(PyObject* dict, std::string_view key, PyRef& item) {
  if (!dict_item(dict, key, item)) return false;
  // Turns a None value into an empty reference, so the caller's checks treat it the same as a
  // missing key.
  if (item && item.get() == Py_None) item = PyRef();
  return true;
}

// A bare str is taken as the uri. A dict needs uri; it is read with dict_item rather than
// present_item, so uri=None is not treated as missing and goes to bare_text. The optional keys are
// then read in order: next_hop, headers, timeout, reroute_after_progress.
bool parse_route_target(PyObject* element, cc::RouteTarget& out) {
  if (PyUnicode_Check(element)) return bare_text("route target", element, out.uri);
  if (!PyDict_Check(element)) {
    return raise_value_error("each route target must be a URI str or a dict {uri, next_hop, headers, timeout}");
  }
  PyRef item;
  if (!dict_item(element, "uri", item)) return false;
  if (!item) return raise_value_error("route target dict requires a string 'uri'");
  if (!bare_text("route target 'uri'", item.get(), out.uri)) return false;

  if (!present_item(element, "next_hop", item)) return false;
  // next_hop is emplaced only when present, so a missing or None next_hop leaves it empty.
  if (item && !bare_text("route target 'next_hop'", item.get(), out.next_hop.emplace())) return false;

  if (!present_item(element, "headers", item)) return false;
  if (item && !parse_headers("headers", item.get(), out.headers)) return false;

  if (!present_item(element, "timeout", item)) return false;
  if (item) {
    unsigned long long timeout = 0;
    // The limit of UINT32_MAX makes the narrowing cast below lossless.
    if (!bare_unsigned("route target 'timeout'", item.get(), UINT32_MAX, timeout)) return false;
    out.timeout = static_cast<std::uint32_t>(timeout);
  }

  if (!present_item(element, "reroute_after_progress", item)) return false;
  if (item && !bare_bool("route target 'reroute_after_progress'", item.get(), out.reroute_after_progress)) {
    // check_reroute_after_progress: the conversion's own error gives way.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "route target 'reroute_after_progress' must be a bool");
    return false;
  }
  return true;
}

}  // namespace

extern const char call_route_doc[] =
    "route($self, targets, strategy=..., headers=None)\n--\n\n"
    "Un-park this controlled call and dial the B-leg through the server's\n"
    "least-cost-routing failover engine over targets, tried in order; control of\n"
    "the call returns to the server. Each target is a URI str or a dict {uri,\n"
    "next_hop, headers, timeout, reroute_after_progress}; strategy defaults to\n"
    "\"sequential\". Resolves to the reply's result.";

// Each target is parsed straight into a new element of the vector, and the first failure stops the
// loop and returns. The route's own headers are parsed after the targets, so a bad target is
// reported before bad headers.
PyObject* call_route(PyObject* self, Args args, Py_ssize_t nargs, PyObject* kwnames) {
  using A = RouteArgs;
  static const auto table = verb_params<A>("route", req<&A::targets>("targets"), opt<&A::strategy>("strategy"),
                                           opt<&A::headers>("headers"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return nullptr;
  std::vector<cc::RouteTarget> targets;
  cc::HeaderList headers;
  try {
    // The catch turns std::bad_alloc from emplace_back or string growth into MemoryError.
    for (Py_ssize_t i = 0; i < a.targets.size(); ++i) {
      if (!parse_route_target(a.targets[i], targets.emplace_back())) return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  if (a.headers.given() && !parse_headers("headers", a.headers.object, headers)) return nullptr;
  // targets, strategy and headers are moved into cc::route inside the reference-capturing lambda.
  return start_reply_result([&] {
    return cc::route(call_handle_share(self), std::move(targets), std::move(a.strategy), std::move(headers));
  });
}

}  // namespace tavrin_control
