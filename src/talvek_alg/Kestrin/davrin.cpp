// Simultaneous-perturbation minimiser: a derivative-free minimiser that estimates every coordinate
// of the gradient from two objective calls per iteration, taken along one random direction of plus
// and minus ones, and steps with gains that decay with the iteration count. Optional box bounds
// keep every evaluated and returned point inside the box.
//
// The arithmetic of an iteration runs on plain doubles; the objective, the callback, the random
// draw and the two module-level helpers are reached through Python at every call, so callers can
// seed numpy to replay a run and can substitute `_jail_inside` or `_check_bounds`.
//
// A NaN passes every range test (each comparison with it is false), and one NaN in a gain, the
// start, a bound or an objective value turns every later point into NaN. So each is refused by
// name before it reaches the arithmetic, and a finite run keeps the points it always had.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using talvek_alg::numpy_module;
using talvek_alg::py_compare;
using talvek_alg::py_float;
using talvek_alg::truthy;
using namespace py::literals;

namespace {

using Point = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The float64 view of a point of n coordinates (no copy when it already is one).
Point as_point(py::handle point, py::ssize_t n, const char* what) {
  Point view(py::reinterpret_borrow<py::object>(point));
  if (view.ndim() != 1 || view.shape(0) != n)
    throw py::value_error(std::string(what) + " must be a one-dimensional sequence of " +
                          std::to_string(n) + " numbers");
  return view;
}

// A new float64 array whose coordinate i is entry(i).
template <class Entry>
Point new_point(py::ssize_t n, Entry entry) {
  Point point(n);
  double* out = point.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) out[i] = entry(static_cast<size_t>(i));
  return point;
}

py::object column(py::handle table, int index) {
  return table[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)];
}

// The options the minimiser reads from its keyword arguments, with their defaults.
struct Options {
  py::object a, c, alpha, gamma, A, maxiter;
};

Options read_options(const py::kwargs& options) {
  auto get = [&](const char* key, py::object fallback) {
    return options.contains(key) ? py::reinterpret_borrow<py::object>(options[key]) : fallback;
  };
  return {get("a", py::float_(1.0)),      get("c", py::float_(1.0)),
          get("alpha", py::float_(0.602)), get("gamma", py::float_(0.101)),
          get("A", py::int_(10)),          get("maxiter", py::int_(100))};
}

// The gains as the arithmetic reads them, in the order they are checked.
struct Gains {
  double a, c, A, alpha, gamma;
};

// Every gain must be at least 1e-8, checked for all five in this order before anything is
// evaluated; then each must be a finite real number ("a is nan", "c is inf"), so that a NaN, which
// passes the range test, or an infinite gain cannot step to NaN.
Gains checked_gains(const Options& o) {
  for (const py::object* gain : {&o.a, &o.c, &o.A, &o.alpha, &o.gamma})
    if (py_compare(*gain, py::float_(1e-8), Py_LT))
      throw py::value_error("Parameter is too small or is less than 0: " +
                            std::string(py::str(*gain)));
  using talvek_alg::finite_real;
  return {finite_real(o.a, "a"), finite_real(o.c, "c"), finite_real(o.A, "A"), finite_real(o.alpha, "alpha"),
          finite_real(o.gamma, "gamma")};
}

// The run ends once the iteration count k = 1, 2, ... reaches maxiter (with a tol too, which the
// estimate may never meet), so a NaN or an infinite maxiter would never end it, and neither would
// a complex one whose real part is NaN (numpy orders complex numbers, and no count reaches it).
// Only numbers are looked at here: anything else fails in the stop test as it compares.
void check_maxiter(py::handle maxiter) {
  if (PyComplex_Check(maxiter.ptr()) || talvek_alg::numpy_kind(maxiter) == 'c')
    throw py::value_error("maxiter must be a real number of iterations, not the complex number " +
                          std::string(py::str(maxiter)));
  if (!PyNumber_Check(maxiter.ptr())) return;
  if (py_compare(maxiter, maxiter, Py_NE) || py_compare(maxiter, py::float_(HUGE_VAL), Py_GE))
    throw py::value_error("maxiter must be a number of iterations the run can reach, not " +
                          std::string(py::str(maxiter)));
}

