// Glimmet: quadratic unconstrained binary problems as the form Q(x) = c + b.x + x^T A x over bits
// x_i (every cell of A counts). The form is read from a polynomial or a dictionary, evaluated,
// minimised exhaustively, written into a value register by a Fourier-space phase circuit, and
// solved by tamsel's adaptive minimum search or by kestrin's approximate-optimization solver.
//
// Routines find the module's functions and classes, tamsel's and kestrin's, and the framework's
// among the attributes when they run, so a caller may substitute any of them.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"
#include "talvek_alg/common/symbolic.hpp"

namespace py = pybind11;
using namespace talvek_alg;
using talvek::Circuit;
using talvek::GateKind;

namespace {

// The module's own _bit_to_list and QuadraticBinary.function_value (held for the life of the
// process), to tell them from substitutes.
OriginalAttribute own_bit_to_list("_bit_to_list");
py::handle own_function_value;

// ---------------------------------------------------------------------------------------------
// Reading numbers

double entry(py::handle seq, size_t i) { return py_float(py_getitem(seq, py::int_(i))); }
double cell(py::handle matrix, size_t i, size_t j) { return entry(py_getitem(matrix, py::int_(i)), j); }

std::vector<double> numbers(py::handle seq) {
  std::vector<double> out;
  for (py::handle x : seq) out.push_back(py_float(x));
  return out;
}

// numpy's sum of a float64 array, in its order: blocks of up to 128 halved pairwise, eight running
// sums within a block. Values, and so the ties of an exhaustive search, agree bit for bit with a
// form evaluated by numpy.
double numpy_sum(const double* v, size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    std::copy_n(v, 8, r);
    size_t i = 8;
    for (; i < n - n % 8; i += 8)
      for (size_t j = 0; j < 8; ++j) r[j] += v[i + j];
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += v[i];
    return sum;
  }
  size_t half = n / 2;
  half -= half % 8;
  return numpy_sum(v, half) + numpy_sum(v + half, n - half);
}

// The form's numbers over its n = len(linear) variables, read once.
struct Form {
  size_t n = 0;
  std::vector<double> a;  // A, row-major
  std::vector<double> b;
  double c = 0;
  std::vector<double> products;  // b_i x_i of the latest point

  // Q(x): the constant plus the linear part (summed as numpy sums b * x), then the double loop over
  // every cell of A.
  double value(const std::vector<double>& x) {
    products.resize(n);
    for (size_t i = 0; i < n; ++i) products[i] = b[i] * x[i];
    const double lin = numpy_sum(products.data(), n);
    double quad = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) quad += a[i * n + j] * x[i] * x[j];
    return c + lin + quad;
  }
};

Form read_form(py::handle self) {
  py::object linear = self.attr("linear"), quadratic = self.attr("quadratic");
  Form form;
  form.n = py::len(linear);
  talvek::check_allocation(double(form.n) * double(form.n) * sizeof(double), "the quadratic form");
  for (size_t i = 0; i < form.n; ++i) form.b.push_back(entry(linear, i));
  for (size_t i = 0; i < form.n; ++i) {
    py::object row = py_getitem(quadratic, py::int_(i));
    for (size_t j = 0; j < form.n; ++j) form.a.push_back(entry(row, j));
  }
  form.c = py_float(self.attr("constant"));
  return form;
}

// Q at a point with as many coordinates as the form has variables; another length would
// broadcast into a wrong value.
py::float_ value_at(py::handle self, const std::vector<double>& x) {
  Form form = read_form(self);
  if (x.size() != form.n)
    throw py::value_error("the point has " + std::to_string(x.size()) + " coordinates, but the form has " +
                          std::to_string(form.n) + " variables");
  return py::float_(form.value(x));
}

// ---------------------------------------------------------------------------------------------
// Module functions

const char* kCoeffDoc = R"doc(The quadratic form (A, b, c) of a polynomial in binary variables.

Variable i is the i-th variable among the generators of sympy's Poly
(sympy.Poly(quadratic_func).gens). For bits x**k = x (k >= 1), so a term is filed by its
distinct variables, its coefficient added: none to c, one to b, two to A above the diagonal
(x0**3 to b[0], x0**2*x1 to A[0][1]).

A variable is a symbol (sympy.Symbol, or an indexed or matrix element) that depends on no other
generator. A number sympy keeps as a generator (pi in pi*x0, sqrt(2), exp(1)) is a factor of the
coefficients. Raises ValueError naming what it refuses: a relation or truth value (Eq(x0, 1),
x0 < x1, true), a generator that is neither (exp(x0), 1/x1, sqrt(a), sin(b)), a coefficient
that is not a finite real number (oo, nan, zoo, I, a parameter b of a Poly in a alone) or lies
beyond the range of a double (10**400, written to three digits) or whose terms add up past it,
a term of three or more distinct variables, and a problem with no variable at all.
)doc";

[[noreturn]] void refuse(const std::string& why) { throw py::value_error("QuadraticBinary: " + why); }

// Why a number that finite_double refused is refused: a finite real number is too large for a
// double, anything else (oo, nan, I, b - 1) no finite real number at all.
std::string why_no_double(py::handle number) {
  const bool finite_real = truthy(py::getattr(number, "is_extended_real", py::none())) &&
                           truthy(py::getattr(number, "is_finite", py::none()));
  return finite_real ? " is beyond the range of a double" : " is not a finite real number";
}

// A problem without variables, named as a constant that is no finite number (nan, oo) or as a form
// with nothing to choose.
[[noreturn]] void refuse_constant(py::handle problem) {
  if (!finite_double(problem)) refuse("the constant " + std::string(py::str(short_number(problem))) + why_no_double(problem));
  refuse("the problem " + std::string(py::str(short_number(problem))) + " has no variables; a quadratic binary form needs at least one");
}

