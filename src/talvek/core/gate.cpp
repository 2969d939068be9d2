/*
 * Describes each gate kind and builds the complex matrices of gates. gate_info looks up a kind's
 * name and counts, and make_gate rejects a qubit that repeats among a gate's qubits and controls.
 * gate_matrix returns a row-major matrix: one-qubit kinds go through one_qubit_matrix, and
 * multi-qubit kinds are built here and conjugate-transposed when daggered. unit_phase supplies the
 * phase factors so that quarter turns come out exact.
 */
#include "talvek/gate.hpp"

#include <algorithm>
#include <cmath>

namespace talvek {

const GateInfo& gate_info(GateKind kind) {
  // Indexed by the enumerator's integer value, so the entries must stay in the enumeration's
  // order; a kind added out of place reads another kind's row.
  static const GateInfo table[] = {
      {"I", 1, 0},     {"BARRIER", 1, 0}, {"H", 1, 0},     {"X", 1, 0},
      {"Y", 1, 0},     {"Z", 1, 0},       {"RX", 1, 1},    {"RY", 1, 1},
      {"RZ", 1, 1},    {"U1", 1, 1},      {"U2", 1, 2},    {"U3", 1, 3},
      {"CNOT", 2, 0},  {"CR", 2, 1},      {"SWAP", 2, 0},  {"iSWAP", 2, 1},
      {"Toffoli", 3, 0}, {"QOracle", -1, 0}, {"MEASURE", 1, 0},
  };
  return table[static_cast<int>(kind)];
}

std::vector<QubitId> Gate::touched() const {
  std::vector<QubitId> all(qubits);
  all.insert(all.end(), controls.begin(), controls.end());
  return all;
}

// Takes the list by value, so sorting leaves the caller's list untouched; after sorting, any
// repeat sits next to its twin.
bool has_repeated_qubit(std::vector<QubitId> qubits) {
  std::sort(qubits.begin(), qubits.end());
  return std::adjacent_find(qubits.begin(), qubits.end()) != qubits.end();
}

void check_distinct(const Gate& gate) {
  if (has_repeated_qubit(gate.touched())) {
    throw std::invalid_argument(std::string(gate_info(gate.kind).name) +
                                ": a qubit may appear only once among a gate's qubits and controls");
  }
}

Gate make_gate(GateKind kind, std::vector<QubitId> qubits, std::array<double, 3> params) {
  Gate g;
  g.kind = kind;
  g.qubits = std::move(qubits);
  g.params = params;
  check_distinct(g);
  return g;
}

cd unit_phase(double angle) {
  // Multiples of pi/2 (as doubles: k * (pi/2) rounded) give exact values, so that U2(0, pi) is
  // H, RZ(pi) is diag(-i, i) and RX(pi) is -iX to the last bit.
  const double quarter_turns = std::nearbyint(angle / (M_PI / 2));
  // Example: angle -pi/2 gives quarter_turns -1, fmod(-1, 4) is -1, adding 4 and taking fmod again
  // gives 3, so the result is exact[3] = -i; angle 0.3 fails the equality and takes std::polar.
  if (std::fabs(quarter_turns) < 1e6 && quarter_turns * (M_PI / 2) == angle) {
    static const cd exact[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    return exact[int(std::fmod(std::fmod(quarter_turns, 4.0) + 4.0, 4.0))];
  }
  return std::polar(1.0, angle);
}

namespace {

constexpr cd kI{0.0, 1.0};

// Matrices are row-major {m00, m01, m10, m11}. The rotations compute half = e^(i*theta/2) once, so
// RX is [[cos, -i sin], [-i sin, cos]] and RY is [[cos, -sin], [sin, cos]] of theta/2. Measure and
// BARRIER give the identity here.
std::array<cd, 4> plain_one_qubit_matrix(GateKind kind, const std::array<double, 3>& p) {
  const double r = std::sqrt(0.5);  // 1/sqrt(2) correctly rounded
  switch (kind) {
    case GateKind::I:
    case GateKind::BARRIER:
    case GateKind::Measure: return {1, 0, 0, 1};
    case GateKind::H: return {r, r, r, -r};
    case GateKind::X: return {0, 1, 1, 0};
    case GateKind::Y: return {0, -kI, kI, 0};
    case GateKind::Z: return {1, 0, 0, -1};
    case GateKind::RX: {
      const cd half = unit_phase(p[0] / 2);
      return {half.real(), -kI * half.imag(), -kI * half.imag(), half.real()};
    }
    case GateKind::RY: {
      const cd half = unit_phase(p[0] / 2);
      return {half.real(), -half.imag(), half.imag(), half.real()};
    }
    case GateKind::RZ: return {unit_phase(-p[0] / 2), 0, 0, unit_phase(p[0] / 2)};
    case GateKind::U1: return {1, 0, 0, unit_phase(p[0])};
    case GateKind::U2: {
      const double phi = p[0], lam = p[1];
      return {r, -r * unit_phase(lam), r * unit_phase(phi), r * unit_phase(phi + lam)};
    }
    case GateKind::U3: {
      const cd half = unit_phase(p[0] / 2);
      const double c = half.real(), s = half.imag(), phi = p[1], lam = p[2];
      return {c, -s * unit_phase(lam), s * unit_phase(phi), c * unit_phase(phi + lam)};
    }
    default: throw std::logic_error("not a one-qubit gate");
  }
}

// Controlled one-qubit matrix U on the last of k qubits (the first k-1 are controls).
std::vector<cd> controlled(const std::array<cd, 4>& u, int k) {
  // ctrl has the low k-1 index bits set and the target is the top bit, so only rows and columns i0
  // and i1 differ from the identity; for k = 2, dim is 4, i0 = 1 and i1 = 3.
  const size_t dim = size_t(1) << k, ctrl = dim / 2 - 1;
  std::vector<cd> m(dim * dim, 0.0);
  for (size_t i = 0; i < dim; ++i) m[i * dim + i] = 1.0;
  const size_t i0 = ctrl, i1 = ctrl | dim / 2;  // controls 1, target 0 / 1
  m[i0 * dim + i0] = u[0];
  m[i0 * dim + i1] = u[1];
  m[i1 * dim + i0] = u[2];
  m[i1 * dim + i1] = u[3];
  return m;
}

std::vector<cd> adjoint(const std::vector<cd>& m) {
  // dim is recovered from the entry count, so m must be square with dim*dim entries.
  const size_t dim = size_t(std::lround(std::sqrt(double(m.size()))));
  std::vector<cd> a(m.size());
  for (size_t i = 0; i < dim; ++i)
    for (size_t j = 0; j < dim; ++j) a[j * dim + i] = std::conj(m[i * dim + j]);
  return a;
}

}  // namespace

std::array<cd, 4> one_qubit_matrix(GateKind kind, const std::array<double, 3>& params, bool dagger) {
  const std::array<cd, 4> m = plain_one_qubit_matrix(kind, params);
  if (!dagger) return m;
  // Conjugate transpose of the 2x2: the off-diagonal entries swap places as they are conjugated.
  return {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
}

std::vector<cd> gate_matrix(const Gate& gate) {
  return gate_matrix(gate.kind, gate.params, gate.dagger, gate.oracle.get());
}

std::vector<cd> gate_matrix(GateKind kind, const std::array<double, 3>& params, bool dagger, const OracleMatrix* oracle) {
  std::vector<cd> m;
  switch (kind) {
    case GateKind::CNOT: m = controlled({0, 1, 1, 0}, 2); break;
    case GateKind::Toffoli: m = controlled({0, 1, 1, 0}, 3); break;
    case GateKind::CR: m = controlled({1, 0, 0, unit_phase(params[0])}, 2); break;
    case GateKind::SWAP: m = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}; break;
    case GateKind::iSWAP: {
      const cd turn = unit_phase(params[0]);
      const double c = turn.real(), s = turn.imag();
      m = {1, 0, 0, 0, 0, c, -kI * s, 0, 0, -kI * s, c, 0, 0, 0, 0, 1};
      break;
    }
    case GateKind::Oracle: m = oracle->dense(); break;
    default: {
      const std::array<cd, 4> u = one_qubit_matrix(kind, params, dagger);
      // Returned before the adjoint below, because one_qubit_matrix has already applied the
      // dagger.
      return {u.begin(), u.end()};
    }
  }
  return dagger ? adjoint(m) : m;
}

}  // namespace talvek
