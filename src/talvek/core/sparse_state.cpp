#include "talvek/sparse_state.hpp"
#include "talvek/testing.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace talvek {

namespace {

inline uint64_t low_mask(int k) { return k >= 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1; }

// The number of values of k qubits, for a result holding one per value: the machine checks the
// memory first, so this only keeps the shift defined for a caller that did not.
size_t value_count(int k) {
  if (k >= 63) throw OutOfMemory("the values of " + std::to_string(k) + " qubits cannot be listed");
  return size_t(1) << k;
}

// The value of `targets` in a state index (element 0 the low bit).
inline size_t value_of(uint64_t index, const std::vector<int>& targets) {
  size_t v = 0;
  for (size_t j = 0; j < targets.size(); ++j) v |= size_t(index >> targets[j] & 1) << j;
  return v;
}

// Open addressing (linear probing) from the base of a group of entries, its index with the
// targets cleared, to the group's number. A base has a cleared bit, so it is never all ones,
// which marks a free slot.
class GroupTable {
 public:
  static constexpr uint64_t kFree = ~uint64_t(0);

  // Room for `groups` groups at a load of at most one half.
  explicit GroupTable(size_t groups) {
    int bits = 4;
    while ((size_t(1) << bits) < 2 * groups) ++bits;
    shift_ = 64 - bits;
    bases_.assign(size_t(1) << bits, kFree);
    numbers_.resize(size_t(1) << bits);
  }
  static double bytes_for(size_t groups) { return 4.0 * double(groups) * (sizeof(uint64_t) + sizeof(size_t)); }

  // The number of `base`; a new base gets `next` and sets `added`.
  size_t find_or_add(uint64_t base, size_t next, bool& added) {
    const size_t mask = bases_.size() - 1;
    // Fibonacci hashing: bases that differ only in high bits still land far apart.
    for (size_t slot = size_t((base * 0x9E3779B97F4A7C15ull) >> shift_);; slot = (slot + 1) & mask) {
      if (bases_[slot] == base) {
        added = false;
        return numbers_[slot];
      }
      if (bases_[slot] == kFree) {
        bases_[slot] = base;
        numbers_[slot] = next;
        added = true;
        return next;
      }
    }
  }

 private:
  int shift_;
  std::vector<uint64_t> bases_;
  std::vector<size_t> numbers_;
};

// "a sparse state of 40 qubits with at least 1099511627776 amplitudes"
std::string sparse_text(int n, const char* bound, double amplitudes) {
  return "a sparse state of " + std::to_string(n) + " qubits with " + bound + " " + number_text(amplitudes) +
         " amplitudes";
}

}  // namespace

SparseState::SparseState(int n) : n_(n) {
  if (n < 0 || n > 64) throw OutOfMemory("a state of " + std::to_string(n) + " qubits cannot be simulated");
  entries_.push_back({0, 1.0});
}

void SparseState::load(const std::vector<cd>& amps, const std::vector<int>& positions) {
  entries_.clear();
  for (uint64_t i = 0; i < amps.size(); ++i) {
    if (norm2(amps[i]) < kNegligibleWeight) continue;
    uint64_t index = 0;
    for (size_t j = 0; j < positions.size(); ++j) index |= (i >> j & 1) << positions[j];
    entries_.push_back({index, amps[i]});
  }
}

void SparseState::apply(const Op& op) {
  const uint64_t ctrl = op.ctrl_mask, t0 = uint64_t(1) << op.t0;
  switch (op.kind) {
    case OpKind::Phase:
      note_path(KernelPath::SparsePhase);
      for (Entry& e : entries_) {
        if ((e.index & ctrl) != ctrl) continue;
        const cd factor = op.m[e.index & t0 ? 1 : 0];
        if (factor != cd(1.0)) e.amp *= factor;
      }
      break;
    case OpKind::Flip:
      note_path(KernelPath::SparseFlip);
      for (Entry& e : entries_)
        if ((e.index & ctrl) == ctrl) e.index ^= t0;
      break;
    case OpKind::Swap: {
      const uint64_t both = t0 | uint64_t(1) << op.t1;
      note_path(KernelPath::SparseSwap);
      for (Entry& e : entries_) {
        const uint64_t bits = e.index & both;
        if ((e.index & ctrl) == ctrl && bits != 0 && bits != both) e.index ^= both;
      }
      break;
    }
    case OpKind::Dense1: apply_matrix(ctrl, {op.t0}, op.m.data()); break;
    case OpKind::DenseK: apply_matrix(ctrl, op.targets, op.matrix->data()); break;
    case OpKind::PermuteK: apply_permutation(op); break;
    case OpKind::Diagonal:
      note_path(KernelPath::SparseDiagonal);
      for (Entry& e : entries_)
        for (const DiagonalFactor& f : *op.factors) e.amp *= f.phase[value_of(e.index, f.targets)];
      break;
    case OpKind::Measure: throw std::logic_error("a measurement collapses the state through measure()");
  }
}