// Estimate of every coordinate of the gradient from the values at the two evaluated points: the
// difference of the values over the difference of the points. A coordinate whose two points
// coincide (its bounds pin it) gets 0, so it stays where its bounds hold it.
std::vector<double> gradient_estimate(py::handle rise, const Point& xp, const Point& xm) {
  const double dy = py_float(rise);
  const double *plus = xp.data(), *minus = xm.data();
  std::vector<double> grad(static_cast<size_t>(xp.shape(0)));
  for (size_t i = 0; i < grad.size(); ++i) {
    const double dx = plus[i] - minus[i];
    grad[i] = dx == 0.0 ? 0.0 : dy / dx;
  }
  return grad;
}

double norm(const std::vector<double>& v) {
  double sum = 0.0;
  for (double e : v) sum += e * e;
  return std::sqrt(sum);
}

// One random direction: each coordinate -1 or +1, drawn from numpy's global generator.
Point perturbation(py::ssize_t n) {
  py::object choice = numpy_module().attr("random").attr("choice");
  return as_point(choice(py::list(py::make_tuple(-1, 1)), "size"_a = n), n, "the perturbation");
}

// Stop when the gradient test passes (with a tolerance), and in any case after `maxiter`
// iterations, so that a tolerance the estimate never reaches cannot keep the loop going.
bool finished(long k, const py::object& maxiter, const py::object& tol, double grad_norm_per_x) {
  if (!tol.is_none() && py_compare(py::float_(grad_norm_per_x), tol, Py_LT)) return true;
  return py_compare(py::int_(k), maxiter, Py_GE);
}

// func's value at a point, which must be a finite number: a NaN or an infinity would turn the
// estimate, and every point after it, into NaN. The value itself goes on into the arithmetic.
py::object value_at(const py::object& func, const py::object& point, const py::object& args) {
  py::object value = func(point, *args);
  if (!std::isfinite(py_float(value)))
    throw py::value_error("func returned " + std::string(py::str(value)) + " at " + std::string(py::str(point)) +
                          ", not a finite number");
  return value;
}

// Finite values can still overflow the step (their difference, or its quotient by a tiny
// difference of points, beyond a double); the run stops there rather than go on from infinity.
void require_finite_step(const Point& from, const Point& to) {
  const double* entries = to.data();
  if (std::all_of(entries, entries + to.size(), [](double e) { return std::isfinite(e); })) return;
  throw py::value_error("the step from " + std::string(py::str(from)) + " overflows to " + std::string(py::str(to)));
}

py::object davrin_minimize(py::object func, py::object x0, py::object args, py::object tol,
                           py::object bounds, py::object callback, const py::kwargs& options) {
  const Options o = read_options(options);
  const Gains g = checked_gains(o);
  check_maxiter(o.maxiter);

  const auto nx = static_cast<py::ssize_t>(py::len(x0));
  const py::module_ self = talvek_alg::this_module();
  if (!bounds.is_none()) bounds = self.attr("_check_bounds")(nx, bounds);
  talvek_alg::require_finite_entries(as_point(x0, nx, "x0"), "x0");
  auto jail_inside = [&](py::handle point) { return self.attr("_jail_inside")(point, bounds); };
  py::object x = jail_inside(x0);
  Point here = as_point(x, nx, "x0");

  for (long k = 0;;) {
    const double ak = g.a / std::pow(k + 1 + g.A, g.alpha);
    const double ck = g.c / std::pow(k + 1, g.gamma);
    const Point delta = perturbation(nx);
    const double *from = here.data(), *step = delta.data();
    py::object xp = jail_inside(new_point(nx, [&](size_t i) { return from[i] + ck * step[i]; }));
    py::object xm = jail_inside(new_point(nx, [&](size_t i) { return from[i] - ck * step[i]; }));
    py::object at_plus = value_at(func, xp, args);  // xp first: separate statements fix the order
    py::object at_minus = value_at(func, xm, args);
    const auto grad =
        gradient_estimate(talvek_alg::py_sub(at_plus, at_minus), as_point(xp, nx, "xp"), as_point(xm, nx, "xm"));
    x = jail_inside(new_point(nx, [&](size_t i) { return from[i] - ak * grad[i]; }));
    ++k;
    Point next = as_point(x, nx, "the new point");
    require_finite_step(here, next);
    if (!callback.is_none()) callback(x);
    here = std::move(next);
    if (finished(k, o.maxiter, tol, norm(grad) / static_cast<double>(nx))) return std::move(here);
  }
}

