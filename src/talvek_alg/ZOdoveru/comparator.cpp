// Comparator circuits: a result qubit set on exactly the basis states whose register value stands
// in a chosen relation to an integer, a real number or a second register.
//
// The carry-chain comparators ripple the comparison from bit 0 upward through one ancilla per
// bit, the last ancilla being the result; every bit adds one gate or building block. They find
// the building blocks `_qor` and `_zero_control` among the module's attributes each time they
// run, so a caller may substitute them. The Fourier comparators subtract the other operand in
// the Fourier basis of the register joined with the result qubit, read the sign bit, and add the
// operand back into the register alone; they need no ancilla.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "talvek/library.hpp"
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

const char* kMethodError = "method is not recognized";
const char* kDistributionError = "Distribution is not recognized";

// The options a comparator accepts, tested in its documented order; nullptr for any other value.
template <class Option, size_t N>
const Option* find_option(py::handle function, const Option (&options)[N]) {
  for (const Option& option : options)
    if (py_compare(function, py::str(option.text), Py_EQ)) return &option;
  return nullptr;
}

template <class Option, size_t N>
const Option& accepted_option(py::handle function, const Option (&options)[N], const char* error) {
  const Option* option = find_option(function, options);
  if (!option) raise_error(PyExc_NameError, error);
  return *option;
}

// ---------------------------------------------------------------------------------------------
// Registers: the caller's qubit objects, passed on unchanged to the building blocks

using Items = std::vector<py::object>;

// A register argument's items. With `wrap_single`, an argument without a length (a bare qubit)
// stands for the one-element register holding it; nothing else about it is examined.
Items register_items(py::handle arg, bool wrap_single) {
  if (!py::hasattr(arg, "__len__")) {
    if (wrap_single) return {py::reinterpret_borrow<py::object>(arg)};
    throw py::type_error("object of type '" + talvek::type_name(arg) + "' has no len()");
  }
  Items items;
  for (py::handle item : arg) items.push_back(py::reinterpret_borrow<py::object>(item));
  return items;
}

QubitId id_of(py::handle item) { return talvek::qubit_arg(item); }

Qubits ids_of(const Items& items) {
  Qubits ids;
  for (const py::object& item : items) ids.push_back(id_of(item));
  return ids;
}

py::list list_of(Items items) {
  py::list out;
  for (py::object& item : items) out.append(std::move(item));
  return out;
}

// A chain over n bits reads carries c[0..n-2] and ends on the last ancilla, the result; with
// fewer than n ancillas the last carry would be the result itself.
void check_ancillas(const Items& ancillas, size_t n) {
  if (ancillas.size() < n) throw py::index_error("list index out of range");
}

// ---------------------------------------------------------------------------------------------
// Gates and building blocks as Python objects

py::object gate(GateKind kind, Qubits qubits, double angle = 0.0) {
  return talvek::wrap(talvek::make_gate(kind, std::move(qubits), {angle, 0.0, 0.0}));
}

py::object controlled(GateKind kind, Qubits qubits, const Qubits& controls, double angle = 0.0) {
  return talvek::wrap(talvek::control_of(talvek::make_gate(kind, std::move(qubits), {angle, 0.0, 0.0}), controls));
}

py::object x_gate(py::handle q) { return gate(GateKind::X, {id_of(q)}); }
py::object cnot(py::handle control, py::handle target) { return gate(GateKind::CNOT, {id_of(control), id_of(target)}); }
py::object toffoli(py::handle a, py::handle b, py::handle target) {
  return gate(GateKind::Toffoli, {id_of(a), id_of(b), id_of(target)});
}

py::object qor(py::handle a, py::handle b, py::handle target) { return module_attr("_qor")(a, b, target); }
py::object zero_control(py::handle controls, py::handle inner) { return module_attr("_zero_control")(controls, inner); }

void append(Circuit& circuit, py::handle element) {
  if (!element.is_none()) talvek::append_object(circuit, element);
}

