// The process-wide scheduler and the blocking pool. Both are created once
// and deliberately never destroyed: their threads keep running until the
// process ends, so nothing they touch may be torn down by static
// destruction at exit.

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/runtime/idle_poll.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin_control_client::runtime {
namespace {

thread_local bool tl_worker = false;

// The logical processors this process may run on (its affinity mask), or
// the machine's count where that cannot be read.
unsigned available_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

unsigned configured_workers() {
  if (auto n = parse_worker_threads(std::getenv("TAVRIN_CONTROL_WORKER_THREADS"))) return *n;
  return available_processors();
}

// Thread creation failures injected by tests (runtime::test_hooks). The
// normal path reads only the flag.
constinit std::atomic<bool> failures_armed{false};

struct InjectedFailures {
  std::mutex mutex;
  unsigned skip = 0;   // starts that still succeed before the failures
  unsigned count = 0;  // starts that fail after those
};

InjectedFailures& injected_failures() {
  static InjectedFailures* failures = new InjectedFailures();  // never deleted, see above
  return *failures;
}

// True when this start is one that a test asked to fail.
bool consume_injected_failure() {
  auto& f = injected_failures();
  std::lock_guard lock(f.mutex);
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  if (f.count == 0) return false;
  if (--f.count == 0) failures_armed.store(false, std::memory_order_relaxed);
  return true;
}

// std::thread, or the error the system gives when it has no thread to spare.
template <class F>
std::thread start_thread(F&& body) {
  if (failures_armed.load(std::memory_order_relaxed) && consume_injected_failure())
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "injected");
  return std::thread(std::forward<F>(body));
}

// Marks a worker's io_context, so that its plain executor is known to run
// its handlers one at a time.
class RunByOneThread final : public boost::asio::execution_context::service {
 public:
  using key_type = RunByOneThread;
  static inline boost::asio::execution_context::id id;
  explicit RunByOneThread(boost::asio::execution_context& owner) : service(owner) {}

 private:
  void shutdown() override {}
};

// One io_context per worker thread, each run by that thread alone: a task
// and everything it waits for (its socket, its timers, the wake-ups posted
// to it) stay on one thread, so a completion never bounces through a queue
// that every worker contends for. New work is spread over the workers in
// turn.
//
// A worker's event loop (its epoll set, wake-up eventfd and timerfd) is made
// with the worker, not by the first socket or timer it is given: made then,
// it could fail deep inside an accept whose completion nobody would see.
// When the system has no descriptor to give, the build fails instead.
struct Worker {
  Worker() {
    boost::asio::make_service<RunByOneThread>(context);
    try {
      (void)boost::asio::steady_timer(context);
      (void)boost::asio::ip::tcp::socket(context);
    } catch (const boost::system::system_error& e) {
      throw std::system_error(e.code().value(), std::system_category(), "worker event loop");
    }
  }
  boost::asio::io_context context{1};  // run by one thread; posted to from any
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{boost::asio::make_work_guard(context)};
};

template <class Executor>
bool on_worker_context(const boost::asio::any_io_executor& ex) {
  const auto* io = ex.target<Executor>();
  return io != nullptr && boost::asio::has_service<RunByOneThread>(io->context());
}

struct Scheduler {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};
  // Half the processors poll at most; on a single processor none does, as a
  // poller would only keep from it the thread it waits for.
  PollSeats poll_seats{available_processors() / 2};

  explicit Scheduler(unsigned n) {
    workers.reserve(n);
    for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  }

  Worker& pick() { return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
};

void run_worker(Worker* w, PollSeats* seats) {
  tl_worker = true;
  for (;;) {
    try {
      run_polling(w->context, *seats);
      break;  // only when the context is stopped: a build that failed part-way
    } catch (...) {
      // A handler that throws must not take the worker down.
    }
  }
}

// All workers or none: when one cannot be started, those already running
// are stopped and joined and the scheduler is freed, so that the caller's
// error leaves nothing behind and the next call builds afresh.
Scheduler* build_scheduler() {
  auto s = std::make_unique<Scheduler>(configured_workers());
  std::vector<std::thread> started;
  started.reserve(s->workers.size());
  try {
    for (auto& w : s->workers)
      started.push_back(start_thread([raw = w.get(), seats = &s->poll_seats] { run_worker(raw, seats); }));
  } catch (...) {
    for (auto& w : s->workers) {
      w->guard.reset();
      w->context.stop();
    }
    for (auto& t : started) t.join();
    throw;
  }
  for (auto& t : started) t.detach();
  return s.release();  // never deleted, see above
}

Scheduler& scheduler() {
  // A build that throws leaves the static unset; the next call tries again.
  static Scheduler* instance = build_scheduler();
  return *instance;
}

// Threads added on demand up to a limit, jobs in arrival order. A job never
// runs on the thread that submits it while a runtime is there to try again
// later: that thread may serve connections, or be one of another pool's.
class BlockingPool {
 public:
  static constexpr std::chrono::seconds idle_timeout{10};
  // The waits between tries to start a thread while none can be had.
  static constexpr std::chrono::milliseconds first_retry{1};
  static constexpr std::chrono::milliseconds longest_retry{100};

  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // No thread to be had: the job waits in the queue, for a thread of the
    // pool that comes free or one that a later try can start.
    if (wants_thread() && start_threads(lock, 1) == 0) retry_later(lock);
    if (lock.owns_lock()) lock.unlock();
    ready_.notify_one();
  }

 private:
  // Whether a queued job finds no idle thread and the pool may grow.
  bool wants_thread() const { return jobs_.size() > idle_ && threads_ < max_threads_; }

  // Starts up to `count` threads while the queue wants them; the number
  // started. Entered and left with the lock held.
  std::size_t start_threads(std::unique_lock<std::mutex>& lock, std::size_t count) {
    std::size_t started = 0;
    while (started < count && wants_thread()) {
      ++threads_;
      lock.unlock();
      bool ok = true;
      try {
        start_thread([this] { work(); }).detach();
      } catch (...) {
        ok = false;
      }
      lock.lock();
      if (!ok) {
        --threads_;
        break;
      }
      ++started;
    }
    return started;
  }

  // Tries again to start threads after a pause that doubles while no
  // thread can be had, on a timer of the runtime; one try is pending at a
  // time. Entered with the lock held, which it may release.
  void retry_later(std::unique_lock<std::mutex>& lock) {
    if (retry_pending_) return;
    retry_pending_ = true;
    const auto delay = retry_delay_;
    retry_delay_ = std::min(retry_delay_ * 2, std::chrono::milliseconds(longest_retry));
    lock.unlock();
    try {
      auto timer = std::make_shared<boost::asio::steady_timer>(executor(), delay);
      timer->async_wait([this, timer](const boost::system::error_code&) { retry(); });
      return;
    } catch (...) {
      // No runtime either: nothing serves connections yet, so no thread
      // that may not run jobs gets here.
    }
    lock.lock();
    retry_pending_ = false;
    if (threads_ != 0) return;  // the pool's threads take the job when they are done with theirs
    // Nothing will try again: rather than leave the jobs for a later
    // submit, this caller runs them itself, counted as a thread so that a
    // submit meanwhile leaves its job to it.
    ++threads_;
    run_queued(lock);
    --threads_;
  }

  // The timer's try, on a worker thread: a thread for each job that no idle
  // thread takes, as the submits would have started. Once the pool is full,
  // its threads take the jobs as they come free.
  void retry() {
    std::unique_lock lock(mutex_);
    retry_pending_ = false;
    if (!wants_thread()) {
      retry_delay_ = first_retry;
      return;
    }
    const std::size_t wanted = jobs_.size() - idle_;
    const std::size_t started = start_threads(lock, wanted);
    if (started != 0) retry_delay_ = first_retry;
    if (started < wanted && wants_thread()) retry_later(lock);
  }

  // Runs queued jobs until none is left; entered and left with the lock held.
  void run_queued(std::unique_lock<std::mutex>& lock) {
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
      }
      job = nullptr;  // release what the job held before taking the lock
      lock.lock();
    }
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      run_queued(lock);
      ++idle_;
      bool got = ready_.wait_for(lock, idle_timeout, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool retry_pending_ = false;
  std::chrono::milliseconds retry_delay_ = first_retry;
};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool(512);  // never deleted, see above
  return *pool;
}

