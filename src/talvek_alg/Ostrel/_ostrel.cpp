// The eigen-solver engine behind `ostrel`: the minimum eigenvalue of a real symmetric matrix by a
// variational eigensolver on the framework's simulator, and the hardware-efficient ansatz circuit.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"

namespace py = pybind11;
using namespace talvek_alg;
using talvek::Circuit;
using talvek::GateKind;
using talvek::QubitId;
using talvek::cd;

namespace {

// ---------------------------------------------------------------------------------------------
// The eigenvalue problem

// The largest matrix solved: 6 qubits. The ansatz has one angle per amplitude and each gradient
// runs the circuit twice per angle, so the work grows as the cube of the dimension and faster
// still with the minimiser's steps: a 64 x 64 matrix takes about a second, 128 x 128 forty.
constexpr size_t kMaxRows = 64;

// Entries may differ from their mirror image by this fraction of the largest entry (rounding in
// the caller's arithmetic); the mean of the two is used.
constexpr double kSymmetryTolerance = 1e-10;

// A real symmetric matrix of dimension 2^qubits, row-major, indexed by the register value, held
// as the caller's matrix times 2^-exponent: a power of two keeps every entry exact and brings the
// largest to [0.5, 1), so no sum of the solve overflows or underflows whatever the caller's scale.
struct Problem {
  int qubits = 0;
  size_t dim = 0;
  int exponent = 0;
  double bound = 0.0;  // the largest absolute row sum: no eigenvalue lies beyond it
  std::vector<double> entries;

  double at(size_t i, size_t j) const { return entries[i * dim + j]; }

  // <psi| M |psi> for a normalised state.
  double expectation(const std::vector<cd>& psi) const {
    double sum = 0.0;
    for (size_t i = 0; i < dim; ++i) {
      cd row = 0.0;
      for (size_t j = 0; j < dim; ++j) row += at(i, j) * psi[j];
      sum += (std::conj(psi[i]) * row).real();
    }
    return sum;
  }
};

// The caller's matrix, scaled, symmetrised and padded to a power-of-two dimension (at least 2,
// one qubit) with a diagonal block at the row-sum bound, which no eigenvalue exceeds, so that the
// minimum eigenvalue is unchanged.
Problem problem_arg(py::handle matrix) {
  py::array_t<double> array = finite_real_array(matrix, "matrix");
  if (array.ndim() != 2 || array.shape(0) != array.shape(1)) throw py::value_error("matrix must be a square matrix");
  const size_t n = size_t(array.shape(0));
  if (n == 0) throw py::value_error("matrix must not be empty");
  if (n > kMaxRows)
    throw py::value_error("matrix has " + std::to_string(n) + " rows; the variational solver takes at most " +
                          std::to_string(kMaxRows));
  const double* data = array.data();
  const double largest = std::fabs(*std::max_element(data, data + n * n, [](double a, double b) {
    return std::fabs(a) < std::fabs(b);
  }));
  Problem p;
  std::frexp(largest, &p.exponent);
  auto scaled = [&](size_t i, size_t j) { return std::ldexp(data[i * n + j], -p.exponent); };
  while ((size_t(1) << p.qubits) < std::max<size_t>(n, 2)) ++p.qubits;
  p.dim = size_t(1) << p.qubits;
  p.entries.assign(p.dim * p.dim, 0.0);
  for (size_t i = 0; i < n; ++i) {
    double row_sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      if (std::fabs(scaled(i, j) - scaled(j, i)) > kSymmetryTolerance)
        throw py::value_error("matrix must be symmetric: entry (" + std::to_string(i) + ", " + std::to_string(j) +
                              ") differs from entry (" + std::to_string(j) + ", " + std::to_string(i) + ")");
      p.entries[i * p.dim + j] = 0.5 * (scaled(i, j) + scaled(j, i));
      row_sum += std::fabs(p.entries[i * p.dim + j]);
    }
    p.bound = std::max(p.bound, row_sum);
  }
  for (size_t i = n; i < p.dim; ++i) p.entries[i * p.dim + i] = p.bound;
  return p;
}