// A bijection of basis states: entries are relabelled in place and stay distinct.
void SparseState::apply_permutation(const Op& op) {
  note_path(KernelPath::SparsePermutation);
  const std::vector<uint64_t> offset = value_offsets(op.targets);
  const uint64_t tmask = offset.back();
  const std::vector<uint64_t>& to = op.permutation->to;
  const std::vector<cd>& phase = op.permutation->phase;
  for (Entry& e : entries_) {
    if ((e.index & op.ctrl_mask) != op.ctrl_mask) continue;
    const size_t v = value_of(e.index, op.targets);
    e.index = (e.index & ~tmask) | offset[to[v]];
    e.amp = phase[v] * e.amp;
  }
}

// Entries that differ only in the targets form a group; each group's amplitudes are multiplied
// by the matrix as a column of `dim` values, and the results that are not negligible kept (NaN
// ones too: dropped, they would leave a state that samples as if nothing were wrong).
void SparseState::apply_matrix(uint64_t ctrl, const std::vector<int>& targets, const cd* m) {
  note_path(KernelPath::SparseMatrix);
  const size_t dim = size_t(1) << targets.size();
  const std::vector<uint64_t> offset = value_offsets(targets);
  const uint64_t tmask = offset.back();
  size_t acted = 0;
  for (const Entry& e : entries_) acted += (e.index & ctrl) == ctrl;
  // Every acted-on entry may open a group of dim results; check that much before allocating.
  const double bound = double(entries_.size() - acted) + double(acted) * double(dim);
  check_allocation(bound * sizeof(Entry) + double(acted) * double(dim) * sizeof(cd) + GroupTable::bytes_for(acted),
                   sparse_text(n_, "up to", bound));
  try {
    std::vector<Entry> next;
    next.reserve(entries_.size());
    GroupTable table(acted);
    std::vector<uint64_t> bases;
    std::vector<cd> columns;  // dim amplitudes per group, by value of the targets
    for (const Entry& e : entries_) {
      if ((e.index & ctrl) != ctrl) {
        next.push_back(e);
        continue;
      }
      bool added;
      const size_t group = table.find_or_add(e.index & ~tmask, bases.size(), added);
      if (added) {
        bases.push_back(e.index & ~tmask);
        columns.resize(columns.size() + dim, cd(0.0));
      }
      columns[group * dim + value_of(e.index, targets)] = e.amp;
    }
    std::vector<size_t> present;  // the values a group holds: most groups hold few of dim
    for (size_t group = 0; group < bases.size(); ++group) {
      const cd* in = columns.data() + group * dim;
      present.clear();
      for (size_t c = 0; c < dim; ++c)
        if (in[c] != cd(0.0)) present.push_back(c);
      for (size_t r = 0; r < dim; ++r) {
        cd s = 0.0;
        for (size_t c : present) s += m[r * dim + c] * in[c];
        if (!(norm2(s) < kNegligibleWeight)) next.push_back({bases[group] | offset[r], s});
      }
    }
    entries_.swap(next);
  } catch (const OutOfMemory&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(sparse_text(n_, "up to", bound) + " does not fit in the memory available");
  }
}

// As the dense measure(): one check of the 1 half's weight, which shows the 0 half's NaN too.
int SparseState::measure(int qubit) {
  const uint64_t t = uint64_t(1) << qubit;
  double p1 = 0.0;
  for (const Entry& e : entries_) p1 += weight_in_part(e.amp, e.index & t);
  check_drawable(p1);
  const int outcome = uniform01() < p1 ? 1 : 0;
  const double keep = outcome ? p1 : 1.0 - p1;
  const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
  auto other_half = [&](const Entry& e) { return ((e.index & t) != 0) != bool(outcome); };
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), other_half), entries_.end());
  for (Entry& e : entries_) e.amp *= scale;
  return outcome;
}

std::vector<double> SparseState::marginal(int k) const {
  std::vector<double> probs(value_count(k), 0.0);
  const uint64_t mask = low_mask(k);
  for (const Entry& e : entries_) probs[e.index & mask] += norm2(e.amp);
  return probs;
}

LowAmplitudes SparseState::amplitudes(int k) const {
  LowAmplitudes out;
  out.values.assign(value_count(k), cd(0.0));
  for (const Entry& e : entries_) {
    if ((e.index & ~low_mask(k)) == 0) out.values[e.index] = e.amp;
    else out.weight_above += norm2(e.amp);
  }
  return out;
}

