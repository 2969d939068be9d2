#include "talvek/fusion.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace talvek {

namespace {

// Chosen by bench/bench_speed.py: wider blocks save passes but cost 2^width products per amplitude.
std::atomic<int> width_setting{3};

// A diagonal factor's table has 2^qubits entries; factors merge up to this width, so a table
// stays within L1 whatever the run.
constexpr int kDiagonalQubits = 10;
// Factors of one diagonal pass: each costs a product per amplitude.
constexpr size_t kMaxFactors = 32;
// Up to this many qubits a pass costs less than entering a kernel: every block is fused.
constexpr int kSmallState = 10;

// The widest block worth keeping on a state of `qubits` qubits: each operation costs 4^width
// products on the block's matrix against 2^qubits on the state, so a block pays only while it
// is at most half as wide as the state.
int widest_block(int width_setting, int qubits) { return std::min(width_setting, std::max(1, qubits / 2)); }

int popcount(uint64_t mask) { return __builtin_popcountll(mask); }

std::vector<int> positions_of(uint64_t mask) {
  std::vector<int> out;
  for (int b = 0; mask; ++b, mask >>= 1)
    if (mask & 1) out.push_back(b);
  return out;
}

uint64_t targets_mask(const std::vector<int>& targets) {
  uint64_t mask = 0;
  for (int t : targets) mask |= uint64_t(1) << t;
  return mask;
}

// Every qubit the operation reads or writes, controls included.
uint64_t qubits_of(const Op& op) {
  uint64_t mask = op.ctrl_mask;
  switch (op.kind) {
    case OpKind::Swap: mask |= uint64_t(1) << op.t1; [[fallthrough]];
    case OpKind::Phase:
    case OpKind::Flip:
    case OpKind::Dense1:
    case OpKind::Measure: return mask | uint64_t(1) << op.t0;
    case OpKind::DenseK:
    case OpKind::PermuteK: return mask | targets_mask(op.targets);
    case OpKind::Diagonal:
      for (const DiagonalFactor& f : *op.factors) mask |= targets_mask(f.targets);
      return mask;
  }
  return mask;
}

bool is_diagonal(const Op& op) { return op.kind == OpKind::Phase || op.kind == OpKind::Diagonal; }

// The operation as a matrix over `targets` (element 0 the low bit) acting where ctrl_mask is set.
struct MatrixForm {
  std::vector<int> targets;
  std::vector<cd> matrix;  // row-major
};

std::vector<MatrixForm> matrix_forms(const Op& op) {
  switch (op.kind) {
    case OpKind::Phase: return {{{op.t0}, {op.m[0], 0, 0, op.m[1]}}};
    case OpKind::Flip: return {{{op.t0}, {0, 1, 1, 0}}};
    case OpKind::Swap: return {{{op.t0, op.t1}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}}};
    case OpKind::Dense1: return {{{op.t0}, {op.m[0], op.m[1], op.m[2], op.m[3]}}};
    case OpKind::DenseK: return {{op.targets, *op.matrix}};
    case OpKind::PermuteK: {
      const size_t dim = op.permutation->to.size();
      std::vector<cd> m(dim * dim, 0.0);
      for (size_t v = 0; v < dim; ++v) m[op.permutation->to[v] * dim + v] = op.permutation->phase[v];
      return {{op.targets, std::move(m)}};
    }
    case OpKind::Diagonal: {
      std::vector<MatrixForm> out;
      for (const DiagonalFactor& f : *op.factors) {
        const size_t dim = f.phase.size();
        std::vector<cd> m(dim * dim, 0.0);
        for (size_t v = 0; v < dim; ++v) m[v * dim + v] = f.phase[v];
        out.push_back({f.targets, std::move(m)});
      }
      return out;
    }
    case OpKind::Measure: break;
  }
  throw std::logic_error("a measurement has no matrix");
}

