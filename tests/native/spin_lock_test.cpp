#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/sync/spin_lock.hpp>

namespace tavrin_control_client {
namespace {

// Threads that hammer one lock never lose an update of what it guards; with
// more threads than processors, holders get preempted and waiters yield.
TEST(SpinLock, KeepsUpdatesOfManyThreadsApart) {
  SpinLock lock;
  long counter = 0;
  std::vector<long> log;
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 2;
  constexpr int rounds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard guard(lock);
        const long seen = counter;
        counter = seen + 1;
        if (i % 1000 == 0) log.push_back(seen);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
  EXPECT_EQ(log.size(), static_cast<std::size_t>(threads) * (rounds / 1000));
}

TEST(SpinLock, TryLockFailsWhileHeldAndSucceedsOnceFree) {
  SpinLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  std::thread([&] {
    other = lock.try_lock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace tavrin_control_client
