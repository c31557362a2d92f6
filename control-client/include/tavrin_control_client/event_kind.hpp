#pragma once
// Event names parsed into the kinds the library knows, and one routed event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tavrin_control_client/frames.hpp>

namespace tavrin_control_client {

class EventKind {
 public:
  enum class Named : std::uint8_t {
    StasisStart,
    StasisEnd,
    ChannelStateChange,
    ChannelHangupRequest,
    ChannelDtmfReceived,
    PlayStarted,
    TransferRequested,
    TransferTimedOut,
    TransferProgress,
    TransferCompleted,
    TransferFailed,
    ChannelBridged,
    BridgeFailed,
    ChannelUnbridged,
    PeerReplaced,
    ReplaceFailed,
    PlayFinished,
    WsTeeStarted,
    WsTeeEnded,
    WsBridgeStarted,
    WsBridgeEnded,
    MediaSummary,
    MediaStarted,
    DialBranch,
    DialBranchFailed,
    DialAnswered,
    DialFailed,
    DialogStateChanged,
  };
  static constexpr std::size_t named_count = 28;

  EventKind(Named n) : value_(n) {}  // NOLINT: implicit on purpose
  static EventKind other(std::string name) { return EventKind(std::move(name)); }

  // Byte-exact match against the 28 wire names; anything else is Other.
  static EventKind parse(std::string_view name);
  static std::string_view wire_name(Named n);

  std::string_view name() const;        // the wire name, or the Other text
  std::optional<Named> named() const;   // nullopt for Other
  bool is(Named n) const { return named() == n; }
  bool is_other() const { return std::holds_alternative<std::string>(value_); }

  friend bool operator==(const EventKind&, const EventKind&) = default;

 private:
  explicit EventKind(std::string other) : value_(std::move(other)) {}
  std::variant<Named, std::string> value_;
};

struct SipEvent {
  EventKind kind;
  Value payload;  // a copy of frame.payload
  EventFrame frame;

  static SipEvent from_frame(EventFrame frame);
};

}  // namespace tavrin_control_client
