#include "talvek/fusion.hpp"
#include "talvek/testing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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
  out.reserve(size_t(popcount(mask)));
  for (int b = 0; mask; ++b, mask >>= 1)
    if (mask & 1) out.push_back(b);
  return out;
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

// Bits of `value` at the set positions of `select`, packed from the low end: the value of some
// qubits within a value of more, or a qubit mask in a block's local numbering.
uint64_t gather_bits(uint64_t value, uint64_t select) {
  uint64_t out = 0;
  for (uint64_t bit = 1; select; bit <<= 1, select &= select - 1)
    if (value & select & (~select + 1)) out |= bit;
  return out;
}

constexpr size_t kMaxBlockDim = size_t(1) << kMaxFusionWidth;
constexpr std::array<cd, 4> kFlipMatrix{0.0, 1.0, 1.0, 0.0};
constexpr std::array<cd, 16> kSwapMatrix{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};

// The product of a block's operations: a row-major matrix over the qubits of `mask()` (bit j of
// a row or column index is the j-th lowest of them). Its storage is kept from block to block,
// so that adding an operation allocates nothing once the widest block has been seen.
class BlockMatrix {
 public:
  uint64_t mask() const { return mask_; }
  size_t dim() const { return dim_; }
  cd at(size_t row, size_t col) const { return u_[row * dim_ + col]; }
  const cd* data() const { return u_.data(); }

  // The identity over the qubits of `mask`.
  void reset(uint64_t mask) {
    mask_ = mask;
    dim_ = size_t(1) << popcount(mask);
    u_.assign(dim_ * dim_, 0.0);
    for (size_t i = 0; i < dim_; ++i) u_[i * dim_ + i] = 1.0;
  }

  // The matrix over the qubits of `mask` (a superset of mask()), the identity on the added ones.
  void widen(uint64_t mask) {
    const size_t dim = size_t(1) << popcount(mask);
    const uint64_t kept = gather_bits(mask_, mask);  // the present qubits' bits in the wider numbering
    std::array<size_t, kMaxBlockDim> present_value;
    for (size_t v = 0; v < dim; ++v) present_value[v] = gather_bits(v, kept);
    spare_.assign(dim * dim, 0.0);
    for (size_t r = 0; r < dim; ++r)
      for (size_t c = 0; c < dim; ++c)
        if ((r & ~kept) == (c & ~kept)) spare_[r * dim + c] = u_[present_value[r] * dim_ + present_value[c]];
    u_.swap(spare_);
    mask_ = mask;
    dim_ = dim;
  }

  // The matrix becomes op times it; the qubits of op are among mask().
  void apply(const Op& op) {
    const uint64_t ctrl = local(op.ctrl_mask);
    switch (op.kind) {
      case OpKind::Phase: {
        const std::array<cd, 4> m{op.m[0], 0.0, 0.0, op.m[1]};
        return apply_form<2>(&op.t0, 1, m.data(), ctrl);
      }
      case OpKind::Flip: return apply_form<2>(&op.t0, 1, kFlipMatrix.data(), ctrl);
      case OpKind::Dense1: return apply_form<2>(&op.t0, 1, op.m.data(), ctrl);
      case OpKind::Swap: {
        const int targets[2] = {op.t0, op.t1};
        return apply_form<4>(targets, 2, kSwapMatrix.data(), ctrl);
      }
      case OpKind::DenseK:
        return apply_form<kMaxBlockDim>(op.targets.data(), op.targets.size(), op.matrix->data(), ctrl);
      case OpKind::PermuteK:
        return apply_form<kMaxBlockDim>(op.targets.data(), op.targets.size(), permutation_matrix(*op.permutation), ctrl);
      case OpKind::Diagonal:
        for (const DiagonalFactor& f : *op.factors)
          apply_form<kMaxBlockDim>(f.targets.data(), f.targets.size(), diagonal_matrix(f.phase), ctrl);
        return;
      case OpKind::Measure: break;
    }
    throw std::logic_error("a measurement has no matrix");
  }

 private:
  uint64_t local(uint64_t qubits) const { return gather_bits(qubits, mask_); }
  uint64_t local_bit(int qubit) const { return uint64_t(1) << popcount(mask_ & ((uint64_t(1) << qubit) - 1)); }

  // Applies the row-major matrix `m` over `targets` (element 0 the low bit; at most `Size` values)
  // where every bit of the local mask `ctrl` is set, column by column of the block's matrix.
  template <size_t Size>
  void apply_form(const int* targets, size_t count, const cd* m, uint64_t ctrl) {
    const size_t k = size_t(1) << count;
    std::array<uint64_t, Size> offset{};
    for (size_t v = 0; v < k; ++v)
      for (size_t j = 0; j < count; ++j)
        if (v >> j & 1) offset[v] |= local_bit(targets[j]);
    const uint64_t fixed = ctrl | offset[k - 1];
    std::array<cd, Size> in;
    for (size_t row = 0; row < dim_; ++row) {
      if ((row & fixed) != ctrl) continue;
      for (size_t col = 0; col < dim_; ++col) {
        for (size_t v = 0; v < k; ++v) in[v] = u_[(row | offset[v]) * dim_ + col];
        for (size_t r = 0; r < k; ++r) {
          cd s = 0.0;
          for (size_t c = 0; c < k; ++c) s += m[r * k + c] * in[c];
          u_[(row | offset[r]) * dim_ + col] = s;
        }
      }
    }
  }

