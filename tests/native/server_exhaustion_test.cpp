// A per-call server that runs out of descriptors: its accept loop pauses
// and goes on once connections end, whatever worker the next connection
// lands on. Each case runs in a fresh process of its own, so that the
// worker count can be chosen and the descriptor limit lowered without
// touching the other tests.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <tavrin_control_client/runtime.hpp>

#include "descriptors.hpp"
#include "log_capture.hpp"
#include "percall_dialer.hpp"
#include "serve_fixture.hpp"
#include "waiting.hpp"

namespace tavrin_control_client {
namespace {

using namespace tavrin_test;

constexpr std::string_view accept_paused = "control: accept failed \u2014 retrying";

[[noreturn]] void fail_child(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::_Exit(1);
}

using tavrin_test::open_descriptors;

void set_descriptor_limit(rlim_t soft) {
  if (!tavrin_test::set_descriptor_soft_limit(soft)) fail_child("cannot set the descriptor limit");
}

// Sockets opened while descriptors are plentiful, connected to the server
// once they are not: the server must accept each with a descriptor of its
// own, and soon has none.
std::vector<int> open_sockets(int count) {
  std::vector<int> sockets;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_child("cannot open the flood's sockets");
    sockets.push_back(fd);
  }
  return sockets;
}

void connect_all(const std::vector<int>& sockets, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen queue completes these connections whether or not they are accepted.
  for (int fd : sockets) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail_child("a flood connection failed");
  }
}

[[noreturn]] void serve_through_exhaustion(unsigned workers) {
  setenv("TAVRIN_CONTROL_WORKER_THREADS", std::to_string(workers).c_str(), 1);
  ScopedLogCapture logs;
  ServingServer s;
  if (runtime::worker_count() != workers) fail_child("the runtime has the wrong width");
  if (!logs->wait_for_message("control: per-call-connect server listening")) fail_child("serve() did not start");
  auto flood = open_sockets(64);
  // Every descriptor number below the limit taken, then a few given back:
  // room for a few accepted connections, no more.
  int highest = 0;
  if (open_descriptors(&highest) < 0) fail_child("cannot list the open descriptors");
  set_descriptor_limit(static_cast<rlim_t>(highest) + 1);
  std::vector<int> filler;
  for (int fd; filler.size() < 65536 && (fd = ::dup(STDERR_FILENO)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE) fail_child("the holes below the limit could not be filled");
  for (int i = 0; i < 4 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  const int baseline = open_descriptors() - static_cast<int>(flood.size());
  connect_all(flood, s.port);

  auto paused = logs->wait_for_message(accept_paused, 5s);
  if (!paused) {
    std::string seen;
    for (const auto& e : logs->events()) seen += e.message + "; ";
    fail_child("no accept ran out of descriptors, or it was not reported; seen: " + seen);
  }
  if (paused->level != Level::Warn || paused->target != targets::server)
    fail_child("the pause is logged at the wrong level or target");
  if (paused->field("error") != boost::system::error_code(EMFILE, boost::system::system_category()).message())
    fail_child("the pause names the wrong error: " + paused->field("error").value_or("<none>"));
  if (!s.serving->running()) fail_child("serve() ended when descriptors ran out");

  // The flood ends; the limit stays where it is.
  const auto released = std::chrono::steady_clock::now();
  for (int fd : flood) ::close(fd);
  auto dial = dial_per_call(s.port, {{"Authorization", std::string("Bearer ") + test_token}}, 5000ms);
  if (!dial.peer) fail_child("the good dial after the flood failed: " + dial.error);
  dial.peer->send_text(stasis_start("after-exhaustion"));
  auto call = s.calls.next(5s);
  if (!call || call->channel_id != "after-exhaustion") fail_child("the good call after the flood was not served");
  const auto took = std::chrono::steady_clock::now() - released;
  if (took > 5s) fail_child("the good call took longer than 5 s after the flood ended");
  if (!s.serving->running()) fail_child("serve() ended");
  std::fprintf(stderr, "good call served %lld ms after the flood ended\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // What the flood took is given back.
  dial.peer->close();
  dial.peer.reset();
  call.reset();
  if (!eventually([&] { return open_descriptors() <= baseline; }, 10s))
    fail_child("descriptors did not return to the baseline: " + std::to_string(open_descriptors()) + " for " +
               std::to_string(baseline));
  if (s.serving->stop().has_value()) fail_child("serve() ended by itself");
  std::_Exit(0);
}

class ServerExhaustion : public ::testing::TestWithParam<unsigned> {};

TEST_P(ServerExhaustion, ServesAgainOnceDescriptorsAreFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_through_exhaustion(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Workers, ServerExhaustion, ::testing::Values(1u, 8u));

}  // namespace
}  // namespace tavrin_control_client