// Applies `op` to the matrix u over the qubits `block` (ascending; row and column bit j is
// block[j]), column by column: u becomes op * u.
void apply_to_matrix(const Op& op, const std::vector<int>& block, std::vector<cd>& u) {
  const size_t dim = size_t(1) << block.size();
  auto local_bit = [&](int qubit) {
    return uint64_t(1) << (std::find(block.begin(), block.end(), qubit) - block.begin());
  };
  uint64_t ctrl = 0;
  for (int c : positions_of(op.ctrl_mask)) ctrl |= local_bit(c);
  std::vector<cd> in;
  for (const MatrixForm& form : matrix_forms(op)) {
    const size_t k = size_t(1) << form.targets.size();
    std::vector<uint64_t> offset(k, 0);
    for (size_t v = 0; v < k; ++v)
      for (size_t j = 0; j < form.targets.size(); ++j)
        if (v >> j & 1) offset[v] |= local_bit(form.targets[j]);
    const uint64_t fixed = ctrl | offset[k - 1];
    in.resize(k);
    for (size_t row = 0; row < dim; ++row) {
      if ((row & fixed) != ctrl) continue;
      for (size_t col = 0; col < dim; ++col) {
        for (size_t v = 0; v < k; ++v) in[v] = u[(row | offset[v]) * dim + col];
        for (size_t r = 0; r < k; ++r) {
          cd s = 0.0;
          for (size_t c = 0; c < k; ++c) s += form.matrix[r * k + c] * in[c];
          u[(row | offset[r]) * dim + col] = s;
        }
      }
    }
  }
}

std::vector<cd> identity_matrix(size_t dim) {
  std::vector<cd> u(dim * dim, 0.0);
  for (size_t i = 0; i < dim; ++i) u[i * dim + i] = 1.0;
  return u;
}

// The value of `targets` (a subset of `within`, both ascending) in value v of `within`.
size_t restrict_value(size_t v, const std::vector<int>& within, const std::vector<int>& targets) {
  size_t out = 0;
  for (size_t j = 0, t = 0; j < within.size() && t < targets.size(); ++j)
    if (within[j] == targets[t]) out |= (v >> j & 1) << t++;
  return out;
}

// u over the qubits `from` as a matrix over `to` (a superset), the identity on the added qubits.
std::vector<cd> widen(const std::vector<cd>& u, const std::vector<int>& from, const std::vector<int>& to) {
  const size_t dim = size_t(1) << to.size(), small = size_t(1) << from.size();
  uint64_t added = 0;
  for (size_t j = 0; j < to.size(); ++j)
    if (!std::binary_search(from.begin(), from.end(), to[j])) added |= uint64_t(1) << j;
  std::vector<cd> out(dim * dim, 0.0);
  for (size_t r = 0; r < dim; ++r)
    for (size_t c = 0; c < dim; ++c)
      if ((r & added) == (c & added))
        out[r * dim + c] = u[restrict_value(r, to, from) * small + restrict_value(c, to, from)];
  return out;
}

// A diagonal operation as one factor over its qubits, controls folded in.
DiagonalFactor factor_of(const Op& op) {
  DiagonalFactor f;
  f.targets = positions_of(op.ctrl_mask | uint64_t(1) << op.t0);
  f.phase.assign(size_t(1) << f.targets.size(), 1.0);
  const size_t target_bit = size_t(1) << (std::find(f.targets.begin(), f.targets.end(), op.t0) - f.targets.begin());
  const size_t all = f.phase.size() - 1;
  f.phase[all & ~target_bit] = op.m[0];
  f.phase[all] = op.m[1];
  return f;
}

DiagonalFactor product(const DiagonalFactor& a, const DiagonalFactor& b) {
  DiagonalFactor f;
  f.targets = positions_of(targets_mask(a.targets) | targets_mask(b.targets));
  f.phase.resize(size_t(1) << f.targets.size());
  for (size_t v = 0; v < f.phase.size(); ++v)
    f.phase[v] = a.phase[restrict_value(v, f.targets, a.targets)] * b.phase[restrict_value(v, f.targets, b.targets)];
  return f;
}

