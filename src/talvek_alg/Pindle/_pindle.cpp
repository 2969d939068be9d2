// The linear-system engine behind `pindle`: A x = b by the generalised minimal residual method,
// restarted every `maxdim` steps so that the Krylov basis it keeps stays small.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;

namespace {

// A dense square matrix, row-major.
struct Matrix {
  size_t n = 0;
  std::vector<double> entries;

  void multiply(const std::vector<double>& v, std::vector<double>& out) const {
    out.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double* row = &entries[i * n];
      double sum = 0.0;
      for (size_t j = 0; j < n; ++j) sum += row[j] * v[j];
      out[i] = sum;
    }
  }
};

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

double norm(const std::vector<double>& v) { return std::sqrt(dot(v, v)); }

// out += factor * v
void add_scaled(std::vector<double>& out, double factor, const std::vector<double>& v) {
  for (size_t i = 0; i < out.size(); ++i) out[i] += factor * v[i];
}

std::vector<double> residual(const Matrix& a, const std::vector<double>& b, const std::vector<double>& x) {
  std::vector<double> r;
  a.multiply(x, r);
  for (size_t i = 0; i < r.size(); ++i) r[i] = b[i] - r[i];
  return r;
}

// A cycle that lowers the residual by less than this factor counts as no progress.
constexpr double kStallFactor = 1.0 - 1e-9;
// Below this fraction of |A v| the new direction counts as lying in the span searched before.
constexpr double kRankTolerance = 1e-12;
// Restart cycles after which a slowly falling residual is given up on.
constexpr int kMaxCycles = 10000;

