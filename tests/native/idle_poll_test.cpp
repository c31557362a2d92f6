/*
 * Tests three idle-polling pieces of the runtime. PollWindow computes a polling length from the
 * idle waits reported to it, and PollSeats counts how many callers may hold a seat at once.
 * `run_polling` runs an io_context given a PollSeats. PolledContext starts `run_polling` on its
 * own thread. The RunPolling tests post work, timers, stops and a throwing handler to it, and
 * check with bounded waits that each one is run or ends the loop.
 */
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime/idle_poll.hpp>

namespace asio = boost::asio;
namespace rt = tavrin_control_client::runtime;
using namespace std::chrono_literals;
using Window = rt::PollWindow;

// Traced by the cases: a fresh window has length cap, and each wait longer than cap halves it
// (cap/2, then cap/4); seven such waits bring it to zero. A wait of at most cap leaves a non-zero
// length unchanged. Once the length is zero, only `rearm_after` short waits in a row restore cap,
// and any long wait among them starts that count again.
TEST(PollWindow, FollowsTheWaitsItSees) {
  struct Case {
    const char* what;
    std::vector<Window::duration> idles;
    Window::duration expected;
  };
  const auto long_waits = [](int n) { return std::vector<Window::duration>(static_cast<std::size_t>(n), 1ms); };
  const auto then = [](std::vector<Window::duration> a, std::vector<Window::duration> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Exactly `rearm_after` short waits, the smallest run that restores the cap.
  const std::vector<Window::duration> short_in_a_row(Window::rearm_after, 30us);
  std::vector<Window::duration> alternating;  // a command's reply, then a long pause before the next
  for (int i = 0; i < 10; ++i) alternating.insert(alternating.end(), {30us, 1ms});
  const Case cases[] = {
      {"fresh", {}, Window::cap},
      {"a long wait halves it", {1ms}, Window::cap / 2},
      {"two long waits", {1ms, 5s}, Window::cap / 4},
      {"long waits end polling", long_waits(7), Window::duration::zero()},
      {"and it stays ended", long_waits(10), Window::duration::zero()},
      {"one short wait does not restore it", then(long_waits(7), {30us}), Window::duration::zero()},
      {"short waits between long ones never restore it", then(long_waits(7), alternating), Window::duration::zero()},
      {"short waits alone in a row restore the cap", then(long_waits(7), short_in_a_row), Window::cap},
      {"a long wait among them starts the count again",
       then(then(long_waits(7), {30us, 30us, 1ms}), std::vector<Window::duration>(Window::rearm_after - 1, 30us)),
       Window::duration::zero()},
      {"a short wait leaves a window that still polls", {1ms, 30us}, Window::cap / 2},
      {"a wait of the cap is short", then(long_waits(7), std::vector<Window::duration>(Window::rearm_after, Window::cap)),
       Window::cap},
      {"a wait just past the cap is long", {Window::cap + 1ns}, Window::cap / 2},
  };
  for (const auto& c : cases) {
    Window window;
    for (auto idle : c.idles) window.slept(idle);
    EXPECT_EQ(window.length(), c.expected) << c.what;
  }
}

// `take` succeeds while fewer than the limit are held, and `give` frees one. With a limit of zero,
// `take` never succeeds.
TEST(PollSeats, SeatsAtMostTheLimit) {
  rt::PollSeats two(2);
  EXPECT_TRUE(two.take());
  EXPECT_TRUE(two.take());
  EXPECT_FALSE(two.take());
  two.give();
  EXPECT_TRUE(two.take());

  rt::PollSeats none(0);
  EXPECT_FALSE(none.take());
}

namespace {

// A context run by run_polling on a thread of its own, kept running by a
// work guard until the test stops it.
struct PolledContext {
  // The work guard keeps `run_polling` from returning when the queue runs empty, so only `stop()`
  // ends it.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
  rt::PollSeats seats{1};
  // Declared last because members are built in declaration order, and this thread uses `context`
  // and `seats` as soon as it starts.
  std::future<void> ended = std::async(std::launch::async, [this] { rt::run_polling(context, seats); });

  // Stops the context first so that `run_polling` returns; the wait is bounded at 5 s.
  ~PolledContext() {
    context.stop();
    if (ended.valid()) ended.wait_for(5s);
  }

  [[nodiscard]] bool ends_within(std::chrono::milliseconds limit) {
    return ended.wait_for(limit) == std::future_status::ready;
  }

  // Posts from this thread and waits (bounded) for the handler to have run.
  [[nodiscard]] bool runs_posted() {
    // Returns true only if the posted handler ran within 5 s.
    std::promise<void> ran;
    asio::post(context, [&] { ran.set_value(); });
    return ran.get_future().wait_for(5s) == std::future_status::ready;
  }
};

}  // namespace

TEST(RunPolling, RunsWorkThatComesWhilePollingOrAsleep) {
  PolledContext polled;
  EXPECT_TRUE(polled.runs_posted());
  // Back to back: the thread is still polling for the next.
  EXPECT_TRUE(polled.runs_posted());
  // Well past any window: the thread sleeps, and a post must wake it.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(polled.runs_posted());
  }
  std::promise<void> fired;
  // Checks that a timer coming due also wakes the thread, not only a post.
  asio::steady_timer timer(polled.context, 2ms);
  timer.async_wait([&](boost::system::error_code) { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RunPolling, ReturnsOnceStopped) {
  {
    // After 20 ms the thread has gone to sleep, and `stop()` from another thread must still make
    // `run_polling` return.
    PolledContext asleep;
    ASSERT_TRUE(asleep.runs_posted());
    std::this_thread::sleep_for(20ms);
    asleep.context.stop();
    EXPECT_TRUE(asleep.ends_within(5s));
  }
  {
    PolledContext polling;
    // The stop is issued from a handler on the polled thread itself.
    asio::post(polling.context, [&] { polling.context.stop(); });
    EXPECT_TRUE(polling.ends_within(5s));
  }
}

// A handler's exception leaves `run_polling` and is stored in the future, so `get()` rethrows it.
// The seat is given back, so the single seat can be taken again.
TEST(RunPolling, PassesOnAHandlersExceptionAndGivesBackItsSeat) {
  PolledContext polled;
  // Thrown by a timer that comes due while the thread polls after the post.
  asio::steady_timer timer(polled.context);
  asio::post(polled.context, [&] {
    // The timer is armed from a handler so that it comes due 50 us later, while the thread is
    // polling after that post.
    timer.expires_after(50us);
    timer.async_wait([](boost::system::error_code) { throw std::runtime_error("from a handler"); });
  });
  ASSERT_TRUE(polled.ends_within(5s));
  EXPECT_THROW(polled.ended.get(), std::runtime_error);
  EXPECT_TRUE(polled.seats.take());
}
