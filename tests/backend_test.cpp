// Both back ends, driven only through the back-end interface, against the gates' own matrices
// applied by definition: random gates of every kind (controls, daggers, dense and permutation
// oracles) on random start states, small and large enough for the threaded kernels. Then what
// only the sparse back end promises: residues dropped, and its peak bounded before a run.
//
// Every kernel path is reached on purpose, asserted to have run, and checked the same way; the
// fuser is checked on operation lists alone, against the blocks it must emit.
//
// Built with -DTALVEK_BUILD_TESTS=ON; exits non-zero on the first failure.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "talvek/circuit.hpp"
#include "talvek/fusion.hpp"
#include "talvek/library.hpp"
#include "talvek/sparse_state.hpp"
#include "talvek/state_vector.hpp"
#include "talvek/testing.hpp"

#include "check.hpp"

using namespace talvek;

namespace {

double max_difference(const std::vector<cd>& a, const std::vector<cd>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return a.size() == b.size() ? worst : INFINITY;
}

std::vector<cd> random_state(uint64_t dim, std::mt19937_64& gen) {
  std::normal_distribution<double> normal;
  std::vector<cd> v(dim);
  double norm = 0.0;
  for (cd& z : v) norm += std::norm(z = cd(normal(gen), normal(gen)));
  for (cd& z : v) z /= std::sqrt(norm);
  return v;
}

// A gate applied as its definition says: the gate's matrix on its qubits (element 0 the low bit),
// on the basis states whose controls are all 1.
void apply_by_definition(const Gate& g, std::vector<cd>& state) {
  const std::vector<cd> m = gate_matrix(g);
  const size_t dim = size_t(1) << g.qubits.size();
  uint64_t ctrl = 0, targets = 0;
  for (const QubitId& c : g.controls) ctrl |= uint64_t(1) << c.address;
  std::vector<uint64_t> offset(dim, 0);
  for (size_t v = 0; v < dim; ++v)
    for (size_t j = 0; j < g.qubits.size(); ++j) offset[v] |= uint64_t(v >> j & 1) << g.qubits[j].address;
  for (const QubitId& q : g.qubits) targets |= uint64_t(1) << q.address;
  std::vector<cd> in(dim);
  for (uint64_t i = 0; i < state.size(); ++i) {
    if ((i & ctrl) != ctrl || (i & targets) != 0) continue;
    for (size_t v = 0; v < dim; ++v) in[v] = state[i | offset[v]];
    for (size_t r = 0; r < dim; ++r) {
      cd s = 0.0;
      for (size_t c = 0; c < dim; ++c) s += m[r * dim + c] * in[c];
      state[i | offset[r]] = s;
    }
  }
}

// The oracles of the random gates: a phased permutation and a dense matrix over 2 qubits.
std::vector<std::shared_ptr<const OracleMatrix>> two_qubit_oracles() {
  std::vector<cd> permutation(16, 0.0);
  const int to[4] = {2, 0, 3, 1};
  for (int c = 0; c < 4; ++c) permutation[to[c] * 4 + c] = unit_phase(0.3 + c);
  // U3 (x) RY: a product of unitaries, so unitary, and with no zero entry.
  Gate u3 = make_gate(GateKind::U3, {QubitId{}}, {0.4, 1.1, -0.7});
  Gate ry = make_gate(GateKind::RY, {QubitId{}}, {0.9, 0, 0});
  const std::vector<cd> a = gate_matrix(u3), b = gate_matrix(ry);
  std::vector<cd> dense(16);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) dense[r * 4 + c] = a[(r & 1) * 2 + (c & 1)] * b[(r >> 1) * 2 + (c >> 1)];
  return {make_oracle_matrix(2, permutation, 4, 4), make_oracle_matrix(2, dense, 4, 4)};
}

std::vector<Gate> random_gates(int n, int count, std::mt19937_64& gen) {
  static const GateKind kinds[] = {GateKind::H,   GateKind::X,    GateKind::Y,       GateKind::Z,
                                   GateKind::RX,  GateKind::RY,   GateKind::RZ,      GateKind::U1,
                                   GateKind::U2,  GateKind::U3,   GateKind::CNOT,    GateKind::CR,
                                   GateKind::SWAP, GateKind::iSWAP, GateKind::Toffoli, GateKind::Oracle};
  const auto oracles = two_qubit_oracles();
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<QubitId> qubits(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) qubits[j].address = uint32_t(j);
  std::vector<Gate> gates;
  for (int i = 0; i < count; ++i) {
    const GateKind kind = kinds[gen() % (sizeof kinds / sizeof kinds[0])];
    std::shuffle(qubits.begin(), qubits.end(), gen);
    const int own = kind == GateKind::Oracle ? 2 : gate_info(kind).num_qubits;
    Gate g = make_gate(kind, {qubits.begin(), qubits.begin() + own}, {angle(gen), angle(gen), angle(gen)});
    if (kind == GateKind::Oracle) g.oracle = oracles[gen() % 2];
    if (gen() % 3 == 0) g = dagger_of(g);
    const int controls = int(gen() % 3);
    if (controls && own + controls <= n) g = control_of(g, {qubits.begin() + own, qubits.begin() + own + controls});
    gates.push_back(g);
  }
  return gates;
}

// Amplitudes a back end holds: every one for a dense state, the non-negligible ones for a sparse
// state (the margin keeps rounding near the threshold out of the count).
uint64_t expected_entries(const StateVector&, const std::vector<cd>& amplitudes) { return amplitudes.size(); }
uint64_t expected_entries(const SparseState&, const std::vector<cd>& amplitudes) {
  return uint64_t(std::count_if(amplitudes.begin(), amplitudes.end(),
                                [](cd a) { return std::norm(a) > 1e6 * kNegligibleWeight; }));
}

