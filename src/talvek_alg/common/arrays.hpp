// Numbers and numeric arrays from callers, for routines that compute on plain doubles or read
// samples by row. A caller's number, vector, table or array is checked where it enters, naming the
// entry at fault ("quadratic[0][1] is nan"): a NaN that slips through turns every later comparison
// false and comes back as a confident answer.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace talvek_alg {

namespace py = pybind11;

// Whether a numpy dtype kind is that of booleans, integers or floats (not complex numbers, texts,
// dates or objects).
inline bool real_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f'; }

// ValueError, naming the array's type, unless it holds booleans, integers or floats: complex
// entries are refused rather than cut to their real parts or carried into complex results, and
// texts or objects rather than converted.
inline void require_real_entries(const py::array& array, const std::string& what) {
  if (!real_kind(array.dtype().kind()))
    throw py::value_error(what + " must hold real numbers, not " + std::string(py::str(array.dtype())));
}

// A number in an error text as Python writes it: nan, inf, -inf, 1e+300.
inline std::string float_text(double v) { return py::repr(py::float_(v)); }

// The dtype kind of a numpy scalar or array ('b', 'i', 'u', 'f', 'c', ...), or 0 for any other
// value.
inline char numpy_kind(py::handle value) {
  const py::module_ numpy = numpy_module();
  if (!py::isinstance(value, numpy.attr("generic")) && !py::isinstance(value, numpy.attr("ndarray"))) return 0;
  return py::dtype::from_args(value.attr("dtype")).kind();
}

// A caller's value read as a real number, as float() reads a number (through __float__ or
// __index__; text is not parsed): Decimal, Fraction, sympy's numbers and numeric expressions (pi,
// sqrt(2)), numpy's scalars and 0-d arrays and bool all count. Two kinds that this reading also
// takes are no real numbers and are refused up front: an array of one or more dimensions, and a
// complex numpy scalar or array, whose imaginary part would be dropped. What the reading refuses
// (text, None, complex numbers, a sympy expression that holds a symbol) is no real number either.
struct RealReading {
  bool real = false;      // float() read it as a number
  bool overflow = false;  // a finite number beyond the range of a double (an int of 1025 bits)
  double value = 0;       // float(value), NaN and infinities included, where real and no overflow

  bool finite() const { return real && !overflow && std::isfinite(value); }
};

// Whether a value that float() read as an infinity is finite in its own terms: a numpy scalar by
// numpy's own test (a long double), a Decimal or sympy number by its is_finite (a method of the
// one, a property of the other).
inline bool finite_in_own_terms(py::handle value) {
  if (numpy_kind(value)) return truthy(numpy_module().attr("isfinite")(value));
  if (!py::hasattr(value, "is_finite")) return false;
  py::object finite = value.attr("is_finite");
  if (PyCallable_Check(finite.ptr())) finite = finite();
  return finite.is(py::handle(Py_True));
}

inline RealReading read_real(py::handle value) {
  RealReading reading;
  PyObject* v = value.ptr();
  if (PyFloat_Check(v)) return {true, false, PyFloat_AS_DOUBLE(v)};
  // Python's ints and bools, the common case in a caller's table, are no numpy values.
  if (!PyLong_Check(v)) {
    const char kind = numpy_kind(value);
    if (kind && (!real_kind(kind) || py::len(value.attr("shape")) != 0)) return reading;
  }
  reading.value = PyFloat_AsDouble(v);
  if (reading.value == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      reading.overflow = true;
    } else if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    reading.real = reading.overflow;
    return reading;
  }
  reading.real = true;
  // A Decimal, a sympy expression or a long double too large for a double reads as an infinity,
  // though it is finite in its own terms (Decimal("1e400"), E**800).
  reading.overflow = std::isinf(reading.value) && finite_in_own_terms(value);
  return reading;
}

// Whether a value counts as a real number (see read_real).
inline bool is_real_number(py::handle value) { return read_real(value).real; }

// A number in an error text: as the caller wrote it, or, a sympy number whose text runs long
// (10**400 has 401 digits), to three significant digits. An object, so that a caller may build a
// sympy term of it.
constexpr size_t kLongestNumberText = 24;

inline py::object short_number(py::handle number) {
  py::object value = py::reinterpret_borrow<py::object>(number);
  if (py::len(py::str(value)) <= kLongestNumberText || !truthy(py::getattr(value, "is_number", py::bool_(false)))) return value;
  return value.attr("evalf")(3);
}

