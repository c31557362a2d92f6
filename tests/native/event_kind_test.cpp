/*
 * Checks that `EventKind::parse` maps each named event string to the enumerator at the same index
 * and back again. Any other string (case, whitespace, prefix, suffix, empty, embedded NUL or
 * non-UTF-8 variants) must become an Other kind that keeps the exact bytes as its name. Also
 * checks that `SipEvent::from_frame` takes its kind and payload from a deserialized EventFrame and
 * keeps the frame itself.
 */
#include <string>

#include <gtest/gtest.h>

#include <tavrin_control_client/event_kind.hpp>

namespace tavrin_control_client {
namespace {

using Named = EventKind::Named;

TEST(EventKind, TheNamedKindsInOrderRoundTrip) {
  // The order of this list must match the order of the Named enumerators, because the loop
  // compares each index with the enum's value. The `static_assert` ties the count to
  // `named_count`.
  constexpr std::string_view names[] = {
      "StasisStart",      "StasisEnd",         "ChannelStateChange", "ChannelHangupRequest", "ChannelDtmfReceived",
      "PlayStarted",      "TransferRequested", "TransferTimedOut",   "TransferProgress",     "TransferCompleted",
      "TransferFailed",   "ChannelBridged",    "BridgeFailed",       "ChannelUnbridged",     "PeerReplaced",
      "ReplaceFailed",    "PlayFinished",      "WsTeeStarted",       "WsTeeEnded",           "WsBridgeStarted",
      "WsBridgeEnded",    "MediaSummary",      "MediaStarted",       "DialBranch",           "DialBranchFailed",
      "DialAnswered",     "DialFailed",        "DialogStateChanged"};
  static_assert(std::size(names) == EventKind::named_count);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EventKind kind = EventKind::parse(names[i]);
    ASSERT_TRUE(kind.named().has_value()) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*kind.named()), i) << names[i];
    EXPECT_EQ(kind.name(), names[i]);
    EXPECT_FALSE(kind.is_other());
    EXPECT_EQ(EventKind(static_cast<Named>(i)), kind);
  }
}

TEST(EventKind, AnythingElseIsOtherCarryingTheName) {
  // Matching is exact. The `string_view` built with length 12 keeps the embedded NUL, so
  // "Stasis\0Start" is compared whole rather than cut short at "Stasis".
  const std::string_view others[] = {"Stasisstart", "stasisstart", "StasisStart ", " StasisStart", "Stasis",
                                     "StasisStartX", "", std::string_view("Stasis\0Start", 12), "\xC3\xA9v\xFF"};
  for (std::string_view name : others) {
    EventKind kind = EventKind::parse(name);
    EXPECT_TRUE(kind.is_other()) << name;
    EXPECT_FALSE(kind.named().has_value());
    EXPECT_FALSE(kind.is(Named::StasisStart));
    EXPECT_EQ(kind.name(), name);
    EXPECT_EQ(kind, EventKind::other(std::string(name)));
  }
  EXPECT_TRUE(EventKind::parse("StasisEnd").is(Named::StasisEnd));
  EXPECT_FALSE(EventKind::parse("StasisEnd").is(Named::StasisStart));
}

TEST(SipEvent, FromFrame) {
  // Parses the text and reads it as an EventFrame; on failure the reader's error text is attached
  // to the failed expectation.
  auto read_frame = [](std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value());
    auto frame = EventFrame::deserialize(*v);
    EXPECT_TRUE(frame.has_value()) << frame.error();
    return *frame;
  };

  SipEvent with_payload = SipEvent::from_frame(
      read_frame(R"({"type":"event","event":"DialBranch","channel":"ch","app":"a","payload":{"leg_id":"L1"}})"));
  EXPECT_TRUE(with_payload.kind.is(Named::DialBranch));
  EXPECT_EQ(with_payload.payload, (Value{{"leg_id", "L1"}}));
  EXPECT_EQ(with_payload.frame.payload, with_payload.payload);
  EXPECT_EQ(with_payload.frame.channel, "ch");
  EXPECT_EQ(with_payload.frame.app, "a");
  EXPECT_EQ(with_payload.frame.event, "DialBranch");

  // A frame with only type and event gives an Other kind, a null payload and no channel, and
  // `frame.kind()` agrees with the kind `from_frame` stored.
  SipEvent bare = SipEvent::from_frame(read_frame(R"({"type":"event","event":"Custom.Thing"})"));
  EXPECT_TRUE(bare.kind.is_other());
  EXPECT_EQ(bare.kind.name(), "Custom.Thing");
  EXPECT_TRUE(bare.payload.is_null());
  EXPECT_FALSE(bare.frame.channel.has_value());
  EXPECT_EQ(bare.frame.kind(), bare.kind);
}

}  // namespace
}  // namespace tavrin_control_client