py::object qor_circuit(py::handle qbit1, py::handle qbit2, py::handle q_res) {
  return build_circuit([&](Circuit& c) {
    const QubitId a = id_of(qbit1), b = id_of(qbit2), r = id_of(q_res);
    add_on_each(c, GateKind::X, {a, b, r});
    add_gate(c, GateKind::Toffoli, {a, b, r});
    add_on_each(c, GateKind::X, {a, b});
  });
}

py::object zero_control_circuit(py::handle q_ctr, py::handle circuit_input) {
  return build_circuit([&](Circuit& c) {
    const Qubits controls = talvek::qubit_list_arg(q_ctr);
    add_on_each(c, GateKind::X, controls);
    talvek::append_object(c, circuit_input.attr("control")(q_ctr));
    add_on_each(c, GateKind::X, controls);
  });
}

// ---------------------------------------------------------------------------------------------
// Carry chains

// What a chain writes into its result: x >= other, x > other, or x == other.
enum class Chain { kAtLeast, kAbove, kEqual };

// An option of the integer and register comparators: the chain it runs and whether the result
// reads that chain's complement (an X on the result before the chain).
struct ChainOption {
  const char* text;
  Chain chain;
  bool complement;
};

const ChainOption kChainOptions[] = {
    {"s", Chain::kAtLeast, true}, {"seq", Chain::kAbove, true},   {"neq", Chain::kEqual, true},
    {"g", Chain::kAbove, false},  {"geq", Chain::kAtLeast, false}, {"eq", Chain::kEqual, false},
};

// The chain's qubits: carry i is c[i], and the step of the last bit writes into the result.
struct ChainQubits {
  const Items& x;
  const Items& c;
  size_t n;

  const py::object& target(size_t i) const { return i + 1 == n ? c.back() : c[i]; }
  const py::object& carry(size_t i) const { return c[i - 1]; }
};

// Bits 1 to n-1 of an ordered chain against a classical bit: with bit 0 the low part of x stays
// ahead when x[i] is 1 or it was ahead already (OR); with bit 1 only when both hold (AND).
py::object ordered_step(const ChainQubits& q, size_t i, bool bit) {
  return bit ? toffoli(q.x[i], q.carry(i), q.target(i)) : qor(q.x[i], q.carry(i), q.target(i));
}

// Bit i of the chain that compares x with a constant whose bit i is `bit`; None for no gate.
py::object constant_step(const ChainQubits& q, Chain chain, size_t i, bool bit) {
  const py::object& t = q.target(i);
  if (i == 0) {
    switch (chain) {
      case Chain::kAbove: return bit ? py::none() : cnot(q.x[0], t);
      case Chain::kAtLeast: return bit ? cnot(q.x[0], t) : x_gate(t);
      case Chain::kEqual: return bit ? cnot(q.x[0], t) : zero_control(q.x[0], x_gate(t));
    }
  }
  if (chain != Chain::kEqual) return ordered_step(q, i, bit);
  return bit ? toffoli(q.x[i], q.carry(i), t) : zero_control(q.x[i], cnot(q.carry(i), t));
}

// The chain's steps for bits 0 to n-1, then, when `mirror`, again from bit n-2 down to `lowest`:
// each step is its own inverse and its carry still holds its value, so the repeat clears the
// carries; the result, written by the last step, stays.
template <class Step>
void ripple(Circuit& circuit, size_t n, bool mirror, size_t lowest, Step step) {
  for (size_t i = 0; i < n; ++i) append(circuit, step(i));
  if (!mirror) return;
  for (size_t i = n - 1; i-- > lowest;) append(circuit, step(i));
}

// 2^n - 1, the largest value of n qubits, as a Python integer.
py::object largest_value(size_t n) { return py_sub(py_lshift(py::int_(1), py::int_(n)), py::int_(1)); }

// Bit i of value, for i < n, from the value's base-2 text as Python's format gives it (a float
// is Python's ValueError there).
std::vector<bool> base2_digits(py::handle value, size_t n) {
  const std::string text = py::str(builtin("format")(value, "b"));
  std::vector<bool> bits(n, false);
  for (size_t i = 0; i < n && i < text.size(); ++i) bits[i] = text[text.size() - 1 - i] == '1';
  return bits;
}