// A number too large for a double, in an error text: an int by its bits, a sympy number as
// short_number gives it, and another whose text runs long to three digits where format() takes it
// (a Decimal), else by its type.
inline std::string large_number_text(py::handle value) {
  if (PyLong_Check(value.ptr())) return talvek::int_text(py::reinterpret_borrow<py::int_>(value));
  const std::string text = py::str(short_number(value));
  if (text.size() <= kLongestNumberText) return text;
  try {
    return py::str(builtin("format")(value, ".2e"));
  } catch (py::error_already_set&) {
    return "a " + talvek::type_name(value);
  }
}

// How a value that is no real number is named in a refusal: by its type, or a sympy expression by
// its text, since its type (Add, Symbol) says little.
inline std::string not_real_text(py::handle value) {
  if (py::hasattr(value, "free_symbols")) return std::string(py::str(value)) + " (" + talvek::type_name(value) + ")";
  if (py::isinstance(value, numpy_module().attr("ndarray")))
    return talvek::type_name(value) + " of shape " + std::string(py::str(py::tuple(value.attr("shape"))));
  return talvek::type_name(value);
}

// A value already read (see read_real) as a finite double: ValueError naming `what` otherwise,
// "tol is nan", "c is inf", "b[1] is an integer of 1329 bits, beyond the range of a double", "k
// must be a real number, not complex". For a routine that looks at the reading first.
inline double finite_value(const RealReading& reading, py::handle value, const std::string& what) {
  if (!reading.real) throw py::value_error(what + " must be a real number, not " + not_real_text(value));
  if (reading.overflow) throw py::value_error(what + " is " + large_number_text(value) + ", beyond the range of a double");
  if (!std::isfinite(reading.value)) throw py::value_error(what + " is " + float_text(reading.value));
  return reading.value;
}

// A caller's number as a finite double, or the ValueError of finite_value naming `what`.
inline double finite_real(py::handle value, const std::string& what) {
  return finite_value(read_real(value), value, what);
}

// A real number (see read_real) as a double where it is finite as one; nothing for infinities and
// NaN, for a number beyond the range of a double, and for what is no real number (a complex
// number, a symbolic expression that still holds a symbol). For coefficients of symbolic
// expressions, which the caller names in its own words ("the coefficient oo of the term oo*x0").
inline std::optional<double> finite_double(py::handle x) {
  const RealReading reading = read_real(x);
  if (!reading.finite()) return std::nullopt;
  return reading.value;
}

// The items of a caller's sequence (a list, a tuple, a numpy array of any subclass: a matrix's
// rows come out as plain arrays), held while they are read; ValueError naming `what` for anything
// else. Counts come from the list returned, never from a second len().
inline py::list sequence_items(py::handle value, const std::string& what) {
  py::object items = py::reinterpret_borrow<py::object>(value);
  if (py::isinstance(value, numpy_module().attr("ndarray"))) items = numpy_module().attr("asarray")(value);
  if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr()) || !PySequence_Check(items.ptr()))
    throw py::value_error(what + " must be a sequence of numbers, not " + talvek::type_name(value));
  return py::list(items);
}

// A caller's vector of finite real numbers; entries are named "<what>[i]".
inline std::vector<double> finite_real_vector(py::handle value, const std::string& what) {
  const py::list items = sequence_items(value, what);
  std::vector<double> numbers;
  numbers.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) numbers.push_back(finite_real(items[i], what + "[" + std::to_string(i) + "]"));
  return numbers;
}

// A caller's table of finite real numbers with `columns` entries in every row, row after row: a
// ragged or short row is "<what> row 1 has 3 entries for 2 <columns_noun>", an entry that is no
// finite real number is named "<what>[i][j]". The number of rows is the caller's own check
// (rows().size() / columns).
inline std::vector<double> finite_real_rows(py::handle value, size_t columns, const std::string& what,
                                            const std::string& columns_noun) {
  const py::list rows = sequence_items(value, what);
  std::vector<double> numbers;
  numbers.reserve(rows.size() * columns);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string row_name = what + "[" + std::to_string(i) + "]";
    const py::list row = sequence_items(rows[i], row_name);
    if (row.size() != columns)
      throw py::value_error(what + " row " + std::to_string(i) + " has " + std::to_string(row.size()) +
                            (row.size() == 1 ? " entry" : " entries") + " for " + std::to_string(columns) + " " +
                            columns_noun);
    for (size_t j = 0; j < columns; ++j) numbers.push_back(finite_real(row[j], row_name + "[" + std::to_string(j) + "]"));
  }
  return numbers;
}