// Gates run through the interface agree with their definitions; so do the marginals, the
// amplitudes below 2^k and the weight above.
template <class State>
void check_runs(const char* name, int n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  const std::string where = std::string(name) + ", " + std::to_string(n) + " qubits, seed " + std::to_string(seed);
  std::vector<QubitId> qubits(static_cast<size_t>(n));
  LocalQubits local;
  for (int j = 0; j < n; ++j) local.index_of(qubits[j] = QubitId{0, 0, uint32_t(j)});
  const std::vector<Gate> gates = random_gates(n, n > 10 ? 40 : 200, gen);
  const LoweredProgram lowered = lower(gates, local);
  check(local.size() == n, "lowering keeps the local numbering (" + where + ")");

  // Start state over a shuffled subset of the qubits, the rest 0.
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  std::vector<int> positions(every);
  std::shuffle(positions.begin(), positions.end(), gen);
  positions.resize(size_t(n) - 2);
  const std::vector<cd> start = random_state(uint64_t(1) << positions.size(), gen);
  std::vector<cd> expected(uint64_t(1) << n, 0.0);
  for (uint64_t i = 0; i < start.size(); ++i) {
    uint64_t idx = 0;
    for (size_t j = 0; j < positions.size(); ++j) idx |= (i >> j & 1) << positions[j];
    expected[idx] = start[i];
  }
  for (const Gate& g : gates) apply_by_definition(g, expected);

  State state(n);
  Backend& backend = state;
  backend.load(random_state(uint64_t(1) << n, gen), every);
  backend.load(start, positions);  // a load replaces whatever the state held
  for (const Op& op : lowered.ops) backend.apply(op);
  check(max_difference(backend.amplitudes(n).values, expected) < 1e-12, "final amplitudes (" + where + ")");
  check(backend.entries() == expected_entries(state, expected), "the amplitudes held (" + where + ")");

  const int k = 3;
  std::vector<double> marginal(size_t(1) << k, 0.0);
  double above = 0.0;
  for (uint64_t i = 0; i < expected.size(); ++i) {
    marginal[i & ((1 << k) - 1)] += std::norm(expected[i]);
    if (i >> k) above += std::norm(expected[i]);
  }
  const std::vector<double> got = backend.marginal(k);
  for (size_t v = 0; v < marginal.size(); ++v)
    check(std::abs(got[v] - marginal[v]) < 1e-12, "marginal of the low qubits (" + where + ")");
  const LowAmplitudes low = backend.amplitudes(k);
  const std::vector<cd> expected_low(expected.begin(), expected.begin() + (1 << k));
  check(max_difference(low.values, expected_low) < 1e-12 &&
            std::abs(low.weight_above - above) < 1e-12,
        "amplitudes below 2^k and the weight above (" + where + ")");

  // Sampling leaves the state alone and follows the marginal; measuring collapses onto the
  // outcome's half, renormalised.
  const uint64_t shots = 20000;
  seed_rng(seed);
  const ValueCounts counts = backend.sample(k, shots);
  uint64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const auto [value, count] = counts[i];
    check(i == 0 || counts[i - 1].first < value, "sampled values ascend (" + where + ")");
    const double p = marginal[value], sigma = std::sqrt(double(shots) * p * (1 - p)) + 1.0;
    check(std::abs(double(count) - double(shots) * p) < 6 * sigma, "sampled counts follow the marginal (" + where + ")");
    total += count;
  }
  check(total == shots, "every shot is counted (" + where + ")");
  check(max_difference(backend.amplitudes(n).values, expected) < 1e-12, "sampling keeps the state (" + where + ")");

  const int measured = int(gen() % uint64_t(n));
  double p1 = 0.0;
  for (uint64_t i = 0; i < expected.size(); ++i)
    if (i >> measured & 1) p1 += std::norm(expected[i]);
  const int repeats = n > 10 ? 30 : 4000;
  int ones = 0;
  for (int r = 0; r < repeats; ++r) {
    backend.load(expected, every);
    ones += backend.measure(measured);
  }
  const double sigma = std::sqrt(repeats * p1 * (1 - p1)) + 1.0;
  check(std::abs(ones - repeats * p1) < 6 * sigma, "measured outcomes follow their probability (" + where + ")");
  backend.load(expected, every);
  const int outcome = backend.measure(measured);
  double kept = 0.0;
  for (uint64_t i = 0; i < expected.size(); ++i) {
    if (int(i >> measured & 1) != outcome) expected[i] = 0.0;
    kept += std::norm(expected[i]);
  }
  for (cd& z : expected) z /= std::sqrt(kept);
  check(max_difference(backend.amplitudes(n).values, expected) < 1e-12, "measurement collapse (" + where + ")");
}

// A random unitary of dimension dim, by Gram-Schmidt on random complex columns (column-major
// orthonormalisation, stored row-major).
std::vector<cd> random_unitary(size_t dim, std::mt19937_64& gen) {
  std::normal_distribution<double> normal;
  std::vector<cd> u(dim * dim);
  for (cd& z : u) z = cd(normal(gen), normal(gen));
  for (size_t c = 0; c < dim; ++c) {
    for (size_t p = 0; p < c; ++p) {
      cd dot = 0.0;
      for (size_t r = 0; r < dim; ++r) dot += std::conj(u[r * dim + p]) * u[r * dim + c];
      for (size_t r = 0; r < dim; ++r) u[r * dim + c] -= dot * u[r * dim + p];
    }
    double norm = 0.0;
    for (size_t r = 0; r < dim; ++r) norm += std::norm(u[r * dim + c]);
    for (size_t r = 0; r < dim; ++r) u[r * dim + c] /= std::sqrt(norm);
  }
  return u;
}

// Every dense kernel (1 to 5 targets, the fixed-size ones included, with and without controls)
// against its definition on a random state; then its inverse restores the start state.
template <class State>
void check_dense_kernels(const char* name, int n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  for (int k = 1; k <= 5; ++k) {
    for (int controls = 0; controls <= 2; ++controls) {
      const std::string where = std::string(name) + ", " + std::to_string(k) + " targets, " +
                                std::to_string(controls) + " controls, " + std::to_string(n) + " qubits";
      std::vector<int> order(every);
      std::shuffle(order.begin(), order.end(), gen);
      const size_t dim = size_t(1) << k;
      const std::vector<cd> u = random_unitary(dim, gen);
      std::vector<cd> inverse(dim * dim);
      for (size_t r = 0; r < dim; ++r)
        for (size_t c = 0; c < dim; ++c) inverse[c * dim + r] = std::conj(u[r * dim + c]);
      Op op;
      op.kind = OpKind::DenseK;
      op.targets = std::vector<int>(order.begin(), order.begin() + k);
      for (int c = 0; c < controls; ++c) op.ctrl_mask |= uint64_t(1) << order[size_t(k + c)];
      op.matrix = std::make_shared<const std::vector<cd>>(u);
      Op undo = op;
      undo.matrix = std::make_shared<const std::vector<cd>>(inverse);

      Gate g = make_gate(GateKind::Oracle, {});
      for (int t : op.targets) g.qubits.push_back(QubitId{0, 0, uint32_t(t)});
      for (int c = 0; c < controls; ++c) g.controls.push_back(QubitId{0, 0, uint32_t(order[size_t(k + c)])});
      g.oracle = make_oracle_matrix(k, u, dim, dim);
      const std::vector<cd> start = random_state(uint64_t(1) << n, gen);
      std::vector<cd> expected(start);
      apply_by_definition(g, expected);

      State state(n);
      state.load(start, every);
      state.apply(op);
      check(max_difference(state.amplitudes(n).values, expected) < 1e-12, "dense kernel (" + where + ")");
      state.apply(undo);
      check(max_difference(state.amplitudes(n).values, start) < 1e-12, "dense kernel and inverse (" + where + ")");
    }
  }
}

