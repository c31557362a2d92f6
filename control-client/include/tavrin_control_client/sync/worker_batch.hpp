#pragma once
// Work handed to a worker's event loop in batches: entries pushed from other
// threads wait in one list, and one post per batch wakes the worker for all
// of them. A post per entry would take the worker's queue lock each time,
// against the worker taking it too, and would allocate the entry's handler
// on the pushing thread for the worker to free; here the worker makes what an
// entry allocates, on its own thread.

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>

namespace tavrin_control_client {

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
  // nothing queued when it cannot.
  void push(const boost::asio::any_io_executor& ex, Entry entry) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
    if (posted_) return;
    // Posted under the lock, so a failed post can take back the entry just
    // added, which is then the last one.
    try {
      boost::asio::post(ex, [this] { run(); });
    } catch (...) {
      pending_.pop_back();
      throw;
    }
    posted_ = true;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    pending_.clear();
  }

  // On the loop's thread. The two lists trade places, so both keep their
  // capacity and a batch allocates nothing once they have grown.
  void run() noexcept {
    {
      std::lock_guard lock(mutex_);
      std::swap(pending_, running_);
      posted_ = false;
    }
    for (Entry& entry : running_) entry();
    running_.clear();
  }

  std::mutex mutex_;
  std::vector<Entry> pending_;  // guarded by mutex_
  bool posted_ = false;         // guarded by mutex_: a run is queued for pending_
  std::vector<Entry> running_;  // the loop's thread only
};

}  // namespace tavrin_control_client
