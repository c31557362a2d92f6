#pragma once
// The going-away guard: every entry into Python from a native thread of the
// bridge passes one gate. attach_if_running (the module's own entries:
// handler dispatch, reply, event and error conversion) declines once the
// interpreter has begun to exit (the exit hook set the flag) or is not
// initialised. A result delivered by its loop's own thread (the loop's inbox)
// needs no gate, so a reply that arrives after the exit hook still completes
// its future (with the interpreter-gone error where it needs Python). The
// delivery queue's pool thread passes the gate without consulting the flag
// but declines once the exit hook has run: the hook waits for every entry
// that had passed, so no native thread is attached when the interpreter
// finalises. Each thread keeps one thread state from one attach to the next.

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "bridge/task_context.hpp"

namespace tavrin_control {

// True once the exit hook (or the flag alone, for tests) has run; never
// reset. Relaxed: the flag orders no other memory.
[[nodiscard]] bool interpreter_going_away() noexcept;
// Sets the flag for the rest of the process, and nothing else.
void mark_interpreter_going_away() noexcept;

// The exit hook's work: sets the flag, closes the gate to the delivery queue
// too and waits (detached, bounded) for the entries in flight, so no handler,
// conversion or pool delivery runs once it has returned. Attached threads
// only.
void interpreter_going_away_hook() noexcept;

namespace detail {

enum class EntryKind { guarded, delivery };

// A counted passage through the gate; empty when it declined. The thread is
// not attached by it.
class GateEntry {
 public:
  explicit GateEntry(EntryKind kind) noexcept;
  ~GateEntry();
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// Attaches the calling thread for the scope, with the thread state this
// thread keeps (made on first use). A thread that is attached already stays
// as it is. Empty when no thread state could be made. Only inside a GateEntry.
class ThreadAttachment {
 public:
  ThreadAttachment() noexcept;
  ~ThreadAttachment();
  ThreadAttachment(const ThreadAttachment&) = delete;
  ThreadAttachment& operator=(const ThreadAttachment&) = delete;
  explicit operator bool() const noexcept { return attached_; }

 private:
  bool attached_ = false;
  bool owns_ = false;
};

}  // namespace detail

// Runs `op` with the calling thread attached to the interpreter, unless the
// interpreter is going away or not initialised. Returns the operation's result
// in a std::optional (nullopt: declined, nothing ran); for an operation that
// returns void, a bool (false: declined). The result is moved out after the
// thread detached: an operation that returns Python references must release
// them (or hand them over) before it returns. References dropped earlier on
// threads that were not attached are released first.
template <class F>
auto attach_if_running(F&& op) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Out result{};
  {
    detail::GateEntry entry(detail::EntryKind::guarded);
    if (!entry) return result;
    detail::ThreadAttachment attached;
    if (!attached) return result;
    release_deferred();
    if constexpr (std::is_void_v<R>) {
      op();
      result = true;
    } else {
      result.emplace(op());
    }
  }
  return result;
}

}  // namespace tavrin_control
