/*
 * Reads the typed results from JSON values, with each struct listing its fields in a static table
 * that is passed to record::read. Two of the structs are also written back out as JSON objects.
 * The order of each table is also the element order when a result arrives as an array.
 * ResyncResult reuses ChannelSnapshot::from_value on each element through record::list, so a
 * single bad snapshot fails the whole resync.
 */
#include <tavrin_control_client/results.hpp>

#include <array>

#include "protocol/record_reader.hpp"

namespace tavrin_control_client {
namespace {

using record::Presence;

// Adapts text to fill an optional member. A null or missing "aor" never reaches this function,
// because the field is optional_defaulted, so the member stays empty in that case.
record::Read<std::optional<std::string>> read_optional_text(const Value& v) {
  auto t = record::text(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

}  // namespace

std::expected<HelloResult, std::string> HelloResult::from_value(const Value& v) {
  // Every field is required, so a missing key fails with, for example, "missing field `app`", and
  // the array form needs exactly three elements.
  static constexpr std::array fields{
      record::field<&HelloResult::app, &record::text>("app", Presence::required),
      record::field<&HelloResult::protocol, &record::u32>("protocol", Presence::required),
      record::field<&HelloResult::subprotocol, &record::text>("subprotocol", Presence::required),
  };
  return record::read(v, "struct HelloResult", fields);
}

std::expected<ChannelSnapshot, std::string> ChannelSnapshot::from_value(const Value& v) {
  // Only channel is required; the others keep their value-initialized defaults. In array form,
  // trailing elements may be left off, so ["c1"] reads with only channel set.
  static constexpr std::array fields{
      record::field<&ChannelSnapshot::channel, &record::text>("channel", Presence::required),
      record::field<&ChannelSnapshot::call_id, &record::text>("call_id", Presence::defaulted),
      record::field<&ChannelSnapshot::sip_call_id, &record::text>("sip_call_id", Presence::defaulted),
      record::field<&ChannelSnapshot::state, &record::text>("state", Presence::defaulted),
      record::field<&ChannelSnapshot::vars, &record::text_map>("vars", Presence::defaulted),
  };
  return record::read(v, "struct ChannelSnapshot", fields);
}

std::expected<Value, std::string> ChannelSnapshot::to_value() const {
  // Every key is written, even when its value is empty, and vars becomes an object of strings;
  // this path never produces an error.
  Value vars_value = Value::object();
  for (const auto& [k, val] : vars) vars_value[k] = val;
  Value out = Value::object();
  out["channel"] = channel;
  out["call_id"] = call_id;
  out["sip_call_id"] = sip_call_id;
  out["state"] = state;
  out["vars"] = std::move(vars_value);
  return out;
}

std::expected<ResyncResult, std::string> ResyncResult::from_value(const Value& v) {
  // A missing "channels" leaves the list empty, while a null value fails with "invalid type: null,
  // expected a sequence".
  static constexpr std::array fields{
      record::field<&ResyncResult::channels, &record::list<&ChannelSnapshot::from_value>>("channels",
                                                                                          Presence::defaulted),
  };
  return record::read(v, "struct ResyncResult", fields);
}

std::expected<DialBranchPayload, std::string> DialBranchPayload::deserialize(const Value& v) {
  // aor is optional_defaulted, so an explicit null, a missing key and a missing trailing array
  // element all leave it empty.
  static constexpr std::array fields{
      record::field<&DialBranchPayload::leg_id, &record::text>("leg_id", Presence::required),
      record::field<&DialBranchPayload::leg_sip_call_id, &record::text>("leg_sip_call_id", Presence::defaulted),
      record::field<&DialBranchPayload::target, &record::text>("target", Presence::defaulted),
      record::field<&DialBranchPayload::aor, &read_optional_text>("aor", Presence::optional_defaulted),
  };
  return record::read(v, "struct DialBranchPayload", fields);
}

std::expected<Value, std::string> DialBranchPayload::to_value() const {
  Value out = Value::object();
  out["leg_id"] = leg_id;
  out["leg_sip_call_id"] = leg_sip_call_id;
  out["target"] = target;
  // aor is written only when set, so an empty one reads back as absent.
  if (aor) out["aor"] = *aor;
  return out;
}

}  // namespace tavrin_control_client