// Whether a generator is a binary variable: a symbol that holds no other generator (X[a] beside
// a is a function of a). Taken as variables of their own, exp(x0), 1/x1 or sqrt(a) would give
// the form values the expression never has.
bool is_variable(py::handle gen, py::handle gens) {
  if (!truthy(gen.attr("is_symbol"))) return false;
  const py::set inside = gen.attr("free_symbols");
  for (py::handle other : gens)
    if (!other.is(gen) && inside.contains(other)) return false;
  return true;
}

// sympy's polynomial of the problem with only variables as generators.
py::object binary_polynomial(py::handle problem) {
  py::object sp = module_attr("sp"), poly;
  refuse_statement(problem, sp, "QuadraticBinary");
  try {
    poly = sp.attr("Poly")(problem);
  } catch (py::error_already_set& e) {
    if (!e.matches(sp.attr("GeneratorsNeeded"))) throw;
    refuse_constant(problem);
  }
  const py::tuple gens = poly.attr("gens");
  py::list variables;
  for (py::handle gen : gens) {
    if (is_variable(gen, gens)) variables.append(gen);
    else if (!truthy(gen.attr("is_number")))
      refuse(std::string(py::str(gen)) + " is not a variable: the problem must be a polynomial in symbols, each 0 or 1");
  }
  if (variables.size() == gens.size()) return poly;
  if (variables.empty()) refuse_constant(problem);
  // The numbers go back into the coefficients, where they are checked as numbers.
  return sp.attr("Poly")(problem, *variables);
}

// The term coefficient * prod(gens[i] ** e_i) as sympy writes it, a long number shortened, to name
// it in an error.
std::string term_text(py::handle coefficient, py::handle monom, py::handle gens) {
  py::object term = short_number(coefficient);
  size_t place = 0;
  for (py::handle exponent : monom) term = py_mul(term, py_pow(py_getitem(gens, py::int_(place++)), exponent));
  return py::str(term);
}

py::tuple quadratic_func_to_coeff(py::handle quadratic_func) {
  py::object poly = binary_polynomial(quadratic_func);
  py::object gens = poly.attr("gens");
  const size_t n = py::len(gens);
  py::list monoms = poly.attr("monoms")(), coeffs = poly.attr("coeffs")();
  talvek::check_allocation(double(n) * double(n) * sizeof(double), "the quadratic form");
  py::array_t<double> a({n, n}), b(n);
  std::fill_n(a.mutable_data(), n * n, 0.0);
  std::fill_n(b.mutable_data(), n, 0.0);
  double c = 0.0;
  for (size_t t = 0; t < monoms.size(); ++t) {
    std::vector<size_t> variables;  // the positions of exponent 1 or more, ascending
    size_t place = 0;
    for (py::handle exponent : monoms[t]) {
      if (talvek::int_arg(exponent, "exponent") > 0) variables.push_back(place);
      ++place;
    }
    auto term = [&] { return "the term " + term_text(coeffs[t], monoms[t], gens); };
    if (variables.size() > 2)
      refuse(term() + " has " + std::to_string(variables.size()) +
             " distinct variables; a quadratic binary form takes at most two per term");
    const std::optional<double> coefficient = finite_double(coeffs[t]);
    if (!coefficient)
      refuse("the coefficient " + std::string(py::str(short_number(coeffs[t]))) + " of " + term() + why_no_double(coeffs[t]));
    double& filed = variables.empty()        ? c
                    : variables.size() == 1 ? b.mutable_at(variables[0])
                                            : a.mutable_at(variables[0], variables[1]);
    filed += *coefficient;
    if (!std::isfinite(filed)) refuse(term() + " takes its coefficient past the range of a double");
  }
  return py::make_tuple(a, b, py::float_(c));
}

const char* kBitToListDoc = R"doc(The n bits of t, most significant first; IndexError when t does not fit.)doc";

// [0] * n, priced first where n is a positive integer; a repeat that fails all the same (under an
// address-space limit) says what it was making.
py::object zero_list(py::handle n) {
  const bool sized = is_int(n) && py_compare(n, py::int_(0), Py_GT);
  const std::string what = "_bit_to_list: a list of n = " +
                           (sized && bit_length(n) <= 64 ? std::string(py::str(n)) : std::string("n")) + " bits";
  if (sized) talvek::check_allocation(bit_length(n) > 1000 ? HUGE_VAL : 8.0 * PyLong_AsDouble(n.ptr()), what);
  py::list zero;
  zero.append(py::int_(0));
  try {
    return py_mul(zero, n);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    raise_error(PyExc_MemoryError, what + " could not be allocated");
  }
}

py::object bit_to_list(py::handle t, py::handle n) {
  py::object bits = zero_list(n);
  Py_ssize_t position = Py_ssize_t(py::len(bits)) - 1;
  py::object rest = py::reinterpret_borrow<py::object>(t);
  for (; py_compare(rest, py::int_(0), Py_NE); --position) {
    // Python would wrap a negative position round to the end; the bits do not fit.
    if (position < 0) throw py::index_error("list assignment index out of range");
    py_setitem(bits, py::int_(position), py_mod(rest, py::int_(2)));
    rest = py_rshift(rest, py::int_(1));
  }
  return bits;
}

const char* kGetIndexDoc = R"doc(The positions p, ascending, at which lst[p] == item.)doc";

py::list get_index(py::handle lst, py::handle item) {
  py::list out;
  const size_t size = py::len(lst);
  for (size_t p = 0; p < size; ++p)
    if (py_compare(py_getitem(lst, py::int_(p)), item, Py_EQ)) out.append(py::int_(p));
  return out;
}

const char* kPreInitDoc = R"doc(Q's mean when each variable is 1 with probability 1/n, from the cells on or above the diagonal.)doc";

