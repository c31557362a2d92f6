#pragma once
// The argument binder of the module's functions and methods, and the
// converters from bound arguments to native values.
//
// Functions use the METH_FASTCALL | METH_KEYWORDS calling convention and bind
// with one static signature each:
//
//   static const Signature sig{"hangup", {Param::positional_or_keyword("reason", Param::optional)}};
//   BoundArgs bound;
//   if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
//   std::optional<std::string> reason;
//   if (!to_optional_text(bound, 0, reason)) return nullptr;
//
// Every function here runs attached to the interpreter and reports failure by
// returning false with the Python error set.

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_control {

struct Param {
  enum class Kind : std::uint8_t {
    positional_or_keyword,  // by position or by name
    keyword_only,           // after `*`: by name only
    var_positional,         // `*_args`: takes any surplus positional arguments and ignores them
  };
  enum class Need : std::uint8_t { required, optional };
  static constexpr Need required = Need::required;
  static constexpr Need optional = Need::optional;

  std::string_view name;
  Kind kind = Kind::positional_or_keyword;
  Need need = Need::required;

  static constexpr Param positional_or_keyword(std::string_view name, Need need = Need::required) {
    return Param{name, Kind::positional_or_keyword, need};
  }
  static constexpr Param keyword_only(std::string_view name, Need need = Need::required) {
    return Param{name, Kind::keyword_only, need};
  }
  static constexpr Param var_positional(std::string_view name) {
    return Param{name, Kind::var_positional, Need::optional};
  }
};

inline constexpr std::size_t max_params = 32;

class Signature;

// The outcome of binding: for each parameter of the signature, in order and
// leaving out a var-positional one, the argument object (borrowed from the
// call) or nullptr when it was not given.
class BoundArgs {
 public:
  [[nodiscard]] PyObject* operator[](std::size_t index) const noexcept { return slots_[index]; }
  [[nodiscard]] bool given(std::size_t index) const noexcept { return slots_[index] != nullptr; }
  // Given and not None: how a parameter whose default is None is tested.
  [[nodiscard]] bool given_not_none(std::size_t index) const noexcept {
    return slots_[index] != nullptr && slots_[index] != Py_None;
  }
  [[nodiscard]] const Signature& signature() const noexcept { return *signature_; }
  [[nodiscard]] std::string_view function() const noexcept;
  [[nodiscard]] std::string_view name(std::size_t index) const noexcept;

 private:
  friend class Signature;
  const Signature* signature_ = nullptr;
  std::array<PyObject*, max_params> slots_{};
};

class Signature {
 public:
  // `function` is the name shown in error messages ("hangup" gives "hangup() ...").
  // Parameters: positional-or-keyword ones first, then at most one
  // var-positional, then keyword-only ones; at most max_params of them.
  Signature(std::string_view function, std::initializer_list<Param> params);

  // Binds the arguments of a vectorcall (`nargsf` may carry
  // PY_VECTORCALL_ARGUMENTS_OFFSET). TypeError, in the interpreter's usual
  // wording, for a missing required argument, a surplus positional argument,
  // an unknown keyword, or an argument given both by position and by name.
  [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, BoundArgs& out) const;

  [[nodiscard]] std::string_view function() const noexcept { return function_; }
  // The number of slots of a BoundArgs (parameters other than var-positional).
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] const Param& param(std::size_t index) const noexcept { return params_[index]; }

 private:
  std::string_view function_;
  std::array<Param, max_params> params_{};  // slot order, var-positional left out
  std::size_t count_ = 0;
  std::size_t positional_ = 0;           // positional-or-keyword parameters
  std::size_t required_positional_ = 0;  // leading required ones among them
  bool var_positional_ = false;
  bool keyword_only_ = false;
};

// Where an argument comes from, for the messages of the converters.
struct ArgName {
  std::string_view function;
  std::string_view param;
};

// Converters of one object. Text: a str only (UnicodeEncodeError for a lone
// surrogate). Integers: an int or an object with __index__; OverflowError
// outside the target's range, negatives of an unsigned target included.
// Booleans: True or False, and NumPy's boolean scalars; 0 and 1 are refused.
// Any other type raises TypeError "f() argument 'x' must be str, not int".
[[nodiscard]] bool text_arg(ArgName where, PyObject* object, std::string& out);
[[nodiscard]] bool bool_arg(ArgName where, PyObject* object, bool& out);
[[nodiscard]] bool signed_arg(ArgName where, PyObject* object, long long min, long long max, long long& out);
[[nodiscard]] bool unsigned_arg(ArgName where, PyObject* object, unsigned long long max, unsigned long long& out);

template <std::integral T>
[[nodiscard]] bool int_arg(ArgName where, PyObject* object, T& out) {
  if constexpr (std::same_as<T, bool>) {
    static_assert(!std::same_as<T, bool>, "use bool_arg");
  } else if constexpr (std::is_signed_v<T>) {
    long long value = 0;
    if (!signed_arg(where, object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), value)) return false;
    out = static_cast<T>(value);
  } else {
    unsigned long long value = 0;
    if (!unsigned_arg(where, object, std::numeric_limits<T>::max(), value)) return false;
    out = static_cast<T>(value);
  }
  return true;
}

// Converters of a bound argument. The plain forms serve parameters that are
// required or have a non-None default: a missing argument leaves `out` as it
// is (holding the default), and None is refused like any other wrong type.
// The optional forms serve parameters whose default is None: None and a
// missing argument both give nullopt.
[[nodiscard]] inline ArgName arg_name(const BoundArgs& args, std::size_t index) {
  return ArgName{args.function(), args.name(index)};
}

[[nodiscard]] inline bool to_text(const BoundArgs& args, std::size_t index, std::string& out) {
  return !args.given(index) || text_arg(arg_name(args, index), args[index], out);
}
[[nodiscard]] inline bool to_optional_text(const BoundArgs& args, std::size_t index, std::optional<std::string>& out) {
  out.reset();
  if (!args.given_not_none(index)) return true;
  return text_arg(arg_name(args, index), args[index], out.emplace());
}
[[nodiscard]] inline bool to_bool(const BoundArgs& args, std::size_t index, bool& out) {
  return !args.given(index) || bool_arg(arg_name(args, index), args[index], out);
}
[[nodiscard]] inline bool to_optional_bool(const BoundArgs& args, std::size_t index, std::optional<bool>& out) {
  out.reset();
  if (!args.given_not_none(index)) return true;
  return bool_arg(arg_name(args, index), args[index], out.emplace());
}
template <std::integral T>
[[nodiscard]] bool to_int(const BoundArgs& args, std::size_t index, T& out) {
  return !args.given(index) || int_arg(arg_name(args, index), args[index], out);
}
template <std::integral T>
[[nodiscard]] bool to_optional_int(const BoundArgs& args, std::size_t index, std::optional<T>& out) {
  out.reset();
  if (!args.given_not_none(index)) return true;
  return int_arg(arg_name(args, index), args[index], out.emplace());
}

}  // namespace tavrin_control
