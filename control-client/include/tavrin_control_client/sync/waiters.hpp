#pragma once
// Building blocks shared by the primitives in this directory: a list of
// parked waits kept under the owning state's mutex, each woken through its
// completion handler's own executor (never inline, never under a lock), and
// per-operation cancellation that takes the wait out of the list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_control_client::sync_detail {

using error_code = boost::system::error_code;

// Parked waits with signature void(error_code, Args...). Not synchronised:
// the owner calls every member under its own mutex.
template <class... Args>
class WaiterList {
 public:
  using Handler = boost::asio::any_completion_handler<void(error_code, Args...)>;

  struct Entry {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;  // the handler's own
    Handler handler;

    // Runs the handler on its executor, later: never inline, so never under
    // the caller's lock.
    void complete(error_code ec, Args... args) && {
      auto ex = executor;
      boost::asio::post(ex, [h = std::move(handler), ec, ... a = std::move(args)]() mutable {
        std::move(h)(ec, std::move(a)...);
      });
    }
  };

  // What take_all hands over; moving it allocates nothing.
  using Entries = std::vector<Entry>;

  template <class H>
  std::uint64_t add(H&& handler) {
    std::uint64_t id = ++next_id_;
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    entries_.push_back(Entry{id, std::move(ex), Handler(std::forward<H>(handler))});
    return id;
  }

  std::optional<Entry> take(std::uint64_t id) {
    for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(head_); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        settle();
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<Entry> take_front() {
    if (empty()) return std::nullopt;
    Entry e = std::move(entries_[head_++]);
    settle();
    return e;
  }

  Entries take_all() {
    drop_taken();
    return std::exchange(entries_, {});
  }

  bool empty() const { return head_ == entries_.size(); }
  std::size_t size() const { return entries_.size() - head_; }

 private:
  // Entries before head_ were taken from the front. They are dropped when
  // the list empties, or once they are half of it, so a list that never
  // empties does not grow without bound.
  void settle() {
    if (empty()) {
      entries_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= entries_.size()) {
      drop_taken();
    }
  }
  void drop_taken() {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  Entries entries_;
  std::size_t head_ = 0;
  std::uint64_t next_id_ = 0;
};

// Installed in a parked wait's cancellation slot: takes the wait out of its
// list (if it is still there) and completes it with operation_aborted. Holds
// the state weakly, so a state that is gone makes it a no-op.
template <class State, class List, class... Args>
struct CancelWaiter {
  std::weak_ptr<State> state;
  List State::* list;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t) const {
    auto st = state.lock();
    if (!st) return;
    std::unique_lock lock(st->mutex);
    auto entry = ((*st).*list).take(id);
    lock.unlock();
    if (entry) std::move(*entry).complete(error_code(boost::asio::error::operation_aborted), Args{}...);
  }
};

// Parks `handler` in the state's list. Call with the state's mutex held.
template <class State, class... Args, class Handler>
void park_locked(const std::shared_ptr<State>& st, WaiterList<Args...> State::* list, Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  std::uint64_t id = ((*st).*list).add(std::forward<Handler>(handler));
  if (slot.is_connected()) {
    slot.template emplace<CancelWaiter<State, WaiterList<Args...>, Args...>>(
        CancelWaiter<State, WaiterList<Args...>, Args...>{st, list, id});
  }
}

// Completes every parked wait of a list with operation_aborted (the object
// they waited on is going away). Call without the mutex; pass what take_all
// returned.
template <class... Args>
void abort_all(typename WaiterList<Args...>::Entries entries) {
  for (auto& e : entries) std::move(e).complete(error_code(boost::asio::error::operation_aborted), Args{}...);
}

// Wakes every parked wait with success.
template <class... Args>
void wake_all(typename WaiterList<Args...>::Entries entries) {
  for (auto& e : entries) std::move(e).complete(error_code{}, Args{}...);
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

enum class Check { park, ready, aborted };

// Parks a wait in `list` unless `check(state)`, run under the mutex, says it
// need not: ready and aborted then complete at once (through the executor).
template <class State, class CheckFn>
struct WaitInitiation {
  const std::shared_ptr<State>& st;
  WaiterList<> State::* list;
  CheckFn& check;

  template <class Handler>
  void operator()(Handler handler) const {
    std::unique_lock lock(st->mutex);
    Check c = check(*st);
    if (c == Check::park) {
      park_locked(st, list, std::move(handler));
      return;
    }
    lock.unlock();
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
    error_code ec = c == Check::ready ? error_code{} : error_code(boost::asio::error::operation_aborted);
    boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
};

// Waits until woken through `list`. `check(state)` runs under the mutex when
// the wait is initiated: ready and aborted complete at once (through the
// executor), park parks the wait. Throws operation_aborted when aborted or
// cancelled.
template <class State, class CheckFn>
boost::asio::awaitable<void> wait_on(const std::shared_ptr<State>& st, WaiterList<> State::* list, CheckFn check) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(error_code)>(
      WaitInitiation<State, CheckFn>{st, list, check}, boost::asio::use_awaitable);
}

// wait_on for a waiter that is cancelled often (a read under a short time
// limit): an aborted or cancelled wait yields false instead of throwing, so
// that it costs no exception unwinding the waiter's coroutines. True when woken.
template <class State, class CheckFn>
boost::asio::awaitable<bool> wait_on_unless_cancelled(const std::shared_ptr<State>& st, WaiterList<> State::* list,
                                                      CheckFn check) {
  auto [ec] = co_await boost::asio::async_initiate<void(error_code)>(
      WaitInitiation<State, CheckFn>{st, list, check}, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Whether the cancellation state of the calling coroutine (whose
// `co_await this_coro::cancellation_state` the caller passes) says it has been
// cancelled. A coroutine that takes its cancellation as an answer looks before
// each co_await of an operation or of another coroutine, as that co_await
// would throw operation_aborted once it has been cancelled.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Races (with_deadline, select_fair) run wholly on one strand, or on a
// worker's own executor, whose one thread orders them the same way: their
// branches, the completions of those branches and the cancellations sent to
// them. Asio's parallel group is not safe when a branch can complete on
// another thread while the group is still being launched, and it forwards
// cancellation onto a branch's own executor, which only serialises there.
// A caller already on such an executor (runtime::runs_serially) keeps it;
// any other gets a strand of its own for the race.
inline boost::asio::any_io_executor make_race_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

// The per-thread generator behind fair choices.
inline bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return ((gen() >> 16) & 1u) != 0;
}

}  // namespace tavrin_control_client::sync_detail
