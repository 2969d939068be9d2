// The eigen-solver engine behind `ostrel`: the minimum eigenvalue of a real symmetric matrix by a
// variational eigensolver on the framework's simulator, and the hardware-efficient ansatz circuit.
#include <algorithm>
#include <cmath>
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

// A real symmetric matrix of dimension 2^qubits, row-major, indexed by the register value.
struct Problem {
  int qubits = 0;
  size_t dim = 0;
  std::vector<double> entries;

  // <psi| M |psi> for a normalised state.
  double expectation(const std::vector<cd>& psi) const {
    double sum = 0.0;
    for (size_t i = 0; i < dim; ++i) {
      cd row = 0.0;
      for (size_t j = 0; j < dim; ++j) row += entries[i * dim + j] * psi[j];
      sum += (std::conj(psi[i]) * row).real();
    }
    return sum;
  }
};

// Entries may differ from their mirror image by this fraction of the largest entry (rounding in
// the caller's arithmetic); the mean of the two is used.
constexpr double kSymmetryTolerance = 1e-10;

// The caller's matrix, symmetrised and padded to a power-of-two dimension (at least 2, one qubit)
// with a diagonal block whose value bounds every eigenvalue from above, so that the minimum
// eigenvalue is unchanged.
Problem problem_arg(py::handle matrix) {
  py::array_t<double> array = finite_real_array(matrix, "matrix");
  if (array.ndim() != 2 || array.shape(0) != array.shape(1)) throw py::value_error("matrix must be a square matrix");
  const size_t n = size_t(array.shape(0));
  if (n == 0) throw py::value_error("matrix must not be empty");
  auto at = [&](size_t i, size_t j) { return array.data()[i * n + j]; };
  double largest = 0.0, bound = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double row = 0.0;
    for (size_t j = 0; j < n; ++j) {
      largest = std::max(largest, std::fabs(at(i, j)));
      row += std::fabs(at(i, j));
    }
    bound = std::max(bound, row);
  }
  Problem p;
  while ((size_t(1) << p.qubits) < std::max<size_t>(n, 2)) ++p.qubits;
  p.dim = size_t(1) << p.qubits;
  p.entries.assign(p.dim * p.dim, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      if (std::fabs(at(i, j) - at(j, i)) > kSymmetryTolerance * largest)
        throw py::value_error("matrix must be symmetric: entry (" + std::to_string(i) + ", " + std::to_string(j) +
                              ") differs from entry (" + std::to_string(j) + ", " + std::to_string(i) + ")");
      p.entries[i * p.dim + j] = 0.5 * (at(i, j) + at(j, i));
    }
  for (size_t i = n; i < p.dim; ++i) p.entries[i * p.dim + i] = bound;
  return p;
}

// Angles of the solver's ansatz: one per qubit for the first rotation layer, one per qubit for
// each further layer.
std::vector<double> solver_angles_arg(py::handle para, int qubits) {
  py::array_t<double> array = finite_real_array(para, "para");
  const size_t count = size_t(array.size());
  if (array.ndim() != 1 || count == 0 || count % size_t(qubits) != 0)
    throw py::value_error("para must be a flat list of a positive multiple of " + std::to_string(qubits) +
                          " angles (one per qubit and layer), not of shape " +
                          shape_text(array));
  return std::vector<double>(array.data(), array.data() + count);
}

// The solver's ansatz: RY on every qubit, then per further layer a chain of CNOTs (qubit i
// controls qubit i+1) and RY on every qubit again. A real symmetric matrix has a real eigenvector
// for its minimum, and RY with CNOT keeps the state real, so every angle moves the state within
// the real states that hold it.
Circuit solver_ansatz(const Qubits& q, const std::vector<double>& angles) {
  Circuit c;
  const size_t n = q.size();
  for (size_t layer = 0; layer * n < angles.size(); ++layer) {
    if (layer > 0)
      for (size_t i = 0; i + 1 < n; ++i) add_gate(c, GateKind::CNOT, {q[i], q[i + 1]});
    for (size_t i = 0; i < n; ++i) add_gate(c, GateKind::RY, {q[i]}, angles[layer * n + i]);
  }
  return c;
}

