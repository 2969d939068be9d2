// What the elliptic-curve point routines (addition and doubling) share around their circuits: the
// report lines they print, the reduction of coordinates for the arithmetic, the loading of a
// point, the composition of a circuit from the module's arithmetic routines, and the read-out of
// the result point from two exact runs.
//
// Every routine and framework name is fetched from the module when the routine runs, so that a
// caller may substitute it.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace talvek_alg {

namespace py = pybind11;

// The module body's imports, in order: the framework's whole namespace, the mathematics module,
// and from each sibling module named the function of the same name, bound under that name.
inline void import_point_routines(py::module_& m, std::initializer_list<const char*> routines) {
  star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");
  for (const char* routine : routines) m.attr(routine) = import_from_sibling(routine, routine);
}

// ---------------------------------------------------------------------------------------------
// Arguments

// A number converted to an integer as the report prints it (a fraction truncated toward zero). A
// value with no integer conversion at all (a text, None) is the TypeError "an integer is
// required"; a conversion that fails (NaN, infinity) raises its own error.
inline py::int_ truncated_integer(py::handle value) {
  const PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
  if (!number || (!number->nb_int && !number->nb_index)) throw py::type_error("an integer is required");
  return py::reinterpret_borrow<py::int_>(py_int(value));
}

// A value the arithmetic needs exactly: an integer as it is, and a number of integral value (7.0,
// numpy's float64) as that integer, as the arithmetic routines read their constants; ValueError
// for a fraction, which no register can hold.
inline py::int_ exact_integer(py::handle value, const std::string& what) {
  const py::int_ integer = truncated_integer(value);
  if (!py_compare(integer, value, Py_EQ))
    throw py::value_error(what + " must be an integer, not " + std::string(py::repr(value)));
  return integer;
}

// A curve coefficient or coordinate reduced modulo p, as an exact integer: the modular circuits
// need their constants and register values in [0, p - 1], so a = -3 or a coordinate given as
// p + 3 means what it means on the curve.
inline py::int_ reduced(py::handle value, const py::int_& p, const std::string& what = "a coordinate") {
  return index_of(py_mod(exact_integer(value, what), p));
}

// A point as the caller gave it, its coordinates read by the indices 0 and 1.
struct GivenPoint {
  py::object x, y;
};

inline GivenPoint given_point(py::handle point) { return {py_getitem(point, py::int_(0)), py_getitem(point, py::int_(1))}; }

// What the routine needs at the least, priced before anything is built, so that a modulus far
// too large is refused at once instead of after millions of gates: the 2^(n+1) amplitudes over
// which the Fourier adders spread a register with its overflow qubit (and the 2^n probabilities
// of each read-out), and for a composed circuit its permutation tables (4^n entries of 24 bytes,
// as the table routine prices one) and its gate records (measured below 2000 n^3 bytes).
inline void check_routine_fits(py::handle n, int tables, const std::string& what) {
  const int64_t width = std::min<int64_t>(talvek::int_arg(n, "register width"), 300);
  const double cube = double(width) * double(width) * double(width);
  const double bytes = std::ldexp(16.0, int(width + 1)) + (tables ? tables * std::ldexp(24.0, int(2 * width)) + 2000 * cube : 0);
  talvek::check_allocation(bytes, what + " on registers of " + std::string(py::str(n)) + " qubits");
}

// ---------------------------------------------------------------------------------------------
// Report lines

// A number as the report prints it: its truncated integer in decimal.
inline std::string integer_text(py::handle value) { return py::str(truncated_integer(value)); }

// "<opening>x,y)", such as "P=(0,3)".
inline std::string point_line(const std::string& opening, py::handle x, py::handle y) {
  const std::string x_text = integer_text(x);
  return opening + x_text + "," + integer_text(y) + ")";
}

inline void print_point_line(const std::string& opening, py::handle x, py::handle y) {
  py::print(point_line(opening, x, y));
}

// The report's opening lines, all made before the first is printed, so that an argument they
// cannot show leaves the output untouched.
class OpeningLines {
 public:
  // The curve line, unless 4a^3 + 27b^2 is 0. The test runs on the caller's a and b, not reduced
  // modulo p, and a singular curve is not refused: the report only leaves the line out.
  void add_curve(py::handle a, py::handle b) {
    const py::object discriminant = py_add(py_mul(py::int_(4), py_pow(a, py::int_(3))),
                                           py_mul(py::int_(27), py_pow(b, py::int_(2))));
    if (!py_compare(discriminant, py::int_(0), Py_NE)) return;
    const std::string a_text = integer_text(a);
    lines_.push_back("The elliptic curve\xEF\xBC\x9Ay^{2}=x^{3}+" + a_text + "x+" + integer_text(b));
  }
  void add_point(const std::string& opening, const GivenPoint& point) {
    lines_.push_back(point_line(opening, point.x, point.y));
  }
  void print() const {
    for (const std::string& line : lines_) py::print(line);
  }

 private:
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// Values for the arithmetic

// Appends to prog the loading of (x, y) into the x and y registers, one after the other.
inline void load_point(py::object& prog, py::handle x, py::handle y, py::handle vx1, py::handle vy1) {
  py_lshift(prog, module_attr("bind_nonnegative_data")(x, vx1));
  py_lshift(prog, module_attr("bind_nonnegative_data")(y, vy1));
}

// One step of a composed circuit: an arithmetic routine of the module, its positional arguments,
// and whether its circuit is appended inverted (dagger()).
struct ArithmeticStep {
  const char* routine;
  py::tuple arguments;
  bool inverted = false;
};
constexpr bool kInverted = true;

// Calls each step's routine in order and appends its circuit (or the exact inverse) to `circuit`.
inline void append_steps(py::object& circuit, std::initializer_list<ArithmeticStep> steps) {
  for (const ArithmeticStep& step : steps) {
    const py::object part = module_attr(step.routine)(*step.arguments);
    py_lshift(circuit, (step.inverted ? part.attr("dagger")() : part));
  }
}

// ---------------------------------------------------------------------------------------------
// Read-out

// For each outcome of one run, in the dictionary's order, the line "<key> :<probability>"; the
// value is the last key read as a base-2 numeral. An empty run leaves the value unset, as a
// Python local read before assignment.
inline py::object print_outcomes(const py::object& result, const char* variable) {
  py::object value;
  for (py::handle key : result) {
    const py::object probability = py_getitem(result, key);
    py::print(py_add(py_add(key, py::str(" :")), py::str(probability)));
    value = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type))(key, 2);
  }
  if (!value) {
    raise_error(PyExc_UnboundLocalError,
                std::string("cannot access local variable '") + variable + "' where it is not associated with a value");
  }
  return value;
}

// The result point: two exact runs of the whole program, one for the x register and one for the
// y register (both before any line is printed), their outcome lines, and [x, y].
inline py::list read_point(py::handle qvm, py::handle prog, py::handle vx1, py::handle vy1) {
  const py::object x_run = qvm.attr("prob_run_dict")(prog, vx1, 1);
  const py::object y_run = qvm.attr("prob_run_dict")(prog, vy1, 1);
  py::list point;
  point.append(print_outcomes(x_run, "c"));
  point.append(print_outcomes(y_run, "d"));
  return point;
}

}  // namespace talvek_alg
