/*
 * Exercises the process-wide log sink: logging with no sink installed, delivery of level, target,
 * message and fields, removing and swapping sinks while other threads log, the fixed target and
 * level names, and the bounded wait of the test capture. Each test that installs a sink either
 * uses ScopedLogCapture, which removes it at the end of the scope, or sets the sink back to
 * nullptr itself, so no sink is left installed for a later test.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/log.hpp>

#include "log_capture.hpp"

namespace tcc = tavrin_control_client;

namespace {

// Counts events without keeping them; the counter is atomic because several logging threads may
// call log on the same sink at once.
class CountingSink : public tcc::LogSink {
 public:
  void log(const tcc::LogEvent&) override { ++count; }
  std::atomic<int> count{0};
};

}  // namespace

// With no sink, log_enabled is false and the log call must simply return; nothing is asserted
// beyond that.
TEST(Log, NothingIsInstalledByDefaultAndLoggingThenDoesNothing) {
  tcc::set_log_sink(nullptr);
  EXPECT_FALSE(tcc::log_enabled());
  tcc::log(tcc::Level::Warn, tcc::targets::session, "control: nobody listens", {{"id", "c-1"}});
}

TEST(Log, SinkReceivesLevelTargetMessageAndFields) {
  tavrin_test::ScopedLogCapture capture;
  EXPECT_TRUE(tcc::log_enabled());
  std::string id = "c-7";
  tcc::log(tcc::Level::Debug, tcc::targets::session, "control: reply for unknown/expired id \u2014 dropping",
           {{"id", id}, {"other", std::nullopt}});
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, tcc::Level::Debug);
  EXPECT_EQ(e.target, "tavrin_control_client::session");
  EXPECT_EQ(e.message, "control: reply for unknown/expired id \xE2\x80\x94 dropping");
  using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(e.fields, (Fields{{"id", "c-7"}, {"other", std::nullopt}}));
  EXPECT_TRUE(e.has_field("other"));
  EXPECT_FALSE(e.field("other"));
}

TEST(Log, RemovingTheSinkStopsDelivery) {
  auto sink = std::make_shared<CountingSink>();
  tcc::set_log_sink(sink);
  tcc::log(tcc::Level::Info, tcc::targets::client, "control: one");
  tcc::set_log_sink(nullptr);
  EXPECT_FALSE(tcc::log_enabled());
  tcc::log(tcc::Level::Info, tcc::targets::client, "control: two");
  EXPECT_EQ(sink->count, 1);
}

TEST(Log, TargetsAndLevelNames) {
  EXPECT_EQ(tcc::targets::client, "tavrin_control_client::client");
  EXPECT_EQ(tcc::targets::server, "tavrin_control_client::server");
  EXPECT_EQ(tcc::targets::sip, "tavrin_control_client::sip");
  EXPECT_EQ(tcc::targets::sip_app_event, "tavrin_control_client::sip::app_event");
  EXPECT_EQ(tcc::level_name(tcc::Level::Trace), "TRACE");
  EXPECT_EQ(tcc::level_name(tcc::Level::Debug), "DEBUG");
  EXPECT_EQ(tcc::level_name(tcc::Level::Info), "INFO");
  EXPECT_EQ(tcc::level_name(tcc::Level::Warn), "WARN");
}

TEST(Log, SwappingSinksWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop) tcc::log(tcc::Level::Trace, tcc::targets::sip, "control(sip): busy", {{"channel", "ch-1"}});
    });
  }
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  // The pattern cycles a, b, nothing as i % 3 is 0, 1, 2; the last pass, i = 1999, leaves b
  // installed until a replaces it on the next line.
  for (int i = 0; i < 2000; ++i) tcc::set_log_sink(i % 3 == 2 ? nullptr : (i % 3 == 0 ? a : b));
  tcc::set_log_sink(a);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (a->count == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // A sink that has been replaced may still finish an event it was given,
  // but is never used after that: dropping our reference is safe.
  std::weak_ptr<CountingSink> b_watch = b;
  // This drops the only reference the test holds to b; after the loggers stop and the sink is
  // cleared, the expired weak pointer shows the library kept none of its own.
  b.reset();
  stop = true;
  for (auto& t : loggers) t.join();
  tcc::set_log_sink(nullptr);
  EXPECT_TRUE(b_watch.expired());
  EXPECT_GT(a->count, 0);
}

TEST(LogCapture, WaitsBoundedForAnEvent) {
  tavrin_test::ScopedLogCapture capture;
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tcc::log(tcc::Level::Warn, tcc::targets::sip, "control(sip): call handler returned an error", {{"error", "x"}});
  });
  auto e = capture->wait_for_message("control(sip): call handler returned an error");
  later.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->field("error"), "x");
  // A message that is never logged gives nullopt once the 10 ms bound runs out, instead of the 5 s
  // default.
  EXPECT_FALSE(capture->wait_for_message("never logged", std::chrono::milliseconds(10)));
}
