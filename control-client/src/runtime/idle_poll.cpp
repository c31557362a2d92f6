#include <tavrin_control_client/runtime/idle_poll.hpp>

#include <boost/asio/io_context.hpp>

#include <tavrin_control_client/sync/cpu_relax.hpp>

namespace tavrin_control_client::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Each look at the context takes its lock and asks the kernel for ready
// sockets, so the poller waits a little between looks.
constexpr int relaxes_between_looks = 32;

class Seat {
 public:
  explicit Seat(PollSeats& seats) noexcept : seats_(seats), held_(seats.take()) {}
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;
  ~Seat() {
    if (held_) seats_.give();
  }
  explicit operator bool() const noexcept { return held_; }

 private:
  PollSeats& seats_;
  const bool held_;
};

// True when a look before `until` found work (and ran it).
bool poll_until(boost::asio::io_context& context, PollSeats& seats, Clock::time_point until) {
  Seat seat(seats);
  if (!seat) return false;
  do {
    for (int i = 0; i < relaxes_between_looks; ++i) cpu_relax();
    if (context.poll() > 0) return true;
  } while (Clock::now() < until && !context.stopped());
  return false;
}

}  // namespace

void run_polling(boost::asio::io_context& context, PollSeats& seats) {
  PollWindow window;
  for (;;) {
    context.poll();  // runs every handler that is ready, those they make ready included
    if (context.stopped()) return;
    const auto idle_from = Clock::now();
    if (window.length() > PollWindow::duration::zero() && poll_until(context, seats, idle_from + window.length()))
      continue;
    if (context.stopped()) return;
    if (context.run_one() == 0) return;  // stopped: the worker keeps a work guard otherwise
    window.slept(Clock::now() - idle_from);
  }
}

}  // namespace tavrin_control_client::runtime
