// The process-wide scheduler and the blocking pool. Both are created once
// and deliberately never destroyed: their threads keep running until the
// process ends, so nothing they touch may be torn down by static
// destruction at exit.

#include <tavrin_control_client/runtime.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

struct Scheduler {
  boost::asio::io_context context;  // default hint: posted to from any thread
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  unsigned workers;

  explicit Scheduler(unsigned n)
      : guard(boost::asio::make_work_guard(context)), workers(n) {}
};

Scheduler& scheduler() {
  static Scheduler* instance = [] {
    auto* s = new Scheduler(configured_workers());  // never deleted, see above
    for (unsigned i = 0; i < s->workers; ++i) {
      std::thread([s] {
        tl_worker = true;
        for (;;) {
          try {
            s->context.run();
            break;  // only when the context is stopped, which never happens
          } catch (...) {
            // A handler that throws must not take the worker down.
          }
        }
      }).detach();
    }
    return s;
  }();
  return *instance;
}

class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 512;
  static constexpr std::chrono::seconds idle_timeout{10};

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_threads) {
      ++threads_;
      lock.unlock();
      try {
        std::thread([this] { work(); }).detach();
        return;
      } catch (...) {
        // No thread to be had now: the job stays queued for the threads
        // there are, and a later submit tries again.
        lock.lock();
        --threads_;
        lock.unlock();
      }
    } else {
      lock.unlock();
    }
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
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
      ++idle_;
      bool got = ready_.wait_for(lock, idle_timeout, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();  // never deleted, see above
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

boost::asio::any_io_executor executor() { return scheduler().context.get_executor(); }

unsigned worker_count() { return scheduler().workers; }

void spawn_detached(awaitable<void> task) { spawn_detached(executor(), std::move(task)); }

void spawn_detached(boost::asio::any_io_executor ex, awaitable<void> task) {
  boost::asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr) {
    // A detached task has nobody to report to; its failure ends only itself.
  });
}

void run_blocking(std::function<void()> job) {
  if (job) blocking_pool().submit(std::move(job));
}

bool in_worker_thread() { return tl_worker; }

}  // namespace tavrin_control_client::runtime
