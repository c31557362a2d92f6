#pragma once
// The frame of every asynchronous method: the method binds and checks its
// arguments, then start_async_method finds the task context, creates the
// asyncio future on its loop, links the future's cancellation to the task,
// starts the body on the runtime and returns the future. The body's outcome
// is delivered on the loop's own thread, or from the brief pool with one
// attach to the interpreter.
//
//   awaitable<Outcome<NoResult>> hangup_body(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason) {
//     auto sent = co_await send_hangup(*handle, std::move(reason));
//     if (!sent) co_return failure(std::move(sent.error()));
//     co_return NoResult{};
//   }
//   PyObject* hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     ... bind and convert the arguments ...
//     return start_async_method([&] { return hangup_body(handle, std::move(reason)); });
//   }
//
// The body is a coroutine function taking its inputs by value: a lambda that
// is itself a coroutine would leave its captures behind when it goes away.
//
// The result kind follows from the body's Outcome type:
//   NoResult       -> ()            (verbs without a result)
//   OptionalText   -> str or None
//   bool           -> True or False
//   CrossThreadRef -> the object itself, made by the body (under the guard);
//                     an empty one is None, which needs no attach
//   Taken          -> the item's Python object, made when the outcome is
//                     delivered (interpreter-gone error once the interpreter
//                     is going away); the item goes back to where the body
//                     took it from unless it reaches the future (an event
//                     future awaited meanwhile sets it only once the await
//                     reads it, see event_future.hpp)
//   Value          -> its Python value, made when the outcome is delivered,
//                     so the body never attaches; once the interpreter is
//                     going away, the interpreter-gone error instead

#include <Python.h>

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <exception>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

#include "bridge/control_error_py.hpp"
#include "bridge/task_context.hpp"

namespace tavrin_control {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The result of a method without one; it resolves to the empty tuple.
struct NoResult {};
using OptionalText = std::optional<std::string>;

// A native item that a body took from a store which must get it back unless
// the future does, such as a call's next event. It becomes its Python
// object where it is delivered, so the body never attaches.
class TakenItem {
 public:
  TakenItem() = default;
  TakenItem(const TakenItem&) = delete;
  TakenItem& operator=(const TakenItem&) = delete;
  virtual ~TakenItem() = default;
  // The Python object (attached); empty with the error set.
  [[nodiscard]] virtual PyRef to_py() = 0;
  // Puts the item back into its store (any thread, not attached); may throw
  // when memory runs out.
  virtual void give_back() = 0;
};

// A Taken result: when the future was cancelled before the result reached it
// (or the result could not be set), the item goes back as the result goes.
// What the item holds besides (the reader's hold on the store) is let go of
// once the delivery is settled, either way. Empty for None.
class Taken {
 public:
  Taken() = default;
  explicit Taken(std::unique_ptr<TakenItem> item) noexcept : item_(std::move(item)) {}
  Taken(Taken&& other) noexcept = default;
  Taken& operator=(Taken&& other) noexcept {
    if (this != &other) {
      give_back();
      item_ = std::move(other.item_);
    }
    return *this;
  }
  ~Taken() { give_back(); }

  [[nodiscard]] TakenItem* item() const noexcept { return item_.get(); }
  // The future has the result, or the item cannot become one: nothing goes
  // back, the hold is let go of.
  void keep() noexcept { item_.reset(); }
  void give_back() noexcept {
    if (auto item = std::exchange(item_, nullptr)) {
      try {
        item->give_back();
      } catch (...) {
        // Out of memory while putting it back: the result is lost.
      }
    }
  }

