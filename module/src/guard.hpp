#pragma once
// The going-away guard: every entry into Python from a native worker thread
// goes through attach_if_running, which declines once the interpreter has
// begun to exit (the atexit hook set the flag) or is no longer initialised.

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace tavrin_control {

// True once _mark_interpreter_going_away has run; never reset. Relaxed: the
// flag orders no other memory.
[[nodiscard]] bool interpreter_going_away() noexcept;
// Sets the flag for the rest of the process.
void mark_interpreter_going_away() noexcept;

// Runs `op` with the calling thread attached to the interpreter, unless the
// interpreter is going away or not initialised. Returns the operation's result
// in a std::optional (nullopt: declined, nothing ran); for an operation that
// returns void, a bool (false: declined). The result is moved out after the
// thread detached: an operation that returns Python references must release
// them (or hand them over) before it returns.
namespace detail {
struct Attached {
  PyGILState_STATE state = PyGILState_Ensure();
  Attached() = default;
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { PyGILState_Release(state); }
};
}  // namespace detail

template <class F>
auto attach_if_running(F&& op) {
  using R = std::invoke_result_t<F&>;
  const bool running = !interpreter_going_away() && Py_IsInitialized() != 0;
  if constexpr (std::is_void_v<R>) {
    if (!running) return false;
    detail::Attached attached;
    op();
    return true;
  } else {
    std::optional<R> result;
    if (!running) return result;
    {
      detail::Attached attached;
      result.emplace(op());
    }
    return result;
  }
}

}  // namespace tavrin_control