// Fused programs of every width give the unfused program's state, on gates of every kind with
// controls and daggers, including runs of diagonal gates (CR, RZ, U1, Z) that become one pass.
template <class State>
void check_fusion(const char* name, int n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  const std::string where = std::string(name) + ", " + std::to_string(n) + " qubits, seed " + std::to_string(seed);
  LocalQubits local;
  for (int j = 0; j < n; ++j) local.index_of(QubitId{0, 0, uint32_t(j)});
  std::vector<Gate> gates = random_gates(n, 120, gen);
  // QAOA-like terms, Fourier-like controlled phases: long diagonal runs.
  for (int j = 0; j + 1 < n; ++j) {
    const QubitId a{0, 0, uint32_t(j)}, b{0, 0, uint32_t((j * 7 + 3) % n)};
    if (a == b) continue;
    gates.push_back(make_gate(GateKind::CNOT, {a, b}));
    gates.push_back(make_gate(GateKind::RZ, {b}, {0.3 + j, 0, 0}));
    gates.push_back(make_gate(GateKind::CNOT, {a, b}));
    gates.push_back(make_gate(GateKind::CR, {b, a}, {0.7 * j, 0, 0}));
  }
  std::shuffle(gates.begin() + 60, gates.end(), gen);
  const std::vector<Op> ops = lower(gates, local).ops;
  const std::vector<cd> start = random_state(uint64_t(1) << n, gen);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  auto run = [&](const std::vector<Op>& program) {
    State state(n);
    state.load(start, every);
    for (const Op& op : program) state.apply(op);
    return state.amplitudes(n).values;
  };
  const std::vector<cd> expected = run(ops);
  for (int width = 2; width <= kMaxFusionWidth; ++width) {
    const std::vector<Op> fused = fuse(ops, width, n);
    check(fused.size() < ops.size(), "fusion merges operations (width " + std::to_string(width) + ", " + where + ")");
    check(max_difference(run(fused), expected) < 1e-12, "fused state (width " + std::to_string(width) + ", " + where + ")");
  }
}

// Gates on `n` qubits numbered by address, lowered.
LoweredProgram lowered_on(int n, const std::vector<Gate>& gates) {
  LocalQubits local;
  for (int j = 0; j < n; ++j) local.index_of(QubitId{0, 0, uint32_t(j)});
  return lower(gates, local);
}

std::vector<QubitId> register_of(int first, int count) {
  std::vector<QubitId> out;
  for (int j = first; j < first + count; ++j) out.push_back(QubitId{0, 0, uint32_t(j)});
  return out;
}

// A Fourier transform and its inverse bring a basis state back to one entry, not to 2^m entries
// of rounding residue.
void check_residues_dropped() {
  const int n = 30;
  const std::vector<QubitId> q = register_of(0, n);
  std::vector<Gate> gates;
  for (int j : {3, 7, 12, 20}) gates.push_back(make_gate(GateKind::X, {q[j]}));
  const std::vector<QubitId> block(q.begin() + 4, q.begin() + 16);
  for (const Circuit& c : {QFT(block), QFT(block).dagger()})
    for (const Gate& g : c.flatten()) gates.push_back(g);
  SparseState state(n);
  for (const Op& op : lowered_on(n, gates).ops) state.apply(op);
  check(state.entries() == 1, "QFT and its inverse leave one entry, not " + std::to_string(state.entries()));
  const LowAmplitudes low = state.amplitudes(21);
  const uint64_t index = (1 << 3) | (1 << 7) | (1 << 12) | (1 << 20);
  check(std::abs(std::abs(low.values[index]) - 1.0) < 1e-12 && low.weight_above == 0.0,
        "QFT and its inverse give the basis state back");
}

// The least peak is reached, and it never exceeds the most entries a run holds.
void check_least_peak() {
  const int n = 24;
  const std::vector<QubitId> q = register_of(0, n);
  struct Case {
    const char* what;
    std::vector<Gate> gates;
    double least;
  };
  const Gate h0 = make_gate(GateKind::H, {q[0]});
  std::vector<Gate> spread;  // H on 10 qubits, moved around by permutations and phases
  for (int j = 0; j < 10; ++j) spread.push_back(make_gate(GateKind::H, {q[2 * j]}));
  spread.push_back(make_gate(GateKind::CNOT, {q[0], q[21]}));
  spread.push_back(make_gate(GateKind::SWAP, {q[21], q[23]}));
  spread.push_back(make_gate(GateKind::CR, {q[2], q[4]}, {0.3, 0, 0}));
  std::vector<Gate> interfering = {h0, h0};  // H H: the bound stops growing at the second H
  for (int j = 1; j < 12; ++j) interfering.push_back(make_gate(GateKind::H, {q[j]}));
  std::vector<Gate> unknown_control = {h0, control_of(make_gate(GateKind::H, {q[5]}), {q[0]})};
  std::vector<Gate> known_zero_control = {control_of(make_gate(GateKind::H, {q[5]}), {q[1]})};
  std::vector<Gate> after_flip = {make_gate(GateKind::X, {q[1]}), known_zero_control[0]};
  const std::vector<Case> cases = {{"spread over 10 qubits", spread, 1024.0},
                                   {"interference", interfering, 2.0},
                                   {"a control of unknown value", unknown_control, 2.0},
                                   {"a control known to be 0", known_zero_control, 1.0},
                                   {"a control set by a flip", after_flip, 2.0}};
  for (const Case& c : cases) {
    const LoweredProgram lowered = lowered_on(n, c.gates);
    SparseState state(n);
    const double least = state.least_peak(lowered.ops);
    check(least == c.least, std::string("least peak: ") + c.what + ", " + std::to_string(least));
    uint64_t peak = state.entries();
    for (const Op& op : lowered.ops) {
      state.apply(op);
      peak = std::max(peak, state.entries());
    }
    check(double(peak) >= least, std::string("the least peak is a lower bound: ") + c.what);
  }
  // A bound larger than memory is refused with the size in the text.
  try {
    SparseState(60).check_room(std::ldexp(1.0, 60));
    check(false, "a sparse state of 2^60 entries is refused");
  } catch (const OutOfMemory& e) {
    check(std::string(e.what()).find("at least 1152921504606846976 amplitudes") != std::string::npos,
          std::string("the refusal says how large the state would be: ") + e.what());
  }
}

