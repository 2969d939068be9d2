// Simultaneous-perturbation minimiser: a derivative-free minimiser that estimates every coordinate
// of the gradient from two objective calls per iteration, taken along one random direction of plus
// and minus ones, and steps with gains that decay with the iteration count. Optional box bounds
// keep every evaluated and returned point inside the box.
//
// The arithmetic of an iteration runs on plain doubles; the objective, the callback, the random
// draw and the two module-level helpers are reached through Python at every call, so callers can
// seed numpy to replay a run and can substitute `_jail_inside` or `_check_bounds`.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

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

// Every gain must be at least 1e-8; they are checked in this order, before anything is evaluated.
void check_gains(const Options& o) {
  for (const py::object* gain : {&o.a, &o.c, &o.A, &o.alpha, &o.gamma})
    if (py_compare(*gain, py::float_(1e-8), Py_LT))
      throw py::value_error("Parameter is too small or is less than 0: " +
                            std::string(py::str(*gain)));
}

// The run ends once the iteration count k = 1, 2, ... reaches maxiter (with a tol too, which the
// estimate may never meet), so a NaN or an infinite maxiter would never end it. Only numbers are
// looked at here: anything else fails in the stop test as it compares.
void check_maxiter(py::handle maxiter) {
  if (!PyNumber_Check(maxiter.ptr()) || PyComplex_Check(maxiter.ptr())) return;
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

py::object davrin_minimize(py::object func, py::object x0, py::object args, py::object tol,
                           py::object bounds, py::object callback, const py::kwargs& options) {
  const Options o = read_options(options);
  check_gains(o);
  check_maxiter(o.maxiter);
  const double a = py_float(o.a), c = py_float(o.c), alpha = py_float(o.alpha), gamma = py_float(o.gamma),
               A = py_float(o.A);

  const auto nx = static_cast<py::ssize_t>(py::len(x0));
  const py::module_ self = talvek_alg::this_module();
  if (!bounds.is_none()) bounds = self.attr("_check_bounds")(nx, bounds);
  auto jail_inside = [&](py::handle point) { return self.attr("_jail_inside")(point, bounds); };
  py::object x = jail_inside(x0);
  Point here = as_point(x, nx, "x0");

  for (long k = 0;;) {
    const double ak = a / std::pow(k + 1 + A, alpha);
    const double ck = c / std::pow(k + 1, gamma);
    const Point delta = perturbation(nx);
    const double *from = here.data(), *step = delta.data();
    py::object xp = jail_inside(new_point(nx, [&](size_t i) { return from[i] + ck * step[i]; }));
    py::object xm = jail_inside(new_point(nx, [&](size_t i) { return from[i] - ck * step[i]; }));
    py::object at_plus = func(xp, *args);  // xp first: separate statements fix the order
    py::object at_minus = func(xm, *args);
    const auto grad =
        gradient_estimate(talvek_alg::py_sub(at_plus, at_minus), as_point(xp, nx, "xp"), as_point(xm, nx, "xm"));
    x = jail_inside(new_point(nx, [&](size_t i) { return from[i] - ak * grad[i]; }));
    ++k;
    if (!callback.is_none()) callback(x);
    here = as_point(x, nx, "the new point");
    if (finished(k, o.maxiter, tol, norm(grad) / static_cast<double>(nx))) return std::move(here);
  }
}

py::object check_bounds(const py::object& d, const py::object& bounds) {
  const py::module_ numpy = numpy_module();
  py::object table = numpy.attr("array")(bounds);
  const size_t pairs = py::len(table);
  if (pairs == 0) {
    py::print("Warning: empty bounds are treated as no bounds.");
    return py::none();
  }
  if (truthy(numpy.attr("any")(talvek_alg::py_richcompare(column(table, 0), column(table, 1), Py_GT))))
    throw py::value_error("One of the lower bounds is greater than an upper bound.");
  if (pairs > 1) {
    if (py_compare(d, py::int_(pairs), Py_NE))
      throw py::index_error(
          "Dimension of ``bounds`` does not match the dimension of variable ``x``.");
    return table;
  }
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
    real number.
x0 : sequence of float
    The starting point, n coordinates; it is not modified.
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
    estimate is 0). An empty sequence prints a warning and means no bounds. Default None.
callback : callable, optional
    Called as ``callback(x)`` with the new point after every iteration; its result is ignored.
**options
    ``a`` (default 1.0): learning-rate amplitude.
    ``c`` (default 1.0): perturbation strength.
    ``alpha`` (default 0.602): exponent of the learning-rate decay.
    ``gamma`` (default 0.101): exponent of the perturbation decay.
    ``A`` (default 10): offset of the learning-rate decay.
    ``maxiter`` (default 100): number of iterations after which the run stops (with ``tol``
    too); NaN and infinity, which no count of iterations reaches, are refused.
    Other keys are ignored.

Returns
-------
numpy.ndarray
    The point after the last iteration, a new float array of n entries.

Raises
------
ValueError
    If one of ``a``, ``c``, ``A``, ``alpha``, ``gamma`` (checked in this order) is below 1e-8,
    if ``maxiter`` is NaN or infinite, or if a lower bound is greater than its upper bound.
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
a warning) when the sequence is empty. Raises ValueError when a low is greater than its high and
IndexError when several pairs do not number d.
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
