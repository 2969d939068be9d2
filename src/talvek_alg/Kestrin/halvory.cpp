// Dicke-state circuits: D(n, k) by a divide-and-conquer tree of weight-distribution blocks with
// smoothing blocks at its leaves, and the W state (k = 1) by a cascade on a linear chain.
//
// Every builder appends plain framework gates to one circuit; the functions the module exposes
// (the private ones included) each start a new circuit and hand it to the caller.
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "talvek/python.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;
using talvek::Circuit;
using talvek::GateKind;
using talvek::QubitId;

namespace {


// ---------------------------------------------------------------------------------------------
// Arguments and Python's rules for the numbers and lists the builders work on

// Counts, sizes and weights are kept below this magnitude, where no sum or difference of two can
// overflow.
constexpr int64_t kIntLimit = int64_t(1) << 62;

int64_t integer_arg(py::handle h, const char* what) { return talvek::int_arg(h, what, kIntLimit); }

std::optional<QubitId> optional_qubit_arg(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return talvek::qubit_arg(h);
}

// Trees and angle lists grow with the numbers they are given, so those numbers may not exceed
// the largest register a machine can hold.
void check_register_size(int64_t size, const char* what) {
  if (size > talvek::kMaxAllocation)
    throw py::value_error(std::string(what) + " = " + std::to_string(size) + " exceeds the largest register (" +
                          std::to_string(talvek::kMaxAllocation) + " qubits)");
}

// math.acos: a value outside [-1, 1] is an error, not NaN.
double checked_acos(double x) {
  if (std::fabs(x) > 1.0) throw py::value_error("math domain error");
  return std::acos(x);
}

// Binomial coefficients as the module's `comb` (scipy.special.comb, floating point) gives them;
// one build asks for few distinct values many times, so each is fetched once.
class Binomials {
 public:
  Binomials() : comb_(module_attr("comb")) {}

  double operator()(int64_t a, int64_t b) {
    const auto key = std::make_pair(a, b);
    auto found = cache_.find(key);
    if (found != cache_.end()) return found->second;
    const double value = comb_(a, b).cast<double>();
    cache_.emplace(key, value);
    return value;
  }