// The paths `ops` took on `state` include `path`.
void check_path_taken(KernelPath path, const std::string& where) {
  const std::vector<KernelPath> taken = take_kernel_paths();
  check(std::find(taken.begin(), taken.end(), path) != taken.end(),
        std::string("the run takes the path of ") + kernel_path_name(path) + " (" + where + ")");
}

Gate gate_on(GateKind kind, std::vector<int> positions, std::vector<int> controls = {}, double angle = 0.7) {
  std::vector<QubitId> qubits, ctrl;
  for (int p : positions) qubits.push_back(QubitId{0, 0, uint32_t(p)});
  for (int c : controls) ctrl.push_back(QubitId{0, 0, uint32_t(c)});
  Gate g = make_gate(kind, qubits, {angle, 0.4, -1.3});
  return controls.empty() ? g : control_of(g, ctrl);
}

Gate oracle_on(std::vector<int> positions, std::vector<cd> u) {
  const size_t dim = size_t(1) << positions.size();
  Gate g = make_gate(GateKind::Oracle, {});
  for (int p : positions) g.qubits.push_back(QubitId{0, 0, uint32_t(p)});
  g.oracle = make_oracle_matrix(int(positions.size()), u, dim, dim);
  return g;
}

std::vector<cd> phased_permutation(size_t dim, std::mt19937_64& gen) {
  std::vector<size_t> to(dim);
  std::iota(to.begin(), to.end(), 0);
  std::shuffle(to.begin(), to.end(), gen);
  std::vector<cd> m(dim * dim, 0.0);
  for (size_t c = 0; c < dim; ++c) m[to[c] * dim + c] = unit_phase(0.5 + double(c));
  return m;
}

// Each path of the kernels, reached by a few gates on 12 qubits (pairs 2^11 apart counted as far
// apart), run from a random state and checked against the gates' definitions.
template <class State>
void check_paths(const char* name, const std::vector<std::pair<KernelPath, std::vector<Gate>>>& cases) {
  const int n = 12;
  std::mt19937_64 gen(41);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  const int previous = set_far_pair_bits(11);
  for (const auto& [path, gates] : cases) {
    const std::string where = std::string(name) + ", " + kernel_path_name(path);
    std::vector<cd> expected = random_state(uint64_t(1) << n, gen);
    State state(n);
    state.load(expected, every);
    for (const Gate& g : gates) apply_by_definition(g, expected);
    take_kernel_paths();
    for (const Op& op : lowered_on(n, gates).ops) state.apply(op);
    check_path_taken(path, where);
    check(max_difference(state.amplitudes(n).values, expected) < 1e-12, "final amplitudes (" + where + ")");
  }
  set_far_pair_bits(previous);
}

void check_dense_paths() {
  std::mt19937_64 gen(43);
  using K = GateKind;
  check_paths<StateVector>(
      "dense",
      {{KernelPath::PairsFar, {gate_on(K::H, {11}), gate_on(K::RY, {11}, {10}), gate_on(K::RZ, {11}), gate_on(K::X, {11})}},
       {KernelPath::PairsInPiece, {gate_on(K::H, {0}), gate_on(K::Y, {1}), gate_on(K::RX, {2}), gate_on(K::RY, {5}, {11})}},
       {KernelPath::PairsByIndex, {gate_on(K::RX, {11}, {3}), gate_on(K::H, {4}, {1})}},
       {KernelPath::IndicesInPieces, {gate_on(K::U1, {4}), gate_on(K::CR, {11, 7})}},
       {KernelPath::IndicesInBlocks, {gate_on(K::U1, {1}), gate_on(K::CR, {0, 7})}},
       {KernelPath::PhaseOneHalf, {gate_on(K::U1, {9}, {2})}},
       {KernelPath::RealMatrix1, {gate_on(K::RY, {3})}},
       {KernelPath::ComplexMatrix1, {gate_on(K::U3, {6}, {0})}},
       {KernelPath::MiddleRotation, {gate_on(K::iSWAP, {2, 11}), gate_on(K::iSWAP, {5, 1}, {0})}},
       {KernelPath::Matrix2, {oracle_on({0, 11}, random_unitary(4, gen))}},
       {KernelPath::Matrix3, {oracle_on({1, 5, 10}, random_unitary(8, gen))}},
       {KernelPath::Matrix4, {oracle_on({2, 3, 9, 11}, random_unitary(16, gen))}},
       {KernelPath::MatrixAny, {oracle_on({0, 1, 4, 6, 8}, random_unitary(32, gen))}},
       {KernelPath::Swap, {gate_on(K::SWAP, {1, 8}), gate_on(K::SWAP, {0, 11}, {5})}},
       {KernelPath::Permutation, {oracle_on({0, 6, 11}, phased_permutation(8, gen))}}});
}

void check_sparse_paths() {
  std::mt19937_64 gen(47);
  using K = GateKind;
  check_paths<SparseState>(
      "sparse", {{KernelPath::SparsePhase, {gate_on(K::RZ, {0}), gate_on(K::CR, {3, 11})}},
                 {KernelPath::SparseFlip, {gate_on(K::X, {2}), gate_on(K::Toffoli, {0, 1, 11})}},
                 {KernelPath::SparseSwap, {gate_on(K::SWAP, {11, 5}), gate_on(K::SWAP, {1, 2}, {4})}},
                 {KernelPath::SparseMatrix, {gate_on(K::H, {7}), oracle_on({6, 7, 9}, random_unitary(8, gen))}},
                 {KernelPath::SparsePermutation, {oracle_on({5, 6}, phased_permutation(4, gen))}}});
}

// The diagonal pass on both back ends, its factors on qubits below and above a piece, against the
// product of the factors' phases.
template <class State>
void check_diagonal_path(const char* name, KernelPath path) {
  const int n = 12;
  std::mt19937_64 gen(53);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<DiagonalFactor> factors;
  for (const std::vector<int>& targets : {std::vector<int>{0, 11}, {3, 10, 11}, {5}}) {
    DiagonalFactor f{targets, {}};
    for (size_t v = 0; v < (size_t(1) << targets.size()); ++v) f.phase.push_back(unit_phase(angle(gen)));
    factors.push_back(f);
  }
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  std::vector<cd> expected = random_state(uint64_t(1) << n, gen);
  State state(n);
  state.load(expected, every);
  for (uint64_t i = 0; i < expected.size(); ++i)
    for (const DiagonalFactor& f : factors) {
      size_t v = 0;
      for (size_t j = 0; j < f.targets.size(); ++j) v |= size_t(i >> f.targets[j] & 1) << j;
      expected[i] *= f.phase[v];
    }
  Op op;
  op.kind = OpKind::Diagonal;
  op.factors = std::make_shared<const std::vector<DiagonalFactor>>(factors);
  take_kernel_paths();
  state.apply(op);
  check_path_taken(path, name);
  check(max_difference(state.amplitudes(n).values, expected) < 1e-12, std::string("diagonal pass (") + name + ")");
}

