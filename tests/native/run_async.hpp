#pragma once
// Runs a coroutine on the runtime and waits for it, bounded. A task that
// does not finish in time is cancelled and reported as a test failure
// instead of hanging the test binary.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_test {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A coroutine lambda keeps its captures in the closure object, not in the
// coroutine frame: a temporary lambda handed to spawn_detached would leave
// them dangling. This keeps the closure alive for as long as its coroutine
// runs.
template <class F>
auto hold_closure(F f) -> decltype(f()) {
  co_return co_await f();
}

// The task runs on `ex`, and its cancellation signal (sent only when the
// task overruns `timeout`) is emitted there too, so that the two never run
// at once when `ex` runs its handlers one at a time (a worker's own executor
// or a strand), as the library's own tasks do.
template <class T>
T run_async_on(boost::asio::any_io_executor ex, awaitable<T> task,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [promise, signal](std::exception_ptr e, auto... v) {
                   if (e)
                     promise->set_exception(e);
                   else if constexpr (sizeof...(v) == 0)
                     promise->set_value();
                   else
                     promise->set_value(std::move(v)...);
                 }));
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "run_async: the task did not finish within " << timeout.count() << " ms; cancelling it";
    asio::post(ex, [signal] { signal->emit(asio::cancellation_type::all); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // The task may still refer to the test's locals: stopping here is the
      // only safe choice left.
      std::fprintf(stderr, "run_async: the task ignored its cancellation; aborting\n");
      std::abort();
    }
    throw std::runtime_error("run_async: timed out");
  }
  return future.get();
}

// On a worker's own executor, where the library runs its tasks.
template <class T>
T run_async(awaitable<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return run_async_on(tavrin_control_client::runtime::executor(), std::move(task), timeout);
}

}  // namespace tavrin_test