 private:
  py::object comb_;
  std::map<std::pair<int64_t, int64_t>, double> cache_;
};

// ---------------------------------------------------------------------------------------------
// Rotation primitives

// RY(ang) on q2 when q1, and ctrl_q when given, are 1. Decomposed, the two half rotations are
// separated by a flip of q2 that happens only when every control is 1, so they cancel otherwise.
void control_ry(Circuit& c, QubitId q1, QubitId q2, double ang, const std::optional<QubitId>& ctrl_q, bool compress) {
  if (compress) {
    Qubits controls{q1};
    if (ctrl_q) controls.push_back(*ctrl_q);
    add_controlled(c, GateKind::RY, {q2}, controls, ang);
    return;
  }
  auto flip = [&] {
    if (ctrl_q)
      add_gate(c, GateKind::Toffoli, {q1, *ctrl_q, q2});
    else
      add_gate(c, GateKind::CNOT, {q1, q2});
  };
  add_gate(c, GateKind::RY, {q2}, ang / 2);
  flip();
  add_gate(c, GateKind::RY, {q2}, -ang / 2);
  flip();
}

// Rotation by ang within the span of |q1 q2> = |10>, |01>, keeping the pair's Hamming weight.
void rotation_swap(Circuit& c, QubitId q1, QubitId q2, double ang, const std::optional<QubitId>& ctrl_q,
                   bool compress) {
  add_gate(c, GateKind::CNOT, {q2, q1});
  control_ry(c, q1, q2, ang, ctrl_q, compress);
  add_gate(c, GateKind::CNOT, {q2, q1});
}

// Padded weight w (qb[0..w-1] set) to one-hot (only qb[w-1] set); reversed, back again.
void padded_to_one_hot(Circuit& c, const Qubits& qb, bool reverse) {
  const size_t pairs = qb.empty() ? 0 : qb.size() - 1;
  for (size_t step = 0; step < pairs; ++step) {
    const size_t i = reverse ? pairs - 1 - step : step;
    add_gate(c, GateKind::CNOT, {qb[i + 1], qb[i]});
  }
}

// Cyclic shift of qts by one place towards index 0 when qc is 1; the order of the swaps sets
// the direction.
void ladder_plus(Circuit& c, const Qubits& qts, QubitId qc) {
  for (size_t i = 0; i + 1 < qts.size(); ++i) add_controlled(c, GateKind::SWAP, {qts[i], qts[i + 1]}, {qc});
}

void linear_w_state(Circuit& c, const Qubits& q, bool compress) {
  const int64_t n = int64_t(q.size());
  add_gate(c, GateKind::X, {q[0]});
  for (int64_t i = 1; i < n; ++i) {
    control_ry(c, q[i - 1], q[i], checked_acos(2.0 / double(n - i + 1) - 1), std::nullopt, compress);
    add_gate(c, GateKind::CNOT, {q[i], q[i - 1]});
  }
}

// ---------------------------------------------------------------------------------------------
// Weight-distribution block

// How a block is told its input: nothing known, a basis input of all k upper qubits set (an
// exact int), or any other value (the general form without the encoding conversions).
struct Classic {
  enum Kind { kNone, kInt, kOther } kind = kNone;
  int64_t value = 0;
};

Classic classic_arg(py::handle h) {
  if (h.is_none()) return {};
  if (!PyLong_CheckExact(h.ptr())) return {Classic::kOther, 0};
  return {Classic::kInt, integer_arg(h, "classic")};
}

// log C(a, b), minus infinity where the binomial is 0.
double log_binomial(int64_t a, int64_t b) {
  if (b < 0 || b > a) return -INFINITY;
  return std::lgamma(double(a) + 1) - std::lgamma(double(b) + 1) - std::lgamma(double(a - b) + 1);
}

// pw[i] / (pw[i] + ... + pw[last]) with pw[i] = C(m, nl - i) C(n - m, i), by logarithms: used where
// the binomials themselves overflow a double (C(n, k) beyond 1.8e308, from n near 1030).
std::vector<double> weight_ratios_by_logarithms(int64_t n, int64_t m, int64_t nl, int64_t ctrl_size) {
  std::vector<double> log_pw;
  for (int64_t i = 0; i <= ctrl_size; ++i) log_pw.push_back(log_binomial(m, nl - i) + log_binomial(n - m, i));
  std::vector<double> ratios(log_pw.size());
  double log_remaining = -INFINITY;
  for (size_t i = log_pw.size(); i-- > 0;) {
    const double high = std::max(log_remaining, log_pw[i]);
    if (high != -INFINITY)
      log_remaining = high + std::log(std::exp(log_remaining - high) + std::exp(log_pw[i] - high));
    ratios[i] = std::exp(log_pw[i] - log_remaining);  // NaN when nothing remains, as 0 / 0 is
  }
  return ratios;
}

std::vector<double> generate_ry_angles(Binomials& comb, int64_t n, int64_t m, int64_t nl) {
  const int64_t ctrl_size = std::min(n - m, nl);
  check_register_size(ctrl_size, "min(n - m, nl)");
  std::vector<double> pw;
  for (int64_t i = 0; i <= ctrl_size; ++i) pw.push_back(comb(m, nl - i) * comb(n - m, i));
  // The weight still to place at step i is C(n, nl) - (pw[0] + ... + pw[i-1]), which equals
  // pw[i] + ... + pw[ctrl_size] (the pw sum to C(n, nl)). It is summed from the smallest end:
  // the difference cancels catastrophically once the binomials near 2^53 (n >= 50), giving wrong
  // angles and, from n = 56, a cosine above 1. Below that both forms are exact and equal.
  std::vector<double> remaining(pw.size() + 1, 0.0);
  for (size_t i = pw.size(); i-- > 0;) remaining[i] = remaining[i + 1] + pw[i];
  std::vector<double> ratios;
  for (size_t i = 0; i < pw.size(); ++i) ratios.push_back(pw[i] / remaining[i]);
  if (!std::isfinite(remaining[0])) ratios = weight_ratios_by_logarithms(n, m, nl, ctrl_size);
  std::vector<double> angles;
  for (int64_t i = 0; i < ctrl_size; ++i) {
    const double angle = checked_acos(2 * ratios[size_t(i)] - 1);
    if (std::isnan(angle))
      throw py::value_error("no rotation angle for the weights C(" + std::to_string(m) + ", " +
                            std::to_string(nl - i) + ") C(" + std::to_string(n - m) + ", " + std::to_string(i) +
                            "): the binomials are not finite numbers");
    angles.push_back(angle);
  }
  return angles;
}

void distribute_weight(Circuit& c, Binomials& comb, const Qubits& qb1, const Qubits& qb2, int64_t n, int64_t m,
                       int64_t k, Classic classic, bool compress) {
  if (classic.kind == Classic::kInt) {
    if (classic.value > k) throw py::value_error("The given classic assumption should less than k.");
    const std::vector<double> ang = generate_ry_angles(comb, n, m, classic.value);
    const int64_t ctrl_size = std::min(classic.value, n - m);
    for (int64_t i = 0; i < ctrl_size; ++i) {
      if (i == 0)
        add_gate(c, GateKind::RY, {py_item(qb2, 0)}, ang[0]);
      else
        control_ry(c, py_item(qb2, i - 1), py_item(qb2, i), ang[size_t(i)], std::nullopt, compress);
    }
    return;
  }
  for (int64_t j = k - 1; j >= 0; --j) {
    const QubitId qc_u = py_item(qb1, j);
    const std::vector<double> ang = generate_ry_angles(comb, n, m, j + 1);
    const int64_t ctrl_size = std::min(j + 1, n - m);
    for (int64_t i = 0; i < ctrl_size; ++i) {
      if (i == 0)
        control_ry(c, qc_u, py_item(qb2, 0), ang[0], std::nullopt, compress);
      else
        control_ry(c, qc_u, py_item(qb2, i), ang[size_t(i)], py_item(qb2, i - 1), compress);
    }
  }
}

void weight_reduction(Circuit& c, const Qubits& qb1, const Qubits& qb2, int64_t k, Classic classic) {
  if (classic.kind == Classic::kInt) {
    const int64_t ctrl_size = std::min(int64_t(qb2.size()), classic.value);
    for (int64_t j = 0; j < ctrl_size; ++j) add_gate(c, GateKind::CNOT, {py_item(qb2, j), py_item(qb1, k - 1 - j)});
    return;
  }
  for (int64_t i = std::min(k, int64_t(qb2.size())) - 1; i >= 0; --i) {
    const Qubits shifted = py_slice(qb1, i, k);
    if (shifted.size() > 1) ladder_plus(c, shifted, py_item(qb2, i));
    add_gate(c, GateKind::CNOT, {py_item(qb2, i), py_item(qb1, -1)});
  }
}

void weight_distribution_block(Circuit& c, Binomials& comb, const Qubits& q_list, int64_t n, int64_t m, int64_t k,
                               Classic classic, bool compress) {
  if (m < n - m) throw py::value_error("Expect the upper regime is bigger.");
  const Qubits upper = py_slice(q_list, 0, k), lower = py_slice(q_list, m, m + k);
  if (classic.kind == Classic::kNone) padded_to_one_hot(c, upper, false);
  distribute_weight(c, comb, upper, lower, n, m, k, classic, compress);
  if (classic.kind == Classic::kNone) padded_to_one_hot(c, upper, true);
  weight_reduction(c, upper, lower, k, classic);
}

// ---------------------------------------------------------------------------------------------
// Dicke state

// The left part takes whole multiples of k (and the remainder when the quotient is even), so it
// is never the smaller one and the two differ by at most k.
std::optional<int64_t> cal_left(int64_t n, int64_t k) {
  const int64_t s = floor_div(n, k), r = floor_mod(n, k);
  if (s == 0) return std::nullopt;
  if (floor_mod(s, 2) == 0) return k * floor_div(s, 2) + r;
  return k * int64_t(std::ceil(double(s) / 2.0));
}

struct Node {
  int64_t start, end;
  std::optional<int64_t> left;  // left size of an inner node; none for a leaf
};
using Tree = std::vector<std::vector<Node>>;

Tree grow_wbd_tree(int64_t n, int64_t k) {
  check_register_size(n, "n");
  if (k < 0) throw py::value_error("the leaf size k must not be negative");  // the split would never end
  Tree tree{{Node{0, n, cal_left(n, k)}}};
  for (;;) {
    std::vector<Node> layer;
    for (const Node& node : tree.back()) {
      if (!node.left) continue;
      const int64_t split = node.start + *node.left;
      const std::optional<int64_t> left_of_left = cal_left(*node.left, k);
      const std::optional<int64_t> left_of_right = cal_left(node.end - split, k);
      layer.push_back({node.start, split, split - node.start > k ? left_of_left : std::nullopt});
      layer.push_back({split, node.end, node.end - split > k ? left_of_right : std::nullopt});
    }
    if (layer.empty()) return tree;
    tree.push_back(std::move(layer));
  }
}

// The movement block of q[first:]: moves the weight on its first qubit along the padded run.
void movement_block(Circuit& c, const Qubits& q, size_t first, bool compress) {
  const Qubits rest(q.begin() + std::min(first, q.size()), q.end());
  const int64_t n = int64_t(rest.size());
  if (n == 1) return;
  const QubitId head = py_item(rest, 0), next = py_item(rest, 1);
  rotation_swap(c, head, next, checked_acos(2.0 / double(n) - 1), std::nullopt, compress);
  for (int64_t i = 2; i < n; ++i)
    rotation_swap(c, head, rest[size_t(i)], checked_acos(2.0 * double(i) / double(n) - 1), rest[size_t(i - 1)],
                  compress);
}

// The movement blocks of q[0:], q[1:], ..., q[n-2:]: padded weight w becomes D(n, w).
void smooth_block(Circuit& c, const Qubits& q, bool compress) {
  talvek::check_circuit_size(3.0 * double(q.size()) * double(q.size()));  // up to 6 gates per pair of qubits
  size_t first = 0;
  while (q.size() - first != 1) movement_block(c, q, first++, compress);  // an empty q fails in the block
}

void prepare_dicke_state(Circuit& c, const Qubits& q, int64_t k, bool compress) {
  const int64_t n = int64_t(q.size());
  if (k == n) return add_on_each(c, GateKind::X, q);
  // Above half the register the complement is cheaper: prepare D(n, n - k) and flip every qubit.
  const bool complement = k > (n + 1) / 2;
  if (complement) k = n - k;
  if (k == 0) return;
  talvek::check_circuit_size(6.0 * double(n) * double(k));  // fewer than 6 gates per qubit and unit of weight
  add_on_each(c, GateKind::X, py_slice(q, 0, k));
  Binomials comb;
  for (const std::vector<Node>& layer : grow_wbd_tree(n, k)) {
    for (const Node& node : layer) {
      const Qubits work = py_slice(q, node.start, node.end);
      if (!node.left) {
        smooth_block(c, work, compress);
        continue;
      }
      // Only the root sees a known basis input: the first k qubits set.
      const int64_t size = int64_t(work.size());
      const Classic classic = size == n ? Classic{Classic::kInt, k} : Classic{};
      weight_distribution_block(c, comb, work, size, *node.left, k, classic, compress);
    }
  }
  if (complement) add_on_each(c, GateKind::X, q);
}

const char* kInvalidDicke = "Invalid Dicke state parameter: k > n";

// A k without __index__ (a float, say) goes through the comparisons as the caller's value. Only a
// k equal to n or to 0 gets past them to a circuit; any other reaches the slice of the first k
// qubits, which refuses it with the host's TypeError.
py::object prepare_dicke_state_non_integer(py::handle q_list, py::ssize_t length, py::handle k) {
  const py::int_ n(length), zero(0);
  if (py_compare(k, n, Py_GT) || py_compare(k, zero, Py_LT) || length == 0) throw py::value_error(kInvalidDicke);
  if (py_compare(k, n, Py_EQ))
    return build_circuit([&](Circuit& c) { add_on_each(c, GateKind::X, talvek::qubit_list_arg(q_list)); });
  py::object working = py::reinterpret_borrow<py::object>(k);
  if (py_compare(k, py::int_((length + 1) / 2), Py_GT))
    working = py_sub(n, working);
  else if (py_compare(k, zero, Py_EQ))
    return build_circuit([](Circuit&) {});
  (void)py::object(py::reinterpret_borrow<py::object>(q_list)[py::slice(py::none(), working, py::none())]);
  throw py::type_error("k must be an integer, not " + talvek::type_name(k));
}

py::object module_prepare_dicke_state(py::handle q_list, py::handle k_arg, py::handle compress) {
  // Integers of other types (numpy's, bool) stand for the int they equal; left as they are, the
  // root block would not recognise its known input and would prepare a wrong state.
  py::object k = py::reinterpret_borrow<py::object>(k_arg);
  if (!PyLong_CheckExact(k.ptr()) && PyIndex_Check(k.ptr())) k = talvek::index_of(k);
  // Converted after k's __index__ has run (it may change the caller's list), and sized by the
  // conversion alone.
  const Qubits qubits = sized_qubit_list(q_list);
  const py::ssize_t n = py::ssize_t(qubits.size());
  if (!PyLong_Check(k.ptr())) return prepare_dicke_state_non_integer(q_list, n, k);
  int overflow = 0;
  const long long weight = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
  if (overflow != 0 || weight > n || weight < 0 || n == 0) throw py::value_error(kInvalidDicke);
  const bool compressed = truthy(compress);
  return build_circuit([&](Circuit& c) { prepare_dicke_state(c, qubits, weight, compressed); });
}

// ---------------------------------------------------------------------------------------------
// Python interface

py::object tree_object(const Tree& tree) {
  py::list layers;
  for (const std::vector<Node>& layer : tree) {
    py::list nodes;
    for (const Node& node : layer) {
      py::object left = node.left ? py::object(py::int_(*node.left)) : py::object(py::none());
      nodes.append(py::list(py::make_tuple(py::make_tuple(node.start, node.end), left)));
    }
    layers.append(nodes);
  }
  return layers;
}

const char* kModuleDoc = R"doc(Dicke states D(n, k): the equal superposition of all n-qubit basis states of Hamming weight k.

`prepare_dicke_state` builds D(n, k) on any n qubits with a divide-and-conquer tree of
weight-distribution blocks, of depth of order k log(n/k) on hardware where any two qubits can
interact. The W state is the case k = 1; `linear_w_state` prepares it with a cascade whose
two-qubit gates act only on neighbours of the qubit list (a linear architecture).
)doc";