// Each path of the dense marginal: every qubit, many outcomes, few outcomes.
void check_marginal_paths() {
  const int n = 14;
  std::mt19937_64 gen(59);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  const std::vector<cd> amplitudes = random_state(uint64_t(1) << n, gen);
  StateVector state(n);
  state.load(amplitudes, every);
  for (const auto& [k, path] : {std::pair{14, KernelPath::MarginalOfAll}, std::pair{13, KernelPath::MarginalOfMany},
                                std::pair{3, KernelPath::MarginalOfFew}}) {
    std::vector<double> expected(size_t(1) << k, 0.0);
    for (uint64_t i = 0; i < amplitudes.size(); ++i) expected[i & ((uint64_t(1) << k) - 1)] += std::norm(amplitudes[i]);
    take_kernel_paths();
    const std::vector<double> got = state.marginal(k);
    check_path_taken(path, "marginal of " + std::to_string(k) + " qubits");
    double worst = 0.0;
    for (size_t v = 0; v < expected.size(); ++v) worst = std::max(worst, std::abs(got[v] - expected[v]));
    check(got.size() == expected.size() && worst < 1e-12, "marginal of " + std::to_string(k) + " qubits");
  }
}

// An operation as the fuser's output is read: its class, targets and controls ("DenseK 0 1",
// "Flip 2 c1", "Diagonal 0 3", "Measure 0").
std::string op_text(const Op& op) {
  static const char* const kNames[] = {"Phase", "Flip", "Swap", "Dense1", "DenseK", "Measure", "PermuteK", "Diagonal"};
  std::string text = kNames[int(op.kind)];
  std::vector<int> targets = op.targets;
  if (op.kind == OpKind::Diagonal)
    for (const DiagonalFactor& f : *op.factors) targets.insert(targets.end(), f.targets.begin(), f.targets.end());
  else if (op.kind != OpKind::DenseK && op.kind != OpKind::PermuteK)
    targets.push_back(op.t0);
  if (op.kind == OpKind::Swap) targets.push_back(op.t1);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  for (int t : targets) text += " " + std::to_string(t);
  for (int c = 0; c < 64; ++c)
    if (op.ctrl_mask >> c & 1) text += " c" + std::to_string(c);
  return text;
}

// The fuser on operation lists alone: where blocks begin and end, and what each becomes.
void check_fuser_blocks() {
  using K = GateKind;
  const Gate h0 = gate_on(K::H, {0}), h1 = gate_on(K::H, {1}), h2 = gate_on(K::H, {2});
  const Gate cnot01 = gate_on(K::CNOT, {0, 1}), cnot12 = gate_on(K::CNOT, {1, 2});
  Op measure0;
  measure0.kind = OpKind::Measure;
  measure0.slot = 0;
  struct Case {
    const char* what;
    int width, qubits;
    std::vector<Gate> gates;
    int measure_after;  // a measurement of qubit 0 after this many gates, or -1
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"one block of three gates", 2, 6, {h0, h1, cnot01}, -1, {"DenseK 0 1"}},
      {"a block of one is left as it is", 2, 6, {h0, h1, h2}, -1, {"DenseK 0 1", "Dense1 2"}},
      {"a block that does not fit ends the open one", 2, 6, {h0, cnot01, cnot12}, -1, {"DenseK 0 1", "Flip 2 c1"}},
      {"the width is capped at half the state", 3, 4, {h0, cnot01, cnot12}, -1, {"DenseK 0 1", "Flip 2 c1"}},
      {"a wider block where the width allows", 3, 6, {h0, cnot01, cnot12}, -1, {"DenseK 0 1 2"}},
      {"flips and swaps make a phased permutation", 2, 6,
       {gate_on(K::X, {0}), cnot01, gate_on(K::SWAP, {0, 1})}, -1, {"PermuteK 0 1"}},
      {"phases make a diagonal", 2, 6, {gate_on(K::RZ, {0}), gate_on(K::CR, {0, 1}), gate_on(K::Z, {1})}, -1,
       {"Diagonal 0 1"}},
      {"a diagonal beside the open block runs before it", 2, 6, {h0, h1, gate_on(K::RZ, {3}), cnot01}, -1,
       {"Phase 3", "DenseK 0 1"}},
      {"diagonals beside the block join one pass", 2, 6,
       {h0, gate_on(K::RZ, {3}), cnot01, gate_on(K::CR, {4, 5}), h1}, -1, {"Diagonal 3 4 5", "DenseK 0 1"}},
      {"nothing moves across a measurement", 2, 6, {h0, h1, h0, h1}, 2, {"DenseK 0 1", "Measure 0", "DenseK 0 1"}},
      {"a block too short to pay on a large state stays unfused", 2, 12, {h0, h1}, -1, {"Dense1 0", "Dense1 1"}},
      {"a block long enough pays on a large state", 2, 12, {h0, h1, cnot01}, -1, {"DenseK 0 1"}},
      {"width 1 fuses nothing", 1, 6, {h0, h1, cnot01}, -1, {"Dense1 0", "Dense1 1", "Flip 1 c0"}},
  };
  for (const Case& c : cases) {
    std::vector<Op> ops = lowered_on(c.qubits, c.gates).ops;
    if (c.measure_after >= 0) ops.insert(ops.begin() + c.measure_after, measure0);
    std::vector<std::string> got;
    for (const Op& op : fuse(ops, c.width, c.qubits)) got.push_back(op_text(op));
    std::string text;
    for (const std::string& b : got) text += " [" + b + "]";
    check(got == c.blocks, std::string("fused blocks: ") + c.what + ", got" + text);
  }
}

// Draws of a binomial (n, p) counted by value: `seen[k - low]` for k in [low, high], the rest in
// `outside` (and in `above_n` too if above n). Shared by kDrawThreads threads, each drawing its
// share from its own generator seeded from `seed`, so that the counts are the same on every machine.
struct DrawCounts {
  std::vector<uint64_t> seen;
  uint64_t outside = 0, above_n = 0;
};
constexpr int kDrawThreads = 8;

