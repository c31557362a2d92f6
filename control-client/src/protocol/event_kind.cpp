/*
 * Maps event names from the wire to EventKind. A name in the fixed table becomes the Named value
 * at its index, while anything else is kept as its own text, and name() gives either one back.
 * SipEvent pairs a frame with its parsed kind and a copy of its payload.
 */
#include <tavrin_control_client/event_kind.hpp>

#include <array>

namespace tavrin_control_client {
namespace {

// The order must match EventKind::Named, because a name's index is cast to and from that enum.
constexpr std::array<std::string_view, EventKind::named_count> names{
    "StasisStart",     "StasisEnd",        "ChannelStateChange", "ChannelHangupRequest", "ChannelDtmfReceived",
    "PlayStarted",     "TransferRequested", "TransferTimedOut",  "TransferProgress",     "TransferCompleted",
    "TransferFailed",  "ChannelBridged",    "BridgeFailed",      "ChannelUnbridged",     "PeerReplaced",
    "ReplaceFailed",   "PlayFinished",      "WsTeeStarted",      "WsTeeEnded",           "WsBridgeStarted",
    "WsBridgeEnded",   "MediaSummary",      "MediaStarted",      "DialBranch",           "DialBranchFailed",
    "DialAnswered",    "DialFailed",        "DialogStateChanged"};

}  // namespace

EventKind EventKind::parse(std::string_view name) {
  // Matching is exact and case-sensitive; an unknown name is kept rather than treated as an error.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return EventKind(static_cast<Named>(i));
  return EventKind(std::string(name));
}

std::string_view EventKind::wire_name(Named n) { return names[static_cast<std::size_t>(n)]; }

std::string_view EventKind::name() const {
  if (const auto* n = std::get_if<Named>(&value_)) return wire_name(*n);
  return std::get<std::string>(value_);
}

std::optional<EventKind::Named> EventKind::named() const {
  if (const auto* n = std::get_if<Named>(&value_)) return *n;
  return std::nullopt;
}

EventKind EventFrame::kind() const { return EventKind::parse(event); }

SipEvent SipEvent::from_frame(EventFrame frame) {
  EventKind kind = frame.kind();
  Value payload = frame.payload;
  return SipEvent{std::move(kind), std::move(payload), std::move(frame)};
}

}  // namespace tavrin_control_client
