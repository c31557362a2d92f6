// Test-only module: each function binds with a fixed signature and hands back
// what the binder and the converters made of its arguments.

#include <Python.h>

#include "bridge/guard.hpp"
#include "capi/args.hpp"
#include "capi/debug_quote.hpp"
#include "capi/process_object.hpp"
#include "capi/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace tavrin_control {
namespace {

// {name: argument} of the arguments that were given.
PyObject* given_dict(const BoundArgs& bound) {
  // Only arguments the caller actually passed are added, so an omitted optional parameter is
  // missing from the dict rather than set to None. Any failure drops the dict and returns nullptr.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < bound.signature().size(); ++i) {
    if (!bound.given(i)) continue;
    const std::string name(bound.name(i));
    if (PyDict_SetItemString(dict.get(), name.c_str(), bound[i]) != 0) return nullptr;
  }
  return dict.release();
}

// mixed(a, b=None, *, c, d=None)
PyObject* mixed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"mixed",
                             {Param::positional_or_keyword("a"), Param::positional_or_keyword("b", Param::optional),
                              Param::keyword_only("c"), Param::keyword_only("d", Param::optional)}};
  BoundArgs bound;
  // A binding failure returns nullptr straight away, so the probe reports the binder's own error
  // for a missing c, a misplaced keyword or an extra argument.
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  return given_dict(bound);
}