// Apart from the blocking pool, so that its jobs never queue behind
// application code that blocks. They are short, so a few threads serve them.
BlockingPool& brief_pool() {
  static BlockingPool* pool = new BlockingPool(16);  // never deleted, see above
  return *pool;
}

// One thread, so that reports come out one at a time in the order given, and
// one that blocks (on a stderr that blocks) holds up only the reports behind
// it, never a job of the other pools.
BlockingPool& report_pool() {
  static BlockingPool* pool = new BlockingPool(1);  // never deleted, see above
  return *pool;
}

}  // namespace

std::optional<unsigned> parse_worker_threads(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view t(text);
  if (t.empty() || t.size() > 4) return std::nullopt;
  unsigned n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 4096) return std::nullopt;
  return n;
}

boost::asio::any_io_executor executor() { return scheduler().pick().context.get_executor(); }

bool runs_serially(const boost::asio::any_io_executor& ex) {
  using io_executor = boost::asio::io_context::executor_type;
  using tracked_io_executor =
      decltype(boost::asio::prefer(std::declval<io_executor>(), boost::asio::execution::outstanding_work.tracked));
  return ex.target<boost::asio::strand<io_executor>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
         on_worker_context<io_executor>(ex) || on_worker_context<tracked_io_executor>(ex);
}

boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
  if (runs_serially(ex)) return ex;
  return boost::asio::make_strand(ex);
}

unsigned worker_count() { return static_cast<unsigned>(scheduler().workers.size()); }

void spawn_detached(awaitable<void> task) { spawn_detached(executor(), std::move(task)); }

void spawn_detached(boost::asio::any_io_executor ex, awaitable<void> task) {
  boost::asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr) {
    // A detached task has nobody to report to; its failure ends only itself.
  });
}

void run_blocking(std::function<void()> job) {
  if (job) blocking_pool().submit(std::move(job));
}

void run_brief(std::function<void()> job) {
  if (job) brief_pool().submit(std::move(job));
}

void run_report(std::function<void()> job) {
  if (job) report_pool().submit(std::move(job));
}

bool in_worker_thread() { return tl_worker; }

namespace test_hooks {

void fail_thread_starts(unsigned count, unsigned after) {
  auto& f = injected_failures();
  std::lock_guard lock(f.mutex);
  f.skip = count == 0 ? 0 : after;
  f.count = count;
  failures_armed.store(count != 0, std::memory_order_relaxed);
}

}  // namespace test_hooks

}  // namespace tavrin_control_client::runtime