py::object int_comparator(py::handle value, py::handle q_state, py::handle q_anc_cmp, py::handle function,
                          py::handle reuse) {
  const Items x = register_items(q_state, true), c = register_items(q_anc_cmp, true);
  const py::object r = py_item(c, -1);
  Circuit circuit;
  const ChainOption& option = accepted_option(function, kChainOptions, kMethodError);
  if (option.complement) append(circuit, x_gate(r));
  // Every basis state gets the same answer where the constant lies outside the register's range,
  // and from a register without qubits, which holds 0.
  const size_t n = x.size();
  auto answer_all = [&](bool chain_holds) {
    if (chain_holds) append(circuit, x_gate(r));
    return talvek::wrap(std::move(circuit));
  };
  if (py_compare(value, py::int_(0), Py_LT)) return answer_all(option.chain != Chain::kEqual);
  if (py_compare(py_sub(largest_value(n), value), py::int_(0), Py_LT)) return answer_all(false);
  const std::vector<bool> bits = base2_digits(value, n);
  if (n == 0) return answer_all(option.chain != Chain::kAbove);
  check_ancillas(c, n);
  const ChainQubits chain{x, c, n};
  ripple(circuit, n, n > 1 && truthy(reuse), 0,
         [&](size_t i) { return constant_step(chain, option.chain, i, bits[i]); });
  return talvek::wrap(std::move(circuit));
}

// ---------------------------------------------------------------------------------------------
// Interpolation comparator

struct ComplementOption {
  const char* text;
  bool complement;
};

const ComplementOption kInterpolationOptions[] = {{"s", false}, {"g", true}};

// The cell of register value m reaches from m - 0.5 to m + 0.5; `below` is the part of it below
// the compared value.
struct Cell {
  py::object m;
  double below;
};

