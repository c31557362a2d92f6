// The call handle: its fields from either origin and its one-reader queue.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/runtime.hpp>

#include "run_async.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;

SipEvent named(std::string name) {
  EventFrame frame;
  frame.event = std::move(name);
  frame.channel = "ch";
  return SipEvent::from_frame(std::move(frame));
}

TEST(CallHandle, SnapshotWithoutVarsStillCarriesEveryKey) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  ChannelSnapshot snapshot;
  snapshot.channel = "ch";
  auto call = CallHandle::from_snapshot(snapshot, nullptr, std::move(rx));
  EXPECT_TRUE(call->reattached);
  EXPECT_EQ(call->call_id, std::optional<std::string>(""));
  EXPECT_EQ(call->sip_call_id, std::optional<std::string>(""));
  EXPECT_EQ(call->app, std::nullopt);
  EXPECT_EQ(call->payload.dump(), R"({"call_id":"","channel":"ch","sip_call_id":"","state":"","vars":{}})");
}

TEST(CallHandle, OneReaderAtATime) {
  auto [tx, rx] = make_unbounded_queue<SipEvent>();
  EventFrame start;
  start.event = "StasisStart";
  start.channel = "ch";
  auto call = CallHandle::from_stasis_start(std::move(start), nullptr, std::move(rx));

  auto first = boost::asio::co_spawn(runtime::executor(), call->next_event(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime::executor(), call->next_event(), boost::asio::use_future);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

  tx.push(named("PlayStarted"));
  // Exactly one reader gets it; the other still waits.
  std::future<std::optional<SipEvent>>* ready = nullptr;
  for (int i = 0; i < 5000 && !ready; ++i) {
    if (first.wait_for(1ms) == std::future_status::ready) ready = &first;
    else if (second.wait_for(0ms) == std::future_status::ready) ready = &second;
  }
  ASSERT_NE(ready, nullptr);
  auto& got = *ready;
  auto& waiting = ready == &first ? second : first;
  EXPECT_EQ(got.get()->kind.name(), "PlayStarted");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  tx.push(named("PlayFinished"));
  tx = QueueSender<SipEvent>();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->kind.name(), "PlayFinished");
  EXPECT_EQ(tavrin_test::run_async(call->next_event(), 5s), std::nullopt);
}

}  // namespace
}  // namespace tavrin_control_client