  const cd* permutation_matrix(const PhasedPermutation& p) {
    const size_t k = p.to.size();
    form_.assign(k * k, 0.0);
    for (size_t v = 0; v < k; ++v) form_[p.to[v] * k + v] = p.phase[v];
    return form_.data();
  }

  const cd* diagonal_matrix(const std::vector<cd>& phase) {
    const size_t k = phase.size();
    form_.assign(k * k, 0.0);
    for (size_t v = 0; v < k; ++v) form_[v * k + v] = phase[v];
    return form_.data();
  }

  uint64_t mask_ = 0;
  size_t dim_ = 1;
  std::vector<cd> u_;
  std::vector<cd> spare_;  // the next matrix while widening
  std::vector<cd> form_;   // a dense form of a permutation or diagonal operation
};

// A phase gate as a diagonal over its qubits, controls included, with phase 1 where a control
// is 0.
struct PhaseGateTable {
  explicit PhaseGateTable(const Op& op)
      : op(op), mask(qubits_of(op)), all((uint64_t(1) << popcount(mask)) - 1),
        target(gather_bits(uint64_t(1) << op.t0, mask)) {}
  cd at(uint64_t value) const { return value == all ? op.m[1] : value == (all & ~target) ? op.m[0] : cd(1.0); }
  DiagonalFactor factor() const {
    DiagonalFactor f{positions_of(mask), std::vector<cd>(all + 1)};
    for (uint64_t v = 0; v <= all; ++v) f.phase[v] = at(v);
    return f;
  }

  const Op& op;
  const uint64_t mask, all, target;
};

// A diagonal factor (its targets ascending) seen the same way.
struct FactorTable {
  explicit FactorTable(const DiagonalFactor& f) : f(f), mask(targets_mask(f.targets)) {}
  cd at(uint64_t value) const { return f.phase[value]; }
  DiagonalFactor factor() const { return f; }

  const DiagonalFactor& f;
  const uint64_t mask;
};

// `f` over the qubits of its own and of `mask`, constant along the added qubits.
void widen(DiagonalFactor& f, uint64_t mask) {
  const uint64_t present = targets_mask(f.targets);
  if ((mask & ~present) == 0) return;
  const uint64_t all = present | mask;
  const uint64_t kept = gather_bits(present, all);
  std::vector<cd> phase(size_t(1) << popcount(all));
  for (size_t v = 0; v < phase.size(); ++v) phase[v] = f.phase[gather_bits(v, kept)];
  f.targets = positions_of(all);
  f.phase = std::move(phase);
}

// The dense matrices of the last blocks emitted: a block equal to one of them, bit for bit, shares
// its matrix, so that a program repeating a short stretch holds each of its blocks once.
class RecentMatrices {
 public:
  std::shared_ptr<const std::vector<cd>> share(const BlockMatrix& u) {
    const size_t size = u.dim() * u.dim();
    for (const auto& m : recent_)
      if (m && m->size() == size && std::memcmp(m->data(), u.data(), size * sizeof(cd)) == 0) return m;
    auto m = std::make_shared<const std::vector<cd>>(u.data(), u.data() + size);
    recent_[next_++ % recent_.size()] = m;
    return m;
  }

 private:
  std::array<std::shared_ptr<const std::vector<cd>>, 8> recent_;
  size_t next_ = 0;
};

