#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <tuple>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <tavrin_control_client/accept_loop.hpp>

#include "run_async.hpp"

namespace tavrin_control_client {
namespace {

using boost::system::error_code;
using boost::system::system_category;

TEST(AcceptLoop, WhichErrorsBelongToOnePendingConnection) {
  struct Case {
    int error;
    bool per_connection;
  };
  const Case cases[] = {
      {ECONNABORTED, true}, {EPROTO, true},      {ENETDOWN, true},     {ENOPROTOOPT, true},
      {EHOSTDOWN, true},    {ENONET, true},      {EHOSTUNREACH, true}, {EOPNOTSUPP, true},
      {ENETUNREACH, true},  {EMFILE, false},     {ENFILE, false},      {ENOBUFS, false},
      {ENOMEM, false},      {EBADF, false},      {EINVAL, false},      {ENOTSOCK, false},
      {EPERM, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accept_error_is_per_connection(error_code(c.error, system_category())), c.per_connection)
        << c.error << " " << error_code(c.error, system_category()).message();
  }
  // The same numbers in another category are not accept(2) errors.
  EXPECT_FALSE(accept_error_is_per_connection(error_code(ECONNABORTED, boost::system::generic_category())));
}

// Plays a script of accept outcomes; connections are numbers.
struct Script {
  std::deque<std::tuple<error_code, int>> outcomes;
  std::vector<int> started;
};

awaitable<ClientError> run_script(Script& script) {
  auto next = [&script]() -> awaitable<std::tuple<error_code, int>> {
    auto outcome = script.outcomes.front();
    script.outcomes.pop_front();
    co_return outcome;
  };
  co_return co_await run_accept_loop(next, [&script](int c) { script.started.push_back(c); });
}

TEST(AcceptLoop, OnePeerFailingDuringAcceptDoesNotStopTheLoop) {
  Script script;
  script.outcomes = {{error_code{}, 1},
                     {error_code(ECONNABORTED, system_category()), 0},
                     {error_code{}, 2},
                     {error_code(EPROTO, system_category()), 0},
                     {error_code{}, 3},
                     {error_code(EMFILE, system_category()), 0},
                     {error_code{}, 4}};
  auto error = tavrin_test::run_async(run_script(script));
  EXPECT_EQ(script.started, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(error.message(), "websocket error: accept: " + error_code(EMFILE, system_category()).message());
  EXPECT_EQ(script.outcomes.size(), 1u);  // nothing accepted after the fatal error
}

}  // namespace
}  // namespace tavrin_control_client