const char* kPrepareDickeStateDoc = R"doc(Prepare the Dicke state D(n, k) with a divide-and-conquer weight-distribution tree.

The Dicke state D(n, k) is the equal superposition, every amplitude +1/sqrt(C(n, k)), of the
n-qubit basis states of Hamming weight k; k = 1 is the W state. The first k qubits are set, a
tree of weight-distribution blocks shares their weight between ever smaller ranges of qubits, and
a smoothing block spreads the weight of each leaf evenly over it. Above k = ceil(n / 2) the
circuit prepares D(n, n - k) and flips every qubit.

Parameters
----------
q_list : list of Qubit
    The qubits of the state; their number is n.
k : int
    The Hamming weight, 0 <= k <= n (any integer type).
compress : bool, default True
    True: every controlled rotation is one controlled RY gate. False: the basic gate
    implementation, each controlled RY decomposed into RY, CNOT and Toffoli gates.

Returns
-------
QCircuit
    The circuit; it assumes its qubits start in the all-zero state.

Raises
------
ValueError
    "Invalid Dicke state parameter: k > n" when k > n, k < 0 or q_list is empty.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.Kestrin.halvory import prepare_dicke_state
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(4)
>>> prog = QProg() << prepare_dicke_state(q, 2)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, q).items() if p > 1e-12}
{'0011': 0.166667, '0101': 0.166667, '0110': 0.166667, '1001': 0.166667, '1010': 0.166667, '1100': 0.166667}
>>> machine.finalize()
)doc";