class BlockFuser {
 public:
  BlockFuser(int width, int qubits)
      : width_(widest_block(width, qubits)), qubits_(qubits), kept_ops_(qubits > kSmallState ? kKeptOps : 1) {}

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
    if (op.kind == OpKind::Phase) {
      add_factor(PhaseGateTable(op));
    } else {
      for (const DiagonalFactor& f : *op.factors) add_factor(FactorTable(f));
    }
    if (run_ops_++ == 0) first_in_run_ = op;
  }

  // Multiplies the diagonal `d` into the first factor of the run it can join, or starts a factor.
  template <class Table>
  void add_factor(const Table& d) {
    auto joint = std::find_if(run_.begin(), run_.end(), [&](const DiagonalFactor& g) {
      return popcount(targets_mask(g.targets) | d.mask) <= kDiagonalQubits;
    });
    if (joint == run_.end()) {
      if (run_.size() == kMaxFactors) flush_run();
      run_.push_back(d.factor());
      return;
    }
    widen(*joint, d.mask);
    const uint64_t select = gather_bits(d.mask, targets_mask(joint->targets));
    for (size_t v = 0; v < joint->phase.size(); ++v) joint->phase[v] *= d.at(gather_bits(v, select));
  }

  void flush_run() {
    if (run_ops_ == 1 && first_in_run_.kind == OpKind::Phase) {
      out_.push_back(first_in_run_);  // one gate alone keeps its own kernel
    } else if (!run_.empty()) {
      Op op;
      op.kind = OpKind::Diagonal;
      op.factors = std::make_shared<const std::vector<DiagonalFactor>>(std::move(run_));
      out_.push_back(std::move(op));
    }
    run_.clear();
    run_ops_ = 0;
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

  // The block's product is kept as it grows, so a block of many operations holds one matrix; it
  // starts with the second operation, since a block of one is left as it is.
  void add_to_block(const Op& op, uint64_t mask) {
    block_mask_ |= mask;
    if (block_count_ == 1) {
      block_.reset(block_mask_);
      block_.apply(block_ops_[0]);
    } else if (block_count_ > 1 && block_mask_ != block_.mask()) {
      block_.widen(block_mask_);
    }
    if (block_count_ > 0) block_.apply(op);
    if (block_count_ < kept_ops_) block_ops_.push_back(op);
    ++block_count_;
  }

  void flush_block() {
    if (block_count_ == 0) return;
    emit_block();
    block_mask_ = 0;
    block_ops_.clear();
    block_count_ = 0;
  }

  // The open block as what pays most: its one operation, a diagonal factor, its operations one
  // by one, a phased permutation or a dense matrix.
  void emit_block() {
    if (block_count_ == 1) return add_each(block_ops_);
    const size_t dim = block_.dim();
    // Exact zeros: products of permutations and diagonals keep them, and a block that rounding
    // made merely close to diagonal is still applied exactly as a dense one.
    std::array<uint64_t, kMaxBlockDim> row_of;
    bool diagonal = true, permutation = true;
    for (size_t c = 0; c < dim && permutation; ++c) {
      int nonzero = 0;
      for (size_t r = 0; r < dim; ++r)
        if (block_.at(r, c) != cd(0.0)) {
          ++nonzero;
          row_of[c] = r;
        }
      permutation = nonzero == 1;
      diagonal = diagonal && permutation && row_of[c] == c;
    }
    if (diagonal) {
      DiagonalFactor f{positions_of(block_.mask()), std::vector<cd>(dim)};
      for (size_t v = 0; v < dim; ++v) f.phase[v] = block_.at(v, v);
      if (std::all_of(f.phase.begin(), f.phase.end(), [](cd z) { return z == cd(1.0); })) return;
      Op op;
      op.kind = OpKind::Diagonal;
      op.factors = std::make_shared<const std::vector<DiagonalFactor>>(1, std::move(f));
      return add_to_run(op);
    }
    // A dense block over k qubits costs about 2^(k-1) passes in products: on a large state it
    // pays only when it replaces more operations than that.
    if (!permutation && qubits_ > kSmallState && block_count_ <= dim / 2) return add_each(block_ops_);
    flush_run();
    Op op;
    op.targets = positions_of(block_.mask());
    if (permutation) {
      auto perm = std::make_shared<PhasedPermutation>();
      perm->to.assign(row_of.begin(), row_of.begin() + dim);
      perm->phase.resize(dim);
      for (size_t c = 0; c < dim; ++c) perm->phase[c] = block_.at(row_of[c], c);
      op.kind = OpKind::PermuteK;
      op.permutation = std::move(perm);
    } else {
      op.kind = OpKind::DenseK;
      op.matrix = recent_.share(block_);
    }
    out_.push_back(std::move(op));
  }

  const int width_;   // the widest block, in qubits
  const int qubits_;  // the run's
  std::vector<Op> out_;
  // The open block: its first operations, how many it has and their product. A block may be
  // left unfused only on a large state, and then all of its operations are kept; otherwise the
  // first is kept, for a block that stays one operation.
  static constexpr size_t kKeptOps = kMaxBlockDim / 2;
  const size_t kept_ops_;
  std::vector<Op> block_ops_;
  size_t block_count_ = 0;
  uint64_t block_mask_ = 0;
  BlockMatrix block_;  // from the second operation on
  RecentMatrices recent_;
  std::vector<DiagonalFactor> run_;  // diagonal factors waiting to be applied in one pass
  int run_ops_ = 0;                  // operations merged into them
  Op first_in_run_;
};

}  // namespace

int fusion_width() { return width_setting.load(std::memory_order_relaxed); }

int set_fusion_width(int width) {
  if (width < 1 || width > kMaxFusionWidth)
    throw std::invalid_argument("the fusion width must be from 1 to " + std::to_string(kMaxFusionWidth) + ", not " +
                                std::to_string(width));
  return width_setting.exchange(width);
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