// m is the integer nearest to value + 1e-10, halves to the even neighbour (Python's round, with
// its errors for NaN and infinity). An integer is its own nearest integer, exactly and at any size.
Cell nearest_cell(py::handle value) {
  if (PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return {index_of(value), 0.5};
  const double v = py::float_(py::reinterpret_borrow<py::object>(value));
  py::object m = builtin("round")(py::float_(v + 1e-10));
  // A value just below a half that the 1e-10 carries over it gives a tiny negative part.
  const double below = v - py::float_(m).cast<double>() + 0.5;
  return {std::move(m), below < 0 ? 0.0 : below};
}

py::object interpolation_comparator(py::handle value, py::handle q_state, py::handle q_anc_cmp, py::handle function,
                                    py::handle reuse) {
  const Items x = register_items(q_state, true), c = register_items(q_anc_cmp, true);
  const py::object r = py_item(c, -1);
  Circuit circuit;
  if (accepted_option(function, kInterpolationOptions, kMethodError).complement) append(circuit, x_gate(r));
  if (py_compare(value, py::int_(0), Py_LT)) throw py::value_error("Negative input");
  const Cell cell = nearest_cell(value);
  const double angle = 2 * std::asin(std::sqrt(cell.below));
  const size_t n = x.size();
  if (py_compare(py_sub(largest_value(n), cell.m), py::int_(0), Py_LT)) return talvek::wrap(std::move(circuit));
  const std::vector<bool> bits = low_bits(cell.m, std::max<size_t>(n, 1));
  check_ancillas(c, n);
  // Bit 0 enters as the probability that the cell lies below the value: where bit 0 of m is 1
  // only odd register values reach the cell, where it is 0 the cell spans m and m + 1. A register
  // without qubits holds 0 = m, and the rotation alone gives its answer.
  const ChainQubits chain{x, c, std::max<size_t>(n, 1)};
  ripple(circuit, chain.n, n > 1 && truthy(reuse), 1, [&](size_t i) {
    if (i > 0) return ordered_step(chain, i, bits[i]);
    const QubitId t = id_of(chain.target(0));
    return bits[0] ? controlled(GateKind::RY, {t}, {id_of(x[0])}, angle) : gate(GateKind::RY, {t}, angle);
  });
  return talvek::wrap(std::move(circuit));
}

// ---------------------------------------------------------------------------------------------
// Register comparator
//
// The chain walks the bits of the shorter register x; the other register y provides controls,
// and its bits from n-1 upward enter in the last step, where any 1 among y's bits above x's
// width decides for y.

Chain mirrored(Chain chain) {
  switch (chain) {
    case Chain::kAbove: return Chain::kAtLeast;
    case Chain::kAtLeast: return Chain::kAbove;
    case Chain::kEqual: return Chain::kEqual;
  }
  return chain;
}

py::list pair(const py::object& a, const py::object& b) { return list_of({a, b}); }

void register_bit0_step(Circuit& step, const Items& x, const Items& y, const py::object& t, Chain chain) {
  switch (chain) {
    case Chain::kEqual:
      append(step, controlled(GateKind::CNOT, {id_of(x[0]), id_of(t)}, {id_of(y[0])}));
      append(step, zero_control(pair(x[0], y[0]), x_gate(t)));
      return;
    case Chain::kAbove:
      append(step, zero_control(y[0], cnot(x[0], t)));
      return;
    case Chain::kAtLeast:
      append(step, x_gate(t));
      append(step, zero_control(x[0], cnot(y[0], t)));
      return;
  }
}

void register_middle_step(Circuit& step, const ChainQubits& q, const Items& y, size_t i, Chain chain) {
  const py::object &carry = q.carry(i), &t = q.target(i);
  append(step, controlled(GateKind::CNOT, {id_of(carry), id_of(t)}, {id_of(q.x[i]), id_of(y[i])}));
  if (chain == Chain::kEqual)
    append(step, zero_control(pair(q.x[i], y[i]), cnot(carry, t)));
  else
    append(step, zero_control(y[i], qor(q.x[i], carry, t)));
}

void register_last_step(Circuit& step, const ChainQubits& q, const Items& y, size_t i, Chain chain) {
  const py::object &carry = q.carry(i), &t = q.target(i);
  const Items high(y.begin() + i, y.end());
  const Qubits high_ids = ids_of(high);
  add_on_each(step, GateKind::X, high_ids);
  if (chain == Chain::kEqual)
    append(step, zero_control(q.x[i], controlled(GateKind::CNOT, {id_of(carry), id_of(t)}, high_ids)));
  else
    append(step, qor(q.x[i], carry, t).attr("control")(list_of(high)));
  add_gate(step, GateKind::X, {id_of(y[i])});
  append(step, controlled(GateKind::Toffoli, {id_of(q.x[i]), id_of(carry), id_of(t)}, high_ids));
  add_gate(step, GateKind::X, {id_of(y[i])});
  add_on_each(step, GateKind::X, high_ids);
}

py::object qubit_comparator(py::handle q_state_1, py::handle q_state_2, py::handle q_anc_cmp, py::handle function) {
  const Items first = register_items(q_state_1, true), second = register_items(q_state_2, true),
              c = register_items(q_anc_cmp, true);
  const py::object r = py_item(c, -1);
  Circuit circuit;
  const ChainOption& option = accepted_option(function, kChainOptions, kDistributionError);
  if (option.complement) append(circuit, x_gate(r));
  // The chain runs over the shorter register; when that is the second one it computes the
  // relation from the other side, mirrored, which one more X turns back.
  const bool swapped = first.size() > second.size();
  const Items& x = swapped ? second : first;
  const Items& y = swapped ? first : second;
  Chain chain = option.chain;
  if (swapped && chain != Chain::kEqual) {
    append(circuit, x_gate(r));
    chain = mirrored(chain);
  }
  const size_t n = x.size();
  if (n == 0) {
    // x holds 0: x > y never, x >= y and x == y exactly when y holds 0.
    if (chain != Chain::kAbove) append(circuit, y.empty() ? x_gate(r) : zero_control(list_of(y), x_gate(r)));
    return talvek::wrap(std::move(circuit));
  }
  check_ancillas(c, n);
  const ChainQubits q{x, c, n};
  for (size_t i = 0; i < n; ++i) {
    Circuit step;
    if (i == 0)
      register_bit0_step(step, x, y, q.target(0), chain);
    else if (i + 1 < n)
      register_middle_step(step, q, y, i, chain);
    else
      register_last_step(step, q, y, i, chain);
    // A one-qubit x decides in its bit-0 step, which must then also see y's higher bits: it
    // acts only where they are all 0.
    if (n == 1 && y.size() > 1)
      append(circuit, zero_control(list_of(Items(y.begin() + 1, y.end())), talvek::wrap(std::move(step))));
    else
      circuit.append(step);
  }
  return talvek::wrap(std::move(circuit));
}

// ---------------------------------------------------------------------------------------------
// Fourier comparators
//
// In the Fourier basis of a register of L qubits, U1(q[j], t 2^j) on every qubit adds
// t 2^L / (2 pi) to its value. Subtracting over the register joined with the result qubit leaves
// the difference modulo 2^(n+1), whose top bit is its sign; adding back over the register alone
// restores it without touching the result.

// An option: whether the other operand grows by one before it is subtracted, and whether the
// result reads the complement of the sign bit. Reading x1 > x2 as x2 < x1 swaps both.
struct FourierOption {
  const char* text;
  bool plus_one;
  bool complement;
};

const FourierOption kConstantOptions[] = {
    {"s", false, false}, {"seq", true, false}, {"geq", false, true}, {"g", true, true}};
const FourierOption kRegisterOptions[] = {
    {"g", false, false}, {"geq", true, false}, {"seq", false, true}, {"s", true, true}};

// U1 angle of one unit on qubit j of a register of `width` qubits: 2 pi 2^j / 2^width (exact).
double unit_phase(size_t j, size_t width) { return std::ldexp(M_PI, int(j) + 1 - int(width)); }

// One U1 per qubit (per qubit and control bit when `control` is given) that adds `units` times
// the control register's value, or `units` once, to the value of `qubits` inside its transform.
void fourier_add(Circuit& c, const Qubits& qubits, size_t width, double units, const Qubits& control = {}) {
  if (control.empty()) {
    for (size_t j = 0; j < qubits.size(); ++j) add_gate(c, GateKind::U1, {qubits[j]}, unit_phase(j, width) * units);
    return;
  }
  for (size_t i = 0; i < control.size(); ++i)
    for (size_t j = 0; j < qubits.size(); ++j)
      add_controlled(c, GateKind::U1, {qubits[j]}, {control[i]}, unit_phase(i + j, width) * units);
}

// Subtracts in the transform of qlist = state + result, so that the result qubit becomes the sign
// of the difference, then adds back in the transform of state alone, which restores it.
template <class Subtract, class AddBack>
void subtract_and_restore(Circuit& c, const Qubits& state, const Qubits& result, Subtract subtract,
                          AddBack add_back) {
  Qubits qlist = state;
  qlist.insert(qlist.end(), result.begin(), result.end());
  c.append(talvek::QFT(qlist));
  subtract(qlist);
  c.append(talvek::QFT(qlist).dagger());
  c.append(talvek::QFT(state));
  add_back(qlist);
  c.append(talvek::QFT(state).dagger());
}

py::object qft_comparator(py::handle value, py::handle q_state, py::handle q_cmp, py::handle function) {
  Circuit circuit;
  const FourierOption* option = find_option(function, kConstantOptions);
  const py::object shifted =
      option && option->plus_one ? py_add(value, py::int_(1)) : py::reinterpret_borrow<py::object>(value);
  const Qubits result = ids_of(register_items(q_cmp, true));
  const Qubits state = ids_of(register_items(q_state, false));
  // A constant outside the register's range compares the same way with every value it holds.
  const bool below = py_compare(value, py::int_(0), Py_LT);
  const bool in_range = !below && !py_compare(value, largest_value(state.size()), Py_GT);
  if (in_range) {
    const double units = py::float_(shifted);
    subtract_and_restore(circuit, state, result,
                         [&](const Qubits& qlist) { fourier_add(circuit, qlist, qlist.size(), -units); },
                         [&](const Qubits&) { fourier_add(circuit, state, state.size(), units); });
  }
  if (!option) raise_error(PyExc_NameError, kMethodError);
  if (in_range ? option->complement : below == option->complement) add_on_each(circuit, GateKind::X, result);
  return talvek::wrap(std::move(circuit));
}

py::object qft_qubit_comparator(py::handle q_state_1, py::handle q_state_2, py::handle q_cmp, py::handle function) {
  Circuit circuit;
  Qubits left = ids_of(register_items(q_state_1, false)), right = ids_of(register_items(q_state_2, false));
  const Qubits result = ids_of(register_items(q_cmp, true));
  const FourierOption* found = find_option(function, kRegisterOptions);
  // A subtracted register wider than the other would take the difference out of the sign bit's
  // range: the wider register then stands on the other side of the mirrored relation.
  const bool swapped = left.size() > right.size();
  if (swapped) std::swap(left, right);
  const bool plus_one = found && found->plus_one != swapped;
  subtract_and_restore(circuit, right, result,
                       [&](const Qubits& qlist) {
                         fourier_add(circuit, qlist, qlist.size(), -1.0, left);
                         if (plus_one) fourier_add(circuit, qlist, qlist.size(), -1.0);
                       },
                       [&](const Qubits& qlist) {
                         // Over all of qlist: on the result qubit these are whole turns.
                         fourier_add(circuit, qlist, right.size(), 1.0, left);
                         if (plus_one) fourier_add(circuit, right, right.size(), 1.0);
                       });
  if (!found) raise_error(PyExc_NameError, kMethodError);
  if (found->complement != swapped) add_on_each(circuit, GateKind::X, result);
  return talvek::wrap(std::move(circuit));
}

// ---------------------------------------------------------------------------------------------
// Python interface

const char* kModuleDoc = R"doc(Comparator circuits.

Each comparator returns a new circuit that sets a result qubit, entering in 0, on exactly the
basis states whose register value (element 0 the least significant bit) stands in the chosen
relation to the other operand: "geq" (>=), "g" (>), "seq" (<=), "s" (<), "eq" (==), "neq" (!=).
On a superposed register the probability of 1 on the result qubit is the total probability of
those basis states.

- `int_comparator`: the register against an integer, by a carry chain over one ancilla per bit.
- `interpolation_comparator`: the register against a real number, the cell of the nearest
  integer split by a rotation.
- `qubit_comparator`: two registers, by a carry chain.
- `qft_comparator`, `qft_qubit_comparator`: the same in Fourier space, without ancillas.
)doc";