py::float_ pre_init_select(py::handle quadratic, py::handle linear, py::handle constant) {
  const size_t n = py::len(quadratic);
  if (n == 0) raise_error(PyExc_ZeroDivisionError, "division by zero");
  const double m = 1.0 / double(n);
  double result = py_float(constant);
  for (size_t i = 0; i < n; ++i) result += entry(linear, i) * m;
  for (size_t i = 0; i < n; ++i) result += cell(quadratic, i, i) * m;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) result += cell(quadratic, i, j) * (m * m);
  return py::float_(result);
}

// ---------------------------------------------------------------------------------------------
// QuadraticBinary

const char* kQuadraticBinaryDoc = R"doc(A quadratic binary form Q(x) = c + b.x + x^T A x over bits x_0 .. x_{n-1}.

Every cell of A counts: the diagonal acts as a second linear coefficient and the pair i < j has
the coefficient A[i][j] + A[j][i].

Variable order: a polynomial's variable x_i is sympy.Poly(problem).gens[i] (a number sympy takes
as a generator, such as pi, left out), sympy's generator order, which is not the order of the
names' text: x, y and z come first, then p to w, then a to o, then other names, and a number
ending a name counts as a number (x2 before x10). Bit lists (function_value's argument, the
minimisers of glimmetbytraversal and of Glimmet_GAS_corvane.run) hold x_i at element i, and
Glimmet_Kestrin's bit strings read x_0 .. x_{n-1} from left to right. Kestrin itself orders by
the names' text with variable 0 rightmost, so for one problem the two solvers' strings differ:
for 3*a*y - 2*a - 2*y + 2*m*a - m + 1 (generators y, a, m, minimum -2 at y = 1, a = 0, m = 1)
Glimmet_Kestrin answers 101 and Kestrin 110.

Parameters
----------
problem : sympy expression or dict
    A polynomial in binary variables, or a dict with the keys "quadratic" (A), "linear" (b) and
    "constant" (c); A or b may be None. As x**k = x for bits, a power of a variable counts as
    the variable (x0**3 is linear, x0**2*x1 a pair). A polynomial's variables are symbols and its
    coefficients finite real numbers (pi*x0 is x0 with the coefficient pi): ValueError names a
    generator that is no variable (exp(x0), 1/x1, sqrt(a)), a coefficient such as oo or nan, a
    term of three or more distinct variables, or says that the problem has no variables, or is
    a relation or truth value rather than an expression (Eq(x0 + x1, 1), x0 < x1). A dict's
    parts (lists, tuples or numpy arrays; a numpy matrix is kept as its array) are stored as
    given, once checked: b n finite real numbers, A n rows of n of them, c one; ValueError names
    the entry or row at fault ("quadratic[0][1] is nan", "quadratic row 0 has 3 entries for 2
    variables", "constant is inf"). A real number is whatever float() reads as one (a Decimal,
    a Fraction, a sympy number such as pi or sqrt(2), a numpy scalar or 0-d array, a bool) and
    counts as its float; text, arrays and complex numbers are refused. A dict with A and b both
    empty is a form of no variables, whose one value is c.

Examples
--------
>>> import sympy
>>> from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
>>> x0, x1 = sympy.symbols("x0 x1")
>>> form = QuadraticBinary(3*x0*x1 - x0 + 2)
>>> form.quadratic.tolist(), form.linear.tolist(), form.constant
([[0.0, 3.0], [0.0, 0.0]], [-1.0, 0.0], 2.0)
>>> a, m, y = sympy.symbols("a m y")
>>> problem = 3*a*y - 2*a - 2*y + 2*m*a - m + 1
>>> sympy.Poly(problem).gens
(y, a, m)
>>> QuadraticBinary(problem).glimmetbytraversal()   # y = 1, a = 0, m = 1
([[1, 0, 1]], -2.0)
)doc";

// The number of variables of a form's parts as given (A or b None where a dictionary leaves them
// out, neither given: one variable), each part checked as the numbers it must hold: b n finite
// real numbers, A n rows of n, c one. A refusal names the entry or row at fault, so that no later
// step answers from a NaN or leaves an entry unread.
size_t checked_size(py::handle quadratic, py::handle linear, py::handle constant) {
  // Each part is converted once; its count and its entries are read from the same items.
  const py::list linear_items = linear.is_none() ? py::list() : sequence_items(linear, "linear");
  size_t n = linear.is_none() ? 1 : linear_items.size();
  if (!quadratic.is_none()) {
    const py::list rows = sequence_items(quadratic, "quadratic");
    if (!linear.is_none() && rows.size() != n) throw py::value_error("Quadratic size should be eqaul to linear size");
    n = rows.size();
    talvek::check_allocation(double(n) * double(n) * sizeof(double), "the quadratic form");
    finite_real_rows(rows, n, "quadratic", "variables");
  }
  if (!linear.is_none()) finite_real_vector(linear_items, "linear");
  finite_real(constant, "constant");
  return n;
}