// Starting angles beyond this size hold nothing of their fractional turn (at 1e17 a double steps
// by 16 radians), so neither the state they stand for nor a shift by a right angle is defined.
constexpr double kMaxStartAngle = 1e6;

// The caller's starting angles, cut to `count` or padded with zeros up to it.
std::vector<double> start_angles_arg(py::handle para, size_t count) {
  py::array_t<double> array = finite_real_array(para, "para");
  if (array.ndim() != 1 || array.size() == 0)
    throw py::value_error("para must be a flat list of at least one starting angle, not of shape " +
                          shape_text(array));
  const double* data = array.data();
  const size_t given = size_t(array.size());
  if (std::any_of(data, data + given, [](double a) { return std::fabs(a) > kMaxStartAngle; }))
    throw py::value_error("para angles must lie within +-1e6 radians: a larger angle keeps no precision in its "
                          "fractional turn");
  std::vector<double> angles(count, 0.0);
  std::copy(data, data + std::min(given, count), angles.begin());
  return angles;
}

// ---------------------------------------------------------------------------------------------
// The ansatz: every real state of the register, one angle per amplitude but one
//
// Level l (l = 0 .. n-1) rotates qubit t = n-1-l by an angle chosen by the value j of the qubits
// above it (t+1 .. n-1, qubit t+1 the low bit of j): amplitude by amplitude, the top qubits split
// the norm and the lowest qubit sets the sign, so the levels prepare any real unit vector.
// Each level runs as 2^l plain RY gates with a CNOT from a control qubit after each one, the
// controls in Gray-code order; the angle of control value j is then
//   alpha_j = sum_i (-1)^popcount(j & gray(i)) * phi_i,
// and the phi_i are the ansatz's parameters. Every parameter enters one uncontrolled RY gate, so
// the energy is a sinusoid in each of them and the parameter-shift rule is exact.

size_t gray(size_t i) { return i ^ (i >> 1); }

int parameter_count(int qubits) { return (1 << qubits) - 1; }

// The qubit above the target whose CNOT follows rotation i of a level with 2^controls rotations:
// the bit in which gray(i) and gray(i+1) differ, the top bit after the last rotation (gray wraps).
int cnot_control_bit(size_t i, int controls) {
  const size_t next = i + 1 == (size_t(1) << controls) ? 0 : gray(i + 1);
  const size_t changed = gray(i) ^ next;
  int bit = 0;
  while ((size_t(1) << bit) != changed) ++bit;
  return bit;
}

Circuit state_ansatz(const Qubits& q, const std::vector<double>& phi) {
  Circuit c;
  const int n = int(q.size());
  size_t next = 0;
  for (int level = 0; level < n; ++level) {
    const int target = n - 1 - level;
    for (size_t i = 0; i < (size_t(1) << level); ++i) {
      add_gate(c, GateKind::RY, {q[size_t(target)]}, phi[next++]);
      if (level > 0) add_gate(c, GateKind::CNOT, {q[size_t(target + 1 + cnot_control_bit(i, level))], q[size_t(target)]});
    }
  }
  return c;
}

// The parameters at which the ansatz prepares the real unit vector v (indexed by register value).
std::vector<double> ansatz_parameters(const std::vector<double>& v, int n) {
  std::vector<double> phi;
  for (int level = 0; level < n; ++level) {
    const int target = n - 1 - level;
    const size_t values = size_t(1) << level, block = size_t(1) << target;
    std::vector<double> alpha(values);
    for (size_t j = 0; j < values; ++j) {
      // The amplitudes below control value j with the target at 0, then at 1.
      const size_t base = j << (target + 1);
      if (target == 0) {
        alpha[j] = 2.0 * std::atan2(v[base + 1], v[base]);
        continue;
      }
      double zero = 0.0, one = 0.0;
      for (size_t r = 0; r < block; ++r) {
        zero = std::hypot(zero, v[base + r]);
        one = std::hypot(one, v[base + block + r]);
      }
      alpha[j] = 2.0 * std::atan2(one, zero);
    }
    for (size_t i = 0; i < values; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < values; ++j) sum += (std::bitset<64>(j & gray(i)).count() % 2 ? -alpha[j] : alpha[j]);
      phi.push_back(sum / double(values));
    }
  }
  return phi;
}