DrawCounts count_binomial_draws(uint64_t n, double p, uint64_t low, uint64_t high, uint64_t draws, uint64_t seed) {
  std::vector<DrawCounts> parts(kDrawThreads, DrawCounts{std::vector<uint64_t>(high - low + 1, 0)});
  std::vector<std::thread> threads;
  for (int t = 0; t < kDrawThreads; ++t)
    threads.emplace_back([&, t] {
      seed_rng(seed * kDrawThreads + uint64_t(t));
      DrawCounts& mine = parts[t];
      for (uint64_t i = draws * t / kDrawThreads; i < draws * (t + 1) / kDrawThreads; ++i) {
        const uint64_t k = binomial_draw(n, p);
        if (k < low || k > high) ++mine.outside;
        else ++mine.seen[k - low];
        mine.above_n += k > n;
      }
    });
  for (std::thread& thread : threads) thread.join();
  DrawCounts total = parts[0];
  for (int t = 1; t < kDrawThreads; ++t) {
    for (size_t i = 0; i < total.seen.size(); ++i) total.seen[i] += parts[t].seen[i];
    total.outside += parts[t].outside, total.above_n += parts[t].above_n;
  }
  check(total.above_n == 0, "a binomial draw above n, n " + std::to_string(n));
  return total;
}

// The shared binomial draw against its exact distribution: a chi-square statistic over every value
// expected at least 5 times (the rest pooled), for both methods (mean below 10 and from 10 on),
// near the switch between them, with p above 1/2 (drawn mirrored) and for huge n; its moments where
// n is too large for its probabilities to be listed, beyond 2^53 too (drawn in pieces, and there
// their low bits); and the edges, where the draw is certain. Rejection below its range is biased
// slightly: with the switch moved from a mean of 10 down to 5, each million draws of (10, 1/2)
// adds about 1.16 to the chi-square, whose expectation is otherwise its 10 degrees of freedom, and
// each million of (11, 0.47) 0.23 (the rejection's exact output, integrated over its uniforms).
// With 8 x 10^7 draws of (10, 1/2) that is about 103 against a bound of 42.
void check_binomial_draws() {
  struct Certain {
    uint64_t n;
    double p, value;
  };
  for (const Certain& c : {Certain{0, 0.3, 0}, Certain{7, 0.0, 0}, Certain{7, -0.2, 0}, Certain{7, NAN, 0},
                           Certain{7, 1.0, 7}, Certain{7, 1.5, 7}, Certain{uint64_t(1) << 52, 1.0, 0x1p52},
                           Certain{~uint64_t(0), 1.0, 0x1p64}}) {
    for (int i = 0; i < 100; ++i)
      check(double(binomial_draw(c.n, c.p)) == c.value, "certain binomial draw, n " + std::to_string(c.n));
  }
  struct Case {
    uint64_t n;
    double p;
    uint64_t draws;
  };
  const uint64_t draws = 2000000;
  uint64_t seed = 41;
  for (const Case& c : {Case{1, 0.5, draws}, Case{30, 0.2, draws}, Case{19, 0.5, draws}, Case{20, 0.5, draws},
                        Case{10, 0.5, 80000000}, Case{11, 0.47, 20000000}, Case{45, 0.25, draws},
                        Case{60, 0.17, draws}, Case{200, 0.93, draws}, Case{5000, 0.001, draws},
                        Case{100000, 0.4, draws}, Case{1000000000, 3e-9, draws}, Case{1000000000, 0.61, draws}}) {
    const double nd = double(c.n), mean = nd * c.p, sd = std::sqrt(mean * (1.0 - c.p));
    const uint64_t low = uint64_t(std::max(0.0, std::floor(mean - 12.0 * sd - 20.0)));
    const uint64_t high = uint64_t(std::min(nd, std::ceil(mean + 12.0 * sd + 20.0)));
    const DrawCounts counts = count_binomial_draws(c.n, c.p, low, high, c.draws, seed++);
    double chi2 = 0.0, pooled_expected = double(c.draws), pooled_seen = double(c.draws);
    int cells = 0;
    for (uint64_t k = low; k <= high; ++k) {
      const double kd = double(k);
      const double expected = double(c.draws) * std::exp(std::lgamma(nd + 1.0) - std::lgamma(kd + 1.0) -
                                                         std::lgamma(nd - kd + 1.0) + kd * std::log(c.p) +
                                                         (nd - kd) * std::log1p(-c.p));
      if (expected < 5.0) continue;
      const double o = double(counts.seen[k - low]);
      chi2 += (o - expected) * (o - expected) / expected;
      pooled_expected -= expected, pooled_seen -= o;
      ++cells;
    }
    if (pooled_expected > 1.0) {
      chi2 += (pooled_seen - pooled_expected) * (pooled_seen - pooled_expected) / pooled_expected;
      ++cells;
    }
    const double df = double(cells - 1);
    check(chi2 <= df + 5.0 * std::sqrt(2.0 * df) + 10.0,
          "binomial draws of n " + std::to_string(c.n) + ", p " + std::to_string(c.p) + ": chi-square " +
              std::to_string(chi2) + " over " + std::to_string(cells) + " cells");
  }
  // Huge n: 2^52 in one piece; beyond 2^53 in pieces of 2^52 and a last one, up to 2^64 - 1 with
  // a mean small enough for inversion. Fewer draws where each takes thousands of pieces. Seeded, as
  // the threads above are, so that the verdicts are the same on every run.
  seed_rng(seed);
  struct Moments {
    uint64_t n;
    double p;
    int count;
    const char* what;
  };
  for (const Moments& c : {Moments{uint64_t(1) << 52, 0.3, 200000, "2^52"}, Moments{uint64_t(1) << 52, 1e-15, 200000, "2^52"},
                           Moments{(uint64_t(3) << 60) + 12345, 0.3, 2000, "3 x 2^60 + 12345"},
                           Moments{~uint64_t(0), 0.61, 1000, "2^64 - 1"}, Moments{~uint64_t(0), 4e-19, 1000, "2^64 - 1"}}) {
    const double nd = double(c.n), variance = nd * c.p * (1.0 - c.p);
    double sum = 0.0, square_sum = 0.0;  // of the deviations from the exact mean, which cancel less
    for (int i = 0; i < c.count; ++i) {
      const uint64_t k = binomial_draw(c.n, c.p);
      check(k <= c.n, std::string("a binomial draw above n, n ") + c.what);
      const double d = double(k) - nd * c.p;
      sum += d, square_sum += d * d;
    }
    const double mean = nd * c.p + sum / c.count, sample_variance = (square_sum - sum * sum / c.count) / (c.count - 1);
    check(std::fabs(sum / c.count) <= 6.0 * std::sqrt(variance / c.count) &&
              std::fabs(sample_variance / variance - 1.0) <= 6.0 * std::sqrt(2.0 / c.count),
          std::string("binomial draws of n ") + c.what + ", p " + std::to_string(c.p) + ": mean " + std::to_string(mean) +
              ", variance " + std::to_string(sample_variance));
  }
  // Beyond 2^53 a double holds no odd count: a draw whose trials or successes pass through one
  // comes back a multiple of 128 or 256, with moments no different. A draw with p near 1/2 (above
  // it too, drawn mirrored) is odd about half the time, and each of its low bits is set in some of
  // a thousand draws.
  struct LowBits {
    uint64_t n;
    double p;
    const char* what;
  };
  for (const LowBits& c : {LowBits{(uint64_t(3) << 60) + 12345, 0.53, "3 x 2^60 + 12345"},
                           LowBits{uint64_t(1) << 62, 0.47, "2^62"}}) {
    const int count = 1000;
    int odd = 0;
    uint64_t low_bits = 0;
    for (int i = 0; i < count; ++i) {
      const uint64_t k = binomial_draw(c.n, c.p);
      odd += int(k & 1), low_bits |= k & 0xFFF;
    }
    check(std::abs(odd - count / 2) <= 6.0 * std::sqrt(count / 4.0) && low_bits == 0xFFF,
          std::string("binomial draws of n ") + c.what + ", p " + std::to_string(c.p) + ": " + std::to_string(odd) +
              " odd of " + std::to_string(count) + ", low bits set " + std::to_string(low_bits));
  }
}