// A NaN bound passes the low-above-high test and would clip every point to NaN; a low of inf or a
// high of -inf would hold its coordinate at infinity. An infinite bound on its open side is no
// bound there. Integer tables hold neither, and deeper tables fail at the first clip.
void require_usable_bounds(const py::array& table) {
  if (table.ndim() != 2 || table.dtype().kind() != 'f') return;
  const Point values(table);
  const py::ssize_t width = values.shape(1);
  for (py::ssize_t row = 0; row < values.shape(0); ++row)
    for (int side : {0, 1}) {
      const double bound = values.data()[row * width + side];
      if (!std::isnan(bound) && bound != (side == 0 ? HUGE_VAL : -HUGE_VAL)) continue;
      throw py::value_error("bounds[" + std::to_string(row) + "][" + std::to_string(side) + "] is " +
                            talvek_alg::float_text(bound) +
                            (std::isnan(bound) ? "" : ", which leaves its coordinate no finite value"));
    }
}

py::object check_bounds(const py::object& d, const py::object& bounds) {
  const py::module_ numpy = numpy_module();
  py::array table = numpy.attr("array")(bounds);
  const size_t pairs = py::len(table);
  if (pairs == 0) {
    py::print("Warning: empty bounds are treated as no bounds.");
    return py::none();
  }
  if (truthy(numpy.attr("any")(talvek_alg::py_richcompare(column(table, 0), column(table, 1), Py_GT))))
    throw py::value_error("One of the lower bounds is greater than an upper bound.");
  if (pairs > 1 && py_compare(d, py::int_(pairs), Py_NE))
    throw py::index_error("Dimension of ``bounds`` does not match the dimension of variable ``x``.");
  require_usable_bounds(table);
  if (pairs > 1) return std::move(table);
  return numpy.attr("repeat")(table, d, "axis"_a = 0);
}

py::object jail_inside(const py::object& x, const py::object& bounds) {
  if (bounds.is_none()) return x;
  return numpy_module().attr("clip")(x, column(bounds, 0), column(bounds, 1));
}

constexpr const char* kMinimizeDoc =
    R"doc(davrin_minimize(func, x0, args=(), tol=None, bounds=None, callback=None, **options)
--

Minimise a function of a parameter vector by simultaneous perturbation.

