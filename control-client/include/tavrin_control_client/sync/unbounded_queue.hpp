#pragma once
// An unbounded multi-producer queue with one receiver. The receiver sees the
// end (nullopt) once every sender is gone and the queue is empty; a push is
// refused once the receiver is gone.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace sync_detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool interrupted = false;  // set by an interrupter; ends every later ready() at once
  WaiterList<> waiters;

  // Under the mutex: may the receiver stop waiting?
  Check recv_check() const {
    if (!items.empty() || senders == 0) return Check::ready;
    if (!receiver_alive) return Check::aborted;
    return Check::park;
  }
};

// Parks until an item is queued, the queue ends or an interrupter runs;
// completes with an error code instead of throwing.
template <class T>
struct ReadyInitiation {
  std::shared_ptr<QueueState<T>> st;

  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_lock lock(st->mutex);
    Check c = st->interrupted ? Check::ready : st->recv_check();
    if (c == Check::park) {
      park_locked(st, &QueueState<T>::waiters, std::move(handler));
      return;
    }
    lock.unlock();
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    error_code ec = c == Check::ready ? error_code{} : error_code(boost::asio::error::operation_aborted);
    boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

template <class T>
boost::asio::awaitable<std::optional<T>> queue_recv(std::shared_ptr<QueueState<T>> st) {
  if (!st) co_return std::nullopt;
  for (;;) {
    // A wait cancelled before it could take a value leaves it queued.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
      throw_aborted();
    {
      std::unique_lock lock(st->mutex);
      if (!st->items.empty()) {
        std::optional<T> v(std::move(st->items.front()));
        st->items.pop_front();
        co_return v;
      }
      if (st->senders == 0) co_return std::nullopt;
    }
    co_await wait_on(st, &QueueState<T>::waiters, [](const QueueState<T>& s) { return s.recv_check(); });
  }
}

// What a receive that may be cancelled ends with.
template <class T>
struct Receipt {
  std::optional<T> value;  // nullopt at the end of the queue
  bool cancelled = false;  // the wait was cancelled first: nothing was taken
};

template <class T>
boost::asio::awaitable<Receipt<T>> queue_recv_unless_cancelled(std::shared_ptr<QueueState<T>> st) {
  if (!st) co_return Receipt<T>{};
  for (;;) {
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return Receipt<T>{std::nullopt, true};
    {
      std::unique_lock lock(st->mutex);
      if (!st->items.empty()) {
        Receipt<T> r{std::optional<T>(std::move(st->items.front()))};
        st->items.pop_front();
        co_return r;
      }
      if (st->senders == 0) co_return Receipt<T>{};
    }
    // Aborted only once the receiver is gone, which its reader holds.
    if (!co_await wait_on_unless_cancelled(st, &QueueState<T>::waiters,
                                           [](const QueueState<T>& s) { return s.recv_check(); })) {
      co_return Receipt<T>{std::nullopt, true};
    }
  }
}

template <class T>
boost::asio::awaitable<bool> queue_ready(std::shared_ptr<QueueState<T>> st) {
  if (!st) co_return true;
  auto [ec] = co_await boost::asio::async_initiate<void(error_code)>(ReadyInitiation<T>{st},
                                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace sync_detail

// Sending end; copyable, and each copy counts as a sender.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) { acquire(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues the value and wakes the receiver. Returns false, dropping the
  // value, once the receiver is gone (or on an empty sender).
  bool push(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) {
      lock.unlock();
      return false;  // `value` is destroyed outside the lock
    }
    state_->items.push_back(std::move(value));
    auto waiter = state_->waiters.take_front();
    lock.unlock();
    if (waiter) std::move(*waiter).complete(sync_detail::error_code{});
    return true;
  }

  // True while a receiver exists.
  bool is_open() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
  explicit QueueSender(std::shared_ptr<sync_detail::QueueState<T>> st) : state_(std::move(st)) {}

  void acquire() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    typename sync_detail::WaiterList<>::Entries entries;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) entries = state_->waiters.take_all();
    }
    sync_detail::wake_all<>(std::move(entries));
    state_.reset();
  }

  std::shared_ptr<sync_detail::QueueState<T>> state_;
};

// Receiving end; move-only. Use from one task at a time.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // The next value; nullopt once every sender is gone and the queue is
  // empty (and on an empty receiver). Cancelling the wait leaves the queue
  // as it was.
  awaitable<std::optional<T>> recv() { return sync_detail::queue_recv(state_); }

  // recv for a reader that is cancelled often (a read under a short time
  // limit): a cancelled wait ends with `cancelled` set instead of throwing,
  // and leaves the queue as it was.
  awaitable<sync_detail::Receipt<T>> recv_unless_cancelled() { return sync_detail::queue_recv_unless_cancelled(state_); }

  // The next value if one is queued now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state_->items.front()));
    state_->items.pop_front();
    return v;
  }

  // Puts a value taken by this receiver back at the front, so that it is
  // the next one read again, ahead of what came meanwhile and of the end.
  void put_back(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->items.push_front(std::move(value));
  }

  // Appends everything queued now to `into`, in order, taken in one step.
  // An empty `into` trades places with the queue's store, so a caller that
  // keeps one container allocates nothing per call.
  void try_recv_all(std::deque<T>& into) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (into.empty()) {
      into.swap(state_->items);
      return;
    }
    for (auto& item : state_->items) into.push_back(std::move(item));
    state_->items.clear();
  }

  // Completes once something is queued, the queue has ended, or an
  // interrupter has run (from then on at once). False when the wait was
  // cancelled. Takes nothing off the queue.
  awaitable<bool> ready() { return sync_detail::queue_ready(state_); }

  // A callable that wakes the receiver's ready() for good, from any thread;
  // it holds the queue weakly and does nothing once the queue is gone.
  std::function<void()> interrupter() const {
    return [weak = std::weak_ptr<sync_detail::QueueState<T>>(state_)] {
      auto st = weak.lock();
      if (!st) return;
      std::unique_lock lock(st->mutex);
      st->interrupted = true;
      auto entries = st->waiters.take_all();
      lock.unlock();
      sync_detail::wake_all<>(std::move(entries));
    };
  }

  // True once every sender is gone and nothing is left to read.
  bool is_ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->items.empty();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
  explicit QueueReceiver(std::shared_ptr<sync_detail::QueueState<T>> st) : state_(std::move(st)) {}

  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    std::deque<T> dropped = std::move(state_->items);
    state_->items.clear();
    auto entries = state_->waiters.take_all();
    lock.unlock();
    sync_detail::abort_all<>(std::move(entries));
    dropped.clear();
    state_.reset();
  }

  std::shared_ptr<sync_detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto st = std::make_shared<sync_detail::QueueState<T>>();
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace tavrin_control_client