// Whether `draw` is refused as drawing from a state that is no distribution.
template <class Draw>
bool refused_as_not_finite(Draw&& draw) {
  try {
    draw();
  } catch (const std::invalid_argument& e) {
    return std::string(e.what()).find("NaN or infinite amplitudes") != std::string::npos;
  }
  return false;
}

// A state holding one NaN or infinite amplitude has no distribution: sampling it (by shot and by
// outcome, one qubit or all of them) and measuring a qubit whose either half holds the amplitude
// are refused, wherever the amplitude lies. So is a NaN rotation of a basis state, whose NaN
// results a sparse state keeps rather than dropping them as negligible.
template <class State>
void check_non_finite_refused(const char* name, int n) {
  const uint64_t dim = uint64_t(1) << n;
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  for (const double bad : {double(NAN), double(INFINITY)}) {
    for (const uint64_t at : {uint64_t(0), uint64_t(1), dim - 1}) {
      const std::string where = std::string(name) + ", " + std::to_string(n) + " qubits, " + std::to_string(bad) +
                                " at " + std::to_string(at);
      std::vector<cd> amps(dim, cd(std::sqrt(1.0 / double(dim))));
      amps[at] = cd(bad, 0.0);
      State state(n);
      Backend& backend = state;
      backend.load(amps, every);
      for (const int k : {1, n})
        for (const uint64_t shots : {uint64_t(1), uint64_t(2), uint64_t(1) << 62})
          check(refused_as_not_finite([&] { backend.sample(k, shots); }),
                "sampling " + std::to_string(k) + " qubits, " + std::to_string(shots) + " shots (" + where + ")");
      for (const int qubit : {0, n - 1}) {
        backend.load(amps, every);
        check(refused_as_not_finite([&] { backend.measure(qubit); }),
              "measuring qubit " + std::to_string(qubit) + " (" + where + ")");
      }
    }
  }
  State state(n);
  for (const Op& op : lowered_on(n, {gate_on(GateKind::RY, {0}, {}, NAN)}).ops) state.apply(op);
  check(refused_as_not_finite([&] { state.sample(1, 100); }) && refused_as_not_finite([&] { state.measure(0); }),
        std::string("a NaN rotation (") + name + ")");
}

// A sparse state becomes a dense one holding exactly its entries: a basis state, and vectors loaded
// over a few qubits, with and without an entry at index 0, moved by flips before the conversion.
void check_sparse_to_dense() {
  const int n = 6;
  std::mt19937_64 gen(61);
  struct Case {
    const char* what;
    std::vector<int> loaded;   // the qubits a random vector is loaded over; none: the basis state 0
    bool keep_index_0;         // the loaded vector's value 0 is kept
    std::vector<int> flipped;  // X on these qubits before the conversion
  };
  const std::vector<Case> cases = {{"the basis state 0", {}, true, {}},
                                   {"a basis state off index 0", {}, true, {4}},
                                   {"a vector held at index 0", {1, 3, 5}, true, {}},
                                   {"a vector with nothing at index 0", {1, 3, 5}, false, {}},
                                   {"a vector moved off index 0", {0, 2}, true, {5}}};
  for (const Case& c : cases) {
    std::vector<cd> expected(uint64_t(1) << n, 0.0);
    SparseState state(n);
    if (c.loaded.empty()) {
      expected[0] = 1.0;
    } else {
      std::vector<cd> amps = random_state(uint64_t(1) << c.loaded.size(), gen);
      if (!c.keep_index_0) {
        amps[0] = 0.0;
        double norm = 0.0;
        for (const cd& a : amps) norm += std::norm(a);
        for (cd& a : amps) a /= std::sqrt(norm);
      }
      state.load(amps, c.loaded);
      for (uint64_t v = 0; v < amps.size(); ++v) {
        uint64_t index = 0;
        for (size_t j = 0; j < c.loaded.size(); ++j) index |= (v >> j & 1) << c.loaded[j];
        expected[index] = amps[v];
      }
    }
    std::vector<Gate> flips;
    for (int f : c.flipped) flips.push_back(gate_on(GateKind::X, {f}));
    for (const Op& op : lowered_on(n, flips).ops) state.apply(op);
    for (int f : c.flipped) {
      std::vector<cd> moved(expected.size());
      for (uint64_t i = 0; i < expected.size(); ++i) moved[i ^ (uint64_t(1) << f)] = expected[i];
      expected.swap(moved);
    }
    const std::unique_ptr<StateVector> dense = state.to_dense();
    check(max_difference(dense->amplitudes(n).values, expected) < 1e-15,
          std::string("a sparse state converted to dense: ") + c.what);
  }
}

