/*
 * Each type is built from a parsed JSON Value by a static function that yields either the type or
 * an error text. ChannelSnapshot and DialBranchPayload can also turn back into a Value, and that
 * step may fail too.
 */
#pragma once
// The typed results the library acts on: hello, resync and dial branches.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

struct HelloResult {
  std::string app;
  std::uint32_t protocol = 0;
  std::string subprotocol;

  static std::expected<HelloResult, std::string> from_value(const Value& v);
  friend bool operator==(const HelloResult&, const HelloResult&) = default;
};

struct ChannelSnapshot {
  std::string channel;
  std::string call_id;
  std::string sip_call_id;
  std::string state;
  // A std::map keeps the variables in ascending key order, so defaulted equality does not depend
  // on the order they were inserted in.
  std::map<std::string, std::string> vars;

  static std::expected<ChannelSnapshot, std::string> from_value(const Value& v);
  // All five keys, always.
  std::expected<Value, std::string> to_value() const;
  friend bool operator==(const ChannelSnapshot&, const ChannelSnapshot&) = default;
};

struct ResyncResult {
  std::vector<ChannelSnapshot> channels;

  static std::expected<ResyncResult, std::string> from_value(const Value& v);
};

struct DialBranchPayload {
  std::string leg_id;
  std::string leg_sip_call_id;
  std::string target;
  // An empty optional, not an empty string, stands for a missing key, and equality tells the two
  // apart.
  std::optional<std::string> aor;

  static std::expected<DialBranchPayload, std::string> deserialize(const Value& v);
  // "aor" only when present.
  std::expected<Value, std::string> to_value() const;
  friend bool operator==(const DialBranchPayload&, const DialBranchPayload&) = default;
};

}  // namespace tavrin_control_client
