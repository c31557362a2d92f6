#pragma once
// Native failures as Python exceptions: ClientError to ControlError, the
// error for a reply that can no longer be handed to Python, and the bridge's
// own exception for a task that ended abnormally. Exceptions travel as
// PendingError values, which may be made and dropped on any thread.

#include <Python.h>

#include <string>
#include <utility>
#include <variant>

#include <tavrin_control_client/client_error.hpp>

#include "bridge/task_context.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

// An exception to raise into an awaitable: either an instance made already,
// or the class and message of one that is made only when it is raised.
class PendingError {
 public:
  enum class Class { control_error, native_task_error };

  // ControlError(message), made when raised; it has no `code` attribute.
  [[nodiscard]] static PendingError control_error(std::string message) {
    return PendingError(Lazy{Class::control_error, std::move(message)});
  }
  // NativeTaskError(message), made when raised.
  [[nodiscard]] static PendingError native_task_error(std::string message) {
    return PendingError(Lazy{Class::native_task_error, std::move(message)});
  }
  // An exception instance (a new reference).
  [[nodiscard]] static PendingError instance(CrossThreadRef exception) noexcept {
    return PendingError(std::move(exception));
  }
  // Takes the Python error set on this (attached) thread and clears it. When
  // none is set, a SystemError says so.
  [[nodiscard]] static PendingError fetch();

  // The exception instance (attached threads only). When making a lazy one
  // fails, the error of that attempt stands in for it; the result is never
  // empty.
  [[nodiscard]] PyRef make_instance() &&;
  // Sets it as this thread's Python error (attached threads only); returns
  // nullptr, for `return std::move(e).raise();` in a C function.
  PyObject* raise() &&;

  // The message of a lazy exception, or nullptr for an instance.
  [[nodiscard]] const std::string* lazy_message() const noexcept {
    const Lazy* lazy = std::get_if<Lazy>(&value_);
    return lazy != nullptr ? &lazy->message : nullptr;
  }

 private:
  struct Lazy {
    Class cls;
    std::string message;
  };
  explicit PendingError(Lazy lazy) : value_(std::move(lazy)) {}
  explicit PendingError(CrossThreadRef exception) noexcept : value_(std::move(exception)) {}
  std::variant<Lazy, CrossThreadRef> value_;
};

// A ClientError as ControlError, for callers on worker threads: under the
// going-away guard the instance is made at once with `code` set (the wire
// name of a rejection's code, None otherwise); when the guard declines, a
// lazy ControlError without `code`. Never fails.
[[nodiscard]] PendingError control_error_to_py(tavrin_control_client::ClientError error);

// The same on a thread that is attached already: `code` is set unless the
// interpreter is going away. Never fails (a failure to make the instance
// becomes the exception, as with PendingError::make_instance).
[[nodiscard]] PyRef control_error_instance(const tavrin_control_client::ClientError& error);

// ControlError("the Python interpreter shut down while this command was in
// flight"), lazy and without `code`.
[[nodiscard]] PendingError interpreter_gone_error();

// The bridge's exception for a task that ended without an outcome, and the
// prefix of its messages.
inline constexpr std::string_view native_task_error_prefix = "native task ended abnormally: ";
// Borrowed; nullptr with the Python error set when it cannot be made. Its
// home is the auxiliary module tavrin_control._bridge, which holds only it.
[[nodiscard]] PyObject* native_task_error_type();

inline constexpr const char bridge_module_name[] = "tavrin_control._bridge";

// Makes the auxiliary module, registers it in sys.modules under its name and
// adds it to `module` as `_bridge` (not exported). False with the error set.
[[nodiscard]] bool add_bridge_module(PyObject* module);

}  // namespace tavrin_control
