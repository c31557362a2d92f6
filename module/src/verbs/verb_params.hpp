#pragma once
// Parameter tables of the verb methods: each method describes its parameters
// once, as (member of its argument struct, name, kind), and one table gives
// both the binding signature and the conversion of each argument into its
// member, in the order of the signature:
//
//   struct BridgeArgs { std::string with_channel; std::optional<std::string> on_peer_hangup; };
//   static const auto table = verb_params<BridgeArgs>(
//       "bridge", req<&BridgeArgs::with_channel>("with_channel"),
//       opt<&BridgeArgs::on_peer_hangup>("on_peer_hangup"));
//   BridgeArgs a;
//   if (!table.bind(args, nargs, kwnames, a)) return nullptr;
//
// The conversion follows from the member's type: text, boolean and integers
// (optional or not) by the binder's converters; `RawArg` keeps the object
// for a check of its own; `SequenceArg` takes any sequence but a str;
// `std::optional<BytesArg>` takes bytes, a bytearray or a sequence of
// integers 0 to 255.

#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/args.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

// An argument kept as the caller gave it (borrowed from the call), for a
// check that reads it itself; nullptr when absent or None.
struct RawArg {
  PyObject* object = nullptr;
  [[nodiscard]] bool given() const noexcept { return object != nullptr; }
};

// A sequence other than a str, taken as a tuple of its items: a snapshot
// that the checks read while the caller's list may change.
struct SequenceArg {
  PyRef items;
  [[nodiscard]] Py_ssize_t size() const noexcept { return PyTuple_GET_SIZE(items.get()); }
  // Borrowed from the tuple.
  [[nodiscard]] PyObject* operator[](Py_ssize_t index) const noexcept { return PyTuple_GET_ITEM(items.get(), index); }
};

struct BytesArg {
  std::vector<std::uint8_t> bytes;
};

// Converters of the member types that args.hpp does not cover.
[[nodiscard]] bool sequence_arg(ArgName where, PyObject* object, SequenceArg& out);
[[nodiscard]] bool bytes_arg(ArgName where, PyObject* object, BytesArg& out);

namespace detail {

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using owner = C;
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using value_type = T;
};

template <class T>
[[nodiscard]] bool convert_into(const BoundArgs& args, std::size_t index, T& field) {
  if constexpr (std::same_as<T, RawArg>) {
    field.object = args.given_not_none(index) ? args[index] : nullptr;
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    return to_text(args, index, field);
  } else if constexpr (std::same_as<T, bool>) {
    return to_bool(args, index, field);
  } else if constexpr (std::integral<T>) {
    return to_int(args, index, field);
  } else if constexpr (std::same_as<T, SequenceArg>) {
    return !args.given(index) || sequence_arg(arg_name(args, index), args[index], field);
  } else if constexpr (is_optional<T>::value) {
    // Converted into a local and then assigned: None and a missing argument
    // leave the member empty.
    using V = typename is_optional<T>::value_type;
    if (!args.given_not_none(index)) {
      field.reset();
      return true;
    }
    V value{};
    bool converted = false;
    if constexpr (std::same_as<V, std::string>) {
      converted = text_arg(arg_name(args, index), args[index], value);
    } else if constexpr (std::same_as<V, bool>) {
      converted = bool_arg(arg_name(args, index), args[index], value);
    } else if constexpr (std::integral<V>) {
      converted = int_arg(arg_name(args, index), args[index], value);
    } else {
      static_assert(std::same_as<V, BytesArg>, "no conversion for this member type");
      converted = bytes_arg(arg_name(args, index), args[index], value);
    }
    if (!converted) return false;
    field = std::move(value);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "no conversion for this member type");
  }
}

}  // namespace detail

// One row of a table: the parameter and the conversion into its member.
template <class A>
struct VerbParam {
  Param param;
  bool (*convert)(const BoundArgs&, std::size_t, A&);
};

template <auto Member>
[[nodiscard]] bool convert_member(const BoundArgs& args, std::size_t index,
                                  typename detail::member_of<decltype(Member)>::owner& out) {
  return detail::convert_into(args, index, out.*Member);
}

template <auto Member>
using owner_of = typename detail::member_of<decltype(Member)>::owner;

// Positional-or-keyword, required.
template <auto Member>
[[nodiscard]] constexpr VerbParam<owner_of<Member>> req(std::string_view name) {
  return {Param::positional_or_keyword(name), &convert_member<Member>};
}
// Positional-or-keyword with a default (None, or the member's initial value).
template <auto Member>
[[nodiscard]] constexpr VerbParam<owner_of<Member>> opt(std::string_view name) {
  return {Param::positional_or_keyword(name, Param::optional), &convert_member<Member>};
}
// Keyword-only with a default.
template <auto Member>
[[nodiscard]] constexpr VerbParam<owner_of<Member>> kwonly(std::string_view name) {
  return {Param::keyword_only(name, Param::optional), &convert_member<Member>};
}

template <class A, std::size_t N>
class VerbParams {
 public:
  template <class... P>
  VerbParams(std::string_view function, P... rows)
      : converts_{rows.convert...}, signature_(function, {rows.param...}) {}

  // Binds the call's arguments and converts them into `out`, one by one in
  // the order of the signature; false with the first error set.
  [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, A& out) const {
    BoundArgs bound;
    if (!signature_.bind(args, nargs, kwnames, bound)) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!converts_[i](bound, i, out)) return false;
    }
    return true;
  }

 private:
  std::array<bool (*)(const BoundArgs&, std::size_t, A&), N> converts_;
  Signature signature_;
};

template <class A, class... P>
[[nodiscard]] VerbParams<A, sizeof...(P)> verb_params(std::string_view function, P... rows) {
  static_assert((std::same_as<P, VerbParam<A>> && ...), "every row converts into the same struct");
  return VerbParams<A, sizeof...(P)>(function, rows...);
}

}  // namespace tavrin_control
