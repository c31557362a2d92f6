#pragma once
// Awaiting a job that runs on the blocking pool or the brief pool.
// Application code (a plain handler may wait on a lock or a socket for as
// long as it likes) runs there, never on a worker thread: a worker also serves connections, their replies
// and their reply timers, which would all wait for it. The awaiting task
// holds no thread meanwhile and resumes on its own executor.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/oneshot.hpp>

namespace tavrin_control {

// Which pool: the blocking pool for application code that may block, the
// brief pool (runtime::run_brief) for a job that runs none, such as calling
// a coroutine function, which only makes the coroutine.
enum class Pool { blocking, brief };

// What `job` returned; nullopt when it ended by an exception. `job` is moved
// to the pool and freed there once it has run.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(F job, Pool pool = Pool::blocking) {
  using T = std::invoke_result_t<F&>;
  auto [sender, receiver] = tavrin_control_client::make_oneshot<T>();
  // The pool takes a copyable callable: the job and its sender go by a share.
  auto work = std::make_shared<std::pair<F, tavrin_control_client::OneshotSender<T>>>(std::move(job),
                                                                                    std::move(sender));
  auto run = [work = std::move(work)] { (void)std::move(work->second).send(work->first()); };
  if (pool == Pool::brief) {
    tavrin_control_client::runtime::run_brief(std::move(run));
  } else {
    tavrin_control_client::runtime::run_blocking(std::move(run));
  }
  co_return co_await receiver.recv();
}

}  // namespace tavrin_control
