#pragma once
// A Transport that records each command it is given (the arguments as the
// JSON writer writes them) and answers every one with the same scripted
// outcome, plus a call handle over it and a runner for verb operations.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/transport.hpp>

#include "json_text.hpp"
#include "run_async.hpp"

namespace tavrin_test {

struct SentCommand {
  std::optional<std::string> module;
  std::string verb;
  std::string target;  // written JSON
  std::string args;    // written JSON
};

class ScriptedTransport : public tavrin_control_client::Transport {
 public:
  using Value = tavrin_control_client::Value;
  template <class T>
  using Result = tavrin_control_client::Result<T>;

  explicit ScriptedTransport(Result<Value> answer) : answer_(std::move(answer)) {}

  awaitable<Result<Value>> command(std::optional<std::string> module, std::string verb, Value target,
                                   Value args) override {
    SentCommand sent{std::move(module), std::move(verb), text_of(target), text_of(args)};
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(sent));
    co_return answer_;
  }

  std::vector<SentCommand> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Result<Value> answer_;
  mutable std::mutex mutex_;
  std::vector<SentCommand> sent_;
};

// A call whose channel id is `channel` and whose commands go to `transport`.
inline std::shared_ptr<tavrin_control_client::CallHandle> call_over(
    std::shared_ptr<tavrin_control_client::Transport> transport, std::string channel = "c1") {
  auto [tx, rx] = tavrin_control_client::make_unbounded_queue<tavrin_control_client::SipEvent>();
  return std::make_shared<tavrin_control_client::CallHandle>(std::move(channel), std::nullopt, std::nullopt,
                                                             std::nullopt, nullptr, std::move(transport),
                                                             std::move(rx), false);
}

// An operation's outcome as one text: "ok" for success without a value, the
// value's JSON for one with a value, "error: " and the message for a failure.
inline std::string outcome(const tavrin_control_client::Result<void>& r) {
  return r ? "ok" : "error: " + r.error().message();
}
inline std::string outcome(const tavrin_control_client::Result<tavrin_control_client::Value>& r) {
  return r ? text_of(*r) : "error: " + r.error().message();
}

using Operation =
    std::function<awaitable<std::string>(std::shared_ptr<tavrin_control_client::CallHandle>)>;

// One row of an operation table: what is run, and what must go out.
struct OperationCase {
  const char* name;
  Operation run;
  const char* verb;
  const char* args;
  // The outcome when the server answers with the scripted result.
  const char* on_ok;
};

// Runs every row twice: once answered with `ok_result` (the verb, target and
// arguments sent, and the outcome, must match the row), once refused by the
// server (the refusal must come back unchanged).
inline void check_operations(const std::vector<OperationCase>& cases,
                             const tavrin_control_client::Value& ok_result) {
  using namespace tavrin_control_client;
  const auto refusal = ClientError::rejected(ControlErrorCode::NotFound, "no such channel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = std::make_shared<ScriptedTransport>(ok_result);
    EXPECT_EQ(run_async(c.run(call_over(answered)), std::chrono::seconds(5)), c.on_ok);
    auto sent = answered->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].module, std::optional<std::string>("sip"));
    EXPECT_EQ(sent[0].verb, c.verb);
    EXPECT_EQ(sent[0].target, R"({"channel":"c1"})");
    EXPECT_EQ(sent[0].args, c.args);

    auto refused = std::make_shared<ScriptedTransport>(std::unexpected(refusal));
    EXPECT_EQ(run_async(c.run(call_over(refused)), std::chrono::seconds(5)), "error: " + refusal.message());
    EXPECT_EQ(refused->sent().size(), 1u);
  }
}

}  // namespace tavrin_test
