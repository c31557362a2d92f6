#pragma once
// originate: place a new outbound call under a channel id the application
// chooses, to a URI or to every phone registered at an address-of-record.
// Sent with module "sip", verb "originate" and a null target over the
// dial-out client's transport; no call handle is involved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/transport.hpp>
#include <tavrin_control_client/verbs/dial.hpp>
#include <tavrin_control_client/verbs/header_list.hpp>
#include <tavrin_control_client/verbs/transfer.hpp>

namespace tavrin_control_client {

struct OriginateDestination {
  // A URI, resolved as written.
  struct To {
    std::string uri;
  };
  // Every phone registered at the AoR, each over its own flow.
  struct Aor {
    std::string aor;
    std::optional<DialStrategy> strategy = {};
    std::optional<std::uint64_t> total_timeout = {};  // seconds; 0 for none
  };
  std::variant<To, Aor> value;
};

// Exactly one way of negotiating the new leg's media.
struct MediaPlan {
  // The server anchors the leg on its media engine.
  struct Anchored {
    std::optional<std::string> profile = {};
    std::optional<std::string> ws_uri = {};
  };
  // The application's own SDP offer.
  struct Sdp {
    std::string sdp;
  };
  struct Body {
    std::string body;
    std::string content_type;
  };
  std::variant<Anchored, Sdp, Body> value;

  // Anchored: "media": true, "profile" and "ws_uri" when set; Sdp: "sdp";
  // Body: "body" and "content_type", both always.
  void insert_into(Value& args) const;
};

enum class Refresher : std::uint8_t { Uac, Uas, B2bua };

// "uac", "uas", "b2bua".
std::string_view wire_name(Refresher refresher);
// The wire text after folding ASCII capitals ("B2BUA"), or none.
std::optional<Refresher> refresher_from_text(std::string_view text);

// A field left out takes the server's default; nothing set is sent as {}.
struct SessionTimer {
  std::optional<std::uint32_t> expires = {};
  std::optional<std::uint32_t> min_se = {};
  std::optional<Refresher> refresher = {};
};

struct OriginateOptions {
  std::optional<std::string> from = {};
  std::optional<std::string> from_display = {};
  std::optional<std::string> to_display = {};
  std::optional<std::string> next_hop = {};
  std::optional<std::string> p_asserted_identity = {};
  std::optional<Privacy> privacy = {};
  HeaderList headers = {};
  std::optional<std::uint64_t> timeout = {};  // ring timeout, seconds
  std::optional<std::string> on_lost = {};
  HeaderList vars = {};  // channel variables
  std::optional<SessionTimer> session_timer = {};

  // Adds the set options; "headers" and "vars" only when they hold a pair.
  void insert_into(Value& args) const;
};

struct OriginateRequest {
  std::string channel;
  OriginateDestination destination;
  MediaPlan media;
  OriginateOptions options;
};

// "strategy" and "total_timeout", each when set: only for an AoR destination.
void aor_options_args(std::optional<DialStrategy> strategy, std::optional<std::uint64_t> total_timeout, Value& args);

// The whole argument object of the command.
Value originate_args(const OriginateRequest& request);

// The reply's "branches" when it is an array, read by parse_branches;
// otherwise none.
std::vector<DialBranchPayload> reply_branches(const Value& result);

// The reply as read for the request's destination form (not the reply's
// shape). Never fails: the channel falls back to the requested id, members
// of another type count as absent.
struct OriginateResult {
  struct To {
    std::string channel;
    std::optional<std::string> call_id = {};
    std::optional<std::string> sip_call_id = {};
    friend bool operator==(const To&, const To&) = default;
  };
  struct Aor {
    std::string channel;
    std::optional<std::string> group_id = {};
    std::optional<std::string> aor = {};
    std::optional<std::string> strategy = {};  // as the server wrote it
    std::optional<std::uint64_t> total_timeout = {};
    std::vector<DialBranchPayload> branches;
    friend bool operator==(const Aor&, const Aor&) = default;
  };
  std::variant<To, Aor> value;

  static OriginateResult from_result(const Value& result, const OriginateRequest& request);
  // Every field of the form, an absent one as null.
  Value to_value() const;
  friend bool operator==(const OriginateResult&, const OriginateResult&) = default;
};

// One command with module "sip", verb "originate", target null and `args`;
// yields the reply's result (null when it carries none).
boost::asio::awaitable<Result<Value>> send_originate(std::shared_ptr<Transport> transport, Value args);
// The request's argument object, sent once; its reply read for the request.
boost::asio::awaitable<Result<OriginateResult>> send_originate(std::shared_ptr<Transport> transport,
                                                               OriginateRequest request);

}  // namespace tavrin_control_client