class BlockFuser {
 public:
  BlockFuser(int width, int qubits) : width_(widest_block(width, qubits)), qubits_(qubits) {}

  void add(const Op& op) {
    if (op.kind == OpKind::Measure) {
      flush_block();
      flush_run();
      out_.push_back(op);
      return;
    }
    const uint64_t mask = qubits_of(op);
    // A diagonal operation beside the open block commutes with it: it joins the run before it.
    if (is_diagonal(op) && (mask & block_mask_) == 0 && fits_run(op)) return add_to_run(op);
    if (popcount(block_mask_ | mask) <= width_) return add_to_block(op, mask);
    flush_block();
    if (popcount(mask) <= width_) {
      if (is_diagonal(op) && fits_run(op)) return add_to_run(op);
      return add_to_block(op, mask);
    }
    if (is_diagonal(op) && fits_run(op)) return add_to_run(op);
    flush_run();
    out_.push_back(op);
  }

  std::vector<Op> finish() {
    flush_block();
    flush_run();
    return std::move(out_);
  }

 private:
  static bool fits_run(const Op& op) {
    if (op.kind == OpKind::Phase) return popcount(qubits_of(op)) <= kDiagonalQubits;
    return std::all_of(op.factors->begin(), op.factors->end(),
                       [](const DiagonalFactor& f) { return int(f.targets.size()) <= kDiagonalQubits; });
  }

  void add_to_run(const Op& op) {
    const std::vector<DiagonalFactor> factors = op.kind == OpKind::Phase ? std::vector<DiagonalFactor>{factor_of(op)} : *op.factors;
    for (const DiagonalFactor& f : factors) {
      const uint64_t mask = targets_mask(f.targets);
      auto joint = std::find_if(run_.begin(), run_.end(), [&](const DiagonalFactor& g) {
        return popcount(targets_mask(g.targets) | mask) <= kDiagonalQubits;
      });
      if (joint != run_.end()) {
        *joint = product(*joint, f);
        continue;
      }
      if (run_.size() == kMaxFactors) flush_run();
      run_.push_back(f);
    }
    ++run_count_;
    last_in_run_ = op;
  }

  void flush_run() {
    if (run_count_ == 1 && last_in_run_.kind == OpKind::Phase && run_.size() == 1) {
      out_.push_back(last_in_run_);  // one gate alone keeps its own kernel
    } else if (!run_.empty()) {
      Op op;
      op.kind = OpKind::Diagonal;
      op.factors = std::make_shared<const std::vector<DiagonalFactor>>(std::move(run_));
      out_.push_back(std::move(op));
    }
    run_.clear();
    run_count_ = 0;
  }