const char* kIntComparatorDoc = R"doc(Compare the value of a register with an integer constant.

A carry chain from bit 0 upward: ancilla i records how the low i+1 bits of the register compare
with those of the constant, and the last ancilla, the result, how the whole values compare.

Parameters
----------
value : int
    The constant, the right side of the relation. A constant outside [0, 2^n - 1] gives the same
    answer on every basis state.
q_state : list of Qubit, or Qubit
    The register, n qubits (a single qubit is a one-element register); left unchanged.
q_anc_cmp : list of Qubit, or Qubit
    n ancillas in state 0, the result qubit last.
function : str, default "geq"
    "geq", "g", "seq", "s", "eq" or "neq".
reuse : bool, default False
    Append the chain's mirror, which returns every ancilla but the result to 0.

Returns
-------
QCircuit
    The circuit; the last ancilla is 1 exactly where value(q_state) relation value holds.

Raises
------
NameError
    "method is not recognized" for any other function.
IndexError
    When q_anc_cmp holds fewer than n qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, H
>>> from talvek_alg.ZOdoveru.comparator import int_comparator
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> x, anc = machine.qAlloc_many(2), machine.qAlloc_many(2)
>>> prog = QProg() << H(x) << int_comparator(2, x, anc, "g", True)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, anc).items()}
{'00': 0.75, '01': 0.0, '10': 0.25, '11': 0.0}
>>> machine.finalize()
)doc";