const char* kLinearWStateDoc = R"doc(Prepare W state with a divide-and-conquer algorithm on the linear architecture device.

The W state is the special Dicke state with k = 1. On n qubits connected in list order the
construction needs exactly n - 1 depth and 3n - 3 CNOT gates (in the basic gate implementation);
every two-qubit gate acts on neighbours q_list[i - 1], q_list[i].

Parameters
----------
q_list : list of Qubit
    The qubit addresses; their number is the n of the state.
compress : bool, default True
    True: the basic gate implementation compressed with simulated control gates (each
    controlled RY is one gate). False: the basic gate implementation (RY and CNOT only).

Return
------
QCircuit
    The circuit; it assumes the input state is all 0.

Raises
------
ValueError
    "Apply on at least one qubit." if the input qubit number is zero.

Reference
---------
The W state on a linear nearest-neighbour device by a cascade of controlled rotations, each
moving the single excitation one place along the chain.

Example
-------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.Kestrin.halvory import linear_w_state
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(3)
>>> prog = QProg() << linear_w_state(q)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, q).items() if p > 1e-12}
{'001': 0.333333, '010': 0.333333, '100': 0.333333}
>>> machine.finalize()
)doc";

const char* kControlRyDoc = R"doc(Control RY gate and CC-RY gate

