/*
 * Turns gates into kernel operations on a local qubit numbering. LocalQubits gives each qubit an
 * index in order of first use. A Lowerer maps each gate's qubits to those indices, folds controls
 * into a 64-bit mask and hands one Op per gate to its sink. Measurements get one classical slot
 * per distinct bit, and the program records whether any qubit is used after being measured. lower
 * collects the ops of a gate list into a vector; finish comes last because it moves the program
 * out.
 */
#include "talvek/lowering.hpp"

namespace talvek {

int LocalQubits::index_of(const QubitId& q) {
  // emplace leaves an existing entry alone, so a repeated qubit keeps its first index and order_
  // lists each qubit once.
  auto [it, inserted] = index_.emplace(q, int(order_.size()));
  if (inserted) order_.push_back(q);
  return it->second;
}

int LocalQubits::find(const QubitId& q) const {
  auto it = index_.find(q);
  return it == index_.end() ? -1 : it->second;
}

namespace {

bool is_zero(cd z) { return z.real() == 0.0 && z.imag() == 0.0; }
bool is_one(cd z) { return z.real() == 1.0 && z.imag() == 0.0; }

Op one_qubit_op(const std::array<cd, 4>& m, int target) {
  Op op;
  op.t0 = target;
  // These are exact comparisons. They match because unit_phase is exact at quarter turns, so
  // RZ(pi) becomes a Phase op and X a Flip, while a matrix with any rounding stays Dense1.
  if (is_zero(m[1]) && is_zero(m[2])) {
    op.kind = OpKind::Phase;
    op.m = {m[0], m[3], 0, 0};
  } else if (is_zero(m[0]) && is_zero(m[3]) && is_one(m[1]) && is_one(m[2])) {
    op.kind = OpKind::Flip;
  } else {
    op.kind = OpKind::Dense1;
    op.m = {m[0], m[1], m[2], m[3]};
  }
  return op;
}

// The oracle's permutation as a kernel op; its inverse for a daggered oracle.
Op permutation_op(const OracleMatrix& oracle, bool dagger, std::vector<int> targets) {
  auto perm = std::make_shared<PhasedPermutation>();
  if (!dagger) {
    perm->to = oracle.permutation;
    perm->phase = oracle.phases;
  } else {
    const size_t dim = oracle.permutation.size();
    perm->to.resize(dim);
    perm->phase.resize(dim);
    // The inverse sends each image back to its source with the conjugate phase; for permutation
    // {2, 0, 1}, to becomes {1, 2, 0}.
    for (size_t v = 0; v < dim; ++v) {
      perm->to[oracle.permutation[v]] = v;
      perm->phase[oracle.permutation[v]] = std::conj(oracle.phases[v]);
    }
  }
  Op op;
  op.kind = OpKind::PermuteK;
  op.targets = std::move(targets);
  op.permutation = std::move(perm);
  return op;
}

// A gate wider than a run could be is refused before its qubits are counted out.
void check_width(size_t num_qubits) {
  if (num_qubits > 64) throw OutOfMemory("a run on more than 64 qubits cannot be simulated");
}

}  // namespace

Lowerer::Lowerer(LocalQubits& local, OpSink sink) : local_(local), sink_(std::move(sink)) {}

// Op masks hold one bit per local qubit; a wider run could never be simulated anyway.
int Lowerer::index_of(const QubitId& id) {
  const int idx = local_.index_of(id);
  if (idx >= 64) throw OutOfMemory("a run on more than 64 qubits cannot be simulated");
  return idx;
}

void Lowerer::mark_use(int idx) {
  // Only qubits already measured count; measured_ grows only when a measurement is lowered, so an
  // index past its end was never measured.
  if (idx < int(measured_.size()) && measured_[idx]) program_.acts_after_measure = true;
}

uint64_t Lowerer::control_mask(const std::vector<QubitId>& controls) {
  uint64_t ctrl = 0;
  for (const QubitId& id : controls) {
    const int c = index_of(id);
    mark_use(c);
    ctrl |= uint64_t(1) << c;
  }
  return ctrl;
}

void Lowerer::add(const Gate& gate, bool dagger, uint64_t outer_ctrl) {
  check_width(gate.qubits.size());
  LocalGate g;  // the qubit array is filled as far as needed, not cleared
  g.kind = gate.kind;
  g.dagger = gate.dagger != dagger;
  g.params = gate.params;
  g.num_qubits = gate.qubits.size();
  for (size_t i = 0; i < g.num_qubits; ++i) g.qubits[i] = index_of(gate.qubits[i]);
  g.ctrl = control_mask(gate.controls) | outer_ctrl;
  g.cbit = &gate.cbit;
  g.oracle = gate.oracle.get();
  add(g);
}

void Lowerer::add(const GateView& gate, bool dagger, uint64_t outer_ctrl, const std::vector<QubitId>& table,
                  std::vector<int>& local_of) {
  // local_of caches the local index of each body-table reference and is -1 until first use, so
  // index_of is asked once per reference and qubits are numbered in the order gates use them.
  auto local = [&](uint32_t ref) {
    int& idx = local_of[ref];
    if (idx < 0) idx = index_of(table[ref]);
    return idx;
  };
  check_width(gate.num_qubits());
  LocalGate g;  // the qubit array is filled as far as needed, not cleared
  g.kind = gate.kind();
  g.dagger = gate.dagger() != dagger;
  g.params = gate.params();
  g.num_qubits = gate.num_qubits();
  g.ctrl = outer_ctrl;
  g.cbit = g.kind == GateKind::Measure ? &gate.cbit() : nullptr;
  g.oracle = g.kind == GateKind::Oracle ? gate.oracle().get() : nullptr;
  const uint32_t* refs = gate.qubit_refs();
  for (size_t i = 0; i < g.num_qubits; ++i) g.qubits[i] = local(refs[i]);
  const uint32_t* controls = gate.control_refs();
  for (size_t i = 0; i < gate.num_controls(); ++i) {
    const int c = local(controls[i]);
    mark_use(c);
    g.ctrl |= uint64_t(1) << c;
  }
  add(g);
}

void Lowerer::add(const LocalGate& g) {
  interrupt_.after(0);
  const int* q = g.qubits.data();
  uint64_t ctrl = g.ctrl;
  if (g.kind == GateKind::Measure) {
    // The first measurement of a classical bit gives it the next slot; later ones reuse that slot.
    auto [it, inserted] = slot_of_.emplace(*g.cbit, int(program_.cbits.size()));
    if (inserted) program_.cbits.push_back(*g.cbit);
    Op op;
    op.kind = OpKind::Measure;
    op.t0 = q[0];
    op.slot = it->second;
    // With no sink, slots and measured qubits are still recorded. The measured qubit is not passed
    // to mark_use, so measuring it twice does not count as acting after a measurement.
    if (sink_) sink_(std::move(op));
    if (int(measured_.size()) <= q[0]) measured_.resize(q[0] + 1, 0);
    measured_[q[0]] = 1;
    return;
  }
  for (size_t i = 0; i < g.num_qubits; ++i) mark_use(q[i]);
  if (!sink_ || g.kind == GateKind::I || g.kind == GateKind::BARRIER) return;
  Op op;
  switch (g.kind) {
    case GateKind::CNOT:
    case GateKind::Toffoli:
      op.kind = OpKind::Flip;
      // The last listed qubit is the target and the ones before it join the control mask: for
      // Toffoli on local 0, 1, 2, t0 is 2 and bits 0 and 1 are set.
      op.t0 = q[g.num_qubits - 1];
      for (size_t i = 0; i + 1 < g.num_qubits; ++i) ctrl |= uint64_t(1) << q[i];
      break;
    case GateKind::CR:
      op.kind = OpKind::Phase;
      op.t0 = q[1];
      ctrl |= uint64_t(1) << q[0];
      op.m = {1.0, unit_phase(g.dagger ? -g.params[0] : g.params[0]), 0, 0};
      break;
    case GateKind::SWAP:
      op.kind = OpKind::Swap;
      op.t0 = q[0];
      op.t1 = q[1];
      break;
    case GateKind::Oracle:
      if (!g.oracle->permutation.empty()) {
        op = permutation_op(*g.oracle, g.dagger, std::vector<int>(q, q + g.num_qubits));
        break;
      }
      [[fallthrough]];
    case GateKind::iSWAP:
      op.kind = OpKind::DenseK;
      op.targets.assign(q, q + g.num_qubits);
      // gate_matrix applies the dagger itself, so g.dagger is passed through rather than handled
      // here.
      op.matrix = std::make_shared<const std::vector<cd>>(gate_matrix(g.kind, g.params, g.dagger, g.oracle));
      break;
    default: op = one_qubit_op(one_qubit_matrix(g.kind, g.params, g.dagger), q[0]);
  }
  op.ctrl_mask = ctrl;
  sink_(std::move(op));
}

LoweredProgram Lowerer::finish() { return std::move(program_); }

LoweredProgram lower(const std::vector<Gate>& gates, LocalQubits& local) {
  std::vector<Op> ops;
  ops.reserve(gates.size());
  Lowerer lowerer(local, [&](Op op) { ops.push_back(std::move(op)); });
  for (const Gate& g : gates) lowerer.add(g);
  LoweredProgram out = lowerer.finish();
  out.ops = std::move(ops);
  return out;
}

}  // namespace talvek