 private:
  std::unique_ptr<TakenItem> item_;
};

// Why a body failed: a ClientError (raised as ControlError when the outcome
// is delivered; with `code` unless the interpreter is going away by then), or
// an exception the body made itself, such as interpreter_gone_error().
using Failure = std::variant<tavrin_control_client::ClientError, PendingError>;

template <class T>
using Outcome = std::expected<T, Failure>;

[[nodiscard]] inline std::unexpected<Failure> failure(tavrin_control_client::ClientError error) {
  return std::unexpected<Failure>(std::in_place, std::move(error));
}
[[nodiscard]] inline std::unexpected<Failure> failure(PendingError error) {
  return std::unexpected<Failure>(std::in_place, std::move(error));
}

template <class T>
concept MethodResult = std::same_as<T, NoResult> || std::same_as<T, OptionalText> || std::same_as<T, bool> ||
                       std::same_as<T, CrossThreadRef> || std::same_as<T, Taken> ||
                       std::same_as<T, tavrin_control_client::Value>;

namespace detail {

struct TaskCancel;  // the cancellation state a future's done-callback shares with its task

// A body's Value result, written as its compact JSON text where the body
// ended: the loop's thread then only reads the text, and the value is freed
// on the thread that made it. `error` holds the writer's text when it failed.
struct ValueText {
  std::string text;
  std::optional<std::string> error;
};

using AnyResult = std::variant<NoResult, OptionalText, bool, CrossThreadRef, Taken, ValueText>;
using AnyOutcome = std::expected<AnyResult, Failure>;

[[nodiscard]] ValueText value_text(const tavrin_control_client::Value& value);

template <MethodResult T>
awaitable<AnyOutcome> erase_outcome(awaitable<Outcome<T>> body) {
  Outcome<T> outcome = co_await std::move(body);
  if (!outcome) co_return std::unexpected<Failure>(std::move(outcome.error()));
  if constexpr (std::same_as<T, tavrin_control_client::Value>) {
    co_return AnyResult(std::in_place_type<ValueText>, value_text(*outcome));
  } else {
    co_return AnyResult(std::in_place_type<T>, std::move(*outcome));
  }
}

// Makes the body of a task on the worker that runs it.
using MakeAnyBody = std::move_only_function<awaitable<AnyOutcome>()>;

// A method call ready to launch: its task context, its future (with the
// done-callback that stops a cancelled task registered) and the task's
// cancellation state.
class PreparedCall {
 public:
  PreparedCall() = default;
  PreparedCall(TaskContextPtr context, PyRef future, PyRef done_callback, std::shared_ptr<TaskCancel> cancel) noexcept
      : context_(std::move(context)),
        future_(std::move(future)),
        done_callback_(std::move(done_callback)),
        cancel_(std::move(cancel)) {}
  explicit operator bool() const noexcept { return static_cast<bool>(future_); }
  [[nodiscard]] const TaskContextPtr& context() const noexcept { return context_; }
  // Runs the task on the thread of `ex` (a connection's executor, say), so
  // that what it waits for there completes without a thread crossing.
  void run_beside(boost::asio::any_io_executor ex) { home_ = std::move(ex); }
  // For a method that takes something rather than sends something (a call's
  // next event): when its future is cancelled before the worker has started
  // its task, the task is not started at all. A backlog of reads whose time
  // limits ran out while they waited to start then costs the worker a look
  // each, instead of a wait and a cancel each.
  void skip_if_cancelled_first() noexcept { skip_if_cancelled_ = true; }

 private:
  friend PyObject* launch_made_on_worker(PreparedCall call, MakeAnyBody make_body);
  TaskContextPtr context_;
  PyRef future_;
  PyRef done_callback_;
  std::shared_ptr<TaskCancel> cancel_;
  std::optional<boost::asio::any_io_executor> home_;
  bool skip_if_cancelled_ = false;
};

// Makes a method's future on `loop` instead of the loop's create_future():
// a new reference, or empty with the Python error set.
using MakeFuture = PyRef (*)(PyObject* loop);

// Finds the task context and creates the future on its loop, on the calling
// (attached) thread, with `make_future` when given. Empty with the Python
// error set (asyncio's RuntimeError without a running loop); nothing has
// started.
[[nodiscard]] PreparedCall prepare(MakeFuture make_future = nullptr);

// Starts the task and returns the future (a new reference), or
// nullptr with the Python error set when the runtime cannot start it.
[[nodiscard]] PyObject* launch(PreparedCall call, awaitable<AnyOutcome> body);

// launch with the body made by `make_body` on the worker that runs the task,
// so that its frames are made and freed on one thread. `make_body` owns what
// it uses; when the body's frame cannot be made there, the task ends as an
// abnormal one.
[[nodiscard]] PyObject* launch_made_on_worker(PreparedCall call, MakeAnyBody make_body);

template <class F>
using body_of = std::conditional_t<std::is_invocable_v<F&, TaskContextPtr>, std::invoke_result<F&, TaskContextPtr>,
                                   std::invoke_result<F&>>::type;

// Called once per delivered item before its conversion; tests make it throw.
using DeliveryFault = void (*)();
void set_delivery_fault_for_testing(DeliveryFault fault) noexcept;

}  // namespace detail

// A method call whose loop and future are ready and whose
// body has not started yet: a method with steps of its own that must not
// run before the task context is known (run() captures the loop before it
// reads its handlers) prepares first, does its steps, then launches.
using PreparedMethod = detail::PreparedCall;

// Finds the task context and creates the future on its loop, on the calling
// (attached) thread. Empty with the Python error set (asyncio's RuntimeError
// without a running loop); nothing has started.
[[nodiscard]] inline PreparedMethod prepare_async_method(detail::MakeFuture make_future = nullptr) {
  return detail::prepare(make_future);
}

namespace detail {

// What both forms of launching share: the body's type is checked, an unprepared
// call refused, and no C++ exception reaches the interpreter (allocating the
// coroutine frames can throw). `start` launches and returns the future.
template <class Body, class Start>
[[nodiscard]] PyObject* launch_checked(const PreparedCall& call, Start&& start) {
  using T = typename Body::value_type::value_type;
  static_assert(std::same_as<Body, awaitable<Outcome<T>>>, "a body is an awaitable<Outcome<T>>");
  static_assert(MethodResult<T>, "a body's result is NoResult, OptionalText, bool, CrossThreadRef, Taken or Value");
  if (!call) {
    if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_RuntimeError, "the method call was not prepared");
    return nullptr;
  }
  try {
    return start();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the native task: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the native task");
  }
  return nullptr;
}

}  // namespace detail

