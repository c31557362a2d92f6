#pragma once
// Jobs that run one at a time, in the order they were given, on the brief
// pool: for work whose order matters to the application, such as making and
// scheduling the coroutines of a client's coroutine handlers for a loop that
// cannot watch file descriptors, where the brief pool's several threads
// would let a later job overtake an earlier one.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrin_control_client::runtime {

class SerialJobs : public std::enable_shared_from_this<SerialJobs> {
 public:
  static std::shared_ptr<SerialJobs> make();

  // Queues `job` behind those given before it; from any thread. An exception
  // escaping the job is swallowed. The jobs hold one thread of the brief pool
  // at a time, and give it back after a batch so that its other jobs are not
  // kept waiting by a long run of these.
  void run(std::function<void()> job);

  SerialJobs() = default;

 private:
  static constexpr std::size_t batch = 64;

  void drain();

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;  // a drain is queued on the pool or running
};

}  // namespace tavrin_control_client::runtime