void construct_form(py::object self, py::handle problem) {
  py::object quadratic, linear, constant;
  if (py::isinstance(problem, module_attr("sp").attr("Basic"))) {
    const std::vector<py::object> parts = py_unpack(module_attr("_quadratic_func_to_coeff")(problem), 3);
    quadratic = parts[0], linear = parts[1], constant = parts[2];
  } else if (PyDict_Check(problem.ptr())) {
    quadratic = py_getitem(problem, py::str("quadratic"));
    linear = py_getitem(problem, py::str("linear"));
    constant = py_getitem(problem, py::str("constant"));
  } else {
    throw py::value_error("Input error.");
  }
  const size_t n = checked_size(quadratic, linear, constant);
  // A matrix's rows are matrices of one row, which the form could not index by column.
  if (py::isinstance(quadratic, numpy_attr("matrix"))) quadratic = numpy_attr("asarray")(quadratic);
  if (quadratic.is_none() && !linear.is_none()) {
    quadratic = numpy_attr("zeros")(py::make_tuple(n, n), py::arg("dtype") = py::type::of(py::int_()));
  } else if (linear.is_none()) {
    py::list zeros;
    for (size_t i = 0; i < n; ++i) zeros.append(py::int_(0));
    linear = zeros;
    if (quadratic.is_none()) {  // neither part: the one variable's [[0]]
      py::list rows;
      rows.append(py::list(zeros));
      quadratic = rows;
    }
  }
  self.attr("constant") = constant;
  self.attr("linear") = linear;
  self.attr("quadratic") = quadratic;
}

const char* kQueryDoc = R"doc(Sizes of the key register and of the value register for this form.

Returns
-------
list of int
    [max(1, n), ceil(log2(P + 1))], P the sum of the positive cells of A, entries of b and c:
    the bits of 0 .. P, with no sign bit (0 when no coefficient is positive).

Examples
--------
>>> from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
>>> QuadraticBinary({"quadratic": [[0, 1], [0, 0]], "linear": [2, -4], "constant": 0}).query_qnumber()
[2, 2]
)doc";

// Bounds on Q(x) over every bit list: the sums of the negative and of the positive coefficients
// (every cell of quadratic row by row, every entry of linear, the constant, in that order).
struct ValueBounds {
  double lowest = 0, highest = 0;
};

ValueBounds value_bounds(py::handle form) {
  ValueBounds bounds;
  auto add = [&](double v) {
    if (v > 0) bounds.highest += v;
    if (v < 0 || std::isnan(v)) bounds.lowest += v;
  };
  for (py::handle row : form.attr("quadratic"))
    for (double v : numbers(row)) add(v);
  for (double v : numbers(form.attr("linear"))) add(v);
  add(py_float(form.attr("constant")));
  return bounds;
}

// ceil(log2(x)) as a Python int (Python's errors for NaN and infinity).
py::object bits_for(double x) { return steal_result(PyLong_FromDouble(std::ceil(std::log2(x)))); }

py::list query_qnumber(py::object self) {
  py::object linear = self.attr("linear"), quadratic = self.attr("quadratic");
  const size_t n_key = std::max({size_t(1), size_t(py::len(linear)), size_t(py::len(quadratic))});
  py::list sizes;
  sizes.append(py::int_(n_key));
  sizes.append(bits_for(value_bounds(self).highest + 1));
  return sizes;
}

const char* kCirDoc = R"doc(The circuit that writes Q(x) modulo 2**m into the value register.

H on the value register, U1 phases factor * 2**k * coefficient on its qubit k (factor =
2 pi / 2**m): the constant uncontrolled, each linear term b_i + A_ii controlled by key qubit i,
each pair A_ij + A_ji controlled by key qubits i and j (all linear terms first), then the inverse
Fourier transform. A zero coefficient adds no gate.

Parameters
----------
q_key : list of Qubit
    Key register, qubit i carrying x_i.
q_res : list of Qubit
    Value register in state 0, element 0 the least significant bit.

Returns
-------
QCircuit
    For an integer form the register holds Q(x) mod 2**m: its two's-complement reading.

Examples
--------
>>> from talvek import CPUQVM, QProg, X
>>> from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
>>> form = QuadraticBinary({"quadratic": [[0, -2], [0, 0]], "linear": [3, -1], "constant": 1})
>>> machine = CPUQVM(); machine.init_qvm(); key = machine.qAlloc_many(2); res = machine.qAlloc_many(3)
>>> list(machine.prob_run_dict(QProg() << X(key[1]) << form.cir(key, res), res, 1))  # Q(0, 1) = 0
['000']
>>> list(machine.prob_run_dict(QProg() << X(key) << form.cir(key, res), res, 1))     # Q(1, 1) = 1 + 3 - 1 - 2
['001']
>>> machine.finalize()
)doc";

py::object value_circuit(py::object self, py::handle q_key, py::handle q_res) {
  const Qubits key = talvek::qubit_list_arg(q_key), res = talvek::qubit_list_arg(q_res);
  const size_t n = key.size(), m = res.size();
  py::object quadratic = self.attr("quadratic"), linear = self.attr("linear"), constant = self.attr("constant");
  const double factor = M_PI * std::ldexp(1.0, 1 - int(std::min<size_t>(m, 4096)));
  Circuit c;
  add_on_each(c, GateKind::H, res);
  // e^(2 pi i w y / 2^m) on every value y of the register, where every control is 1.
  auto add_phases = [&](double w, const Qubits& controls) {
    for (size_t k = 0; k < m; ++k) add_controlled(c, GateKind::U1, {res[k]}, controls, factor * std::ldexp(1.0, int(k)) * w);
  };
  if (py_compare(constant, py::int_(0), Py_NE) && m > 0) add_phases(py_float(constant), {});
  for (size_t i = 0; i < n; ++i) {
    const double lin = (linear.is_none() ? 0.0 : entry(linear, i)) + (quadratic.is_none() ? 0.0 : cell(quadratic, i, i));
    if (lin != 0) add_phases(lin, {key[i]});
  }
  if (!quadratic.is_none()) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        const double v = cell(quadratic, i, j) + cell(quadratic, j, i);
        if (v != 0) add_phases(v, {key[i], key[j]});
      }
    }
  }
  c.append(talvek::QFT(res).dagger());
  return talvek::wrap(std::move(c));
}

const char* kFunctionValueDoc = R"doc(The form's value at one point.

Parameters
----------
var_array : sequence of numbers
    x_0 .. x_{n-1}, normally a bit list; another length raises ValueError.

