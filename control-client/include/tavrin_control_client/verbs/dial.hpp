#pragma once
// dial: ring one or more targets as new legs of a call the application
// keeps, and read the reply into a DialReply. Also the strategy parser and
// the branch list reader that originate shares.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/verbs/header_list.hpp>
#include <tavrin_control_client/verbs/transfer.hpp>

namespace tavrin_control_client {

enum class DialStrategy : std::uint8_t { Parallel, Sequential };

// "parallel", "sequential".
std::string_view wire_name(DialStrategy strategy);

// The wire text after folding ASCII capitals ("Parallel", "SEQUENTIAL"), or
// none for the empty text, any other word, or a word with blanks around it.
std::optional<DialStrategy> dial_strategy_from_text(std::string_view text);

// One thing to ring: a Request-URI dialled as written (with an optional next
// hop), or an address-of-record whose every registered contact is rung over
// its own flow (no next hop).
struct DialTarget {
  struct Uri {
    std::string uri;
    std::optional<std::string> next_hop = {};
  };
  struct Aor {
    std::string aor;
  };
  std::variant<Uri, Aor> address;
  std::optional<std::string> to = {};
  HeaderList headers = {};
  std::optional<std::string> from = {};
  std::optional<std::string> from_display = {};
  std::optional<std::string> p_asserted_identity = {};
  std::optional<Privacy> privacy = {};

  static DialTarget by_uri(std::string uri, std::optional<std::string> next_hop = std::nullopt) {
    return DialTarget{.address = Uri{std::move(uri), std::move(next_hop)}};
  }
  static DialTarget by_aor(std::string aor) { return DialTarget{.address = Aor{std::move(aor)}}; }

  // A URI target with nothing else set is its bare uri text; every other
  // target (an AoR one always) is an object.
  Value to_value() const;
};

// The caller's ringback during a bridging dial: the server's default (true),
// none (false), or a tone preset or cadence.
struct Ringback {
  struct Enabled {
    bool on;
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };
  struct Tone {
    std::string tone;
    friend bool operator==(const Tone&, const Tone&) = default;
  };
  std::variant<Enabled, Tone> value;

  static Ringback enabled(bool on) { return {Enabled{on}}; }
  static Ringback tone(std::string text) { return {Tone{std::move(text)}}; }
  friend bool operator==(const Ringback&, const Ringback&) = default;
};

// What the server does when a branch answers. Only a bridging dial has a
// ringback.
struct OnAnswer {
  struct Connect {};
  struct Bridge {
    std::optional<Ringback> ringback = {};
  };
  std::variant<Connect, Bridge> value;

  static OnAnswer connect() { return {Connect{}}; }
  static OnAnswer bridge(std::optional<Ringback> ringback = std::nullopt) { return {Bridge{std::move(ringback)}}; }
};

struct DialOptions {
  std::optional<DialStrategy> strategy = {};
  std::optional<std::uint32_t> timeout = {};
  HeaderList headers = {};
  std::optional<std::string> profile = {};
  std::optional<std::string> from = {};
  std::optional<std::string> from_display = {};
  std::optional<std::string> p_asserted_identity = {};
  std::optional<Privacy> privacy = {};
  std::optional<OnAnswer> on_answer = {};

  // Adds the set options to `args`; "headers" only when there is a pair.
  void insert_into(Value& args) const;
};

// The items that read as DialBranchPayload, in order; the others are skipped.
std::vector<DialBranchPayload> parse_branches(std::span<const Value> items);

struct DialReply {
  std::string channel;
  std::optional<std::uint64_t> targets = {};
  std::optional<std::string> strategy = {};  // as the server wrote it
  std::optional<std::uint32_t> timeout = {};
  std::optional<std::string> on_answer = {};  // as the server wrote it
  std::optional<std::string> group_id = {};
  std::optional<std::uint32_t> total_timeout = {};
  std::optional<Ringback> ringback = {};
  std::vector<DialBranchPayload> branches;

  // Never fails: members of another type count as absent, the channel falls
  // back to `fallback_channel`, unreadable branches are dropped.
  static DialReply from_result(const Value& result, std::string_view fallback_channel);
};

// The reply as the application sees it: "channel", "targets", "strategy" and
// "timeout" always; "on_answer", "group_id", "total_timeout", "ringback" and
// "branches" as well when the server wrote an "on_answer". Absent values are
// null.
Value dial_reply_to_value(const DialReply& reply);

// {"targets": [...]} plus the set options.
Value dial_args(const std::vector<DialTarget>& targets, const DialOptions& options);

boost::asio::awaitable<Result<DialReply>> dial(std::shared_ptr<CallHandle> handle, std::vector<DialTarget> targets,
                                               DialOptions options);

}  // namespace tavrin_control_client
