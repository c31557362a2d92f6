#pragma once
// The transfer verbs: refer, accept_refer (both forms), reject_refer,
// complete_refer and replace_peer, and the target and identity types they
// share with dial and originate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/verbs/header_list.hpp>

namespace tavrin_control_client {

enum class Privacy : std::uint8_t { Allowed, Restricted };

// "allowed", "restricted".
std::string_view wire_name(Privacy privacy);

// Where a transfer's leg goes: a SIP URI (sent as a bare string) or an
// address-of-record (sent as {"aor": ...}).
struct TargetSpec {
  struct Uri {
    std::string uri;
  };
  struct Aor {
    std::string aor;
  };
  std::variant<Uri, Aor> value;

  static TargetSpec uri(std::string text) { return {Uri{std::move(text)}}; }
  static TargetSpec aor(std::string text) { return {Aor{std::move(text)}}; }

  Value to_value() const;
};

// Identity and routing of the leg a transfer dials. Every set field is sent;
// the server, not the library, refuses combinations it does not take.
struct LegIdentity {
  std::optional<std::string> next_hop = {};
  std::optional<std::string> from = {};
  std::optional<std::string> from_display = {};
  std::optional<std::string> p_asserted_identity = {};
  std::optional<std::string> number_policy = {};
  std::optional<std::string> format = {};
  std::optional<Privacy> privacy = {};
  HeaderList headers = {};

  // Adds the set fields to `args`; "headers" only when there is a pair.
  void write_into(Value& args) const;
};

// Argument objects, one per verb form.
Value refer_args(std::string to);
Value accept_refer_args(std::optional<TargetSpec> target, std::optional<std::string> mode,
                        std::optional<std::string> profile, const LegIdentity& identity);
// {"mode": "controller"} plus "timeout" when set.
Value controller_args(std::optional<std::uint32_t> timeout);
// "code" always, "reason" when set: reject_refer and complete_refer.
Value code_reason_args(std::uint16_t code, std::optional<std::string> reason);
Value replace_peer_args(TargetSpec target, std::optional<bool> replace_a_leg, std::optional<std::string> profile,
                        std::optional<std::uint32_t> timeout, const LegIdentity& identity);

// The operations. Each sends one command over the call's transport; all but
// replace_peer discard the reply's result.
boost::asio::awaitable<Result<void>> refer(std::shared_ptr<CallHandle> handle, std::string to);
boost::asio::awaitable<Result<void>> accept_refer(std::shared_ptr<CallHandle> handle, std::optional<TargetSpec> target,
                                                  std::optional<std::string> mode, std::optional<std::string> profile,
                                                  LegIdentity identity);
boost::asio::awaitable<Result<void>> accept_refer_controller(std::shared_ptr<CallHandle> handle,
                                                             std::optional<std::uint32_t> timeout);
boost::asio::awaitable<Result<void>> reject_refer(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                  std::optional<std::string> reason);
boost::asio::awaitable<Result<void>> complete_refer(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                    std::optional<std::string> reason);
// Yields the reply's result as it came.
boost::asio::awaitable<Result<Value>> replace_peer(std::shared_ptr<CallHandle> handle, TargetSpec target,
                                                   std::optional<bool> replace_a_leg,
                                                   std::optional<std::string> profile,
                                                   std::optional<std::uint32_t> timeout, LegIdentity identity);

}  // namespace tavrin_control_client