Returns
-------
float
    c + b.x + x^T A x.

Examples
--------
>>> from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
>>> QuadraticBinary({"quadratic": [[0, 1], [1, 0]], "linear": [0, 0], "constant": 0}).function_value([1, 1])
2.0
)doc";

py::float_ function_value(py::object self, py::handle var_array) { return value_at(self, numbers(var_array)); }


// The points t = 0 .. 2^n - 1 (x_0 the most significant bit of t) at which value(t) is least,
// ties kept in order. The points are stored as the evaluator keeps them, checked against memory
// as the list grows, since a flat form ties everywhere.
template <class Evaluator>
py::tuple minimise(Evaluator& evaluator, size_t n) {
  using Point = decltype(evaluator.point(0));
  std::vector<Point> best;
  double minimum = INFINITY;
  for (uint64_t t = 0; t < uint64_t(1) << n; ++t) {
    check_signals_at(t);
    Point point = evaluator.point(t);
    const double value = evaluator.value(point);
    if (value < minimum) {
      minimum = value;
      best.clear();
    }
    if (value == minimum) {
      if (best.size() == best.capacity())
        talvek::check_allocation(2.0 * double(best.size() + 1) * (72.0 + 8.0 * double(n)), "the minimisers");
      best.push_back(std::move(point));
    }
  }
  py::list minimisers;
  for (const Point& point : best) minimisers.append(evaluator.list(point));
  return py::make_tuple(minimisers, py::float_(minimum));
}

// Points as integers, evaluated on the form read once.
struct NativeEvaluator {
  Form form;
  std::vector<double> x;

  uint64_t point(uint64_t t) const { return t; }
  double value(uint64_t t) {
    for (size_t i = 0; i < form.n; ++i) x[i] = double(t >> (form.n - 1 - i) & 1);
    return form.value(x);
  }
  py::list list(uint64_t t) const {
    py::list bits;
    for (size_t i = 0; i < form.n; ++i) bits.append(py::int_(t >> (form.n - 1 - i) & 1));
    return bits;
  }
};

// Points as the bit lists that a substituted _bit_to_list or function_value makes and reads.
struct CallingEvaluator {
  py::object bit_list, evaluate;
  py::int_ n;

  py::object point(uint64_t t) const { return bit_list(py::int_(t), n); }
  double value(const py::object& bits) const { return py_float(evaluate(bits)); }
  py::object list(const py::object& bits) const { return bits; }
};

const char* kTraversalDoc = R"doc(The minimum of the form by evaluating every bit list.

Returns
-------
tuple
    (every bit list at which Q is least, in the order x_0 .. x_{n-1} counts up as a binary
    number with x_0 the most significant bit; the minimum).

Examples
--------
>>> import sympy
>>> from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
>>> x0, x1, x2 = sympy.symbols("x0 x1 x2")
>>> QuadraticBinary(-1.2*x0*x1 + 0.9*x1*x2 + 1.3*x0 - x1 - 0.5*x2).glimmetbytraversal()
([[0, 1, 0]], -1.0)
)doc";

// Terms (points times the cells, linear entries and constant of each) past which an exhaustive
// search is refused up front rather than left to run for days; below it the search answers Ctrl-C.
constexpr double kMaxTraversalTerms = 0x1p40;

py::tuple glimmetbytraversal(py::object self) {
  const size_t n = py::len(self.attr("linear"));
  if (n > 62)
    raise_error(PyExc_OverflowError,
                "an exhaustive search over " + std::to_string(n) + " variables has more points than can be counted");
  const double terms = std::ldexp(double(n * n + n + 1), int(n));
  if (terms > kMaxTraversalTerms)
    throw py::value_error("an exhaustive search over " + std::to_string(n) + " variables evaluates 2**" +
                          std::to_string(n) + " points of " + std::to_string(n * n + n + 1) +
                          " terms each, more than the 2**40 terms (a quarter of an hour or more) a search may take");
  py::object bit_list = module_attr("_bit_to_list"), evaluate = self.attr("function_value");
  if (own_bit_to_list.in_place() && py::getattr(evaluate, "__func__", py::none()).is(own_function_value)) {
    NativeEvaluator native{read_form(self), {}};
    native.x.resize(native.form.n);
    return minimise(native, n);
  }
  CallingEvaluator calling{bit_list, evaluate, py::int_(n)};
  return minimise(calling, n);
}

void def_form_class() {
  py::object cls = plain_class("QuadraticBinary", kQuadraticBinaryDoc);
  def_method(cls, "__init__", &construct_form, "Reads the problem (see the class docstring).", py::arg("problem"));
  def_method(cls, "query_qnumber", &query_qnumber, kQueryDoc);
  def_method(cls, "cir", &value_circuit, kCirDoc, py::arg("q_key"), py::arg("q_res"));
  def_method(cls, "function_value", &function_value, kFunctionValueDoc, py::arg("var_array"));
  def_method(cls, "glimmetbytraversal", &glimmetbytraversal, kTraversalDoc);
  own_function_value = py::object(cls.attr("function_value")).release();
}

// ---------------------------------------------------------------------------------------------
// Glimmet_GAS_corvane

