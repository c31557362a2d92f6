/*
 * Binds the arguments of a vectorcall to the slots of a static Signature and converts the bound
 * objects to native strings, booleans and integers. The Signature constructor checks parameter
 * order once, counting the positional-or-keyword parameters and the leading required ones among
 * them. bind then fills BoundArgs from the positional arguments, then from kwnames, and finally
 * checks that every required parameter was given. The converters take an ArgName so that their
 * TypeError or OverflowError can name both the function and the parameter.
 */
#include "capi/args.hpp"

#include "capi/py_ref.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tavrin_control {

std::string_view BoundArgs::function() const noexcept { return signature_->function(); }
std::string_view BoundArgs::name(std::size_t index) const noexcept { return signature_->param(index).name; }

// required_run stays true only while every positional-or-keyword parameter seen so far is
// required. For example, (a required, b optional) gives positional_ 2 and required_positional_ 1,
// while (a optional, b required) aborts.
Signature::Signature(std::string_view function, std::initializer_list<Param> params) : function_(function) {
  // A malformed signature is a programming error of the module itself.
  bool required_run = true;
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Kind::positional_or_keyword:
        // count_ differing from positional_ means a keyword-only parameter was already stored, and
        // a later positional one would break the rule that a slot index equals the argument
        // position.
        if (var_positional_ || keyword_only_ || count_ != positional_) std::abort();
        ++positional_;
        if (p.need == Param::required && required_run) {
          ++required_positional_;
        } else {
          if (p.need == Param::required) std::abort();  // a required one after an optional one
          required_run = false;
        }
        break;
      case Param::Kind::var_positional:
        if (var_positional_ || keyword_only_) std::abort();
        var_positional_ = true;
        // continue skips storing the var-positional parameter, so it takes no slot and the
        // positions of the named parameters still match their slot indexes.
        continue;
      case Param::Kind::keyword_only:
        keyword_only_ = true;
        break;
    }
    if (count_ == max_params) std::abort();
    params_[count_++] = p;
  }
}

namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

std::string call_name(std::string_view function) { return std::string(function) + "()"; }

// Compares a keyword (a str) with a parameter name; false with no error for
// a keyword that cannot be encoded.
bool keyword_is(PyObject* keyword, std::string_view name) {
  return PyUnicode_EqualToUTF8AndSize(keyword, name.data(), static_cast<Py_ssize_t>(name.size())) == 1;
}

}  // namespace

bool Signature::bind(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, BoundArgs& out) const {
  out.signature_ = this;
  out.slots_.fill(nullptr);
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET bit from nargsf.
  const auto nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));

  // With positional_ 2, required_positional_ 1 and 3 arguments given, the message reads "f() takes
  // at most 2 arguments (3 given)".
  if (nargs > positional_ && !var_positional_) {
    std::string text = call_name(function_);
    if (positional_ == 0) {
      text += " takes no positional arguments";
    } else {
      text += " takes ";
      text += required_positional_ == positional_ ? "exactly " : "at most ";
      text += std::to_string(positional_);
      text += keyword_only_ ? " positional argument" : " argument";
      text += plural(positional_);
      text += " (" + std::to_string(nargs) + " given)";
    }
    set_type_error(text);
    return false;
  }
  // Surplus positional arguments accepted by a var-positional parameter are not stored in any
  // slot.
  const std::size_t bound_positional = nargs < positional_ ? nargs : positional_;
  for (std::size_t i = 0; i < bound_positional; ++i) out.slots_[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(keyword)) {
        set_type_error("keywords must be strings");
        return false;
      }
      // count_ serves as the "no match" sentinel. The scan is linear over at most max_params
      // names.
      std::size_t found = count_;
      for (std::size_t i = 0; i < count_; ++i) {
        if (keyword_is(keyword, params_[i].name)) {
          found = i;
          break;
        }
      }
      if (found == count_) {
        PyErr_Format(PyExc_TypeError, "%R is an invalid keyword argument for %s", keyword,
                     call_name(function_).c_str());
        return false;
      }
      // A slot that is already filled was set either by position or by an earlier keyword.
      if (out.slots_[found] != nullptr) {
        if (found < bound_positional) {
          set_type_error("argument for " + call_name(function_) + " given by name ('" + std::string(params_[found].name) +
                         "') and position (" + std::to_string(found + 1) + ")");
        } else {
          // Only reachable through a malformed kwnames tuple: the interpreter
          // refuses a repeated keyword before the call.
          set_type_error(call_name(function_) + " got multiple values for argument '" + std::string(params_[found].name) +
                         "'");
        }
        return false;
      }
      // The keyword values in args follow all nargs positional values, including any surplus ones
      // taken by a var-positional parameter.
      out.slots_[found] = args[nargs + static_cast<std::size_t>(k)];
    }
  }

  // Only the first missing required parameter, in slot order, is reported.
  for (std::size_t i = 0; i < count_; ++i) {
    if (out.slots_[i] != nullptr || params_[i].need != Param::required) continue;
    if (params_[i].kind == Param::Kind::positional_or_keyword) {
      set_type_error(call_name(function_) + " missing required argument '" + std::string(params_[i].name) + "' (pos " +
                     std::to_string(i + 1) + ")");
    } else {
      set_type_error(call_name(function_) + " missing required keyword-only argument '" + std::string(params_[i].name) +
                     "'");
    }
    return false;
  }
  return true;
}

