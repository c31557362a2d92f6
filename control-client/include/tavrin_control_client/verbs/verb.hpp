#pragma once
// The call verbs of module "sip": one row per verb with its wire name and
// what its operation makes of the reply. Every verb operation builds its
// argument object and sends it through CallHandle::send_verb.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

// The value is the row of the verb in `verb_table`.
enum class Verb : std::uint8_t {
  originate,
  answer,
  ring,
  progress,
  reject,
  hangup,
  drop,
  refer,
  accept_refer,
  reject_refer,
  complete_refer,
  bridge,
  unbridge,
  replace_peer,
  route,
  dial,
  cancel_dial,
  set_header,
  remove_header,
  get_header,
  play,
  stop,
  dtmf,
  hold,
  unhold,
  stream_start,
  stream_stop,
  record_start,
  record_stop,
};

// What a verb operation yields from the reply's result.
enum class ResultKind : std::uint8_t {
  nothing,       // read and discarded, whatever it is
  reply_result,  // the result value exactly as it came
  text_or_none,  // result_value_str of the result
  typed,         // a record read by the verb's own reader
};

struct VerbInfo {
  Verb verb;
  std::string_view name;
  ResultKind result;
};

inline constexpr std::size_t verb_count = 29;

inline constexpr std::array<VerbInfo, verb_count> verb_table{{
    {Verb::originate, "originate", ResultKind::typed},
    {Verb::answer, "answer", ResultKind::nothing},
    {Verb::ring, "ring", ResultKind::nothing},
    {Verb::progress, "progress", ResultKind::nothing},
    {Verb::reject, "reject", ResultKind::nothing},
    {Verb::hangup, "hangup", ResultKind::nothing},
    {Verb::drop, "drop", ResultKind::nothing},
    {Verb::refer, "refer", ResultKind::nothing},
    {Verb::accept_refer, "accept_refer", ResultKind::nothing},
    {Verb::reject_refer, "reject_refer", ResultKind::nothing},
    {Verb::complete_refer, "complete_refer", ResultKind::nothing},
    {Verb::bridge, "bridge", ResultKind::reply_result},
    {Verb::unbridge, "unbridge", ResultKind::reply_result},
    {Verb::replace_peer, "replace_peer", ResultKind::reply_result},
    {Verb::route, "route", ResultKind::reply_result},
    {Verb::dial, "dial", ResultKind::typed},
    {Verb::cancel_dial, "cancel_dial", ResultKind::nothing},
    {Verb::set_header, "set_header", ResultKind::nothing},
    {Verb::remove_header, "remove_header", ResultKind::nothing},
    {Verb::get_header, "get_header", ResultKind::text_or_none},
    {Verb::play, "play", ResultKind::nothing},
    {Verb::stop, "stop", ResultKind::nothing},
    {Verb::dtmf, "dtmf", ResultKind::nothing},
    {Verb::hold, "hold", ResultKind::nothing},
    {Verb::unhold, "unhold", ResultKind::nothing},
    {Verb::stream_start, "stream_start", ResultKind::nothing},
    {Verb::stream_stop, "stream_stop", ResultKind::nothing},
    {Verb::record_start, "record_start", ResultKind::typed},
    {Verb::record_stop, "record_stop", ResultKind::nothing},
}};

constexpr const VerbInfo& verb_info(Verb verb) noexcept { return verb_table[static_cast<std::size_t>(verb)]; }

// The wire name sent under "verb".
constexpr std::string_view verb_as_str(Verb verb) noexcept { return verb_info(verb).name; }

// The text under "value" when `result` is an object whose "value" is a
// string; none in every other case.
std::optional<std::string> result_value_str(const Value& result);

// (name, value) pairs as an object of strings, inserted in list order, so a
// repeated name keeps its last value.
Value headers_to_value(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace tavrin_control_client