q1: the control qubit
q2: the target qubit
ang: the rotation angle of RY
ctrl_q: None, or the second control qubit
compress: one controlled gate (True) or RY with CNOT or Toffoli gates (False))doc";

const char* kRotationSwapDoc = R"doc(Rotation SWAP gate. Identity to XY mixer. Implemented with ordinary C-RY methods

q1: the qubit whose 1 is rotated towards q2
q2: the other qubit of the pair
ang: the rotation angle
ctrl_q: None, or a qubit that must be 1 for the rotation to act
compress: passed to the controlled RY)doc";

const char* kPaddedToOneHotDoc = R"doc(Change from padded encoding to one-hot encoding. Also applied for the reversed progress

qb: the register
reverse: False for padded to one-hot, True for one-hot to padded)doc";

const char* kGenerateRyAnglesDoc = R"doc(Calculate the rotation angles of the hamming weight distribution module

n: the number of qubits of the block
m: the number of qubits of the upper regime
nl: the Hamming weight to be split between the two regimes)doc";

const char* kDistributeWeightDoc = R"doc(Distribute Hamming weight from upper block to lower block

qb1: the first k qubits of the upper regime, holding the weight in one-hot encoding
qb2: the first qubits of the lower regime, all 0, receiving their share in padded encoding
n: the number of qubits of the block
m: the number of qubits of the upper regime
k: the largest Hamming weight
classic: int or None. If the input state is classical, a number of gates can be reduced. classic (int) specifies the Hamming weight of the input classical state
compress: passed to the controlled RY)doc";