// A fresh machine with the problem's register, finalised when the solve ends.
struct Register {
  talvek::ScopedMachine run;
  Qubits qubits;
  explicit Register(int n) : qubits(run.machine->alloc_qubits(n)) {}
};

double energy(const Register& r, const Problem& p, const std::vector<double>& angles) {
  return p.expectation(r.run.machine->amplitudes(solver_ansatz(r.qubits, angles), r.qubits));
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

py::object ostrel_solver(py::handle matrix, py::handle para) {
  const Problem problem = problem_arg(matrix);
  const std::vector<double> start = solver_angles_arg(para, problem.qubits);
  const Register reg(problem.qubits);
  py::cpp_function objective([&](py::array_t<double, py::array::c_style | py::array::forcecast> x) {
    const std::vector<double> angles(x.data(), x.data() + x.size());
    const std::vector<double> gradient = energy_gradient(reg, problem, angles);
    return py::make_tuple(energy(reg, problem, angles), py::array_t<double>(py::ssize_t(gradient.size()), gradient.data()));
  });
  py::dict options;
  options["gtol"] = 1e-10;
  py::object result = py::module_::import("scipy.optimize")
                          .attr("minimize")(objective, py::array_t<double>(py::ssize_t(start.size()), start.data()),
                                            py::arg("jac") = true, py::arg("method") = "BFGS",
                                            py::arg("options") = options);
  return py::float_(result.attr("fun"));
}

// ---------------------------------------------------------------------------------------------
// The hardware-efficient ansatz

py::object hardware_efficient_circuit(py::handle qubit_num, py::handle para_list, py::handle quantum_machine) {
  const int64_t n = talvek::int_arg(qubit_num, "qubit_num");
  if (n < 2) throw py::value_error("qubit_num must be larger than 1, not " + std::to_string(n));
  py::array_t<double> angles = finite_real_array(para_list, "para_list");
  if (angles.ndim() != 1 || angles.size() != 4 * n)
    throw py::value_error("para_list must be a flat list of " + std::to_string(4 * n) +
                          " angles (4 per qubit), not of shape " + shape_text(angles));
  const Qubits q = talvek::qubit_list_arg(quantum_machine.attr("qAlloc_many")(n));
  const double* p = angles.data();
  return build_circuit([&](Circuit& c) {
    for (int64_t i = 0; i < n; ++i) {
      add_gate(c, GateKind::RZ, {q[i]}, p[3 * i]);
      add_gate(c, GateKind::RX, {q[i]}, p[3 * i + 1]);
      add_gate(c, GateKind::RZ, {q[i]}, p[3 * i + 2]);
    }
    for (int64_t i = 0; i < n; ++i) add_controlled(c, GateKind::RY, {q[(i + 1) % n]}, {q[i]}, p[3 * n + i]);
  });
}

constexpr const char* kSolverDoc = R"doc(The minimum eigenvalue of a real symmetric matrix, by a variational eigensolver.

The matrix of dimension d acts on n = ceil(log2(d)) qubits (at least one); a dimension that is
not a power of two is padded with a diagonal block that bounds every eigenvalue from above, so
the minimum is unchanged. The ansatz is a hardware-efficient circuit of real rotations: RY on
every qubit, then for each further layer a chain of CNOTs (qubit i controls qubit i + 1) and RY
on every qubit again. Its energy <psi|M|psi> is computed from the simulated state, its gradient
by the parameter-shift rule, and scipy's BFGS minimiser moves the angles from ``para``.

Parameters
----------
matrix : array_like
    A real symmetric d x d matrix (nested lists or a numpy array).
para : sequence of float
    The starting angles: a positive multiple of n, n for each rotation layer.

Returns
-------
float
    The smallest energy the minimiser reaches: the minimum eigenvalue when the ansatz has layers
    enough to hold its eigenvector and the minimiser is not held in a local minimum.

Raises
------
ValueError
    If the matrix is not a non-empty square symmetric matrix of finite real numbers, or ``para``
    does not hold a positive multiple of n finite real numbers.

Examples
--------
>>> from talvek_alg.Ostrel._ostrel import _ostrel_solver
>>> round(_ostrel_solver([[1, 2], [2, 1]], [2, 3]), 9)
-1.0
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
    If ``qubit_num`` is below 2 or ``para_list`` does not hold 4 n finite real numbers; nothing
    is allocated then.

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
