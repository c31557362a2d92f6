#pragma once
// Awaiting a job that runs on the blocking pool or the brief pool (there
// also one at a time, behind the earlier jobs of a runtime::SerialJobs).
// Application code (a plain handler may wait on a lock or a socket for as
// long as it likes) runs there, never on a worker thread: a worker also
// serves connections, their replies and their reply timers, which would all
// wait for it. The awaiting task holds no thread meanwhile and resumes on
// its own executor.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/runtime/serial_jobs.hpp>
#include <tavrin_control_client/sync/oneshot.hpp>

namespace tavrin_control {

// Which pool: the blocking pool for application code that may block, the
// brief pool (runtime::run_brief) for a job that runs none, such as calling
// a coroutine function, which only makes the coroutine.
enum class Pool { blocking, brief };

// What `job` returned; nullopt when it ended by an exception. `job` is moved
// to the pool (`submit` hands it there, before the first suspension, so jobs
// of one task are queued in the order it awaits them) and freed there once
// it has run.
template <class F, class Submit>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_pool_job(F job, Submit submit) {
  using T = std::invoke_result_t<F&>;
  auto [sender, receiver] = tavrin_control_client::make_oneshot<T>();
  // The pool takes a copyable callable: the job and its sender go by a share.
  auto work = std::make_shared<std::pair<F, tavrin_control_client::OneshotSender<T>>>(std::move(job),
                                                                                    std::move(sender));
  submit([work = std::move(work)] { (void)std::move(work->second).send(work->first()); });
  co_return co_await receiver.recv();
}

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(F job, Pool pool = Pool::blocking) {
  return on_pool_job(std::move(job), [pool](std::function<void()> run) {
    if (pool == Pool::brief) {
      tavrin_control_client::runtime::run_brief(std::move(run));
    } else {
      tavrin_control_client::runtime::run_blocking(std::move(run));
    }
  });
}

// As on_blocking_pool, behind the earlier jobs of `jobs` (runtime::SerialJobs).
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_serial_jobs(
    F job, std::shared_ptr<tavrin_control_client::runtime::SerialJobs> jobs) {
  return on_pool_job(std::move(job),
                     [jobs = std::move(jobs)](std::function<void()> run) { jobs->run(std::move(run)); });
}

}  // namespace tavrin_control
