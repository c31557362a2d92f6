#pragma once
// The process-wide asynchronous runtime: one multi-threaded scheduler for
// I/O, timers and tasks, plus a separate pool for work that may block.
// Both are built on first use and live until the process ends.

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrin_control_client {

template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace runtime {

// An executor of the scheduler: each call hands out the next worker's in
// turn, and every worker runs its own event loop on its one thread, so a
// task started on it (with its sockets and timers) stays on that thread.
// A worker out of handlers polls a while before it sleeps (idle_poll.hpp).
// The first call builds the scheduler: as many
// worker threads as TAVRIN_CONTROL_WORKER_THREADS names when it is a positive
// integer, otherwise one per logical processor the process may run on (its
// affinity mask; at least one). When a worker
// thread or its event loop cannot be made, nothing of the build is kept and
// the call throws std::system_error; the next call builds afresh.
boost::asio::any_io_executor executor();

// True when the handlers of `ex` never run at once: a strand, or a worker's
// own executor (its event loop runs on that worker's thread alone).
bool runs_serially(const boost::asio::any_io_executor& ex);

// `ex` itself when it runs serially, otherwise a strand on it: what a
// connection's reader, writer and timers share so that they never overlap.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

// Starts a task that nobody joins. An exception escaping the task is
// swallowed; it never terminates the process.
void spawn_detached(awaitable<void> task);
void spawn_detached(boost::asio::any_io_executor ex, awaitable<void> task);

// Runs a job on the blocking pool: threads are added on demand up to 512,
// further jobs wait their turn in arrival order (a thread that comes free
// takes the job that has waited longest), a thread idle for 10 s retires.
// An exception escaping the job is swallowed. A job never runs on the
// thread that submits it: when no thread can be made (the system's limit on
// threads reached), the job waits in the queue for a thread of the pool that
// comes free, and a timer of the scheduler tries again to start one, after a
// pause that doubles from 1 ms up to 100 ms while none can be had. Only
// where no scheduler can be had either (so that no thread serves a
// connection yet) does the caller of a pool without threads run the queued
// jobs itself, so that none is left waiting for a later submit.
void run_blocking(std::function<void()> job);

// Runs a job that holds its thread only briefly (it may wait for the
// interpreter's lock, never for the application) on a pool of its own, of up
// to 16 threads and otherwise like the blocking pool: it never waits behind
// the blocking pool's jobs, however many of them block.
void run_brief(std::function<void()> job);

// Runs a job that reports something (prints an error) on a thread of its own
// (made on demand, retired after a while idle like the pools' threads): the
// jobs run one at a time, in the order given, so that two reports never mix,
// and one that blocks holds up only the reports behind it, never a job of
// the blocking or the brief pool.
void run_report(std::function<void()> job);

// True on one of the scheduler's worker threads.
bool in_worker_thread();

// The scheduler's worker count (builds the scheduler if needed).
unsigned worker_count();

// How TAVRIN_CONTROL_WORKER_THREADS is read: a positive decimal integer of
// at most 4096, digits only; anything else (nullptr included) is nullopt and
// leaves the default.
std::optional<unsigned> parse_worker_threads(const char* text);

namespace test_hooks {

// For tests: after `after` further thread starts of the scheduler or the
// blocking pool succeed, the next `count` fail as when the system has no
// thread to give (std::system_error). A count of 0 disarms.
void fail_thread_starts(unsigned count, unsigned after = 0);

}  // namespace test_hooks

}  // namespace runtime
}  // namespace tavrin_control_client