// The search's start, which must be a finite real number (the value register is sized from it),
// and which the search subtracts from the form's float values and compares with them: as it is
// where float arithmetic takes it (Python's and numpy's numbers, a Fraction, a sympy number), so
// that what the search answers keeps its type, and as its float where that arithmetic refuses it
// (a Decimal).
py::object search_start(py::handle value, const char* what) {
  const double v = finite_real(value, what);
  try {
    py_sub(py::float_(v), value);
    return py::reinterpret_borrow<py::object>(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return py::float_(v);
  }
}

// The form with the same A and b (not copied) and the constant lowered by the current minimum, in
// doubles as the form's values are (a Decimal constant takes no part in float arithmetic).
py::object shifted_form(py::handle self, py::handle current_min) {
  py::dict problem;
  problem["quadratic"] = self.attr("quadratic");
  problem["linear"] = self.attr("linear");
  problem["constant"] = finite_real(self.attr("constant"), "constant") - finite_real(current_min, "current_min");
  return module_attr("QuadraticBinary")(problem);
}

py::object flip_oracle(py::object self, py::handle q_index_value, py::handle current_min) {
  const Py_ssize_t n = Py_ssize_t(py::len(self.attr("quadratic")));
  py::object key = steal_result(PySequence_GetSlice(q_index_value.ptr(), 0, n));
  py::object value = steal_result(PySequence_GetSlice(q_index_value.ptr(), n, PY_SSIZE_T_MAX));
  py::object shifted = shifted_form(self, current_min);
  py::object write = shifted.attr("cir")(key, value);
  // The top value qubit is the sign of Q(x) - current_min in two's complement.
  py::object sign = talvek::wrap(talvek::make_gate(GateKind::Z, {talvek::qubit_arg(py_getitem(value, py::int_(-1)))}));
  py::object unwrite = shifted.attr("cir")(key, value).attr("dagger")();
  return build_circuit([&](Circuit& c) {
    for (py::handle part : {write, sign, unwrite}) talvek::append_object(c, part);
  });
}

// m value qubits hold -2^(m-1) .. 2^(m-1) - 1 in two's complement: enough for every value of the
// shifted form, so that the top qubit is 1 exactly for the values below 0. (Sized for 0 .. the
// positive coefficients alone, large values would read as negative and mark the worst keys.)
py::object n_value_function(py::object self, py::handle current_min) {
  const ValueBounds bounds = value_bounds(shifted_form(self, current_min));
  const double magnitude =
      std::isnan(bounds.lowest + bounds.highest) ? NAN : std::max(bounds.highest + 1, -bounds.lowest);
  return py_add(py::int_(1), bits_for(magnitude));
}

py::float_ key_value(py::object self, py::handle var_array) {
  std::vector<double> x;
  for (py::handle ch : var_array) x.push_back(py_float(py::int_(py::reinterpret_borrow<py::object>(ch))));
  std::reverse(x.begin(), x.end());
  return value_at(self, x);
}

const char* kGasDoc = R"doc(Minimises a quadratic binary form with tamsel's adaptive minimum search.

The oracle writes Q(x) - t into a value register with the cir of the form shifted by the current
minimum t, flips the phase on its top (sign) qubit and unwrites it; every measured key is judged
by its classical value. The register is sized for the whole range of the shifted form in two's
complement (the sums of its negative and of its positive coefficients), so the top qubit is set
exactly for the keys below t (for integer coefficients).

Parameters
----------
problem : sympy expression or dict
    As for QuadraticBinary.

Examples
--------
>>> import sympy
>>> from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane
>>> x0, x1 = sympy.symbols("x0 x1")
>>> Glimmet_GAS_corvane(x0 + x1)._n_value_function(0)   # values 0 .. 2 and a sign bit
3
)doc";

const char* kGasRunDoc = R"doc(Run one adaptive minimum search over the form's n variables.

The search (TamselAdaptiveSearch.run, rule "random") makes one amplification step in the first
three searches of a cycle and, from 2 variables on, draws the count from the fourth: 0 or 1
steps with equal chance while its bound is below 3 (with 2 or 3 variables in every later
search), 1 or more after. One step rarely measures the keys below the current minimum when
they are many, and never when they are 3/4 of all; a search of 0 steps, a plain sample of all
keys, finds them. From their constants, runs over random forms with integer coefficients from
-3 to 3 (600 forms a size, 200 of 7 and of 8 variables; bench/bench_search_success.py) ended
at the true minimum in 93 % of runs for 2 and 3 variables, 89 % for 4, 81 % for 5, 66 % for 6,
51 % for 7 and 34 % for 8 at continue_times 5, and in 99 % for 2 to 6, 98 % for 7 and 93 % for
8 at 10; 7 to 12 % of the runs at 5 and at most 1 % at 10 ended at the start while the minimum
lay below it. With continue_times 3 or less no search draws its count. A larger
continue_times, or a lower init_value that still lies above the minimum, makes a miss less
likely.

Parameters
----------
continue_times : int, optional
    Searches without improvement after which the search stops (default 5).
init_value : number, optional
    The starting minimum (default: the form's constant, the value of the all-zero key, which is
    then a minimiser from the start). A value of the caller's own is a threshold only: a run
    that measures no key at or below it returns an empty list. It must be a finite real number
    (ValueError otherwise: the value register is sized from it).
process_show : bool, optional
    Print the search's progress lines (default False).

Returns
-------
tuple
    (the minimising bit lists, element i = x_i in QuadraticBinary's variable order; the minimum
    found), as the search returns them.
    From the default start, a run that finds nothing below the constant returns the all-zero
    key first, with the keys it measured that tie with it. A form of no variables has nothing
    to search: its one key, [], with the value c, as glimmetbytraversal gives it (from a start
    below c, an empty list and the start).

Examples
--------
>>> import sympy
>>> from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane
>>> x0, x1 = sympy.symbols("x0 x1")
>>> Glimmet_GAS_corvane(x0 + x1).run(init_value=1)   # one key of four lies below 1: found at once
([[0, 0]], 0.0)
>>> Glimmet_GAS_corvane(x0 + x1).run()   # nothing lies below the constant 0: 00 is the minimiser
([[0, 0]], 0.0)
)doc";