const char* kInterpolationComparatorDoc = R"doc(Compare the value of a register with a real number.

The real number is split into m, the integer nearest to value + 1e-10 (halves to even), and
p = value - m + 0.5 (0 if negative), the part of the cell [m - 0.5, m + 0.5] of register value m
below the number. Bits 1 and up of the register are compared with those of m by a carry chain;
bit 0 enters as a rotation by 2 arcsin(sqrt(p)) of the first ancilla, controlled by the
register's bit 0 where bit 0 of m is 1. Per basis value x the result reads 1 with probability:

=====================  ======  ======
x                      "s"     "g"
=====================  ======  ======
x < m                  0       1
x = m                  p       1 - p
x = m + 1, m even      p       1 - p
x = m + 1, m odd       1       0
x >= m + 2             1       0
=====================  ======  ======

and 1 under "g", 0 under "s", on every state when m does not fit in the register.

Parameters
----------
value : float
    The real number, at least 0.
q_state : list of Qubit, or Qubit
    The register, n qubits; left unchanged.
q_anc_cmp : list of Qubit, or Qubit
    n ancillas in state 0, the result qubit last.
function : str, default "g"
    "g" or "s".
reuse : bool, default False
    Append the chain's mirror from bit n-2 down to bit 1, which returns ancillas 1 to n-2 to 0.

