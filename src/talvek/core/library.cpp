#include "talvek/library.hpp"

#include "talvek/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

namespace talvek {

namespace {

constexpr double kUnitaryTolerance = 1e-9;

void check_distinct_qubits(std::vector<QubitId> qubits, const char* routine) {
  if (has_repeated_qubit(std::move(qubits)))
    throw std::invalid_argument(std::string(routine) + ": the same qubit is given twice");
}

std::vector<QubitId> joined(std::vector<QubitId> a, const std::vector<QubitId>& b,
                            std::initializer_list<QubitId> rest) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// Ripple-carry addition without ancillas: sum := (addend + sum) mod 2^n, addend unchanged, and
// with a carry qubit, carry ^= the carry out. While the chain runs, addend qubit i holds its bit
// XOR the carry into position i (and the carry qubit the carry out), so no work qubit is needed;
// the second half uncomputes those carries and leaves the sum bits.
Circuit ripple_add(const std::vector<QubitId>& sum, const std::vector<QubitId>& addend, const QubitId* carry) {
  const std::vector<QubitId>& a = addend;
  const std::vector<QubitId>& b = sum;
  const int n = int(a.size());
  Circuit c;
  auto cnot = [&](const QubitId& control, const QubitId& target) {
    c.append(make_gate(GateKind::CNOT, {control, target}));
  };
  auto toffoli = [&](const QubitId& c1, const QubitId& c2, const QubitId& target) {
    c.append(make_gate(GateKind::Toffoli, {c1, c2, target}));
  };
  if (n == 0) return c;
  for (int i = 1; i < n; ++i) cnot(a[i], b[i]);
  if (carry && n > 1) cnot(a[n - 1], *carry);
  for (int i = n - 2; i >= 1; --i) cnot(a[i], a[i + 1]);
  for (int i = 0; i + 1 < n; ++i) toffoli(b[i], a[i], a[i + 1]);
  if (carry) toffoli(b[n - 1], a[n - 1], *carry);
  for (int i = n - 1; i >= 1; --i) {
    cnot(a[i], b[i]);
    toffoli(b[i - 1], a[i - 1], a[i]);
  }
  for (int i = 1; i + 1 < n; ++i) cnot(a[i], a[i + 1]);
  for (int i = 0; i < n; ++i) cnot(a[i], b[i]);
  return c;
}

void check_adder_registers(const std::vector<QubitId>& a, const std::vector<QubitId>& b, const char* routine) {
  if (a.size() != b.size())
    throw std::invalid_argument(std::string(routine) + ": the two registers differ in length (" +
                                std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")");
}

std::string dimension_text(int num_qubits) {
  return num_qubits < 63 ? std::to_string(uint64_t(1) << num_qubits) : "2^" + std::to_string(num_qubits);
}

// Recognises a matrix with exactly one nonzero entry in every row and column. On success fills
// `perm` (column -> row) and `phases` (the entry); no allocation happens for other matrices
// beyond a bitmap of used rows.
bool find_permutation(const cd* m, uint64_t dim, std::vector<uint64_t>& perm, std::vector<cd>& phases) {
  std::vector<uint8_t> row_used(dim, 0);
  std::vector<uint64_t> row_of(dim, dim);
  for (uint64_t r = 0; r < dim; ++r) {
    const cd* row = m + r * dim;
    for (uint64_t c = 0; c < dim; ++c) {
      if (row[c] == cd(0.0)) continue;
      if (row_used[r] || row_of[c] != dim) return false;
      row_used[r] = 1;
      row_of[c] = r;
    }
    if (!row_used[r]) return false;
  }
  phases.resize(dim);
  for (uint64_t c = 0; c < dim; ++c) phases[c] = m[row_of[c] * dim + c];
  perm = std::move(row_of);
  return true;
}

// Largest |(M M^dagger - I)_ij| over every entry, NaN when one is not a finite number: dim^3
// operations, used where that is cheap.
double exact_deviation(const cd* m, uint64_t dim) {
  double worst = 0.0;
  for (uint64_t i = 0; i < dim; ++i) {
    const cd* ri = m + i * dim;
    for (uint64_t j = i; j < dim; ++j) {
      const cd* rj = m + j * dim;
      cd s = 0.0;
      for (uint64_t c = 0; c < dim; ++c) s += ri[c] * std::conj(rj[c]);
      const double d = std::abs(s - (i == j ? cd(1.0) : cd(0.0)));
      if (std::isnan(d)) return d;
      worst = std::max(worst, d);
    }
  }
  return worst;
}

// Largest |((M M^dagger - I) v)_i| over a few probe vectors v whose entries have modulus 1 and
// random phases, NaN when an entry is not a finite number: dim^2 operations per probe. Entry i
// of (M M^dagger - I) v is row i of the deviation weighted by unit phases, so a single entry off
// by d shows as d, as in the exact check, and several in one row add in quadrature on average;
// with several probes, rows whose entries happen to cancel on one probe show on another. The
// probes are fixed, so a matrix is judged the same way on every call.
double probed_deviation(const cd* m, uint64_t dim) {
  constexpr uint64_t kProbes = 4;
  std::mt19937_64 generator(0x7a1e5u);
  std::uniform_real_distribution<double> turn(0.0, 2 * std::acos(-1.0));
  std::vector<cd> v(dim * kProbes), y(dim * kProbes, 0.0);  // entry (r, p) at r * kProbes + p
  for (cd& z : v) z = std::polar(1.0, turn(generator));
  // y = M^dagger v, by blocks of columns so that threads write apart.
  constexpr uint64_t kColumns = 64;
  parallel_for((dim + kColumns - 1) / kColumns, dim * dim, [&](uint64_t block) {
    const uint64_t c0 = block * kColumns, c1 = std::min(c0 + kColumns, dim);
    for (uint64_t r = 0; r < dim; ++r) {
      const cd* row = m + r * dim;
      for (uint64_t c = c0; c < c1; ++c)
        for (uint64_t p = 0; p < kProbes; ++p) y[c * kProbes + p] += std::conj(row[c]) * v[r * kProbes + p];
    }
  });
  // M y - v, row by row: each row's largest deviation (NaN for a number that is not finite).
  std::vector<double> row_worst(dim);
  parallel_for(dim, dim * dim, [&](uint64_t r) {
    const cd* row = m + r * dim;
    cd z[kProbes] = {};
    for (uint64_t c = 0; c < dim; ++c)
      for (uint64_t p = 0; p < kProbes; ++p) z[p] += row[c] * y[c * kProbes + p];
    double worst = 0.0;
    for (uint64_t p = 0; p < kProbes && !std::isnan(worst); ++p) {
      const double d = std::abs(z[p] - v[r * kProbes + p]);
      worst = std::isnan(d) ? d : std::max(worst, d);
    }
    row_worst[r] = worst;
  });
  double worst = 0.0;
  for (double d : row_worst) {
    if (std::isnan(d)) return d;
    worst = std::max(worst, d);
  }
  return worst;
}

// Exact up to 2^8 x 2^8 (a few million operations); beyond, dim^2 by probes, so that a large
// matrix costs about as much to check as to copy.
constexpr uint64_t kLargestExactCheck = 256;

double unitarity_deviation(const cd* m, uint64_t dim) {
  return dim <= kLargestExactCheck ? exact_deviation(m, dim) : probed_deviation(m, dim);
}

[[noreturn]] void not_unitary(double deviation) {
  throw std::invalid_argument("QOracle: the matrix is not unitary (M M^dagger differs from I by " +
                              number_text(deviation) + ", more than 1e-9)");
}

}  // namespace

std::vector<cd> OracleMatrix::dense() const {
  if (permutation.empty()) return matrix;
  const uint64_t dim = permutation.size();
  check_allocation(double(dim) * double(dim) * sizeof(cd), "the matrix of a " + std::to_string(num_qubits) + "-qubit oracle");
  std::vector<cd> m(dim * dim, 0.0);
  for (uint64_t c = 0; c < dim; ++c) m[permutation[c] * dim + c] = phases[c];
  return m;
}

Circuit QFT(const std::vector<QubitId>& qubits) {
  check_distinct_qubits(qubits, "QFT");
  check_circuit_size(double(qubits.size()) * double(qubits.size() + 1) / 2);
  const int m = int(qubits.size());
  const double pi = std::acos(-1.0);
  Circuit c;
  for (int j = m - 1; j >= 0; --j) {
    c.append(make_gate(GateKind::H, {qubits[j]}));
    for (int k = j - 1; k >= 0; --k)
      c.append(make_gate(GateKind::CR, {qubits[k], qubits[j]}, {pi / std::ldexp(1.0, j - k), 0, 0}));
  }
  for (int i = 0; i < m / 2; ++i) c.append(make_gate(GateKind::SWAP, {qubits[i], qubits[m - 1 - i]}));
  return c;
}

Circuit QAdder(const std::vector<QubitId>& a, const std::vector<QubitId>& b, const QubitId& work,
               const QubitId& carry) {
  check_adder_registers(a, b, "QAdder");
  check_distinct_qubits(joined(a, b, {work, carry}), "QAdder");
  return ripple_add(a, b, &carry);
}

Circuit QAdderIgnoreCarry(const std::vector<QubitId>& a, const std::vector<QubitId>& b, const QubitId& work) {
  check_adder_registers(a, b, "QAdderIgnoreCarry");
  check_distinct_qubits(joined(a, b, {work}), "QAdderIgnoreCarry");
  return ripple_add(a, b, nullptr);
}

void check_oracle_shape(int64_t num_qubits, uint64_t rows, uint64_t cols) {
  if (num_qubits < 0 || num_qubits >= 32 || rows != cols || rows != (uint64_t(1) << num_qubits)) {
    const std::string dim = dimension_text(int(std::clamp<int64_t>(num_qubits, 0, 1 << 20)));
    throw std::invalid_argument("QOracle: " + std::to_string(num_qubits) + " qubits need a " + dim + " x " + dim +
                                " matrix, not " + std::to_string(rows) + " x " + std::to_string(cols));
  }
}

std::shared_ptr<const OracleMatrix> make_oracle_matrix(int num_qubits, std::vector<cd> entries, uint64_t rows,
                                                      uint64_t cols) {
  check_oracle_shape(num_qubits, rows, cols);
  const uint64_t dim = rows;
  if (entries.size() != dim * dim)
    throw std::invalid_argument("QOracle: " + std::to_string(entries.size()) + " entries for a " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " matrix");
  auto oracle = std::make_shared<OracleMatrix>();
  oracle->num_qubits = num_qubits;
  if (find_permutation(entries.data(), dim, oracle->permutation, oracle->phases)) {
    for (const cd& z : oracle->phases)
      if (!(std::abs(std::norm(z) - 1.0) <= kUnitaryTolerance)) not_unitary(std::abs(std::norm(z) - 1.0));
    return oracle;
  }
  const double deviation = unitarity_deviation(entries.data(), dim);
  if (!(deviation <= kUnitaryTolerance)) not_unitary(deviation);
  oracle->matrix = std::move(entries);
  return oracle;
}

Gate QOracle(const std::vector<QubitId>& qubits, std::shared_ptr<const OracleMatrix> matrix) {
  if (!matrix || matrix->num_qubits != int(qubits.size()))
    throw std::invalid_argument("QOracle: the matrix does not match the number of qubits");
  check_distinct_qubits(qubits, "QOracle");
  Gate g = make_gate(GateKind::Oracle, qubits);
  g.oracle = std::move(matrix);
  return g;
}

Circuit bind_nonnegative_data(const std::vector<bool>& bits, const std::vector<QubitId>& qubits) {
  check_distinct_qubits(qubits, "bind_nonnegative_data");
  size_t length = bits.size();
  while (length > 0 && !bits[length - 1]) --length;
  if (length > qubits.size())
    throw std::invalid_argument("bind_nonnegative_data: the value needs " + std::to_string(length) +
                                " bits but only " + std::to_string(qubits.size()) + " qubits are given");
  Circuit c;
  for (size_t j = 0; j < length; ++j)
    if (bits[j]) c.append(make_gate(GateKind::X, {qubits[j]}));
  return c;
}

}  // namespace talvek
