#pragma once
// What the dial-out client hands its router: an inbound event, or a channel
// from the resync after a reconnect.

#include <variant>

#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/results.hpp>

namespace tavrin_control_client {

struct SipInput {
  // EventFrame: an event (SipInput::Event); ChannelSnapshot: a re-attach (SipInput::Reattach).
  std::variant<EventFrame, ChannelSnapshot> value;
};

}  // namespace tavrin_control_client