// From the default start the all-zero key attains the starting value: a run that found nothing
// below it has that key among its minimisers, measured or not. It comes first, as the minimiser
// held from the start, followed by the ties in the order the search gave them.
py::object with_zero_key(py::handle result, size_t n, py::handle start) {
  const std::vector<py::object> parts = py_unpack(result, 2);
  if (!py_compare(parts[1], start, Py_EQ)) return py::reinterpret_borrow<py::object>(result);
  py::list zero_key;
  for (size_t i = 0; i < n; ++i) zero_key.append(py::int_(0));
  py::list solutions;
  solutions.append(zero_key);
  for (py::handle key : snapshot(parts[0]))
    if (!py_compare(key, zero_key, Py_EQ)) solutions.append(key);
  return py::make_tuple(solutions, parts[1]);
}

// A form of no variables has one key, the empty one, whose value is the constant: there is
// nothing to search for and no register to search with. The answer is the one a search that
// measured that key would give: it, where its value is at or below the start.
py::tuple run_without_variables(py::handle self, py::handle start) {
  const py::object value = self.attr("_value_function")(py::str(""));
  py::list solutions;
  if (py_compare(value, start, Py_LE)) solutions.append(py::list());
  return py::make_tuple(solutions, py_compare(value, start, Py_LT) ? value : py::reinterpret_borrow<py::object>(start));
}

py::object gas_run(py::object self, py::handle continue_times, py::handle init_value, py::handle process_show) {
  const size_t n = py::len(self.attr("quadratic"));
  const py::object start = init_value.is_none() ? search_start(self.attr("constant"), "constant")
                                                : search_start(init_value, "init_value");
  if (n == 0) return run_without_variables(self, start);
  py::object search = module_attr("tamsel").attr("TamselAdaptiveSearch")(
      py::arg("init_value") = start, py::arg("n_index") = py::int_(n),
      py::arg("oracle_circuit") = self.attr("_flip_oracle_function"));
  py::object result = search.attr("run")(py::arg("continue_times") = continue_times,
                                         py::arg("n_value_function") = self.attr("_n_value_function"),
                                         py::arg("value_function") = self.attr("_value_function"),
                                         py::arg("process_show") = process_show);
  return init_value.is_none() ? with_zero_key(result, n, start) : result;
}

// ---------------------------------------------------------------------------------------------
// Glimmet_Kestrin

const char* kKestrinDoc = R"doc(Solves a quadratic binary form with kestrin's approximate-optimization solver.

Variable x_i is carried by qubit n-1-i, so the solver's bit strings read x_0 .. x_{n-1} from
left to right, x_i numbered as QuadraticBinary numbers them (for a polynomial, sympy's generator
order). Kestrin run on the same polynomial numbers its variables by the text of their names,
variable 0 rightmost: for 3*a*y - 2*a - 2*y + 2*m*a - m + 1, whose minimum -2 lies at y = 1,
a = 0, m = 1, this solver's string is 101 (generators y, a, m) and Kestrin's 110 (variables
a, m, y, a rightmost).

Parameters
----------
problem : sympy expression or dict
    A polynomial in binary variables, or a dict with "quadratic", "linear" and "constant" (see
    QuadraticBinary).

Examples
--------
>>> from talvek_alg.ZOdoveru.Glimmet import Glimmet_Kestrin
>>> solver = Glimmet_Kestrin({"quadratic": [[0, 2], [0, 0]], "linear": [-1, -1], "constant": 0})
>>> solver.function_value([1, 0]), solver.function_value([1, 1])
(-1.0, 0.0)
)doc";

const char* kKestrinRunDoc = R"doc(Build the form's diagonal operator and optimise it with a Kestrin solver.

The operator is sum_i (b_i + A_ii) P(n-1-i) + sum_{j<k} (A_jk + A_kj) P(n-1-j) P(n-1-k) + c I,
P(k) = kestrin.p_1(k) = (I - Z_k)/2, every term kept (zero coefficients included), its
coefficients added as floats whatever the type of the form's entries (a boolean or int8 array
adds as numbers, not in its own wrapping arithmetic); its eigenvalue on a bit string is Q at the
x it carries, as function_value gives it.

The magnitudes of the operator's coefficients, c's included, must add up to at most 1e+120
(ValueError otherwise): the minimiser's steps grow with the energies over its difference step,
and past about 1e+150 a step times a coefficient passes the range of a double and every
probability would come back NaN.

Parameters
----------
layer : int
    Number of layers of the solver's circuit; None is refused by the solver.
optimizer : str, optional
    Minimiser name: "DAVRIN" or a method of scipy.optimize.minimize (default "SLSQP").
optimizer_option : dict, optional
    Keyword options of the minimiser.

Returns
-------
dict
    Bit string (x_0 leftmost, in QuadraticBinary's variable order) to probability, every
    string, most probable first.

Examples
--------
>>> import numpy, sympy
>>> from talvek_alg.ZOdoveru.Glimmet import Glimmet_Kestrin
>>> x0, x1 = sympy.symbols("x0 x1")
>>> numpy.random.seed(3)
>>> sorted(Glimmet_Kestrin(x0 - x1 + 2*x0*x1).run(layer=1))
['00', '01', '10', '11']
)doc";

// The largest weight (the sum of the magnitudes of the operator's coefficients, the constant's
// included) the solver is handed. Its minimiser moves the angles by about a difference of losses
// over its difference step (1.5e-8 for SLSQP): a weight S, which bounds the energies and so their
// differences and the rounding in them, moves them by up to about S / 1.5e-8, and the phase
// separator turns angle times coefficient, S^2 / 1.5e-8, into its rotations. Past about 1e150 that
// passes the range of a double, the rotations turn NaN and so does every probability. 1e120 leaves
// room for difference steps down to 1e-68 and for minimisers that step further.
constexpr double kMostOperatorWeight = 1e120;