const char* kLadderPlusDoc = R"doc(Periodic bit-wise operation. 001 --> 100

qts: the target register, shifted by one place towards index 0
qc: the control qubit)doc";

const char* kWeightReductionDoc = R"doc(Reduce Hamming weight in the upper regime after distributing Hamming weight correctly

qb1: the first k qubits of the upper regime, in padded encoding
qb2: the first qubits of the lower regime, in padded encoding
k: the largest Hamming weight
classic: If a classical input is given, the reduction can be done with in exactly one depth)doc";

const char* kWeightDistributionBlockDoc = R"doc(The general Hamming weight distribution block serving for Dicke state unitary

q_list: the qubits of the block
n: the number of qubits of the block
m: the number of qubits of the upper regime, at least n - m
k: the largest Hamming weight
classic: int or None. If the input state is classical, a number of gates can be reduced
compress: passed to the controlled RY)doc";

const char* kCalLeftDoc = R"doc(Calculate the size of the left part of a tree node

n: the number of qubits of the node
k: the Hamming weight of the Dicke state; None when the node cannot be split)doc";

const char* kGrowWbdTreeDoc = R"doc(Grow the weight-distribution tree, layer by layer

n: the number of qubits
k: the Hamming weight; a node of more than k qubits is split in two)doc";

