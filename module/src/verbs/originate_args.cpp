// The checks of ControlClient.originate, in their order: destination, media
// plan, media options, privacy, headers, vars, session timer; and the
// command with the conversion of its result.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bridge/json_bridge.hpp"
#include "types/originate_method.hpp"
#include "verbs/verb_checks.hpp"
#include "verbs/verb_params.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

// Holds each originate argument as bound from Python, before any check. An empty optional or an
// ungiven RawArg marks an argument left out. The checks below move strings out of it, so it is
// read only once.
struct OriginateArgs {
  std::string channel;
  std::optional<std::string> to, aor, strategy;
  std::optional<std::uint64_t> total_timeout;
  bool media = false;
  std::optional<std::string> profile, ws_uri, sdp, body, content_type;
  std::optional<std::string> from_uri, from_display, to_display, next_hop, p_asserted_identity, privacy;
  RawArg headers;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> on_lost;
  RawArg vars, session_timer;
};

// Shared by the three places in media_plan that find more than one plan given.
constexpr std::string_view one_media_plan =
    "originate takes exactly one media plan: media=True, sdp=... or body=... (content_type goes with body)";

// Both to and aor given, or neither, makes has_value() compare equal and raises ValueError. With
// to, strategy and total_timeout are refused. With aor, the strategy text is converted and
// total_timeout passes unchanged. Every refusal returns false with a Python error set.
bool destination(OriginateArgs& a, cc::OriginateDestination& out) {
  if (a.to.has_value() == a.aor.has_value()) return raise_value_error("originate needs exactly one of to= and aor=");
  if (a.to) {
    if (a.strategy || a.total_timeout) {
      return raise_value_error("originate strategy and total_timeout go with aor=, not to");
    }
    out.value = cc::OriginateDestination::To{std::move(*a.to)};
    return true;
  }
  cc::OriginateDestination::Aor aor{std::move(*a.aor)};
  if (a.strategy) {
    aor.strategy = cc::dial_strategy_from_text(*a.strategy);
    // An empty result means the text named no known strategy. The error quotes the text as given.
    if (!aor.strategy) {
      return raise_value_error_quoting("originate strategy must be \"parallel\" or \"sequential\", not ",
                                       *a.strategy);
    }
  }
  aor.total_timeout = a.total_timeout;
  out.value = std::move(aor);
  return true;
}

// media=True excludes sdp, body and content_type, and carries profile and ws_uri. Otherwise sdp or
// body is the plan, and profile or ws_uri is refused. Example: body="v=0..." with no content_type
// yields Body with "application/sdp". sdp with content_type is refused even when body is absent.
bool media_plan(OriginateArgs& a, cc::MediaPlan& out) {
  if (a.media) {
    if (a.sdp || a.body || a.content_type) return raise_value_error(one_media_plan);
    out.value = cc::MediaPlan::Anchored{std::move(a.profile), std::move(a.ws_uri)};
    return true;
  }
  if (a.sdp) {
    if (a.body || a.content_type) return raise_value_error(one_media_plan);
    out.value = cc::MediaPlan::Sdp{std::move(*a.sdp)};
  } else if (!a.body) {
    return raise_value_error(
        "originate needs a media plan: media=True (tavrin anchors the leg), sdp=... or body=...");
  } else {
    out.value = cc::MediaPlan::Body{std::move(*a.body), a.content_type.value_or("application/sdp")};
  }
  // Checked after out is set, so out may already hold Sdp or Body when this fails. build_originate
  // writes into a local request and moves it to its caller only when every check passes.
  if (a.profile || a.ws_uri) {
    return raise_value_error("originate profile and ws_uri go with media=True, where tavrin anchors the leg");
  }
  return true;
}

// out is reset first, so an absent argument or any failure leaves no timer. Keys other than
// expires, min_se and refresher are refused. A key left out keeps SessionTimer's default; for
// example, {"expires": 1800} sets only expires.
bool session_timer(RawArg arg, std::optional<cc::SessionTimer>& out) {
  out.reset();
  if (!arg.given()) return true;
  if (!PyDict_Check(arg.object)) {
    PyErr_SetString(PyExc_TypeError, "session_timer must be a dict: {\"expires\", \"min_se\", \"refresher\"}");
    return false;
  }
  // A snapshot of the items, read from the dict itself: converting a value
  // may run code (__index__) that changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(arg.object));
  if (!items) return false;
  cc::SessionTimer timer;
  // PyDict_Items gives a list of 2-tuples, so the unchecked GET macros fit here.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key_object = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    std::string key;
    if (!bare_text("session_timer key", key_object, key)) return false;
    if (key == "expires" || key == "min_se") {
      unsigned long long seconds = 0;
      // The bound passed is UINT32_MAX, so the cast below to std::uint32_t keeps the value.
      if (!bare_unsigned("session_timer '" + key + "'", value, UINT32_MAX, seconds)) return false;
      (key == "expires" ? timer.expires : timer.min_se) = static_cast<std::uint32_t>(seconds);
    } else if (key == "refresher") {
      std::string text;
      if (!bare_text("session_timer 'refresher'", value, text)) return false;
      timer.refresher = cc::refresher_from_text(text);
      if (!timer.refresher) {
        return raise_value_error_quoting("session_timer refresher must be \"uac\", \"uas\" or \"b2bua\", not ", text);
      }
    } else {
      return raise_value_error_quoting("session_timer takes expires, min_se and refresher, not ", key);
    }
  }
  // Reached only after every item passed, so a partly filled timer is never stored.
  out = std::move(timer);
  return true;
}

}  // namespace