Every iteration draws one random direction of plus and minus ones for all coordinates at once
(``numpy.random.choice``, so seeding numpy's global generator replays a run), evaluates the
objective at the two points displaced along it, turns the difference of the two values into a
gradient estimate for every coordinate and steps against it. With k the number of finished
iterations, the step gain is ``a / (k + 1 + A) ** alpha`` and the perturbation size
``c / (k + 1) ** gamma``. The objective is called exactly twice per iteration, never at the
starting or the final point, and at least one iteration is always made.

Parameters
----------
func : callable
    The objective, called as ``func(x, *args)`` with a numpy array of n floats; it returns a
    finite real number.
x0 : sequence of float
    The starting point, n finite coordinates; it is not modified.
args : sequence, optional
    Extra positional arguments of every objective call. Default ``()``.
tol : float, optional
    Stop as soon as the Euclidean norm of the gradient estimate divided by n is below ``tol``,
    or after ``maxiter`` iterations, whichever comes first. Default None: stop after ``maxiter``
    iterations.
bounds : sequence of (low, high) pairs, optional
    One pair per coordinate, or a single pair for every coordinate. Every evaluated and
    returned point lies inside them; where a bound clips a displaced point, the estimate
    divides by the clipped difference. A coordinate whose low equals its high stays there (its
    estimate is 0). A bound may be infinite on its open side (a low of -inf, a high of inf),
    which means no bound there. An empty sequence prints a warning and means no bounds.
    Default None.
callback : callable, optional
    Called as ``callback(x)`` with the new point after every iteration; its result is ignored.
**options
    ``a`` (default 1.0): learning-rate amplitude.
    ``c`` (default 1.0): perturbation strength.
    ``alpha`` (default 0.602): exponent of the learning-rate decay.
    ``gamma`` (default 0.101): exponent of the perturbation decay.
    ``A`` (default 10): offset of the learning-rate decay.
    ``maxiter`` (default 100): number of iterations after which the run stops (with ``tol``
    too); NaN and infinity, which no count of iterations reaches, and complex numbers are
    refused.
    Other keys are ignored.

Returns
-------
numpy.ndarray
    The point after the last iteration, a new float array of n entries.

Raises
------
ValueError
    If one of ``a``, ``c``, ``A``, ``alpha``, ``gamma`` (checked in this order) is below 1e-8,
    then if one of them is NaN or infinite; if ``maxiter`` is NaN, infinite or complex; if a
    lower bound is greater than its upper bound, a bound is NaN, a low is inf or a high is -inf;
    if ``x0`` holds NaN or an infinity (all of these before the first objective call); if
    ``func`` returns NaN or an infinity (the message names the point); or if a step overflows.
IndexError
    If several bound pairs are given and their number differs from n.

Examples
--------
>>> import numpy as np
>>> from talvek_alg.Kestrin.davrin import davrin_minimize
>>> np.random.seed(1)
>>> x = davrin_minimize(lambda p: float(np.sum((p - 3.0) ** 2)), [0.0, 0.0], maxiter=300)
>>> bool(np.allclose(x, [3.0, 3.0], atol=1e-3))
True
)doc";

constexpr const char* kCheckBoundsDoc = R"doc(_check_bounds(d, bounds)
--

Validate (low, high) pairs for a point of d coordinates.

Returns a numpy array of d rows (column 0 the lows, column 1 the highs): the pairs as given when
there are several, the single pair repeated d times when there is one, and None (after printing
a warning) when the sequence is empty. Raises ValueError when a low is greater than its high,
IndexError when several pairs do not number d, and then ValueError when a bound is NaN, a low is
inf or a high is -inf (a coordinate held at infinity).
)doc";

constexpr const char* kJailInsideDoc = R"doc(_jail_inside(x, bounds)
--

Return x itself when bounds is None, else a new array of x clipped between the lows bounds[:, 0]
and the highs bounds[:, 1].
)doc";

}  // namespace

TALVEK_ALG_MODULE(davrin, m) {
  talvek_alg::ModuleSetup setup(m, "A simultaneous-perturbation minimiser with decaying gains and optional box bounds.",
                                talvek_alg::Framework::kNotUsed);
  numpy_module();  // numpy loads with the module, as an `import numpy` in its body would
  talvek_alg::def_function(m, "davrin_minimize", &davrin_minimize, kMinimizeDoc, py::arg("func"), py::arg("x0"),
                           py::arg("args") = py::tuple(), py::arg("tol") = py::none(), py::arg("bounds") = py::none(),
                           py::arg("callback") = py::none());
  talvek_alg::def_function(m, "_check_bounds", &check_bounds, kCheckBoundsDoc, py::arg("d"), py::arg("bounds"));
  talvek_alg::def_function(m, "_jail_inside", &jail_inside, kJailInsideDoc, py::arg("x"), py::arg("bounds"));
}