const char* kMovementBlockDoc = R"doc(Move the weight on the first qubit along a padded run of ones

q_list: the qubits
compress: passed to the rotation swaps)doc";

const char* kSmoothBlockDoc = R"doc(Turn a padded weight into the equal superposition of its patterns

q_list: the qubits
compress: passed to the rotation swaps)doc";

}  // namespace

TALVEK_ALG_MODULE(halvory, m) {
  ModuleSetup setup(m, kModuleDoc);

  py::module_ math = py::module_::import("math");
  m.attr("ceil") = math.attr("ceil");
  m.attr("acos") = math.attr("acos");
  m.attr("comb") = py::module_::import("scipy.special").attr("comb");
  m.attr("talvek") = py::module_::import("talvek");

  def_function(m, "_control_ry", [](py::handle q1, py::handle q2, py::handle ang, py::handle ctrl_q, py::handle compress) {
        return build_circuit([&](Circuit& c) {
          control_ry(c, talvek::qubit_arg(q1), talvek::qubit_arg(q2), talvek::angle_arg(ang), optional_qubit_arg(ctrl_q),
                     truthy(compress));
        });
      }, kControlRyDoc,
      py::arg("q1"), py::arg("q2"), py::arg("ang"), py::arg("ctrl_q") = py::none(), py::arg("compress") = true);
  def_function(m, "_rotation_swap", [](py::handle q1, py::handle q2, py::handle ang, py::handle ctrl_q, py::handle compress) {
        return build_circuit([&](Circuit& c) {
          rotation_swap(c, talvek::qubit_arg(q1), talvek::qubit_arg(q2), talvek::angle_arg(ang),
                        optional_qubit_arg(ctrl_q), truthy(compress));
        });
      }, kRotationSwapDoc,
      py::arg("q1"), py::arg("q2"), py::arg("ang"), py::arg("ctrl_q") = py::none(), py::arg("compress") = true);
  def_function(m, "_padded_to_one_hot", [](py::handle qb, py::handle reverse) {
        return build_circuit([&](Circuit& c) { padded_to_one_hot(c, talvek::qubit_list_arg(qb), truthy(reverse)); });
      }, kPaddedToOneHotDoc,
      py::arg("qb"), py::arg("reverse") = false);
  def_function(m, "_generate_ry_angles", [](py::handle n, py::handle m, py::handle nl) {
        Binomials comb;
        return py::cast(generate_ry_angles(comb, integer_arg(n, "n"), integer_arg(m, "m"), integer_arg(nl, "nl")));
      }, kGenerateRyAnglesDoc,
      py::arg("n"), py::arg("m"), py::arg("nl"));
  def_function(m, "_distribute_weight", [](py::handle qb1, py::handle qb2, py::handle n, py::handle m, py::handle k,
                                 py::handle classic, py::handle compress) {
        return build_circuit([&](Circuit& c) {
          Binomials comb;
          distribute_weight(c, comb, talvek::qubit_list_arg(qb1), talvek::qubit_list_arg(qb2), integer_arg(n, "n"),
                            integer_arg(m, "m"), integer_arg(k, "k"), classic_arg(classic), truthy(compress));
        });
      }, kDistributeWeightDoc,
      py::arg("qb1"), py::arg("qb2"), py::arg("n"), py::arg("m"), py::arg("k"), py::arg("classic") = py::none(),
      py::arg("compress") = true);
  def_function(m, "_ladder_plus", [](py::handle qts, py::handle qc) {
        return build_circuit([&](Circuit& c) { ladder_plus(c, talvek::qubit_list_arg(qts), talvek::qubit_arg(qc)); });
      }, kLadderPlusDoc,
      py::arg("qts"), py::arg("qc"));
  def_function(m, "_weight_reduction", [](py::handle qb1, py::handle qb2, py::handle k, py::handle classic) {
        return build_circuit([&](Circuit& c) {
          weight_reduction(c, talvek::qubit_list_arg(qb1), talvek::qubit_list_arg(qb2), integer_arg(k, "k"),
                           classic_arg(classic));
        });
      }, kWeightReductionDoc,
      py::arg("qb1"), py::arg("qb2"), py::arg("k"), py::arg("classic") = py::none());
  def_function(m, "_weight_distribution_block", [](py::handle q_list, py::handle n, py::handle m, py::handle k,
                                         py::handle classic, py::handle compress) {
        return build_circuit([&](Circuit& c) {
          Binomials comb;
          weight_distribution_block(c, comb, talvek::qubit_list_arg(q_list), integer_arg(n, "n"), integer_arg(m, "m"),
                                    integer_arg(k, "k"), classic_arg(classic), truthy(compress));
        });
      }, kWeightDistributionBlockDoc,
      py::arg("q_list"), py::arg("n"), py::arg("m"), py::arg("k"), py::arg("classic") = py::none(),
      py::arg("compress") = true);
  def_function(m, "_cal_left", [](py::handle n, py::handle k) -> py::object {
        const std::optional<int64_t> left = cal_left(integer_arg(n, "n"), integer_arg(k, "k"));
        return left ? py::object(py::int_(*left)) : py::object(py::none());
      }, kCalLeftDoc,
      py::arg("n"), py::arg("k"));
  def_function(m, "_grow_wbd_tree", [](py::handle n, py::handle k) {
        return tree_object(grow_wbd_tree(integer_arg(n, "n"), integer_arg(k, "k")));
      }, kGrowWbdTreeDoc,
      py::arg("n"), py::arg("k"));
  def_function(m, "_movement_block", [](py::handle q_list, py::handle compress) {
        return build_circuit([&](Circuit& c) { movement_block(c, talvek::qubit_list_arg(q_list), 0, truthy(compress)); });
      }, kMovementBlockDoc,
      py::arg("q_list"), py::arg("compress") = true);
  def_function(m, "_smooth_block", [](py::handle q_list, py::handle compress) {
        return build_circuit([&](Circuit& c) { smooth_block(c, talvek::qubit_list_arg(q_list), truthy(compress)); });
      }, kSmoothBlockDoc,
      py::arg("q_list"), py::arg("compress") = true);
  def_function(m, "prepare_dicke_state", &module_prepare_dicke_state, kPrepareDickeStateDoc, py::arg("q_list"), py::arg("k"),
        py::arg("compress") = true);
  def_function(m, "linear_w_state", [](py::handle q_list, py::handle compress) {
        const Qubits qubits = sized_qubit_list(q_list);
        if (qubits.empty()) throw py::value_error("Apply on at least one qubit.");
        return build_circuit([&](Circuit& c) { linear_w_state(c, qubits, truthy(compress)); });
      }, kLinearWStateDoc, py::arg("q_list"), py::arg("compress") = true);
}
