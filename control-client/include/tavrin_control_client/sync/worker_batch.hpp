#pragma once
// Work handed to a worker's event loop in batches: entries pushed from other
// threads wait in one list, and one queued run takes them all; while entries
// keep coming, each run queues the next itself. A post per entry would take the worker's queue lock each time,
// against the worker taking it too, and would allocate the entry's handler
// on the pushing thread for the worker to free; here the worker makes what an
// entry allocates, on its own thread.

#include <cstddef>
#include <mutex>  // std::lock_guard
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <tavrin_control_client/sync/spin_lock.hpp>

namespace tavrin_control_client {

namespace batch_detail {

// The memory of the one run a batch has queued at a time. The run's handler
// is made in it rather than on the pushing thread's heap, where the worker
// would free it. What does not fit (nothing, normally) goes to the heap.
// Taken and given back under the batch's order: the run frees it before it
// starts, and the next post comes after the run has begun.
class RunSlot {
 public:
  void* allocate(std::size_t n) {
    if (n <= sizeof storage_ && !used_) {
      used_ = true;
      return storage_;
    }
    return ::operator new(n);
  }
  void deallocate(void* p) noexcept {
    if (p == storage_) {
      used_ = false;
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[128];
  bool used_ = false;
};

template <class T>
struct RunSlotAllocator {
  using value_type = T;
  RunSlot* slot;
  explicit RunSlotAllocator(RunSlot* s) noexcept : slot(s) {}
  template <class U>
  RunSlotAllocator(const RunSlotAllocator<U>& other) noexcept : slot(other.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { slot->deallocate(p); }
  template <class U>
  bool operator==(const RunSlotAllocator<U>& other) const noexcept {
    return slot == other.slot;
  }
};

// The io_context that `ex` runs on, or nullptr when it is no plain
// executor of one.
inline boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex) noexcept {
  using plain = boost::asio::io_context::executor_type;
  using tracked =
      decltype(boost::asio::prefer(std::declval<plain>(), boost::asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<plain>()) return &io->context();
  if (const auto* io = ex.target<tracked>()) return &io->context();
  return nullptr;
}

}  // namespace batch_detail

// One per event loop (an execution-context service). `Entry` is a callable
// with `void operator()() noexcept`, run once on the loop's thread; entries
// run in the order they were pushed.
template <class Entry>
class WorkerBatch : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WorkerBatch(boost::asio::execution_context& context) : service(context) {}

  // The batch of the event loop `ex` runs on (a worker's io_context executor).
  static WorkerBatch& of(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<WorkerBatch>(boost::asio::query(ex, boost::asio::execution::context));
  }

  // Queues `entry` to run on `ex`'s thread. Throws (std::bad_alloc) with
  // `entry` not queued when it cannot.
  void push(const boost::asio::any_io_executor& ex, Entry entry) {
    std::size_t at = 0;
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(entry));
      if (posted_) return;
      try {
        // Kept untracked: a batch must not keep its own loop from running out of work.
        if (!home_) home_.emplace(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.untracked));
      } catch (...) {
        pending_.pop_back();
        throw;
      }
      posted_ = true;
      at = pending_.size() - 1;
    }
    // Posted outside the lock: the post may wake the loop's thread from its
    // sleep, and the run it then starts at once would find the lock still
    // held by this thread, inside the wake-up's system call, and spin and
    // yield until it came back out. No run is queued until this post is, so
    // the entries only grow meanwhile, and `at` is still this entry's place.
    try {
      post_run();
    } catch (...) {
      std::lock_guard lock(mutex_);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
      posted_ = false;
      // Entries pushed meanwhile counted on this run: one more try for them,
      // else the next push posts.
      if (!pending_.empty()) {
        try {
          post_run();
          posted_ = true;
        } catch (...) {
        }
      }
      throw;
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    pending_.clear();
  }

  // Under the lock, or by the push that set posted_ (no run is queued then).
  void post_run() {
    if (boost::asio::io_context* io = batch_detail::io_context_of(*home_)) {
      // The loop's own executor keeps the allocator, which a type-erased
      // one would drop.
      boost::asio::post(io->get_executor(),
                        boost::asio::bind_allocator(batch_detail::RunSlotAllocator<void>(&slot_), [this] { run(); }));
    } else {
      boost::asio::post(*home_, [this] { run(); });
    }
  }

  // On the loop's thread. The two lists trade places, so both keep their
  // capacity and a batch allocates nothing once they have grown. A run that
  // found entries queues the next run itself, behind whatever else is ready:
  // while entries keep coming, pushes need no post of their own, which would
  // take the loop's queue lock against the loop's thread. A run that finds
  // none leaves the next push to post.
  void run() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        posted_ = false;
        return;
      }
      std::swap(pending_, running_);
      try {
        post_run();
      } catch (...) {
        posted_ = false;  // out of memory: the next push posts
      }
    }
    for (Entry& entry : running_) entry();
    running_.clear();
  }

  SpinLock mutex_;  // the pushers' and the loop's, for a few instructions at a time
  batch_detail::RunSlot slot_;  // taken by the post that set posted_, given back by the run it queued
  std::vector<Entry> pending_;  // guarded by mutex_
  bool posted_ = false;         // guarded by mutex_: a run is queued for pending_
  // Where runs are posted: set under mutex_ by the first push, read by the
  // posts after it.
  std::optional<boost::asio::any_io_executor> home_;
  std::vector<Entry> running_;  // the loop's thread only
};

}  // namespace tavrin_control_client