// Launches a prepared call: `make_body` is called once, with the task
// context or with no argument, and returns the body: an
// awaitable<Outcome<T>> that runs on the runtime, not attached to the
// interpreter. Returns the future (a new reference) or nullptr with the
// Python error set (MemoryError when the body's frame cannot be allocated),
// in which case nothing was started. Dropping a PreparedMethod without
// launching it starts nothing.
template <class MakeBody>
[[nodiscard]] PyObject* launch_async_method(PreparedMethod call, MakeBody&& make_body) {
  using Body = detail::body_of<MakeBody>;
  using T = typename Body::value_type::value_type;
  return detail::launch_checked<Body>(call, [&] {
    if constexpr (std::is_invocable_v<MakeBody&, TaskContextPtr>) {
      TaskContextPtr context = call.context();
      return detail::launch(std::move(call), detail::erase_outcome<T>(make_body(std::move(context))));
    } else {
      return detail::launch(std::move(call), detail::erase_outcome<T>(make_body()));
    }
  });
}

// Like launch_async_method, but `make_body` is moved into the task
// and called (with no argument) on the worker that runs it, so it must own
// what it uses: the body's frames are then made and freed on that one
// thread instead of being made here. For the methods an application calls
// most, such as command().
template <class MakeBody>
[[nodiscard]] PyObject* launch_async_method_on_worker(PreparedMethod call, MakeBody make_body) {
  using Body = std::invoke_result_t<MakeBody&>;
  using T = typename Body::value_type::value_type;
  return detail::launch_checked<Body>(call, [&] {
    return detail::launch_made_on_worker(std::move(call), [make_body = std::move(make_body)]() mutable {
      return detail::erase_outcome<T>(make_body());
    });
  });
}

// The whole start of an asynchronous method, on the calling (attached)
// thread: prepare_async_method, then launch_async_method. Returns the future (a new
// reference) or nullptr with the Python error set, in which case nothing was
// started.
template <class MakeBody>
[[nodiscard]] PyObject* start_async_method(MakeBody&& make_body) {
  PreparedMethod call = prepare_async_method();
  if (!call) return nullptr;
  return launch_async_method(std::move(call), std::forward<MakeBody>(make_body));
}

// The bodies of `__aenter__` (resolves to the object itself) and `__aexit__`
// (resolves to False, so an exception of the block propagates).
[[nodiscard]] inline awaitable<Outcome<CrossThreadRef>> resolve_to(CrossThreadRef object) { co_return std::move(object); }
[[nodiscard]] inline awaitable<Outcome<bool>> resolve_false() { co_return false; }

// A METH_FASTCALL | METH_KEYWORDS function as the PyCFunction a method table holds.
template <class F>
[[nodiscard]] PyCFunction fastcall_function(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Turns a reply value into an object result on a worker thread: converts it
// with `convert` (called attached, returns a PyRef, empty with the error set)
// under the going-away guard; a declined guard gives interpreter_gone_error().
template <class Convert>
[[nodiscard]] Outcome<CrossThreadRef> convert_under_guard(Convert&& convert);

// Work for a loop's own thread, run there attached, through the loop's
// inbox: many jobs that come together cost the loop one wake-up and no
// hand-over of the interpreter lock. A job the loop will never run (it
// closed) is dropped unrun.
//
// How a job ended: done; or stopped by an exception that is not its own
// work's (what a signal handler raised while the job ran Python code, for
// one), left set: it leaves the inbox's callback as it would leave any of the
// loop's callbacks, and the jobs behind it wait for the inbox's next turn.
// `again`: the job itself runs again then, first.
enum class LoopJobEnd { done, raised, again };
using LoopJob = std::function<LoopJobEnd()>;
// Hands one job to the loop, behind those handed before it; false, the job
// left with the caller, once the loop no longer reads its inbox. Any thread.
using LoopJobs = std::function<bool(LoopJob&)>;
// The jobs of `loop`, through its inbox, made on first use on the loop's own
// thread; empty for a loop that cannot watch file descriptors, or, on
// another thread, for one that has no inbox yet. Attached; leaves no error
// set; may throw std::bad_alloc.
[[nodiscard]] LoopJobs loop_jobs(PyObject* loop);

}  // namespace tavrin_control

#include "bridge/guard.hpp"

namespace tavrin_control {

template <class Convert>
Outcome<CrossThreadRef> convert_under_guard(Convert&& convert) {
  auto converted = attach_if_running([&]() -> Outcome<CrossThreadRef> {
    PyRef object = convert();
    if (!object) return failure(PendingError::fetch());
    return CrossThreadRef::from(std::move(object));
  });
  if (!converted) return failure(interpreter_gone_error());
  return std::move(*converted);
}

}  // namespace tavrin_control