Returns
-------
QCircuit
    The circuit.

Raises
------
NameError
    "method is not recognized" for any other function.
ValueError
    "Negative input" for a negative value.

Examples
--------
>>> from talvek import CPUQVM, QProg, X
>>> from talvek_alg.ZOdoveru.comparator import interpolation_comparator
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> x, anc = machine.qAlloc_many(3), machine.qAlloc_many(3)
>>> prog = QProg() << X(x[0]) << X(x[1]) << interpolation_comparator(3.3, x, anc, "g", True)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, [anc[2]]).items()}
{'0': 0.8, '1': 0.2}
>>> machine.finalize()
)doc";

const char* kQubitComparatorDoc = R"doc(Compare the values of two registers.

A carry chain over the bits of the shorter register; the longer register's higher bits enter as
controls of the step that writes the result. The registers may differ in length.

Parameters
----------
q_state_1 : list of Qubit, or Qubit
    The first register, the left side of the relation; left unchanged.
q_state_2 : list of Qubit, or Qubit
    The second register, the right side; left unchanged.
q_anc_cmp : list of Qubit, or Qubit
    n ancillas in state 0, n the length of the shorter register, the result qubit last. The
    ancillas before the last keep the chain's partial comparisons.
function : str, default "geq"
    "geq", "g", "seq", "s", "eq" or "neq".

Returns
-------
QCircuit
    The circuit; the last ancilla is 1 exactly where value(q_state_1) relation value(q_state_2)
    holds.

Raises
------
NameError
    "Distribution is not recognized" for any other function.
IndexError
    When q_anc_cmp holds fewer than n qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, H, X
>>> from talvek_alg.ZOdoveru.comparator import qubit_comparator
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> a, b, anc = machine.qAlloc_many(2), machine.qAlloc_many(2), machine.qAlloc_many(2)
>>> prog = QProg() << H(a) << X(b[0]) << qubit_comparator(a, b, anc, "g")
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, [anc[1]]).items()}
{'0': 0.5, '1': 0.5}
>>> machine.finalize()
)doc";

const char* kQorDoc = R"doc(XOR the OR of two qubits into a third.

Parameters
----------
qbit1, qbit2 : Qubit
    The inputs, restored.
q_res : Qubit
    Flipped where qbit1 or qbit2 is 1.

Returns
-------
QCircuit
    X on all three, Toffoli(qbit1, qbit2, q_res), X on the inputs; its own inverse.
)doc";

const char* kZeroControlDoc = R"doc(Apply a gate or circuit where every control qubit is 0.

Parameters
----------
q_ctr : Qubit or list of Qubit
    The controls, restored.
circuit_input : QGate or QCircuit
    What to apply; left unchanged.

Returns
-------
QCircuit
    X on the controls, circuit_input.control(q_ctr), X on the controls.
)doc";

const char* kQftComparatorDoc = R"doc(Compare the value of a register with an integer in Fourier space.

The register joined with the result qubit (as its top bit) holds x - v' modulo 2^(n+1) after a
subtraction in its Fourier basis, v' being value, or value + 1 for "seq" and "g"; the result qubit
is then the sign of the difference. Adding v' back in the Fourier basis of the register alone
restores the register. No ancilla is needed.

