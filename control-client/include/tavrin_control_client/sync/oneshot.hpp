#pragma once
// A channel for exactly one value. The receiver learns when the sender was
// dropped without sending; a send fails once the receiver is gone.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace sync_detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList<> waiters;
};

template <class T>
boost::asio::awaitable<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  if (!st) co_return std::nullopt;
  for (;;) {
    // A wait cancelled before it could take a value leaves it queued.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw_aborted();
    {
      std::lock_guard lock(st->mutex);
      if (st->value) {
        std::optional<T> v = std::move(st->value);
        st->value.reset();
        st->sender_alive = false;  // a value is taken at most once
        co_return v;
      }
      if (!st->sender_alive) co_return std::nullopt;
    }
    co_await wait_on(st, &OneshotState<T>::waiters, [](const OneshotState<T>& s) {
      if (s.value || !s.sender_alive) return Check::ready;
      if (!s.receiver_alive) return Check::aborted;
      return Check::park;
    });
  }
}

}  // namespace sync_detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value and consumes the sender. False (value dropped) when
  // the receiver is gone or the sender is empty.
  bool send(T value) && {
    auto st = std::move(state_);
    if (!st) return false;
    std::unique_lock lock(st->mutex);
    st->sender_alive = false;
    if (!st->receiver_alive) {
      lock.unlock();
      return false;
    }
    st->value.emplace(std::move(value));
    auto entries = st->waiters.take_all();
    lock.unlock();
    sync_detail::wake_all<>(std::move(entries));
    return true;
  }

  // True while the receiver exists.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<sync_detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() {
    if (!state_) return;
    std::deque<typename sync_detail::WaiterList<>::Entry> entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      entries = state_->waiters.take_all();
    }
    sync_detail::wake_all<>(std::move(entries));
    state_.reset();
  }

  std::shared_ptr<sync_detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was already taken). Cancelling the wait keeps the value for a
  // later recv.
  awaitable<std::optional<T>> recv() { return sync_detail::oneshot_recv(state_); }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    if (v) {
      state_->value.reset();
      state_->sender_alive = false;
    }
    return v;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<sync_detail::OneshotState<T>> st) : state_(std::move(st)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    std::deque<typename sync_detail::WaiterList<>::Entry> entries;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->value.reset();
      entries = state_->waiters.take_all();
    }
    sync_detail::abort_all<>(std::move(entries));
    state_.reset();
  }

  std::shared_ptr<sync_detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<sync_detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tavrin_control_client
