// Request/reply round trips over a loopback WebSocket: one at a time, and 64
// in flight at once. The peer answers every command as soon as it reads it.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/session.hpp>

#include "ws_test_peer.hpp"

namespace tavrin_control_client {
namespace {

// Answers {"id":"c-N",...} with an ok reply for that id.
std::optional<std::string> answer(const std::string& command) {
  constexpr std::string_view key = R"("id":")";
  const auto start = command.find(key);
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + key.size();
  const auto to = command.find('"', from);
  std::string reply = R"({"id":")";
  reply.append(command, from, to - from);
  reply += R"(","type":"reply","status":"ok","result":{"ok":true}})";
  return reply;
}

struct Loopback {
  Loopback() {
    peer.set_responder(answer);
    auto connection = peer.connect();
    if (connection) session = Session::start(std::move(connection), make_request_counter(), Duration::from_millis(10000), nullptr);
  }
  tavrin_test::WsTestPeer peer;
  std::shared_ptr<Session> session;
};

struct Progress {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
};

// One request after another until `count` have been taken across all lanes.
awaitable<void> lane(std::shared_ptr<Session> session, std::shared_ptr<Progress> progress, int count) {
  while (progress->next.fetch_add(1) < count) {
    auto r = co_await session->request("sip", "answer", Value{{"channel", "bench-channel"}}, Value::object());
    if (!r) progress->failures.fetch_add(1);
  }
}

void run(benchmark::State& state, int window) {
  Loopback loop;
  if (!loop.session) {
    state.SkipWithError("no loopback connection");
    return;
  }
  constexpr int batch = 256;
  for (auto _ : state) {
    auto progress = std::make_shared<Progress>();
    std::vector<std::future<void>> lanes;
    for (int i = 0; i < window; ++i) {
      lanes.push_back(
          boost::asio::co_spawn(runtime::executor(), lane(loop.session, progress, batch), boost::asio::use_future));
    }
    for (auto& l : lanes) l.get();
    if (progress->failures.load() != 0) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  loop.session->shutdown()->signal();
}

void BM_RoundTrip_InFlight1(benchmark::State& state) { run(state, 1); }
void BM_RoundTrip_InFlight64(benchmark::State& state) { run(state, 64); }

BENCHMARK(BM_RoundTrip_InFlight1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_InFlight64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin_control_client

BENCHMARK_MAIN();
