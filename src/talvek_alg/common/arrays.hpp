// Numeric arrays from callers, for routines that compute on plain doubles.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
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

}  // namespace talvek_alg