class NoProgress : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string shortest(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

// One cycle: the correction from the Krylov subspace of r (|r| = beta) of at most m dimensions
// that minimises |b - A (x + correction)|, found by Arnoldi with modified Gram-Schmidt and the
// small least-squares problem kept triangular by Givens rotations. Returns false when the
// subspace offers no correction at all.
bool gmres_cycle(const Matrix& a, std::vector<double>& x, std::vector<double> r, double beta, size_t m,
                 double target) {
  std::vector<std::vector<double>> basis{std::move(r)};
  for (double& e : basis[0]) e /= beta;
  std::vector<std::vector<double>> h;  // h[j]: column j of the Hessenberg matrix, rotated
  std::vector<double> cs, sn, g{beta};
  std::vector<double> w;
  for (size_t j = 0; j < m; ++j) {
    a.multiply(basis[j], w);
    const double image = norm(w);
    std::vector<double> column(j + 2, 0.0);
    for (size_t i = 0; i <= j; ++i) {
      column[i] = dot(w, basis[i]);
      add_scaled(w, -column[i], basis[i]);
    }
    column[j + 1] = norm(w);
    for (size_t i = 0; i < j; ++i) {
      const double top = cs[i] * column[i] + sn[i] * column[i + 1];
      column[i + 1] = -sn[i] * column[i] + cs[i] * column[i + 1];
      column[i] = top;
    }
    const double diagonal = std::hypot(column[j], column[j + 1]);
    // A maps this direction (to rounding) into the span already searched: the step would divide
    // by rounding noise.
    if (diagonal <= kRankTolerance * image) break;
    cs.push_back(column[j] / diagonal);
    sn.push_back(column[j + 1] / diagonal);
    const double subdiagonal = column[j + 1];
    column[j] = diagonal;
    column.pop_back();
    h.push_back(std::move(column));
    g.push_back(-sn[j] * g[j]);
    g[j] *= cs[j];
    if (std::fabs(g[j + 1]) <= target || subdiagonal == 0.0) break;
    for (double& e : w) e /= subdiagonal;
    basis.push_back(w);
  }
  const size_t k = h.size();
  if (k == 0) return false;
  std::vector<double> y(k);
  for (size_t i = k; i-- > 0;) {
    double sum = g[i];
    for (size_t l = i + 1; l < k; ++l) sum -= h[l][i] * y[l];
    y[i] = sum / h[i][i];
  }
  for (size_t i = 0; i < k; ++i) add_scaled(x, y[i], basis[i]);
  return true;
}

// Restarted GMRES from x = 0 until |b - A x| <= tolerance |b|.
std::vector<double> gmres(const Matrix& a, const std::vector<double>& b, size_t m, double tolerance) {
  std::vector<double> x(b.size(), 0.0);
  const double target = tolerance * norm(b);
  std::vector<double> r = b;
  double beta = norm(r);
  for (int cycle = 0; beta > target; ++cycle) {
    auto stalled = [&](const char* why) {
      return NoProgress("the residual stopped at " + shortest(beta) + " " + why + ", above the bound " +
                        shortest(target) + " (" + shortest(tolerance) +
                        " of |b|): A x = b has no solution within reach of a Krylov subspace of dimension " +
                        std::to_string(m));
    };
    if (cycle == kMaxCycles) throw stalled(("after " + std::to_string(kMaxCycles) + " restarts").c_str());
    if (!gmres_cycle(a, x, r, beta, m, target)) throw stalled("in the first step of a cycle");
    r = residual(a, b, x);
    const double previous = beta;
    beta = norm(r);
    if (beta > target && !(beta < previous * kStallFactor)) throw stalled("after a restart");
  }
  return x;
}

// ---------------------------------------------------------------------------------------------
// Arguments

Matrix matrix_arg(py::handle value) {
  py::array_t<double> array = talvek_alg::finite_real_array(value, "A");
  if (array.ndim() != 2 || array.shape(0) != array.shape(1))
    throw py::value_error("A must be a square matrix");
  if (array.shape(0) == 0) throw py::value_error("A must not be empty");
  Matrix a;
  a.n = size_t(array.shape(0));
  a.entries.assign(array.data(), array.data() + array.size());
  return a;
}

// b: n numbers, as a vector, a row or a column.
std::vector<double> vector_arg(py::handle value, size_t n) {
  py::array_t<double> array = talvek_alg::finite_real_array(value, "b");
  const bool vector = array.ndim() == 1 || (array.ndim() == 2 && (array.shape(0) == 1 || array.shape(1) == 1));
  if (!vector || size_t(array.size()) != n)
    throw py::value_error("b must be a vector of " + std::to_string(n) + " numbers, the size of A");
  return std::vector<double>(array.data(), array.data() + array.size());
}

size_t subspace_arg(py::handle value, size_t n) {
  const int64_t dim = talvek::int_arg(value, "maxdim");
  if (dim < 1) throw py::value_error("maxdim must be at least 1, not " + std::to_string(dim));
  return std::min(size_t(dim), n);
}

double tolerance_arg(py::handle value) {
  const double tolerance = PyFloat_AsDouble(value.ptr());
  if (tolerance == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::type_error("iter_Kyrlov_subspace_pre must be a real number, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  if (!(tolerance > 0.0 && std::isfinite(tolerance)))
    throw py::value_error("iter_Kyrlov_subspace_pre must be a positive number, not " + shortest(tolerance));
  return tolerance;
}

py::list solve(py::handle A, py::handle b, py::handle maxdim, py::handle iter_Kyrlov_subspace_pre) {
  const Matrix a = matrix_arg(A);
  const std::vector<double> rhs = vector_arg(b, a.n);
  const size_t m = subspace_arg(maxdim, a.n);
  const double tolerance = tolerance_arg(iter_Kyrlov_subspace_pre);
  std::vector<double> x;
  try {
    py::gil_scoped_release release;
    x = gmres(a, rhs, m, tolerance);
  } catch (const NoProgress& e) {
    talvek_alg::raise_error(PyExc_RuntimeError, e.what());
  }
  py::list out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = py::float_(x[i]);
  return out;
}

constexpr const char* kSolveDoc = R"doc(Solve A x = b by the generalised minimal residual method, restarted every ``maxdim`` steps.

Starting from x = 0, each cycle builds an orthonormal basis of the Krylov subspace of the current
residual r, spanned by r, A r, A^2 r, ... (at most ``maxdim`` vectors, and never more than the
number of unknowns), adds to x the vector of that subspace that minimises the residual norm, and
restarts from the new residual. It stops as soon as
``|b - A x| <= iter_Kyrlov_subspace_pre * |b|`` (Euclidean norms).

Parameters
----------
A : array_like
    The n x n real matrix (a numpy array or matrix, or nested lists).
b : array_like
    The n real numbers of the right-hand side (a vector, or a one-row or one-column matrix).
maxdim : int
    The largest dimension of the Krylov subspace of one cycle, at least 1.
iter_Kyrlov_subspace_pre : float
    The residual bound, relative to |b|; a positive number.

Returns
-------
list of float
    The solution x, n numbers.

Raises
------
ValueError
    If A is not a non-empty square matrix of finite real numbers, b does not hold n finite real
    numbers, maxdim is below 1 or the bound is not a positive number.
TypeError
    If maxdim is not an integer or the bound is not a real number.
RuntimeError
    If a cycle fails to lower the residual before the bound is reached (A singular with b
    outside its range, or a subspace too small for the matrix), or the bound is not reached
    within 10000 restarts.

Examples
--------
>>> import numpy as np
>>> from talvek_alg.Pindle._pindle import _iter_sparse_mixed_subspace_solver
>>> x = _iter_sparse_mixed_subspace_solver(np.diag([1.0, 2, 2, 4]), [1, 1, 1, 1], 2, 1e-10)
>>> [round(v, 9) for v in x]
[1.0, 0.5, 0.5, 0.25]
)doc";

}  // namespace

TALVEK_ALG_MODULE(_pindle, m) {
  talvek_alg::ModuleSetup setup(m, "The linear-system engine: restarted Krylov-subspace solutions of A x = b.",
                                talvek_alg::Framework::kNotUsed);
  talvek_alg::def_function(m, "_iter_sparse_mixed_subspace_solver", &solve, kSolveDoc, py::arg("A"), py::arg("b"),
                           py::arg("maxdim"), py::arg("iter_Kyrlov_subspace_pre"));
}