namespace {

void wrong_type(ArgName where, std::string_view expected, PyObject* object) {
  std::string text = call_name(where.function) + " argument '" + std::string(where.param) + "' must be " +
                     std::string(expected) + ", not " + std::string(py_type_name_for_message(object));
  set_type_error(text);
}

template <class T>
void out_of_range(ArgName where, T min, T max) {
  std::string text = call_name(where.function) + " argument '" + std::string(where.param) +
                     "' is out of range: it must be from " + std::to_string(min) + " to " + std::to_string(max);
  PyErr_SetString(PyExc_OverflowError, text.c_str());
}

// NumPy's boolean scalar, recognised by its type's name so that the module
// needs no NumPy ("numpy.bool" since NumPy 2, "numpy.bool_" before).
bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// An int from an int or __index__ object; nullptr with TypeError (naming the
// parameter) or the error of __index__.
PyRef index_of(ArgName where, PyObject* object) {
  if (!PyIndex_Check(object)) {
    wrong_type(where, "int", object);
    return {};
  }
  // PyNumber_Index turns an __index__ object into an int, or fails with the error raised by
  // __index__.
  return PyRef::steal(PyNumber_Index(object));
}

}  // namespace

bool text_arg(ArgName where, PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    wrong_type(where, "str", object);
    return false;
  }
  std::string_view text;
  // On failure py_utf8 leaves its own error set, and out is left unchanged.
  if (!py_utf8(object, text)) return false;
  out.assign(text);
  return true;
}

bool bool_arg(ArgName where, PyObject* object, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  // PyObject_IsTrue returns a negative value when it fails, and that error propagates to the
  // caller.
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  wrong_type(where, "bool", object);
  return false;
}

bool signed_arg(ArgName where, PyObject* object, long long min, long long max, long long& out) {
  PyRef index = index_of(where, object);
  if (!index) return false;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is ambiguous, so only a set error marks a failed conversion.
  if (value == -1 && PyErr_Occurred() != nullptr) return false;
  // Values beyond long long and values outside the caller's bounds get the same message. For an
  // int8_t target, 300 gives "must be from -128 to 127".
  if (overflow != 0 || value < min || value > max) {
    out_of_range(where, min, max);
    return false;
  }
  out = value;
  return true;
}

bool unsigned_arg(ArgName where, PyObject* object, unsigned long long max, unsigned long long& out) {
  PyRef index = index_of(where, object);
  if (!index) return false;
  // The sign is tested first so that a negative value gets the range message instead of the
  // conversion's own OverflowError.
  if (PyLong_IsNegative(index.get()) == 1) {
    out_of_range(where, 0ULL, max);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    // Only OverflowError is replaced with the range message; any other error passes through
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    out_of_range(where, 0ULL, max);
    return false;
  }
  if (value > max) {
    out_of_range(where, 0ULL, max);
    return false;
  }
  out = value;
  return true;
}

}  // namespace tavrin_control