Parameters
----------
value : int
    The constant, the right side of the relation. A constant outside [0, 2^n - 1] gives the same
    answer on every basis state.
q_state : list of Qubit
    The register, n qubits; left unchanged.
q_cmp : Qubit or list of one Qubit
    The result qubit, in state 0.
function : str, default "geq"
    "geq", "g", "seq" or "s".

Returns
-------
QCircuit
    The circuit; q_cmp is 1 exactly where value(q_state) relation value holds.

Raises
------
NameError
    "method is not recognized" for any other function.

Examples
--------
>>> from talvek import CPUQVM, QProg, H
>>> from talvek_alg.ZOdoveru.comparator import qft_comparator
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> x, r = machine.qAlloc_many(2), machine.qAlloc()
>>> prog = QProg() << H(x) << qft_comparator(2, x, r, "seq")
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, [r]).items()}
{'0': 0.25, '1': 0.75}
>>> machine.finalize()
)doc";

const char* kQftQubitComparatorDoc = R"doc(Compare the values of two registers in Fourier space.

The first register, bit i weighing 2^i, controls the subtraction of its value (plus one for "geq"
and "s") from the second register joined with the result qubit; the result qubit is then the sign
of the difference, and the value is added back to the second register alone. When the first
register is the longer one, the roles swap and the relation is mirrored, so that every pair of
values compares correctly. No ancilla is needed.

Parameters
----------
q_state_1 : list of Qubit
    The first register, the left side of the relation; left unchanged.
q_state_2 : list of Qubit
    The second register, the right side; left unchanged.
q_cmp : Qubit or list of one Qubit
    The result qubit, in state 0.
function : str, default "geq"
    "geq", "g", "seq" or "s".

Returns
-------
QCircuit
    The circuit; q_cmp is 1 exactly where value(q_state_1) relation value(q_state_2) holds.

Raises
------
NameError
    "method is not recognized" for any other function.

Examples
--------
>>> from talvek import CPUQVM, QProg, H, X
>>> from talvek_alg.ZOdoveru.comparator import qft_qubit_comparator
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> a, b, r = machine.qAlloc_many(2), machine.qAlloc_many(2), machine.qAlloc()
>>> prog = QProg() << H(a) << X(b[0]) << qft_qubit_comparator(a, b, r, "geq")
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, [r]).items()}
{'0': 0.25, '1': 0.75}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(comparator, m) {
  ModuleSetup setup(m, kModuleDoc);
  m.attr("talvek") = py::module_::import("talvek");
  m.attr("np") = py::module_::import("numpy");

  def_function(m, "int_comparator", &int_comparator, kIntComparatorDoc, py::arg("value"), py::arg("q_state"),
               py::arg("q_anc_cmp"), py::arg("function") = "geq", py::arg("reuse") = false);
  def_function(m, "interpolation_comparator", &interpolation_comparator, kInterpolationComparatorDoc,
               py::arg("value"), py::arg("q_state"), py::arg("q_anc_cmp"), py::arg("function") = "g",
               py::arg("reuse") = false);
  def_function(m, "qubit_comparator", &qubit_comparator, kQubitComparatorDoc, py::arg("q_state_1"),
               py::arg("q_state_2"), py::arg("q_anc_cmp"), py::arg("function") = "geq");
  def_function(m, "_qor", &qor_circuit, kQorDoc, py::arg("qbit1"), py::arg("qbit2"), py::arg("q_res"));
  def_function(m, "_zero_control", &zero_control_circuit, kZeroControlDoc, py::arg("q_ctr"),
               py::arg("circuit_input"));
  def_function(m, "qft_comparator", &qft_comparator, kQftComparatorDoc, py::arg("value"), py::arg("q_state"),
               py::arg("q_cmp"), py::arg("function") = "geq");
  def_function(m, "qft_qubit_comparator", &qft_qubit_comparator, kQftQubitComparatorDoc, py::arg("q_state_1"),
               py::arg("q_state_2"), py::arg("q_cmp"), py::arg("function") = "geq");
}
