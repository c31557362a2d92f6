#pragma once
// An asynchronous mutex over a value, served in arrival order and held
// across waits. Unlocking hands the lock straight to the oldest waiter.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

template <class T>
class AsyncMutex {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    bool locked = false;
    bool alive = true;
    sync_detail::WaiterList<> waiters;
    T value;
  };

 public:
  // Ownership of the lock; unlocks on destruction. An empty (default-made or
  // moved-from) guard owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    explicit operator bool() const { return state_ != nullptr; }

    // Releases the lock before the guard goes.
    void unlock() {
      if (!state_) return;
      auto st = std::move(state_);
      std::unique_lock lock(st->mutex);
      auto next = st->waiters.take_front();
      if (!next) st->locked = false;  // otherwise the lock passes to `next`
      lock.unlock();
      if (next) std::move(*next).complete(sync_detail::error_code{});
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : state_(std::move(st)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncMutex(T value = {}) : state_(std::make_shared<State>(std::move(value))) {}
  AsyncMutex(AsyncMutex&&) noexcept = default;
  AsyncMutex& operator=(AsyncMutex&&) = delete;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() {
    if (!state_) return;
    sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
  }

  // Waits for the lock in arrival order. A cancelled wait leaves the queue
  // of waiters; throws operation_aborted then, or when the mutex is
  // destroyed while waiting.
  awaitable<Guard> lock() { return lock_impl(state_); }

  // lock for a task that is cancelled often (a read under a short time
  // limit): a cancelled wait, or a mutex destroyed meanwhile, yields no guard
  // instead of throwing. A task cancelled as the lock passes to it gets the
  // guard: it looks at its own cancellation before it goes on.
  awaitable<std::optional<Guard>> lock_unless_cancelled() { return lock_unless_cancelled_impl(state_); }

  // How many tasks wait for the lock now (for diagnostics and tests).
  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // The lock if it is free now and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

 private:
  static awaitable<Guard> lock_impl(std::shared_ptr<State> st) {
    {
      std::lock_guard lock(st->mutex);
      if (!st->locked && st->waiters.empty()) {
        st->locked = true;
        co_return Guard(st);
      }
    }
    co_await sync_detail::wait_on(st, &State::waiters, lock_check);
    // Woken with success: the lock is ours, also if this coroutine has been
    // cancelled meanwhile (the guard then releases it while unwinding).
    co_return Guard(st);
  }

  static awaitable<std::optional<Guard>> lock_unless_cancelled_impl(std::shared_ptr<State> st) {
    {
      std::lock_guard lock(st->mutex);
      if (!st->locked && st->waiters.empty()) {
        st->locked = true;
        co_return Guard(st);
      }
    }
    if (sync_detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::nullopt;
    if (!co_await sync_detail::wait_on_unless_cancelled(st, &State::waiters, lock_check)) co_return std::nullopt;
    co_return Guard(st);
  }

  // Under the state's mutex: may a waiter for the lock take it now?
  static sync_detail::Check lock_check(State& s) {
    if (!s.alive) return sync_detail::Check::aborted;
    if (!s.locked && s.waiters.empty()) {
      s.locked = true;
      return sync_detail::Check::ready;
    }
    return sync_detail::Check::park;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tavrin_control_client