// optional_only(a=None, b=None)
PyObject* optional_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"optional_only", {Param::positional_or_keyword("a", Param::optional),
                                               Param::positional_or_keyword("b", Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  return given_dict(bound);
}

// with_rest(*_args): like __aexit__
PyObject* with_rest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A single var-positional parameter. The dict shows how the binder presents whatever positional
  // arguments were passed.
  static const Signature sig{"with_rest", {Param::var_positional("_args")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  return given_dict(bound);
}

// keywords_only(*, x)
PyObject* keywords_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Passing x by position has to fail, because x is keyword-only.
  static const Signature sig{"keywords_only", {Param::keyword_only("x")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  return given_dict(bound);
}

// nothing()
PyObject* nothing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An empty signature, so any argument at all is a binding error and a successful call returns an
  // empty dict.
  static const Signature sig{"nothing", {}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  return given_dict(bound);
}

PyObject* py_value(const std::string& text) { return py_str(text).release(); }
// As a non-template, this overload wins for bool over the unsigned_integral template, which bool
// also satisfies.
PyObject* py_value(bool value) { return PyBool_FromLong(value ? 1 : 0); }
template <std::signed_integral T>
PyObject* py_value(T value) {
  // Every signed width, int8 included, is widened to long long. Every unsigned width is widened to
  // unsigned long long.
  return PyLong_FromLongLong(value);
}
template <std::unsigned_integral T>
PyObject* py_value(T value) {
  return PyLong_FromUnsignedLongLong(value);
}
template <class T>
PyObject* py_value(const std::optional<T>& value) {
  // An empty optional becomes None. Otherwise the overload for the contained type is chosen, so
  // std::optional<std::string> yields a str.
  if (!value) Py_RETURN_NONE;
  return py_value(*value);
}

// The converters, each as a one-parameter function named after what it
// converts to: `value` is required, or takes a value default, or None.
enum class Default { required, value, none };

template <class T, Default D>
PyObject* convert(const char* name, T initial, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The static Signature is built once per <T, D> instantiation, taking the name from its first
  // call. Each TAVRIN_CONVERTER below uses a distinct T and D pair, so each keeps its own name.
  static const Signature sig{name, {Param::positional_or_keyword(
                                       "value", D == Default::required ? Param::required : Param::optional)}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  // The none variants start from an empty optional, so `initial` is not used. In the other
  // variants, `initial` seeds `out`, and that seed acts as the value default.
  if constexpr (D == Default::none) {
    std::optional<T> out;
    bool ok = false;
    if constexpr (std::same_as<T, std::string>) {
      ok = to_optional_text(bound, 0, out);
    } else if constexpr (std::same_as<T, bool>) {
      ok = to_optional_bool(bound, 0, out);
    } else {
      // Every non-text, non-bool type goes to the integer converter, which is given the exact
      // width of T.
      ok = to_optional_int(bound, 0, out);
    }
    return ok ? py_value(out) : nullptr;
  } else {
    T out = initial;
    bool ok = false;
    if constexpr (std::same_as<T, std::string>) {
      ok = to_text(bound, 0, out);
    } else if constexpr (std::same_as<T, bool>) {
      ok = to_bool(bound, 0, out);
    } else {
      ok = to_int(bound, 0, out);
    }
    return ok ? py_value(out) : nullptr;
  }
}

// #fn supplies the name used in binding errors. The Python-facing name comes from TAVRIN_FASTCALL.
#define TAVRIN_CONVERTER(fn, T, D, initial)                                                   \
  PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {       \
    return convert<T, Default::D>(#fn, initial, args, nargs, kwnames);                        \
  }
TAVRIN_CONVERTER(text, std::string, required, std::string())
TAVRIN_CONVERTER(text_default, std::string, value, std::string("tee"))
TAVRIN_CONVERTER(text_or_none, std::string, none, std::string())
TAVRIN_CONVERTER(flag, bool, required, false)
TAVRIN_CONVERTER(flag_default, bool, value, false)
TAVRIN_CONVERTER(flag_or_none, bool, none, false)
TAVRIN_CONVERTER(u16, std::uint16_t, required, std::uint16_t{0})
TAVRIN_CONVERTER(u16_default, std::uint16_t, value, std::uint16_t{7})
TAVRIN_CONVERTER(u32_or_none, std::uint32_t, none, std::uint32_t{0})
TAVRIN_CONVERTER(u64, std::uint64_t, required, std::uint64_t{0})
TAVRIN_CONVERTER(i8, std::int8_t, required, std::int8_t{0})
TAVRIN_CONVERTER(i64, std::int64_t, required, std::int64_t{0})
#undef TAVRIN_CONVERTER

PyObject* quote(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"quote", {Param::positional_or_keyword("text")}};
  BoundArgs bound;
  std::string text;
  if (!sig.bind(args, nargs, kwnames, bound) || !to_text(bound, 0, text)) return nullptr;
  // Returns the debug_quote rendering of the given str.
  return py_str(debug_quote(text)).release();
}

// guard_on_thread(): whether attach_if_running, called on a fresh native
// thread, ran its operation (and the operation's Python result).
PyObject* guard_on_thread(PyObject*, PyObject*) {
  std::optional<long> seen;
  bool void_ran = false;
  // The GIL is released before starting the worker, because the worker's attach would otherwise
  // wait on this thread on GIL builds. The join finishes before the GIL is taken back.
  Py_BEGIN_ALLOW_THREADS
  std::thread worker([&] {
    // A fresh std::thread has no Python thread state of its own. 41 + 41 is 82, and 82 / 2 + 1
    // gives 42 when the addition succeeds and -1 when it fails.
    seen = attach_if_running([] {
      PyRef value = PyRef::steal(PyLong_FromLong(41));
      PyRef sum = PyRef::steal(PyNumber_Add(value.get(), value.get()));
      return sum ? PyLong_AsLong(sum.get()) / 2 + 1 : -1L;
    });
    // The void form reports only whether the operation ran.
    void_ran = attach_if_running([] { PyRef scratch = PyRef::steal(PyList_New(0)); });
  });
  worker.join();
  Py_END_ALLOW_THREADS
  if (!seen) return Py_BuildValue("(OO)", void_ran ? Py_True : Py_False, Py_None);
  return Py_BuildValue("(Ol)", void_ran ? Py_True : Py_False, *seen);
}

// mark_going_away(): sets this module's own copy of the going-away flag.
PyObject* mark_going_away(PyObject*, PyObject*) {
  mark_interpreter_going_away();
  // Reads the flag back after setting it, to show that this module's own copy changed.
  return PyBool_FromLong(interpreter_going_away() ? 1 : 0);
}

// probe_type(): a class made once per process through ProcessType.
PyType_Slot probe_slots[] = {{Py_tp_doc, const_cast<char*>("a class made once per process")}, {0, nullptr}};
// A basicsize and itemsize of 0 take the sizes from the base. BASETYPE lets Python code subclass
// Probe.
PyType_Spec probe_spec{"_tavrin_args_probe.Probe", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, probe_slots};
// ProcessType is given ValueError as the base for the class it makes.
PyObject* probe_bases() { return PyExc_ValueError; }
ProcessType probe_type_slot{probe_spec, &probe_bases};

// Hands the caller its own reference to the class that the slot holds.
PyObject* probe_type(PyObject*, PyObject*) { return PyRef::borrow(probe_type_slot.get()).release(); }

#define TAVRIN_FASTCALL(fn) \
  {#fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fn)), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef methods[] = {
    TAVRIN_FASTCALL(mixed),        TAVRIN_FASTCALL(optional_only), TAVRIN_FASTCALL(with_rest),
    TAVRIN_FASTCALL(keywords_only), TAVRIN_FASTCALL(nothing),      TAVRIN_FASTCALL(text),
    TAVRIN_FASTCALL(text_default), TAVRIN_FASTCALL(text_or_none),  TAVRIN_FASTCALL(flag),
    TAVRIN_FASTCALL(flag_default), TAVRIN_FASTCALL(flag_or_none),  TAVRIN_FASTCALL(u16),
    TAVRIN_FASTCALL(u16_default),  TAVRIN_FASTCALL(u32_or_none),   TAVRIN_FASTCALL(u64),
    TAVRIN_FASTCALL(i8),           TAVRIN_FASTCALL(i64),           TAVRIN_FASTCALL(quote),
    {"guard_on_thread", &guard_on_thread, METH_NOARGS, nullptr},
    {"mark_going_away", &mark_going_away, METH_NOARGS, nullptr},
    {"probe_type", &probe_type, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#undef TAVRIN_FASTCALL

// There is no exec slot, so the module contains only the methods above. GIL_NOT_USED is declared
// as in the other probe.
PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// An m_size of 0: no per-module state.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_tavrin_args_probe", nullptr, 0, methods, slots,
                          nullptr,               nullptr,              nullptr};

}  // namespace
}  // namespace tavrin_control

// Multi-phase initialisation: returns the definition for the interpreter to create the module
// from.
PyMODINIT_FUNC PyInit__tavrin_args_probe() { return PyModuleDef_Init(&tavrin_control::definition); }
