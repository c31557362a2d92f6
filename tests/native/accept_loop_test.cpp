/*
 * Tests run_accept_loop and the two predicates that sort accept errors into per-connection errors,
 * resource shortages and fatal errors. Script stands in for the listener: next pops scripted
 * outcomes, started records the connections handed on, and pause notes each length without
 * waiting, so skipping, backoff and the end of the loop can be checked exactly. A separate test
 * uses a real pause, cut short by a 100 ms deadline, to show that cancellation ends the loop with
 * operation_aborted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <tuple>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <tavrin_control_client/accept_loop.hpp>
#include <tavrin_control_client/sync/timeout.hpp>

#include "log_capture.hpp"
#include "run_async.hpp"
#include "waiting.hpp"

namespace tavrin_control_client {
namespace {

using boost::system::error_code;
using boost::system::system_category;
using namespace tavrin_test;

TEST(AcceptLoop, HowEachAcceptErrorIsTaken) {
  // fatal stands for errors that neither predicate accepts.
  enum Kind { per_connection, shortage, fatal };
  struct Case {
    int error;
    Kind kind;
  };
  const Case cases[] = {
      {ECONNABORTED, per_connection}, {EPROTO, per_connection},    {ENETDOWN, per_connection},
      {ENOPROTOOPT, per_connection},  {EHOSTDOWN, per_connection}, {ENONET, per_connection},
      {EHOSTUNREACH, per_connection}, {EOPNOTSUPP, per_connection}, {ENETUNREACH, per_connection},
      {EMFILE, shortage},             {ENFILE, shortage},          {ENOBUFS, shortage},
      {ENOMEM, shortage},             {EBADF, fatal},              {EINVAL, fatal},
      {ENOTSOCK, fatal},              {EPERM, fatal},
  };
  for (const auto& c : cases) {
    const error_code ec(c.error, system_category());
    // Streamed with the number and its message, so a failing case names the errno.
    EXPECT_EQ(accept_error_is_per_connection(ec), c.kind == per_connection) << c.error << " " << ec.message();
    EXPECT_EQ(accept_error_is_resource_shortage(ec), c.kind == shortage) << c.error << " " << ec.message();
  }
  // The same numbers in another category are not accept(2) errors.
  EXPECT_FALSE(accept_error_is_per_connection(error_code(ECONNABORTED, boost::system::generic_category())));
  // Only system_category codes count; the same number in generic_category is rejected.
  EXPECT_FALSE(accept_error_is_resource_shortage(error_code(EMFILE, boost::system::generic_category())));
}

// Plays a script of accept outcomes; connections are numbers. Pauses take
// no time and are noted.
struct Script {
  // Each outcome is an error code and a connection number, and the number is used only when the
  // code is empty.
  std::deque<std::tuple<error_code, int>> outcomes;
  std::vector<int> started;
  std::vector<std::chrono::milliseconds> pauses;
};

awaitable<ClientError> run_script(Script& script) {
  // next pops without checking, so every script must reach a fatal error before its outcomes run
  // out.
  auto next = [&script]() -> awaitable<std::tuple<error_code, int>> {
    auto outcome = script.outcomes.front();
    script.outcomes.pop_front();
    co_return outcome;
  };
  auto pause = [&script](std::chrono::milliseconds length) -> awaitable<void> {
    script.pauses.push_back(length);
    co_return;
  };
  co_return co_await run_accept_loop(next, [&script](int c) { script.started.push_back(c); }, pause);
}

error_code os_error(int e) { return error_code(e, system_category()); }

TEST(AcceptLoop, OnePeerFailingDuringAcceptDoesNotStopTheLoop) {
  Script script;
  // The aborted and protocol errors are skipped with no pause, EBADF ends the loop, and connection
  // 4 is never taken.
  script.outcomes = {{error_code{}, 1}, {os_error(ECONNABORTED), 0}, {error_code{}, 2}, {os_error(EPROTO), 0},
                     {error_code{}, 3}, {os_error(EBADF), 0},        {error_code{}, 4}};
  auto error = tavrin_test::run_async(run_script(script));
  EXPECT_EQ(script.started, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(script.pauses.empty());
  EXPECT_EQ(error.message(), "websocket error: accept: " + os_error(EBADF).message());
  EXPECT_EQ(script.outcomes.size(), 1u);  // nothing accepted after the fatal error
}

TEST(AcceptLoop, ResourceShortagesPauseLongerEachTimeUntilAConnectionIsAccepted) {
  ScopedLogCapture logs;
  Script script;
  // Pauses start at 50 ms and double up to a 1000 ms cap: seven EMFILEs give 50, 100, 200, 400,
  // 800, 1000, 1000.
  for (int i = 0; i < 7; ++i) script.outcomes.emplace_back(os_error(EMFILE), 0);
  // An accepted connection resets the backoff, so the next shortage pauses 50 ms again.
  script.outcomes.emplace_back(error_code{}, 1);
  script.outcomes.emplace_back(os_error(ENFILE), 0);
  script.outcomes.emplace_back(os_error(ECONNABORTED), 0);  // skipped, and the pause goes on growing
  script.outcomes.emplace_back(os_error(ENOBUFS), 0);
  script.outcomes.emplace_back(os_error(ENOMEM), 0);
  script.outcomes.emplace_back(error_code{}, 2);
  script.outcomes.emplace_back(os_error(EINVAL), 0);
  auto error = tavrin_test::run_async(run_script(script));
  EXPECT_EQ(script.started, (std::vector<int>{1, 2}));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(script.pauses,
            (std::vector<ms>{ms(50), ms(100), ms(200), ms(400), ms(800), ms(1000), ms(1000), ms(50), ms(100), ms(200)}));
  EXPECT_EQ(error.message(), "websocket error: accept: " + os_error(EINVAL).message());

  // One WARN per pause, naming the error.
  auto paused = logs->with_message("control: accept failed \u2014 retrying");
  // Ten pauses give exactly ten warnings, in the same order as the errors.
  ASSERT_EQ(paused.size(), 10u);
  const int errors[] = {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, ENFILE, ENOBUFS, ENOMEM};
  for (std::size_t i = 0; i < paused.size(); ++i) {
    EXPECT_EQ(paused[i].level, Level::Warn);
    EXPECT_EQ(paused[i].target, targets::server);
    EXPECT_EQ(paused[i].field("error"), os_error(errors[i]).message());
  }
}

TEST(AcceptLoop, ACancelledPauseEndsTheLoop) {
  std::atomic<bool> cancelled{false};
  int accepts = 0;
  // Every accept fails with EMFILE, so the loop goes straight into its first pause.
  auto next = [&accepts]() -> awaitable<std::tuple<error_code, int>> {
    ++accepts;
    co_return std::tuple{os_error(EMFILE), 0};
  };
  auto pause = [&cancelled](std::chrono::milliseconds) -> awaitable<void> {
    // The pause would last a minute; the test expects `cancelled` to be set once the deadline cuts
    // it short.
    co_await tavrin_test::after(std::chrono::milliseconds(60000), 0, &cancelled);
  };
  auto loop = [&]() -> awaitable<bool> {
    try {
      co_await run_accept_loop(next, [](int) {}, pause);
    } catch (const boost::system::system_error& e) {
      // Cancellation reaches here as a system_error carrying operation_aborted; ending in any
      // other way yields false.
      co_return e.code() == boost::asio::error::operation_aborted;
    }
    co_return false;
  };
  // Cancelled while it pauses: it ends at once, by operation_aborted.
  const auto started = std::chrono::steady_clock::now();
  auto aborted = tavrin_test::run_async(with_deadline(loop(), deadline_after(std::chrono::milliseconds(100))));
  // Far under the minute-long pause, so the loop must have ended at the deadline rather than after
  // its pause.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(cancelled);
  // A single accept shows the loop ended in its first pause, not after it.
  EXPECT_EQ(accepts, 1);
  EXPECT_EQ(aborted, std::optional<bool>(true));
}

}  // namespace
}  // namespace tavrin_control_client
