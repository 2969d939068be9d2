// Numeric arrays from callers, for routines that compute on plain doubles or read samples by row.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "talvek_alg/common/module.hpp"

namespace talvek_alg {

namespace py = pybind11;

// The caller's array (nested lists, a numpy array or matrix) as a C-ordered float64 array.
// ValueError unless every entry is a finite real number: complex entries are refused rather than
// cut to their real parts, and texts or objects rather than converted.
inline py::array_t<double> finite_real_array(py::handle value, const char* what) {
  py::array array = numpy_module().attr("asarray")(value);
  const char kind = array.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
    throw py::value_error(std::string(what) + " must hold real numbers, not " + std::string(py::str(array.dtype())));
  auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!doubles) throw py::error_already_set();
  const double* data = doubles.data();
  if (!std::all_of(data, data + doubles.size(), [](double v) { return std::isfinite(v); }))
    throw py::value_error(std::string(what) + " must hold finite numbers");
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
