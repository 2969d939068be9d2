#include "talvek/lowering.hpp"

namespace talvek {

int LocalQubits::index_of(const QubitId& q) {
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

Op one_qubit_op(const std::vector<cd>& m, int target) {
  Op op;
  op.t0 = target;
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
Op permutation_op(const Gate& g, std::vector<int> targets) {
  const OracleMatrix& oracle = *g.oracle;
  auto perm = std::make_shared<PhasedPermutation>();
  if (!g.dagger) {
    perm->to = oracle.permutation;
    perm->phase = oracle.phases;
  } else {
    const size_t dim = oracle.permutation.size();
    perm->to.resize(dim);
    perm->phase.resize(dim);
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

}  // namespace

Lowerer::Lowerer(LocalQubits& local, OpSink sink) : local_(local), sink_(std::move(sink)) {}

// Op masks hold one bit per local qubit; a wider run could never be simulated anyway.
int Lowerer::index_of(const QubitId& id) {
  const int idx = local_.index_of(id);
  if (idx >= 64) throw OutOfMemory("a run on more than 64 qubits cannot be simulated");
  return idx;
}

void Lowerer::mark_use(int idx) {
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
  if (dagger) {
    Gate flipped(gate);
    flipped.dagger = !flipped.dagger;
    return add(flipped, false, outer_ctrl);
  }
  const Gate& g = gate;
  std::vector<int> q;
  q.reserve(g.qubits.size());
  for (const QubitId& id : g.qubits) q.push_back(index_of(id));
  uint64_t ctrl = control_mask(g.controls) | outer_ctrl;
  if (g.kind == GateKind::Measure) {
    auto [it, inserted] = slot_of_.emplace(g.cbit, int(program_.cbits.size()));
    if (inserted) program_.cbits.push_back(g.cbit);
    Op op;
    op.kind = OpKind::Measure;
    op.t0 = q[0];
    op.slot = it->second;
    sink_(std::move(op));
    if (int(measured_.size()) <= q[0]) measured_.resize(q[0] + 1, 0);
    measured_[q[0]] = 1;
    return;
  }
  for (int idx : q) mark_use(idx);
  if (g.kind == GateKind::I || g.kind == GateKind::BARRIER) return;
  Op op;
  switch (g.kind) {
    case GateKind::CNOT:
    case GateKind::Toffoli:
      op.kind = OpKind::Flip;
      op.t0 = q.back();
      for (size_t i = 0; i + 1 < q.size(); ++i) ctrl |= uint64_t(1) << q[i];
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
        op = permutation_op(g, q);
        break;
      }
      [[fallthrough]];
    case GateKind::iSWAP:
      op.kind = OpKind::DenseK;
      op.targets = q;
      op.matrix = std::make_shared<const std::vector<cd>>(gate_matrix(g));
      break;
    default: op = one_qubit_op(gate_matrix(g), q[0]);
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