void check_operator_weight(double weight) {
  if (weight <= kMostOperatorWeight) return;
  throw py::value_error("Glimmet_Kestrin.run: the operator's coefficients add up to " + float_text(weight) +
                        " in magnitude, more than the " + float_text(kMostOperatorWeight) +
                        " the solver can take: its minimiser's steps, times a coefficient, would pass the range "
                        "of a double and make every probability NaN");
}

// The operator's coefficients, b_i + A_ii for each i, A_jk + A_kj for each pair j < k, and c, added
// in doubles as the form's own values are: added in the entries' own type, an array of booleans
// or small integers would wrap (True + True is True, int8 100 + 100 is -56) and the solver would
// optimise another problem. They are weighed before any of them reaches the operator.
struct OperatorCoefficients {
  std::vector<double> linear, pairs;
  double constant = 0;
};

OperatorCoefficients operator_coefficients(py::handle self) {
  const Form form = read_form(self);
  const size_t n = form.n;
  auto cell = [&](size_t i, size_t j) { return form.a[i * n + j]; };
  OperatorCoefficients out;
  out.constant = form.c;
  double weight = std::fabs(form.c);
  for (size_t i = 0; i < n; ++i) {
    out.linear.push_back(form.b[i] + cell(i, i));
    weight += std::fabs(out.linear.back());
  }
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = j + 1; k < n; ++k) {
      out.pairs.push_back(cell(j, k) + cell(k, j));
      weight += std::fabs(out.pairs.back());
    }
  }
  check_operator_weight(weight);
  return out;
}

py::object kestrin_run(py::object self, py::handle layer, py::handle optimizer, py::handle optimizer_option) {
  const OperatorCoefficients coefficients = operator_coefficients(self);
  py::object pauli = module_attr("PauliOperator");
  const size_t n = coefficients.linear.size();
  auto projector = [n](size_t i) { return module_attr("kestrin").attr("p_1")(py::int_(n - 1 - i)); };
  py::object linear_part = py_mul(py::int_(0), pauli(py::int_(1)));
  for (size_t i = 0; i < n; ++i)
    linear_part = py_add(linear_part, py_mul(py::float_(coefficients.linear[i]), projector(i)));
  py::object pair_part = py_mul(py::int_(0), pauli(py::int_(1)));
  size_t pair = 0;
  for (size_t j = 0; j < n; ++j) {
    for (size_t k = j + 1; k < n; ++k) {
      py::object term = py_mul(py::float_(coefficients.pairs[pair++]), projector(j));  // the projectors made in this order
      pair_part = py_add(pair_part, py_mul(term, projector(k)));
    }
  }
  py::object hamiltonian = py_add(py_add(linear_part, pair_part), pauli(py::float_(coefficients.constant)));
  py::object solver = module_attr("kestrin").attr("Kestrin")(py::arg("problem") = hamiltonian);
  py::object result = solver.attr("run")(py::arg("layer") = layer, py::arg("loss_type") = "default",
                                         py::arg("optimize_type") = "default", py::arg("optimizer") = optimizer,
                                         py::arg("optimizer_option") = optimizer_option);
  return py_getitem(result, py::int_(0));
}

void def_solver_classes() {
  py::tuple base = py::make_tuple(module_attr("QuadraticBinary"));
  py::object gas = plain_class("Glimmet_GAS_corvane", kGasDoc, base);
  def_method(gas, "__init__", &construct_form, "Reads the problem as QuadraticBinary does.", py::arg("problem"));
  def_method(gas, "_flip_oracle_function", &flip_oracle, "The search's oracle: a phase flip of the keys below current_min.",
             py::arg("q_index_value"), py::arg("current_min"));
  def_method(gas, "_n_value_function", &n_value_function,
             "The value-register size for current_min: every shifted value in two's complement.",
             py::arg("current_min"));
  def_method(gas, "_value_function", &key_value, "Q of a measured key (key qubit 0 rightmost).", py::arg("var_array"));
  def_method(gas, "run", &gas_run, kGasRunDoc, py::arg("continue_times") = 5, py::arg("init_value") = py::none(),
             py::arg("process_show") = false);

  py::object qaoa = plain_class("Glimmet_Kestrin", kKestrinDoc, base);
  def_method(qaoa, "__init__", &construct_form, "Reads the problem as QuadraticBinary does.", py::arg("problem"));
  def_method(qaoa, "run", &kestrin_run, kKestrinRunDoc, py::arg("layer") = py::none(), py::arg("optimizer") = "SLSQP",
             py::arg("optimizer_option") = py::none());
}

}  // namespace

TALVEK_ALG_MODULE(Glimmet, m) {
  ModuleSetup setup(m, "Quadratic binary optimisation: the form, its value register, and two solvers.");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Union", "Optional", "List"}) m.attr(name) = typing.attr(name);
  m.attr("np") = py::module_::import("numpy");
  star_import(py::module_::import("talvek"));
  m.attr("sp") = py::module_::import("sympy");
  m.attr("tamsel") = import_sibling("tamsel");
  m.attr("kestrin") = import_library_module("Kestrin", "kestrin");

  def_function(m, "_quadratic_func_to_coeff", &quadratic_func_to_coeff, kCoeffDoc, py::arg("quadratic_func"));
  def_form_class();
  def_function(m, "_bit_to_list", &bit_to_list, kBitToListDoc, py::arg("t"), py::arg("n"));
  own_bit_to_list.record();
  def_function(m, "_get_index", &get_index, kGetIndexDoc, py::arg("lst"), py::arg("item"));
  def_function(m, "_pre_init_select", &pre_init_select, kPreInitDoc, py::arg("quadratic"), py::arg("linear"),
               py::arg("constant"));
  def_solver_classes();
}