// The "name($self, ...)\n--\n\n" head is the form CPython reads as the method's text signature.
extern const char originate_doc[] =
    "originate($self, channel, to=None, *, aor=None, strategy=None, total_timeout=None, media=False, profile=None, "
    "ws_uri=None, sdp=None, body=None, content_type=None, from_uri=None, from_display=None, to_display=None, "
    "next_hop=None, p_asserted_identity=None, privacy=None, headers=None, timeout=None, on_lost=None, vars=None, "
    "session_timer=None)\n--\n\n"
    "Place a new outbound call under a channel id of your choosing. The awaitable\n"
    "resolves as soon as the INVITE is on the wire, to a dict (channel, call_id and\n"
    "sip_call_id; with aor= channel, group_id, aor, strategy, total_timeout and\n"
    "branches); the answer, a failure or the ring timeout arrive later as events on\n"
    "that channel.\n\n"
    "Exactly one media plan is needed: media=True (the server anchors the leg, with\n"
    "profile and ws_uri), sdp=..., or body=... with content_type.\n\n"
    "aor= in place of to rings every phone registered at the AoR; the first to\n"
    "answer wins (strategy and total_timeout shape the ring group).\n\n"
    "session_timer takes \"expires\", \"min_se\" and \"refresher\"; each key left out\n"
    "takes the server's default.";

// Binds the arguments through the table, then checks destination, media plan, privacy, headers,
// vars and session timer in that order. The first failure returns false with a Python error set
// and out untouched. Only when all pass are the plain options moved in and the request moved to
// out.
bool build_originate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, cc::OriginateRequest& out) {
  using A = OriginateArgs;
  // static, so the table is built on the first call and reused after it.
  static const auto table = verb_params<A>(
      "originate", req<&A::channel>("channel"), opt<&A::to>("to"), kwonly<&A::aor>("aor"),
      kwonly<&A::strategy>("strategy"), kwonly<&A::total_timeout>("total_timeout"), kwonly<&A::media>("media"),
      kwonly<&A::profile>("profile"), kwonly<&A::ws_uri>("ws_uri"), kwonly<&A::sdp>("sdp"),
      kwonly<&A::body>("body"), kwonly<&A::content_type>("content_type"), kwonly<&A::from_uri>("from_uri"),
      kwonly<&A::from_display>("from_display"), kwonly<&A::to_display>("to_display"),
      kwonly<&A::next_hop>("next_hop"), kwonly<&A::p_asserted_identity>("p_asserted_identity"),
      kwonly<&A::privacy>("privacy"), kwonly<&A::headers>("headers"), kwonly<&A::timeout>("timeout"),
      kwonly<&A::on_lost>("on_lost"), kwonly<&A::vars>("vars"), kwonly<&A::session_timer>("session_timer"));
  A a;
  if (!table.bind(args, nargs, kwnames, a)) return false;
  // A bad_alloc from the string moves or the parsing becomes a Python MemoryError instead of
  // escaping into the interpreter.
  try {
    cc::OriginateRequest request;
    cc::OriginateOptions& options = request.options;
    if (!destination(a, request.destination) || !media_plan(a, request.media)) return false;
    if (!check_privacy("originate", a.privacy, options.privacy)) return false;
    // headers and vars are parsed only when given. Both go through parse_headers, under their own
    // name for its messages.
    if (a.headers.given() && !parse_headers("headers", a.headers.object, options.headers)) return false;
    if (a.vars.given() && !parse_headers("vars", a.vars.object, options.vars)) return false;
    if (!session_timer(a.session_timer, options.session_timer)) return false;
    request.channel = std::move(a.channel);
    options.from = std::move(a.from_uri);
    options.from_display = std::move(a.from_display);
    options.to_display = std::move(a.to_display);
    options.next_hop = std::move(a.next_hop);
    options.p_asserted_identity = std::move(a.p_asserted_identity);
    // timeout is copied as is; unlike total_timeout, it is not tied to aor.
    options.timeout = a.timeout;
    options.on_lost = std::move(a.on_lost);
    out = std::move(request);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// GCC 16 pairs the coroutine frame's class operator delete with the aligned
// operator new it inlines from Asio's recycling allocator, and warns of a
// mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Outcome<cc::Value>> originate_over(std::shared_ptr<cc::Transport> transport,
                                             cc::OriginateRequest request) {
  // An error from the send passes through as the method's failure. A placed call is turned into a
  // Value, which becomes the dict the docstring describes.
  cc::Result<cc::OriginateResult> placed = co_await cc::send_originate(std::move(transport), std::move(request));
  if (!placed) co_return failure(std::move(placed.error()));
  co_return placed->to_value();
}
#pragma GCC diagnostic pop

}  // namespace tavrin_control
