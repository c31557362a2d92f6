/*
 * Runs submitted jobs one at a time, in submission order, on the brief pool. The draining_ flag,
 * checked and set under mutex_, keeps at most one drain queued or running; after `batch` jobs a
 * drain resubmits itself so other brief jobs get a turn.
 */
#include <tavrin_control_client/runtime/serial_jobs.hpp>

#include <utility>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_control_client::runtime {

std::shared_ptr<SerialJobs> SerialJobs::make() { return std::make_shared<SerialJobs>(); }

void SerialJobs::run(std::function<void()> job) {
  if (!job) return;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (draining_) return;  // the drain under way takes it
    draining_ = true;
  }
  // shared_from_this needs shared ownership, hence make().
  run_brief([self = shared_from_this()] { self->drain(); });
}

void SerialJobs::drain() {
  for (std::size_t ran = 0;; ++ran) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        // Cleared under the lock with the empty check, so a job pushed after this starts a new
        // drain in run.
        draining_ = false;
        return;
      }
      if (ran == batch) break;  // the rest goes behind the pool's other jobs
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
    }
  }
  run_brief([self = shared_from_this()] { self->drain(); });
}

}  // namespace tavrin_control_client::runtime