// ---------------------------------------------------------------------------------------------
// A certificate of the minimum
//
// By Sylvester's law of inertia, M - sigma I is positive definite exactly when every eigenvalue
// of M exceeds sigma, and an LDL^T factorisation without pivoting completes with positive pivots
// exactly then. When a pivot d_k is not positive, v = L_k^-T e_k (L_k the leading k+1 rows and
// columns of the factor) gives v^T (M - sigma I) v = d_k <= 0: a state whose energy is at most
// sigma, from which the minimiser starts again.
std::optional<std::vector<double>> state_below(const Problem& p, double sigma) {
  const size_t d = p.dim;
  std::vector<double> L(d * d, 0.0), D(d, 0.0);
  for (size_t k = 0; k < d; ++k) {
    double pivot = p.at(k, k) - sigma;
    for (size_t m = 0; m < k; ++m) pivot -= L[k * d + m] * L[k * d + m] * D[m];
    if (!(pivot > 0.0)) {
      std::vector<double> v(d, 0.0);
      v[k] = 1.0;
      for (size_t i = k; i-- > 0;) {
        double sum = 0.0;
        for (size_t r = i + 1; r <= k; ++r) sum += L[r * d + i] * v[r];
        v[i] = -sum;
      }
      return v;
    }
    D[k] = pivot;
    L[k * d + k] = 1.0;
    for (size_t i = k + 1; i < d; ++i) {
      double sum = p.at(i, k);
      for (size_t m = 0; m < k; ++m) sum -= L[i * d + m] * L[k * d + m] * D[m];
      L[i * d + k] = sum / pivot;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The variational minimisation

// A fresh machine with the problem's register, finalised when the solve ends.
struct Register {
  talvek::ScopedMachine run;
  Qubits qubits;
  explicit Register(int n) : qubits(run.machine->alloc_qubits(n)) {}
};

double energy(const Register& r, const Problem& p, const std::vector<double>& angles) {
  return p.expectation(r.run.machine->amplitudes(state_ansatz(r.qubits, angles), r.qubits));
}

// Every angle enters one RY gate, so the derivative along it is exactly half the difference of the
// energies at the angle shifted by plus and minus a right angle.
std::vector<double> energy_gradient(const Register& r, const Problem& p, std::vector<double> angles) {
  std::vector<double> gradient(angles.size());
  for (size_t k = 0; k < angles.size(); ++k) {
    const double at = angles[k];
    angles[k] = at + M_PI / 2;
    const double plus = energy(r, p, angles);
    angles[k] = at - M_PI / 2;
    gradient[k] = 0.5 * (plus - energy(r, p, angles));
    angles[k] = at;
  }
  return gradient;
}

py::array_t<double> to_array(const std::vector<double>& v) { return py::array_t<double>(py::ssize_t(v.size()), v.data()); }

struct Minimum {
  double energy;
  std::vector<double> angles;
};

// scipy's BFGS from `start`, on the energy and its parameter-shift gradient.
Minimum minimise(const Register& reg, const Problem& problem, const std::vector<double>& start) {
  py::cpp_function objective([&](py::array_t<double, py::array::c_style | py::array::forcecast> x) {
    const std::vector<double> angles(x.data(), x.data() + x.size());
    return py::make_tuple(energy(reg, problem, angles), to_array(energy_gradient(reg, problem, angles)));
  });
  py::dict options;
  options["gtol"] = 1e-10;
  const py::object result = py::module_::import("scipy.optimize")
                                .attr("minimize")(objective, to_array(start), py::arg("jac") = true,
                                                  py::arg("method") = "BFGS", py::arg("options") = options);
  auto x = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(result.attr("x"));
  return {result.attr("fun").cast<double>(), std::vector<double>(x.data(), x.data() + x.size())};
}

// How far above the minimum eigenvalue an accepted energy may lie, relative to the row-sum bound
// of the scaled matrix: well above the rounding of the factorisation, well below any tolerance a
// caller compares with.
constexpr double kCertifiedGap = 1e-10;
// Each new start lowers the energy by at least the gap; BFGS from any start converges here in one
// round on every matrix tried, so running out of rounds means the problem is beyond the solver.
constexpr int kMaxRounds = 16;

py::object ostrel_solver(py::handle matrix, py::handle para) {
  const Problem problem = problem_arg(matrix);
  std::vector<double> start = start_angles_arg(para, size_t(parameter_count(problem.qubits)));
  const Register reg(problem.qubits);
  const double gap = kCertifiedGap * std::max(problem.bound, 1.0);
  for (int round = 0; round < kMaxRounds; ++round) {
    const Minimum found = minimise(reg, problem, start);
    const std::optional<std::vector<double>> lower = state_below(problem, found.energy - gap);
    if (!lower) {
      const double value = std::ldexp(found.energy, problem.exponent);
      if (!std::isfinite(value))
        throw py::value_error("the minimum eigenvalue of matrix lies beyond the range of a float");
      return py::float_(value);
    }
    std::vector<double> v = *lower;
    const double norm = std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0));
    for (double& x : v) x /= norm;
    start = ansatz_parameters(v, problem.qubits);
  }
  raise_error(PyExc_RuntimeError, "the variational solver did not reach the minimum eigenvalue in " +
                                      std::to_string(kMaxRounds) + " rounds");
}

// ---------------------------------------------------------------------------------------------
// The hardware-efficient ansatz

// The n qubits that quantum_machine.qAlloc_many(n) hands back. A caller's machine may be a
// wrapper or subclass, so what it returns is checked before any of it is indexed.
Qubits allocated_qubits(py::handle quantum_machine, int64_t n) {
  const std::string call = "quantum_machine.qAlloc_many(" + std::to_string(n) + ")";
  const py::object allocated = quantum_machine.attr("qAlloc_many")(n);
  Qubits q;
  try {
    q = talvek::qubit_list_arg(allocated);
  } catch (const py::type_error& e) {
    throw py::type_error(call + " must return a list of qubits: " + e.what());
  }
  if (q.size() != size_t(n))
    throw py::value_error(call + " must return " + std::to_string(n) + " qubits, not " + std::to_string(q.size()));
  if (talvek::has_repeated_qubit(q))
    throw py::value_error(call + " must return distinct qubits; it returned one qubit twice");
  return q;
}

py::object hardware_efficient_circuit(py::handle qubit_num, py::handle para_list, py::handle quantum_machine) {
  // The ansatz takes 4 angles a qubit: a count whose 4 n does not fit the length check is too large.
  const int64_t n = talvek::int_arg(qubit_num, "qubit_num", INT64_MAX / 4);
  if (n < 2) throw py::value_error("qubit_num must be larger than 1, not " + std::to_string(n));
  py::array_t<double> angles = finite_real_array(para_list, "para_list");
  if (angles.ndim() != 1 || angles.size() != 4 * n)
    throw py::value_error("para_list must be a flat list of " + std::to_string(4 * n) +
                          " angles (4 per qubit), not of shape " + shape_text(angles));
  const Qubits q = allocated_qubits(quantum_machine, n);
  const double* p = angles.data();
  return build_circuit([&](Circuit& c) {
    for (int64_t i = 0; i < n; ++i) {
      check_signals_at(uint64_t(i));  // millions of qubits take seconds
      add_gate(c, GateKind::RZ, {q[i]}, p[3 * i]);
      add_gate(c, GateKind::RX, {q[i]}, p[3 * i + 1]);
      add_gate(c, GateKind::RZ, {q[i]}, p[3 * i + 2]);
    }
    for (int64_t i = 0; i < n; ++i) {
      check_signals_at(uint64_t(i));
      add_controlled(c, GateKind::RY, {q[(i + 1) % n]}, {q[i]}, p[3 * n + i]);
    }
  });
}

constexpr const char* kSolverDoc = R"doc(The minimum eigenvalue of a real symmetric matrix, by a variational eigensolver.

The matrix of dimension d acts on n = ceil(log2(d)) qubits (at least one); a dimension that is
not a power of two is padded with a diagonal block that bounds every eigenvalue from above, so
the minimum is unchanged. The ansatz reaches every real state of the register with 2^n - 1
angles: level by level from the top qubit down, each qubit is rotated by RY gates interleaved
with CNOTs from the qubits above it (a uniformly controlled rotation), so the top qubits share
out the norm and the lowest sets the signs. Its energy <psi|M|psi> is computed from the
simulated state, its gradient by the parameter-shift rule, and scipy's BFGS minimiser moves the
angles from ``para``: the first 2^n - 1 of them are used and missing ones start at 0.

The energy reached is then certified: an LDL^T factorisation of M - (E - gap) I, with gap
1e-10 of the matrix's scale, succeeds only if no eigenvalue lies below E - gap. When it fails, it
yields a state of lower energy, from which the minimiser starts again. So the value returned is
within that gap of the minimum eigenvalue, never a local minimum of the ansatz.

Parameters
----------
matrix : array_like
    A real symmetric d x d matrix (nested lists or a numpy array), d at most 64.
para : sequence of float
    The starting angles, at least one, each within +-1e6 radians.

Returns
-------
float
    The minimum eigenvalue.

Raises
------
ValueError
    If the matrix is not a non-empty square symmetric matrix of finite real numbers with at most
    64 rows, if its minimum eigenvalue lies beyond the range of a float, or if ``para`` is not a
    flat, non-empty list of finite real numbers within +-1e6.
RuntimeError
    If the minimiser has not reached a certified minimum after 16 starts (never seen).

Examples
--------
>>> from talvek_alg.Ostrel._ostrel import _ostrel_solver
>>> round(_ostrel_solver([[1, 2], [2, 1]], [2, 3]), 9)
-1.0
>>> round(_ostrel_solver([[2, 1, 0], [1, 2, 1], [0, 1, 2]], [2, 3]), 9)
0.585786438
)doc";

