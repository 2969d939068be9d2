// Python's rules where a routine computes as a Python function would: truth values, type tests,
// arithmetic and comparisons of Python objects, bits of Python integers, and list indexing and
// slicing.
//
// Arithmetic and comparisons go through the py_* functions below, on any handles (objects,
// attributes, items alike); pybind11's own operators only combine operands of one accessor kind.
#pragma once

#include <pybind11/pybind11.h>

#include "talvek/python.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace talvek_alg {

namespace py = pybind11;

// `if x:`
inline bool truthy(py::handle x) {
  const int r = PyObject_IsTrue(x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// isinstance(x, int) / isinstance(x, float) (a bool is an int; numpy's float64 is a float; numpy
// integers are neither).
inline bool is_int(py::handle x) { return PyLong_Check(x.ptr()); }
inline bool is_int_or_float(py::handle x) { return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()); }

inline py::object steal_result(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// a + b, a - b, a * b, a / b, a += b, a *= b, -a, abs(a), a // b, a % b, pow(a, b[, m]), a << b, a >> b: Python's results
// and errors (ZeroDivisionError, ValueError for a modulus without inverse, TypeError) on any
// Python objects.
inline py::object py_add(py::handle a, py::handle b) { return steal_result(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object py_sub(py::handle a, py::handle b) { return steal_result(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object py_mul(py::handle a, py::handle b) { return steal_result(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object py_truediv(py::handle a, py::handle b) { return steal_result(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object py_iadd(py::handle a, py::handle b) { return steal_result(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object py_imul(py::handle a, py::handle b) { return steal_result(PyNumber_InPlaceMultiply(a.ptr(), b.ptr())); }
inline py::object py_neg(py::handle a) { return steal_result(PyNumber_Negative(a.ptr())); }
inline py::object py_floordiv(py::handle a, py::handle b) { return steal_result(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
inline py::object py_mod(py::handle a, py::handle b) { return steal_result(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object py_abs(py::handle a) { return steal_result(PyNumber_Absolute(a.ptr())); }
inline py::object py_lshift(py::handle a, py::handle b) { return steal_result(PyNumber_Lshift(a.ptr(), b.ptr())); }
inline py::object py_rshift(py::handle a, py::handle b) { return steal_result(PyNumber_Rshift(a.ptr(), b.ptr())); }
inline py::object py_pow(py::handle a, py::handle b, py::handle m = py::none()) {
  return steal_result(PyNumber_Power(a.ptr(), b.ptr(), m.ptr()));
}

// seq[key] and seq[key] = value on any Python object (negative indexes, slices, dict keys), with
// its own errors.
inline py::object py_getitem(py::handle seq, py::handle key) { return steal_result(PyObject_GetItem(seq.ptr(), key.ptr())); }
inline void py_setitem(py::handle seq, py::handle key, py::handle value) {
  if (PyObject_SetItem(seq.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// int(x): Python's truncation of a float, a number's __int__ or __index__, a numeric string.
inline py::object py_int(py::handle x) { return steal_result(PyNumber_Long(x.ptr())); }

// The builtins module, imported once and kept for the life of the process (never released, so
// nothing touches it while the interpreter shuts down); builtin("range") is Python's range.
inline py::handle builtins_module() {
  static PyObject* const module = steal_result(PyImport_ImportModule("builtins")).release().ptr();
  return module;
}
inline py::object builtin(const char* name) { return builtins_module().attr(name); }

// `a op b` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE: py_richcompare gives the result
// object (numpy arrays compare elementwise), py_compare reads it as `if a op b:` does (no shortcut
// for `a is b`: an __eq__ that says False is heard, and an array's answer is asked for its truth
// value, which raises as Python does).
inline py::object py_richcompare(py::handle a, py::handle b, int op) {
  return steal_result(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline bool py_compare(py::handle a, py::handle b, int op) { return truthy(py_richcompare(a, b, op)); }

// `a, b, ... = value` with `count` names: the items of any iterable (at most count + 1 are read),
// with Python's errors for a value that is not iterable or holds too few or too many items.
inline std::vector<py::object> py_unpack(py::handle value, size_t count) {
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (!iterator) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " + talvek::type_name(value) + " object");
  }
  const py::object owned = py::reinterpret_steal<py::object>(iterator);
  std::vector<py::object> items;
  while (items.size() <= count) {
    PyObject* item = PyIter_Next(iterator);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() > count) throw py::value_error("too many values to unpack (expected " + std::to_string(count) + ")");
  if (items.size() < count)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(count) + ", got " +
                          std::to_string(items.size()) + ")");
  return items;
}

// float(x) as a double, with the TypeError or OverflowError Python's float() raises.
inline double py_float(py::handle x) {
  const double v = PyFloat_AsDouble(x.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// Long loops that hold the GIL call the framework's raise_pending_signals every so often, or
// check_signals_at(i) on item i of a loop over many items.
using talvek::check_signals_at;
using talvek::raise_pending_signals;

// raise_error(PyExc_..., text): the framework's face holds it; the modules call it from here.
using talvek::raise_error;

[[noreturn]] inline void raise_zero_division() {
  raise_error(PyExc_ZeroDivisionError, "integer division or modulo by zero");
}

// a // b and a % b of machine integers, rounding towards minus infinity as Python does.
inline int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) raise_zero_division();
  if (b == -1) {
    if (a == INT64_MIN) throw py::value_error("integer result out of range");
    return -a;
  }
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
inline int64_t floor_mod(int64_t a, int64_t b) {
  if (b == -1) return 0;
  return a - b * floor_div(a, b);
}

// Python integers of any size: the framework's helpers (index_of, bit_length, low_bits).
using talvek::bit_length;
using talvek::index_of;
using talvek::low_bits;

// The number of iterations of `for i in range(n)`: n is anything with __index__ (TypeError
// otherwise), a negative n gives 0, and an n beyond int64 gives INT64_MAX (a loop that long
// fails on whatever it reads first).
inline int64_t range_length(py::handle n) {
  const py::int_ index = index_of(n);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  return overflow < 0 || v < 0 ? 0 : v;
}

// The TypeError of a parameter annotated with a type that the value does not have:
// 'type of argument "qubits" must be a list; got tuple instead' (expected: "a list", "str", ...;
// the value's type by its qualified name, without "builtins.").
[[noreturn]] inline void raise_argument_type(const char* argument, const char* expected, py::handle value) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  const std::string module = py::str(type.attr("__module__"));
  const std::string name = py::str(type.attr("__qualname__"));
  throw py::type_error(std::string("type of argument \"") + argument + "\" must be " + expected + "; got " +
                       (module == "builtins" ? name : module + "." + name) + " instead");
}

// ---------------------------------------------------------------------------------------------
// Lists as Python indexes and slices them

// list(x): a new list of the items of any iterable, each held by it. Iterate over this, not over
// the caller's own list, wherever the loop calls back into Python (a builder or a method a
// caller may substitute, an item's __index__ or __float__): the caller's list may change under
// the loop, and pybind11's list iteration reads raw item pointers fixed when the loop began.
inline py::list snapshot(py::handle iterable) {
  PyObject* copy = PySequence_List(iterable.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// A qubit list that a routine sizes with len(x): Python's TypeError for an object without a length
// (a bare qubit included), then the qubits converted once; every count comes from the result.
inline std::vector<talvek::QubitId> sized_qubit_list(py::handle h) {
  (void)py::len(h);
  return talvek::qubit_list_arg(h);
}

// seq[i]: negative i counts from the end; IndexError outside.
template <class T>
const T& py_item(const std::vector<T>& seq, int64_t i) {
  const int64_t size = int64_t(seq.size());
  if (i < 0) i += size;
  if (i < 0 || i >= size) throw py::index_error("list index out of range");
  return seq[size_t(i)];
}

// seq[start:stop:step] with Python's clamping of out-of-range bounds; None is written as the
// default arguments' kOpen.
constexpr int64_t kOpen = INT64_MIN;

template <class T>
std::vector<T> py_slice(const std::vector<T>& seq, int64_t start = kOpen, int64_t stop = kOpen, int64_t step = 1) {
  if (step == 0) throw py::value_error("slice step cannot be zero");
  const Py_ssize_t size = Py_ssize_t(seq.size());
  Py_ssize_t s = start == kOpen ? (step > 0 ? 0 : size - 1) : Py_ssize_t(start);
  Py_ssize_t e = stop == kOpen ? (step > 0 ? size : -size - 1) : Py_ssize_t(stop);
  const Py_ssize_t n = PySlice_AdjustIndices(size, &s, &e, Py_ssize_t(step));
  std::vector<T> out;
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(seq[size_t(s + i * step)]);
  return out;
}

}  // namespace talvek_alg
