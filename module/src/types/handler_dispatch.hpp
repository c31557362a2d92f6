#pragma once
// The road from the router, on the runtime's worker threads, to the
// application's Python handlers: the bridges installed as the router's
// CallHandler and AppEventHandler, the check that the captured loop is still
// open, the handler call with the interpreter attached, and the awaitable it
// returns run on the captured loop inside UnlessClosed. A plain handler's
// loop check and call run on the blocking pool; a coroutine handler's, which
// run none of the application's code, on the loop's own thread (through its
// inbox: calls that come together cost the loop one wake-up and no hand-over
// of the interpreter lock), or, for a loop that cannot watch file
// descriptors, on the brief pool one at a time. The printing of errors runs
// on the thread that reports errors. Nothing of a handler runs on a worker
// thread, which also serves connections, their replies and reply timers.
//
// Order: the bridges of one run() or serve() share one HandlerQueue, to
// which the router's calls and events are handed over as they are routed,
// in the order the frames came. A plain handler's calls then get the
// blocking pool's threads first come, first served (those that get one at
// about the same time may still enter in either order, and run at once); a
// coroutine handler's run one after the other, so the coroutines of calls
// and of application events start on the loop in that order.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/sip_router.hpp>

#include "bridge/control_error_py.hpp"
#include "bridge/loop_awaitable.hpp"
#include "bridge/loop_stopping.hpp"
#include "bridge/task_context.hpp"
#include "bridge/unless_closed.hpp"

namespace tavrin_control {

// The loop and contextvars context that run() or serve() captured: the task
// context of an asynchronous method (find_task_context, on the calling
// thread, before the method's awaitable is made).
using LoopContext = TaskContext;
using LoopContextPtr = TaskContextPtr;

// A Python handler shared by a bridge and its dispatches; released on any
// thread (deferred while not attached).
struct Handler {
  CrossThreadRef function;
  // inspect.iscoroutinefunction(function): calling it runs none of the
  // application's code, so the call goes to the loop's thread, where it
  // never waits behind plain handlers that block.
  bool coroutine = false;
};
using SharedHandler = std::shared_ptr<const Handler>;

// Attached threads only: a share of `handler` (a new reference taken);
// nullptr with the error set.
[[nodiscard]] SharedHandler share_handler(PyObject* handler);

// The ordered hand-over of one run()'s or serve()'s handler calls, shared by
// its bridges (handler_dispatch.cpp).
class HandlerQueue;
using HandlerQueuePtr = std::shared_ptr<HandlerQueue>;

// Attached, on the thread that called run() or serve(): the queue of that
// run, whose coroutine handlers' calls go to `loop`'s own thread when it can
// have an inbox. The loop is no longer taken as shutting down (its mark is
// cleared). nullptr with the error set.
[[nodiscard]] HandlerQueuePtr make_handler_queue(const LoopContext& loop);

// Which calls a ControlServer's bridge takes: those that come while the
// serve() that made it is the server's latest, with no close() since. Each
// serve() and close() moves `era` on; a bridge admits a call while `era`
// still reads the value its serve() set. An empty era admits every call.
using ServeEra = std::shared_ptr<std::atomic<std::uint64_t>>;
struct Admission {
  ServeEra era;
  std::uint64_t serve = 0;
  [[nodiscard]] bool admits() const noexcept { return !era || era->load() == serve; }
};

// The CallHandler of a ControlClient: each new call's Call goes to
// handler(call), handed to `queue` as the router delivers the call; an
// awaitable it returns runs on the captured loop. `closed` is read before
// the handler is called and as the awaitable's task starts: a close() that
// comes first wins. Never fails.
[[nodiscard]] tavrin_control_client::CallHandler client_call_bridge(SharedHandler handler, LoopContextPtr loop,
                                                                    ClosedFlag closed, HandlerQueuePtr queue);
// The CallHandler of a ControlServer: as client_call_bridge, but the call is
// taken or not once, as the router delivers it, by `admission`; a call taken
// reaches the handler, and its awaitable runs, whatever close() comes after.
[[nodiscard]] tavrin_control_client::CallHandler server_call_bridge(SharedHandler handler, LoopContextPtr loop,
                                                                    Admission admission, HandlerQueuePtr queue);
// The AppEventHandler of a ControlClient: handler(event_name, payload),
// handed to `queue` as the router routes the event, and waited for in a
// detached task of its own. The bridge itself does not attach to the
// interpreter.
[[nodiscard]] tavrin_control_client::AppEventHandler app_event_bridge(SharedHandler handler, LoopContextPtr loop,
                                                                      ClosedFlag closed, HandlerQueuePtr queue);

enum class LoopState { open, not_open, declined };

// loop.is_closed() under the guard: False is open; True, an exception or a
// result that is not a bool is not open (the exception is dropped).
[[nodiscard]] LoopState event_loop_is_open(const LoopContext& loop);

// What a handler call gave.
struct Declined {};
struct NoAwaitable {};
using HandlerCall = std::variant<Declined, PendingError, NoAwaitable, LoopTaskFuture>;

// Where a handler's call runs: on the captured loop's own thread, or on a
// pool thread.
enum class RunsOn { loop_thread, pool };

// Prints a handler's exception the way an unhandled one is shown, unless it
// is an asyncio.CancelledError, or a KeyboardInterrupt or SystemExit that the
// awaitable's task raised (`from_task`: asyncio raised it out of the loop
// already); under the guard (declined: dropped unprinted).
// With the interpreter's own sys.excepthook the traceback goes to sys.stderr
// in one write; an excepthook of the application's is called instead.
void print_handler_error(PendingError error, bool from_task = false);

}  // namespace tavrin_control