constexpr const char* kAnsatzDoc = R"doc(The hardware-efficient ansatz circuit on ``qubit_num`` fresh qubits of ``quantum_machine``.

On each qubit i, in turn: RZ, RX, RZ with the angles ``para_list[3i]``, ``para_list[3i+1]``,
``para_list[3i+2]``; then, for i = 0 .. n-1, RY on qubit (i + 1) mod n controlled by qubit i with
the angle ``para_list[3n+i]``.

Parameters
----------
qubit_num : int
    The number of qubits n, at least 2.
para_list : sequence of float
    The 4 n angles.
quantum_machine : machine
    An initialised framework machine; its ``qAlloc_many(n)`` gives the circuit's qubits.

Returns
-------
QCircuit

Raises
------
ValueError
    If ``qubit_num`` is below 2 or ``para_list`` does not hold 4 n finite real numbers (nothing
    is allocated then), or if ``qAlloc_many(n)`` hands back other than n distinct qubits.
TypeError
    If what ``qAlloc_many(n)`` hands back is not a list of qubits.

Examples
--------
>>> import numpy as np
>>> from talvek import CPUQVM
>>> from talvek_alg.Ostrel._ostrel import _HardwareEfficientCircuit
>>> qvm = CPUQVM()
>>> qvm.init_qvm()
>>> circuit = _HardwareEfficientCircuit(2, np.zeros(8), qvm)
>>> qvm.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(_ostrel, m) {
  ModuleSetup setup(m, "The eigen-solver engine: a variational minimum eigenvalue and the hardware-efficient ansatz.");
  def_function(m, "_ostrel_solver", &ostrel_solver, kSolverDoc, py::arg("matrix"), py::arg("para"));
  def_function(m, "_HardwareEfficientCircuit", &hardware_efficient_circuit, kAnsatzDoc, py::arg("qubit_num"),
               py::arg("para_list"), py::arg("quantum_machine"));
}