  // Operations of a block that is not worth fusing, in order; diagonal ones still join runs.
  void add_each(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (is_diagonal(op) && fits_run(op)) {
        add_to_run(op);
        continue;
      }
      flush_run();
      out_.push_back(op);
    }
  }

  // The block's product is kept as it grows, so a block of many operations holds one matrix.
  void add_to_block(const Op& op, uint64_t mask) {
    if ((block_mask_ | mask) != block_mask_) {
      std::vector<int> qubits = positions_of(block_mask_ | mask);
      block_u_ = block_count_ ? widen(block_u_, block_qubits_, qubits) : identity_matrix(size_t(1) << qubits.size());
      block_qubits_ = std::move(qubits);
      block_mask_ |= mask;
    }
    apply_to_matrix(op, block_qubits_, block_u_);
    if (block_ops_.size() < kKeptOps) block_ops_.push_back(op);
    ++block_count_;
  }

  void flush_block() {
    if (block_count_ == 0) return;
    std::vector<Op> ops;
    ops.swap(block_ops_);
    const size_t count = block_count_;
    const std::vector<int> qubits = std::move(block_qubits_);
    std::vector<cd> u = std::move(block_u_);
    block_mask_ = 0;
    block_count_ = 0;
    if (count == 1) {
      if (is_diagonal(ops[0]) && fits_run(ops[0])) return add_to_run(ops[0]);
      flush_run();
      out_.push_back(std::move(ops[0]));
      return;
    }
    const size_t dim = size_t(1) << qubits.size();
    // Exact zeros: products of permutations and diagonals keep them, and a block that rounding
    // made merely close to diagonal is still applied exactly as a dense one.
    std::vector<uint64_t> row_of(dim);
    bool diagonal = true, permutation = true;
    for (size_t c = 0; c < dim && permutation; ++c) {
      int nonzero = 0;
      for (size_t r = 0; r < dim; ++r)
        if (u[r * dim + c] != cd(0.0)) {
          ++nonzero;
          row_of[c] = r;
        }
      permutation = nonzero == 1;
      diagonal = diagonal && permutation && row_of[c] == c;
    }
    if (diagonal) {
      DiagonalFactor f{qubits, std::vector<cd>(dim)};
      for (size_t v = 0; v < dim; ++v) f.phase[v] = u[v * dim + v];
      if (std::all_of(f.phase.begin(), f.phase.end(), [](cd z) { return z == cd(1.0); })) return;
      Op op;
      op.kind = OpKind::Diagonal;
      op.factors = std::make_shared<const std::vector<DiagonalFactor>>(1, std::move(f));
      return add_to_run(op);
    }
    // A dense block over k qubits costs about 2^(k-1) passes in products: on a large state it
    // pays only when it replaces more operations than that.
    if (!permutation && qubits_ > kSmallState && count <= dim / 2) return add_each(ops);
    flush_run();
    Op op;
    op.targets = qubits;
    if (permutation) {
      auto perm = std::make_shared<PhasedPermutation>();
      perm->to = row_of;
      perm->phase.resize(dim);
      for (size_t c = 0; c < dim; ++c) perm->phase[c] = u[row_of[c] * dim + c];
      op.kind = OpKind::PermuteK;
      op.permutation = std::move(perm);
    } else {
      op.kind = OpKind::DenseK;
      op.matrix = std::make_shared<const std::vector<cd>>(std::move(u));
    }
    out_.push_back(std::move(op));
  }

  const int width_;   // the widest block, in qubits
  const int qubits_;  // the run's
  std::vector<Op> out_;
  // The open block: its first operations (all of them while a block may still be left unfused),
  // how many it has, its qubits and their product.
  static constexpr size_t kKeptOps = size_t(1) << (kMaxFusionWidth - 1);
  std::vector<Op> block_ops_;
  size_t block_count_ = 0;
  std::vector<int> block_qubits_;
  std::vector<cd> block_u_;
  uint64_t block_mask_ = 0;
  std::vector<DiagonalFactor> run_;  // diagonal factors waiting to be applied in one pass
  int run_count_ = 0;                // operations merged into them
  Op last_in_run_;
};

}  // namespace

int fusion_width() { return width_setting.load(std::memory_order_relaxed); }

void set_fusion_width(int width) {
  if (width < 1 || width > kMaxFusionWidth)
    throw std::invalid_argument("the fusion width must be from 1 to " + std::to_string(kMaxFusionWidth) + ", not " +
                                std::to_string(width));
  width_setting.store(width);
}

// Width 1 passes operations through unchanged.
struct Fuser::State {
  State(int width, int qubits) : width(width), blocks(width, qubits) {}
  int width;
  BlockFuser blocks;
  std::vector<Op> unfused;
};

Fuser::Fuser(int width, int qubits) : state_(std::make_unique<State>(width, qubits)) {}
Fuser::~Fuser() = default;

void Fuser::add(const Op& op) {
  if (state_->width <= 1) state_->unfused.push_back(op);
  else state_->blocks.add(op);
}

std::vector<Op> Fuser::finish() { return state_->width <= 1 ? std::move(state_->unfused) : state_->blocks.finish(); }

std::vector<Op> fuse(const std::vector<Op>& ops, int width, int qubits) {
  if (width <= 1) return ops;
  Fuser fuser(width, qubits);
  for (const Op& op : ops) fuser.add(op);
  return fuser.finish();
}

}  // namespace talvek