// Two-qubit matrices that keep |00> and |11> take the dense kernel of a rotation of |01> and |10>,
// whatever their 2x2 block (a real rotation has off-diagonals of opposite sign); those that change
// |11> as well take the general one. Each on a random state, with and without controls.
void check_middle_rotations() {
  const int n = 8;
  std::mt19937_64 gen(67);
  const double c = std::cos(0.7), s = std::sin(0.7);
  const cd a(0.6, 0.48), b = 0.64 * unit_phase(0.5), phase = unit_phase(0.3);
  auto keeping_00_and_11 = [](cd m11, cd m12, cd m21, cd m22, cd last) {
    return std::vector<cd>{1.0, 0.0, 0.0, 0.0, 0.0, m11, m12, 0.0, 0.0, m21, m22, 0.0, 0.0, 0.0, 0.0, last};
  };
  struct Case {
    const char* what;
    std::vector<cd> m;
    KernelPath path;
  };
  const std::vector<Case> cases = {
      {"a real rotation", keeping_00_and_11(c, -s, s, c, 1.0), KernelPath::MiddleRotation},
      {"a complex rotation", keeping_00_and_11(phase * a, -phase * std::conj(b), phase * b, phase * std::conj(a), 1.0),
       KernelPath::MiddleRotation},
      {"a rotation and a phase on |11>", keeping_00_and_11(c, -s, s, c, unit_phase(0.9)), KernelPath::Matrix2}};
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  for (const Case& k : cases)
    for (const std::vector<int>& controls : {std::vector<int>{}, std::vector<int>{0, 5}}) {
      const std::string where = std::string(k.what) + ", " + std::to_string(controls.size()) + " controls";
      Gate g = oracle_on({6, 2}, k.m);
      for (int q : controls) g.controls.push_back(QubitId{0, 0, uint32_t(q)});
      std::vector<cd> expected = random_state(uint64_t(1) << n, gen);
      StateVector state(n);
      state.load(expected, every);
      apply_by_definition(g, expected);
      take_kernel_paths();
      for (const Op& op : lowered_on(n, {g}).ops) state.apply(op);
      check_path_taken(k.path, where);
      check(max_difference(state.amplitudes(n).values, expected) < 1e-12, "two-qubit matrix (" + where + ")");
    }
}

// On a large state a dense block over w qubits is left unfused while it holds at most 2^(w-1)
// operations: a block of exactly that many comes out as its operations, every one of them, and
// one more becomes one dense block; the fused program gives the unfused one's state.
void check_block_at_the_edge_of_paying() {
  const int n = 12;
  std::mt19937_64 gen(71);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  for (int width = 2; width <= kMaxFusionWidth; ++width)
    for (int extra = 0; extra <= 1; ++extra) {
      const std::string where = "width " + std::to_string(width) + ", " + std::to_string(extra) + " more";
      std::vector<Gate> gates;
      for (int j = 0; j < (1 << (width - 1)) + extra; ++j) {
        const int p = j < width ? j : int(gen() % uint64_t(width));
        if (j >= width && j % 2 == 0) gates.push_back(gate_on(GateKind::CNOT, {p, (p + 1) % width}));
        else gates.push_back(gate_on(j % 3 ? GateKind::RY : GateKind::RX, {p}, {}, angle(gen)));
      }
      const std::vector<Op> ops = lowered_on(n, gates).ops;
      const std::vector<Op> fused = fuse(ops, width, n);
      std::vector<std::string> got, expected;
      for (const Op& op : fused) got.push_back(op_text(op));
      if (extra) {
        expected = {"DenseK"};
        for (int p = 0; p < width; ++p) expected[0] += " " + std::to_string(p);
      } else {
        for (const Op& op : ops) expected.push_back(op_text(op));
      }
      check(got == expected, "a block at the edge of paying, " + where + ": " + std::to_string(fused.size()) + " operations");
      const std::vector<cd> start = random_state(uint64_t(1) << n, gen);
      StateVector by_op(n), by_block(n);
      by_op.load(start, every);
      by_block.load(start, every);
      for (const Op& op : ops) by_op.apply(op);
      for (const Op& op : fused) by_block.apply(op);
      check(max_difference(by_block.amplitudes(n).values, by_op.amplitudes(n).values) < 1e-12,
            "the state of a block at the edge of paying, " + where);
    }
}

// Pairs 2^10 amplitudes apart or more visited in bursts of 2^10: a gate on qubit 10 or 11 of 12,
// under one control on each other qubit (inside a burst, at its edge, above it).
void check_far_pairs_under_every_control() {
  const int n = 12;
  std::mt19937_64 gen(73);
  std::vector<int> every(static_cast<size_t>(n));
  std::iota(every.begin(), every.end(), 0);
  const int previous = set_far_pair_bits(kPieceBitsLeast);
  for (int target : {10, 11})
    for (int control = 0; control < n; ++control) {
      if (control == target) continue;
      for (GateKind kind : {GateKind::RY, GateKind::U3, GateKind::X, GateKind::RZ}) {
        const Gate g = gate_on(kind, {target}, {control});
        const std::string where = std::string(gate_info(kind).name) + " on " + std::to_string(target) + " under " +
                                  std::to_string(control);
        std::vector<cd> expected = random_state(uint64_t(1) << n, gen);
        StateVector state(n);
        state.load(expected, every);
        apply_by_definition(g, expected);
        for (const Op& op : lowered_on(n, {g}).ops) state.apply(op);
        check(max_difference(state.amplitudes(n).values, expected) < 1e-12, "far pairs under a control (" + where + ")");
      }
    }
  set_far_pair_bits(previous);
}

}  // namespace

int main() {
  check_binomial_draws();
  check_dense_paths();
  check_sparse_paths();
  check_diagonal_path<StateVector>("dense diagonal", KernelPath::Diagonal);
  check_diagonal_path<SparseState>("sparse diagonal", KernelPath::SparseDiagonal);
  check_marginal_paths();
  check_fuser_blocks();
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    check_runs<StateVector>("dense", 5, seed);
    check_runs<SparseState>("sparse", 5, seed);
  }
  // Above the threshold where the kernels split their work over threads.
  for (uint64_t seed = 21; seed <= 22; ++seed) {
    check_runs<StateVector>("dense", 18, seed);
    check_runs<SparseState>("sparse", 18, seed);
  }
  check_residues_dropped();
  check_least_peak();
  for (uint64_t seed = 31; seed <= 32; ++seed) {
    check_dense_kernels<StateVector>("dense", seed == 31 ? 7 : 17, seed);
    check_dense_kernels<SparseState>("sparse", 7, seed);
  }
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    check_fusion<StateVector>("dense", 6, seed);
    check_fusion<SparseState>("sparse", 6, seed);
  }
  check_fusion<StateVector>("dense", 17, 23);
  check_sparse_to_dense();
  check_non_finite_refused<StateVector>("dense", 5);
  check_non_finite_refused<SparseState>("sparse", 5);
  check_non_finite_refused<StateVector>("dense", 18);  // the threaded weight
  check_middle_rotations();
  check_block_at_the_edge_of_paying();
  check_far_pairs_under_every_control();
  std::puts("backend_test: passed");
  return 0;
}