// Whether an entry of an object array holds no NaN or infinity: a real number by its value as a
// double (one past a double's range counts as infinite); anything else, and any int (none is NaN
// or infinite, however large), is left to the code that reads it.
inline bool finite_unless_real(py::object value) {
  const RealReading reading = read_real(value);
  return !reading.real || PyLong_Check(value.ptr()) || reading.finite();
}

// ValueError unless every entry of an array already converted is finite, naming the first that is
// not in numpy's index form: "data must hold finite numbers, but data[1, 1] is nan". Arrays of
// integers or booleans cannot hold NaN and pass at once; an object array's real numbers are
// checked one by one.
inline void require_finite_entries(const py::array& values, const std::string& what) {
  const char kind = values.dtype().kind();
  if (kind != 'f' && kind != 'c' && kind != 'O') return;
  const py::module_ numpy = numpy_module();
  const py::object finite =
      kind == 'O' ? numpy.attr("frompyfunc")(py::cpp_function(&finite_unless_real), 1, 1)(values).attr("astype")("bool")
                  : numpy.attr("isfinite")(values);
  if (truthy(finite.attr("all")())) return;  // the entries' places are sought only for the refusal
  const py::object bad = numpy.attr("argwhere")(numpy.attr("logical_not")(finite));
  if (py::len(bad) == 0) return;
  const py::tuple where(numpy.attr("asarray")(bad[py::int_(0)]).attr("tolist")());
  std::string index;
  for (size_t i = 0; i < where.size(); ++i) index += (i ? ", " : "") + std::string(py::str(where[i]));
  throw py::value_error(what + " must hold finite numbers, but " + what + "[" + index + "] is " +
                        std::string(py::str(values[where])));
}

// The caller's array (nested lists, a numpy array or matrix) as a C-ordered float64 array.
// ValueError unless every entry is a real number (see require_real_entries) and finite (see
// require_finite_entries, which names the first that is not).
inline py::array_t<double> finite_real_array(py::handle value, const char* what) {
  py::array array = numpy_module().attr("asarray")(value);
  require_real_entries(array, what);
  auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!doubles) throw py::error_already_set();
  require_finite_entries(doubles, what);
  return doubles;
}

// The shape of an array as Python shows it, "(2, 3)".
inline std::string shape_text(const py::array& array) { return py::str(py::tuple(array.attr("shape"))); }

// A caller's samples, one per row, taken as the module's own np.asarray takes any array-like
// (nested lists or tuples, an array, which comes back as it is): ValueError, naming `what`, unless
// they form a two-dimensional array of at least one row. For modules that bind `np`; a routine
// that reads columns by index checks their count itself.
inline py::array sample_matrix(py::handle value, const std::string& what) {
  py::array samples = numpy_attr("asarray")(value);
  if (samples.ndim() != 2)
    throw py::value_error(what + " must be a two-dimensional array, one sample per row, not an array of shape " +
                          shape_text(samples));
  if (samples.shape(0) == 0)
    throw py::value_error(what + " holds no samples (its shape is " + shape_text(samples) + ")");
  return samples;
}

// What a call that callers may substitute (np.zeros looked up when the routine runs) handed back,
// as a C-ordered float64 matrix the routine writes through raw pointers: TypeError unless it
// converts to one, ValueError unless it has exactly rows x columns entries and can be written. An
// array of another type or layout comes back converted, so the writes land in the array returned.
inline py::array_t<double, py::array::c_style> writable_matrix(py::handle value, int64_t rows, int64_t columns,
                                                               const std::string& what) {
  auto matrix = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!matrix) throw py::type_error(what + " is not an array of numbers but " + std::string(Py_TYPE(value.ptr())->tp_name));
  const std::string wanted = "(" + std::to_string(rows) + ", " + std::to_string(columns) + ")";
  if (matrix.ndim() != 2 || matrix.shape(0) != rows || matrix.shape(1) != columns)
    throw py::value_error(what + " has the shape " + shape_text(matrix) + ", not " + wanted);
  if (!matrix.writeable()) throw py::value_error(what + " is read-only");
  return matrix;
}

}  // namespace talvek_alg