// Draws from the values the entries hold only, so a wide measured register costs no more than
// the entries themselves. The weights are checked before they are sorted: NaN has no order.
ValueCounts SparseState::sample(int k, uint64_t shots) const {
  const uint64_t mask = low_mask(k);
  std::vector<std::pair<uint64_t, double>> by_value;
  by_value.reserve(entries_.size());
  double weight = 0.0;
  for (const Entry& e : entries_) {
    by_value.emplace_back(e.index & mask, norm2(e.amp));
    weight += by_value.back().second;
  }
  check_drawable(weight);
  std::sort(by_value.begin(), by_value.end());
  std::vector<uint64_t> values;
  std::vector<double> probs;
  for (const auto& [value, p] : by_value) {
    if (values.empty() || values.back() != value) {
      values.push_back(value);
      probs.push_back(0.0);
    }
    probs.back() += p;
  }
  ValueCounts counts = draw_counts(std::move(probs), shots);
  for (auto& [position, count] : counts) position = values[position];
  return counts;
}

// Follows which qubits hold the same value in every entry ("known" bits). Diagonal operations and
// permutations keep the number of entries; a matrix on known targets, under controls known to be
// 1, multiplies it by the rows its column keeps (every entry splits alike). A matrix that meets
// a qubit of unknown value may merge entries, so the bound stops growing there.
SparseState::PeakBound::PeakBound(const SparseState& start) : count_(double(start.entries_.size())), peak_(count_) {
  const uint64_t value = start.entries_.empty() ? 0 : start.entries_[0].index;
  known_ = low_mask(start.n_);
  bits_ = value;
  for (const Entry& e : start.entries_) {
    known_ &= ~(e.index ^ value);
    least_weight_ = std::min(least_weight_, norm2(e.amp));
  }
}

bool SparseState::PeakBound::add(const Op& op) {
  if (done_ || op.kind == OpKind::Measure) return !(done_ = true);
  if (op.kind == OpKind::Phase || op.kind == OpKind::Diagonal) return true;
  if (op.ctrl_mask & known_ & ~bits_) return true;  // a control known to be 0: the op does nothing
  const bool acts = (op.ctrl_mask & ~known_) == 0;
  std::vector<int> targets = op.targets;
  if (op.kind != OpKind::DenseK && op.kind != OpKind::PermuteK) targets = {op.t0};
  if (op.kind == OpKind::Swap) targets.push_back(op.t1);
  const std::vector<uint64_t> offset = value_offsets(targets);
  const uint64_t tmask = offset.back();
  const bool targets_known = (tmask & ~known_) == 0;
  const size_t v = value_of(bits_, targets);
  switch (op.kind) {
    case OpKind::Flip:
    case OpKind::Swap:
    case OpKind::PermuteK: {
      if (!acts || !targets_known) {
        known_ &= ~tmask;
        break;
      }
      const size_t to = op.kind == OpKind::Flip ? v ^ 1 : op.kind == OpKind::Swap ? (v >> 1 | (v & 1) << 1)
                                                                               : op.permutation->to[v];
      bits_ = (bits_ & ~tmask) | offset[to];
      break;
    }
    case OpKind::Dense1:
    case OpKind::DenseK: {
      if (!acts || !targets_known) return !(done_ = true);
      const cd* m = op.kind == OpKind::Dense1 ? op.m.data() : op.matrix->data();
      const size_t dim = offset.size();
      size_t kept = 0, row = 0, nonzero = 0;
      double smallest = 1.0;
      for (size_t r = 0; r < dim; ++r) {
        const double w = norm2(m[r * dim + v]);
        nonzero += w != 0.0;
        if (w * least_weight_ < kNegligibleWeight) continue;
        ++kept;
        row = r;
        smallest = std::min(smallest, w);
      }
      if (kept == 0) return !(done_ = true);
      if (nonzero == 1) bits_ = (bits_ & ~tmask) | offset[row];
      else known_ &= ~tmask;
      count_ *= double(kept);
      least_weight_ *= smallest;
      peak_ = std::max(peak_, count_);
      break;
    }
    case OpKind::Phase:
    case OpKind::Diagonal:
    case OpKind::Measure: break;
  }
  return true;
}

double SparseState::least_peak(const std::vector<Op>& ops) const {
  PeakBound bound(*this);
  for (const Op& op : ops)
    if (!bound.add(op)) break;
  return bound.peak();
}

void SparseState::check_room(double entries) const {
  check_allocation(entries * sizeof(Entry), sparse_text(n_, "at least", entries));
}

std::unique_ptr<StateVector> SparseState::to_dense() const {
  auto dense = std::make_unique<StateVector>(n_);
  cd* a = dense->data();
  a[0] = 0.0;
  for (const Entry& e : entries_) a[e.index] = e.amp;
  return dense;
}

}  // namespace talvek
