#include "talvek/state_vector.hpp"

#include "talvek/parallel.hpp"
#include "talvek/testing.hpp"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace talvek {

namespace {

// An amplitude as a two-lane vector (real, imaginary), so the kernels' complex products compile
// to vector instructions on every target. may_alias: it views the std::complex<double> buffer.
typedef double v2d __attribute__((vector_size(16), may_alias));

// A constant complex factor prepared for products with v2d amplitudes. The product rounds
// exactly like std::complex's (x*u - y*v, x*v + y*u) without the NaN fix-up branches.
struct ComplexFactor {
  v2d re, im;  // (x, x) and (-y, y) for the factor x + iy
  explicit ComplexFactor(cd z) : re{z.real(), z.real()}, im{-z.imag(), z.imag()} {}
  explicit ComplexFactor(v2d z) : re{z[0], z[0]}, im{-z[1], z[1]} {}
  // The lanes swapped by element access rather than a shuffle builtin, which GCC gained only
  // in version 12; both compilers emit the same single shuffle instruction for it.
  v2d operator*(v2d a) const { return re * a + im * v2d{a[1], a[0]}; }
};

// Inserts a zero bit at each of the ascending positions pos[0..npos) of k.
inline uint64_t insert_zero_bits(uint64_t k, const int* pos, int npos) {
  for (int j = 0; j < npos; ++j) {
    const uint64_t low = k & ((uint64_t(1) << pos[j]) - 1);
    k = ((k >> pos[j]) << (pos[j] + 1)) | low;
  }
  return k;
}

constexpr int kPieceBits = 10;

// Calls g(base, length) for consecutive pieces of the indices i < 2^n with
// (i & fixed_mask) == fixed_value, when no fixed bit lies below `piece_bits` (<= kPieceBits): a
// piece is `length` = 2^piece_bits consecutive indices. Runs longer than a piece (gates on high
// qubits) are cut so that they still spread over threads.
template <class G>
inline void for_each_piece(int n, const int* pos, int npos, uint64_t fixed_value, int piece_bits, G&& g) {
  const uint64_t piece = uint64_t(1) << piece_bits;
  parallel_for(uint64_t(1) << (n - npos - piece_bits), uint64_t(1) << n, [=](uint64_t r) mutable {
    g(insert_zero_bits(r << piece_bits, pos, npos) | fixed_value, piece);
  });
}

// The positions of the set bits of mask below n, ascending; returns their count.
inline int bit_positions(int n, uint64_t mask, int* pos) {
  int npos = 0;
  for (int b = 0; b < n; ++b)
    if (mask >> b & 1) pos[npos++] = b;
  return npos;
}

// Calls f(i) for every index i < 2^n with (i & fixed_mask) == fixed_value.
// When no fixed bit is among the lowest kBlockBits, indices run contiguously in pieces below the
// lowest fixed bit. Otherwise the state is walked in aligned blocks of 2^kBlockBits amplitudes,
// visiting the precomputed offsets that match inside each block, so a gate on qubit 0 or 1 does
// not pay a bit insertion per amplitude. OpenMP splits the outer loop of large states.
template <class F>
inline void for_each_index(int n, uint64_t fixed_mask, uint64_t fixed_value, F&& f) {
  constexpr int kBlockBits = 3;
  int pos[64];
  const int npos = bit_positions(n, fixed_mask, pos);
  const int block_bits = std::min(n, kBlockBits);
  const uint64_t block_fixed = fixed_mask & ((uint64_t(1) << block_bits) - 1);
  if (block_fixed == 0) {
    note_path(KernelPath::IndicesInPieces);
    for_each_piece(n, pos, npos, fixed_value, std::min(npos ? pos[0] : n, kPieceBits), [=](uint64_t base, uint64_t length) mutable {
      for (uint64_t k = 0; k < length; ++k) f(base + k);
    });
    return;
  }
  note_path(KernelPath::IndicesInBlocks);
  uint64_t offsets[1 << kBlockBits];
  int noffsets = 0;
  for (uint64_t off = 0; off < (uint64_t(1) << block_bits); ++off)
    if ((off & block_fixed) == (fixed_value & block_fixed)) offsets[noffsets++] = off;
  const int* high = pos + __builtin_popcountll(block_fixed);
  const int nhigh = npos - __builtin_popcountll(block_fixed);
  const uint64_t high_value = fixed_value & ~block_fixed;
  parallel_for(uint64_t(1) << (n - block_bits - nhigh), uint64_t(1) << n, [&, f](uint64_t r) mutable {
    const uint64_t base = insert_zero_bits(r << block_bits, high, nhigh) | high_value;
    for (int j = 0; j < noffsets; ++j) f(base + offsets[j]);
  });
}

// Pairs at least 2^far_pair_bits apart (in amplitudes) are visited in bursts: alternating between
// two streams hundreds of megabytes apart is several times slower than reading each in turn.
constexpr int kFarPairBits = 24;
static_assert(kPieceBits == kPieceBitsLeast, "the burst path stages one piece");
std::atomic<int> far_pair_bits{kFarPairBits};

// Calls pair(x, y) on the amplitudes (x, y) = (v[i], v[i + 2^target]) for every i whose target
// bit is 0 and whose control bits are all 1; pair transforms them in place.
template <class Pair>
inline void for_each_pair(int n, uint64_t ctrl, int target, v2d* v, Pair pair) {
  const uint64_t t0 = uint64_t(1) << target;
  int pos[64];
  const int npos = bit_positions(n, ctrl | t0, pos);
  // The lowest fixed bit from the mask itself: the compiler cannot see that pos[0] is set.
  if (target >= far_pair_bits.load(std::memory_order_relaxed) && __builtin_ctzll(ctrl | t0) >= kPieceBits) {
    note_path(KernelPath::PairsFar);
    for_each_piece(n, pos, npos, ctrl, kPieceBits, [=](uint64_t base, uint64_t length) {
      v2d low[uint64_t(1) << kPieceBits];
      v2d *p = v + base, *q = v + base + t0;
      for (uint64_t k = 0; k < length; ++k) low[k] = p[k];
      for (uint64_t k = 0; k < length; ++k) pair(low[k], q[k]);
      for (uint64_t k = 0; k < length; ++k) p[k] = low[k];
    });
    return;
  }
  if (target < kPieceBits && (ctrl & ((uint64_t(1) << kPieceBits) - 1)) == 0) {
    // Pieces of contiguous amplitudes holding both halves of every pair, walked with the pair
    // distance known at compile time for the lowest targets, so that their loops vectorise as
    // well as those of higher targets.
    note_path(KernelPath::PairsInPiece);
    const int nctrl = bit_positions(n, ctrl, pos);
    auto walk = [&](auto stride) {
      for_each_piece(n, pos, nctrl, ctrl, std::min(n, kPieceBits), [=](uint64_t base, uint64_t length) mutable {
        const uint64_t d = decltype(stride)::value ? uint64_t(decltype(stride)::value) : t0;
        v2d* p = v + base;
        for (uint64_t k = 0; k < length; k += 2 * d)
          for (uint64_t j = 0; j < d; ++j) pair(p[k + j], p[k + j + d]);
      });
    };
    switch (target) {
      case 0: walk(std::integral_constant<int, 1>()); break;
      case 1: walk(std::integral_constant<int, 2>()); break;
      case 2: walk(std::integral_constant<int, 4>()); break;
      default: walk(std::integral_constant<int, 0>());
    }
    return;
  }
  note_path(KernelPath::PairsByIndex);
  for_each_index(n, ctrl | t0, ctrl, [=](uint64_t i) mutable { pair(v[i], v[i + t0]); });
}

// Gathers each group of amplitudes over the targets and scatters it to its permuted places.
void apply_permutation(cd* a, int n, const Op& op) {
  note_path(KernelPath::Permutation);
  const std::vector<uint64_t> offset = value_offsets(op.targets);
  const size_t dim = offset.size();
  const uint64_t* to = op.permutation->to.data();
  const cd* phase = op.permutation->phase.data();
  WorkerScratch<cd> scratch(dim);
  for_each_index(n, op.ctrl_mask | targets_mask(op.targets), op.ctrl_mask, [&, mine = scratch.view()](uint64_t i) {
                   cd* group = mine.data();
                   for (size_t v = 0; v < dim; ++v) group[v] = a[i | offset[v]];
                   for (size_t v = 0; v < dim; ++v) a[i | offset[to[v]]] = phase[v] * group[v];
                 });
}

// A dense matrix over K targets, sizes fixed at compile time so that the group of 2^K amplitudes
// and the matrix stay in registers and L1.
template <int K>
void apply_dense_fixed(v2d* v, int n, uint64_t ctrl, const std::vector<int>& targets, const cd* m) {
  constexpr int dim = 1 << K;
  constexpr KernelPath kPaths[] = {KernelPath::Matrix2, KernelPath::Matrix3, KernelPath::Matrix4};
  note_path(kPaths[K - 2]);
  uint64_t offset[dim];
  for (int x = 0; x < dim; ++x) {
    offset[x] = 0;
    for (int j = 0; j < K; ++j) offset[x] |= uint64_t(x >> j & 1) << targets[j];
  }
  v2d re[dim * dim], im[dim * dim];  // the lanes of ComplexFactor, row-major
  for (int e = 0; e < dim * dim; ++e) {
    re[e] = v2d{m[e].real(), m[e].real()};
    im[e] = v2d{-m[e].imag(), m[e].imag()};
  }
  for_each_index(n, ctrl | targets_mask(targets), ctrl, [=](uint64_t i) {
    v2d in[dim], swapped[dim];
    for (int c = 0; c < dim; ++c) {
      in[c] = v[i | offset[c]];
      swapped[c] = v2d{in[c][1], in[c][0]};
    }
    for (int r = 0; r < dim; ++r) {
      v2d acc = re[r * dim] * in[0] + im[r * dim] * swapped[0];
      for (int c = 1; c < dim; ++c) acc += re[r * dim + c] * in[c] + im[r * dim + c] * swapped[c];
      v[i | offset[r]] = acc;
    }
  });
}

// Any number of targets: the group gathered into scratch held once per thread.
void apply_dense_any(cd* a, int n, uint64_t ctrl, const std::vector<int>& targets, const cd* m) {
  note_path(KernelPath::MatrixAny);
  const std::vector<uint64_t> offset = value_offsets(targets);
  const size_t dim = offset.size();
  WorkerScratch<cd> scratch(2 * dim);
  for_each_index(n, ctrl | targets_mask(targets), ctrl, [&, mine = scratch.view()](uint64_t i) {
    cd *in = mine.data(), *res = in + dim;
    for (size_t x = 0; x < dim; ++x) in[x] = a[i | offset[x]];
    for (size_t r = 0; r < dim; ++r) {
      cd s = 0.0;
      for (size_t c = 0; c < dim; ++c) s += m[r * dim + c] * in[c];
      res[r] = s;
    }
    for (size_t x = 0; x < dim; ++x) a[i | offset[x]] = res[x];
  });
}

// A two-qubit matrix that is the identity on |00> and |11> (iSWAP and its powers, the XY-mixer
// gates): a 2x2 rotation of the |01>, |10> pairs, half the state, two products per amplitude.
bool is_middle_rotation(const cd* m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const bool middle = (r == 1 || r == 2) && (c == 1 || c == 2);
      if (!middle && m[r * 4 + c] != (r == c ? cd(1.0) : cd(0.0))) return false;
    }
  return true;
}

void apply_middle_rotation(v2d* v, int n, uint64_t ctrl, int low, int high, const cd* m) {
  note_path(KernelPath::MiddleRotation);
  const uint64_t t_low = uint64_t(1) << low, t_high = uint64_t(1) << high;
  const ComplexFactor m11(m[5]), m12(m[6]), m21(m[9]), m22(m[10]);
  for_each_index(n, ctrl | t_low | t_high, ctrl | t_low, [=](uint64_t i) {
    const uint64_t j = i - t_low + t_high;
    const v2d x = v[i], y = v[j];
    v[i] = m11 * x + m12 * y;
    v[j] = m21 * x + m22 * y;
  });
}

void apply_dense(cd* a, int n, const Op& op) {
  v2d* v = reinterpret_cast<v2d*>(a);
  const cd* m = op.matrix->data();
  switch (op.targets.size()) {
    case 2:
      if (is_middle_rotation(m)) return apply_middle_rotation(v, n, op.ctrl_mask, op.targets[0], op.targets[1], m);
      return apply_dense_fixed<2>(v, n, op.ctrl_mask, op.targets, m);
    case 3: return apply_dense_fixed<3>(v, n, op.ctrl_mask, op.targets, m);
    case 4: return apply_dense_fixed<4>(v, n, op.ctrl_mask, op.targets, m);
    default: return apply_dense_any(a, n, op.ctrl_mask, op.targets, m);
  }
}

// One pass multiplying every amplitude by its diagonal factors. A factor's value index is gathered
// from the amplitude index in two parts: its targets below kPieceBits through a table per piece
// offset, the rest once per piece; the product of the factors of a piece is formed in scratch.
void apply_diagonal(v2d* v, int n, const std::vector<DiagonalFactor>& factors) {
  note_path(KernelPath::Diagonal);
  const int piece_bits = std::min(n, kPieceBits);
  const uint64_t piece = uint64_t(1) << piece_bits;
  struct Lookup {
    const cd* phase;
    std::vector<uint32_t> low_index;           // by offset within a piece
    std::vector<std::pair<int, int>> high;     // (state bit, value bit) of targets above
  };
  std::vector<Lookup> lookups;
  for (const DiagonalFactor& f : factors) {
    Lookup l{f.phase.data(), std::vector<uint32_t>(piece, 0), {}};
    for (size_t j = 0; j < f.targets.size(); ++j) {
      if (f.targets[j] >= piece_bits) {
        l.high.emplace_back(f.targets[j], int(j));
        continue;
      }
      for (uint64_t k = 0; k < piece; ++k) l.low_index[k] |= uint32_t((k >> f.targets[j] & 1) << j);
    }
    lookups.push_back(std::move(l));
  }
  parallel_for(uint64_t(1) << (n - piece_bits), uint64_t(1) << n, [&](uint64_t r) {
    const uint64_t base = r << piece_bits;
    v2d product[uint64_t(1) << kPieceBits];
    for (size_t f = 0; f < lookups.size(); ++f) {
      const Lookup& l = lookups[f];
      uint64_t high = 0;
      for (const auto& [bit, j] : l.high) high |= (base >> bit & 1) << j;
      const v2d* phase = reinterpret_cast<const v2d*>(l.phase) + high;
      const uint32_t* low = l.low_index.data();
      if (f == 0)
        for (uint64_t k = 0; k < piece; ++k) product[k] = phase[low[k]];
      else
        for (uint64_t k = 0; k < piece; ++k) product[k] = ComplexFactor(product[k]) * phase[low[k]];
    }
    v2d* p = v + base;
    for (uint64_t k = 0; k < piece; ++k) p[k] = ComplexFactor(product[k]) * p[k];
  });
}

}  // namespace

int set_far_pair_bits(int bits) {
  if (bits < kPieceBitsLeast || bits > 63)
    throw std::invalid_argument("the far-pair distance is 2^" + std::to_string(kPieceBitsLeast) + " to 2^63 amplitudes, not 2^" +
                                std::to_string(bits));
  return far_pair_bits.exchange(bits);
}

double copy_seconds(int n, int repeat) {
  StateVector from(n), to(n);
  const uint64_t size = from.size();
  const cd* src = from.data();
  cd* dst = to.data();
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const double start = omp_get_wtime();
    parallel_for(size, size, [=](uint64_t i) { dst[i] = src[i]; });
    best = std::min(best, omp_get_wtime() - start);
  }
  return best;
}

StateVector::StateVector(int n) : n_(n), amps_(nullptr) {
  if (n < 0 || n > 50) throw OutOfMemory("a state of " + std::to_string(n) + " qubits cannot be simulated");
  const double bytes = std::ldexp(double(sizeof(cd)), n);
  check_allocation(bytes, "simulating " + std::to_string(n) + " qubits");
  const size_t size = size_t(1) << n;
  // Large states are backed by huge pages where the system allows: gates on high qubits pair
  // amplitudes far apart, which otherwise costs a TLB miss per access.
  constexpr size_t kHugePage = size_t(1) << 21;
  const size_t align = size * sizeof(cd) >= kHugePage ? kHugePage : 64;
  const size_t bytes_rounded = std::max((size * sizeof(cd) + align - 1) / align * align, align);
  amps_ = static_cast<cd*>(std::aligned_alloc(align, bytes_rounded));
  if (!amps_) throw OutOfMemory("could not allocate the state of " + std::to_string(n) + " qubits");
#ifdef MADV_HUGEPAGE
  if (align == kHugePage) madvise(amps_, bytes_rounded, MADV_HUGEPAGE);
#endif
  cd* a = amps_;
  parallel_for(size, size, [=](uint64_t i) { a[i] = 0.0; });
  amps_[0] = 1.0;
}

StateVector::~StateVector() { std::free(amps_); }

void StateVector::load(const std::vector<cd>& amps, const std::vector<int>& positions) {
  cd* a = amps_;
  parallel_for(size(), size(), [=](uint64_t i) { a[i] = 0.0; });
  for (uint64_t i = 0; i < amps.size(); ++i) {
    uint64_t idx = 0;
    for (size_t j = 0; j < positions.size(); ++j) idx |= (i >> j & 1) << positions[j];
    amps_[idx] = amps[i];
  }
}

void StateVector::apply(const Op& op) {
  cd* a = amps_;
  v2d* v = reinterpret_cast<v2d*>(amps_);
  const uint64_t ctrl = op.ctrl_mask, t0 = uint64_t(1) << op.t0;
  switch (op.kind) {
    case OpKind::Phase: {
      const ComplexFactor d0(op.m[0]), d1(op.m[1]);
      if (op.m[0] == cd(1.0)) {
        note_path(KernelPath::PhaseOneHalf);
        for_each_index(n_, ctrl | t0, ctrl | t0, [=](uint64_t i) { v[i] = d1 * v[i]; });
      } else {
        for_each_pair(n_, ctrl, op.t0, v, [=](v2d& x, v2d& y) {
          x = d0 * x;
          y = d1 * y;
        });
      }
      break;
    }
    case OpKind::Flip:
      for_each_pair(n_, ctrl, op.t0, v, [](v2d& x, v2d& y) { std::swap(x, y); });
      break;
    case OpKind::Swap: {
      const uint64_t t1 = uint64_t(1) << op.t1;
      note_path(KernelPath::Swap);
      for_each_index(n_, ctrl | t0 | t1, ctrl | t0, [=](uint64_t i) { std::swap(a[i], a[i - t0 + t1]); });
      break;
    }
    case OpKind::Dense1: {
      if (std::all_of(op.m.begin(), op.m.end(), [](cd z) { return z.imag() == 0.0; })) {
        // A real matrix (H, RY, ...): two products per output instead of four.
        note_path(KernelPath::RealMatrix1);
        const v2d r00 = v2d{1, 1} * op.m[0].real(), r01 = v2d{1, 1} * op.m[1].real();
        const v2d r10 = v2d{1, 1} * op.m[2].real(), r11 = v2d{1, 1} * op.m[3].real();
        for_each_pair(n_, ctrl, op.t0, v, [=](v2d& x, v2d& y) {
          const v2d a0 = x, a1 = y;
          x = r00 * a0 + r01 * a1;
          y = r10 * a0 + r11 * a1;
        });
        break;
      }
      note_path(KernelPath::ComplexMatrix1);
      const ComplexFactor m00(op.m[0]), m01(op.m[1]), m10(op.m[2]), m11(op.m[3]);
      for_each_pair(n_, ctrl, op.t0, v, [=](v2d& x, v2d& y) {
        const v2d a0 = x, a1 = y;
        x = m00 * a0 + m01 * a1;
        y = m10 * a0 + m11 * a1;
      });
      break;
    }
    case OpKind::DenseK: apply_dense(a, n_, op); break;
    case OpKind::Measure: throw std::logic_error("a measurement collapses the state through measure()");
    case OpKind::PermuteK: apply_permutation(a, n_, op); break;
    case OpKind::Diagonal: apply_diagonal(v, n_, *op.factors); break;
  }
}

// The weight of the 1 half also reads the 0 half (weight_in_part), so that one check refuses a
// NaN or infinite amplitude anywhere in the state before anything is drawn.
int StateVector::measure(int qubit) {
  const uint64_t t = uint64_t(1) << qubit;
  cd* a = amps_;
  const uint64_t size = this->size();
  const double p1 = parallel_sum(size, [=](uint64_t i) { return weight_in_part(a[i], i & t); });
  check_drawable(p1);
  const int outcome = uniform01() < p1 ? 1 : 0;
  const double keep = outcome ? p1 : 1.0 - p1;
  const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
  parallel_for(size, size, [=](uint64_t i) { a[i] = ((i & t) != 0) == bool(outcome) ? a[i] * scale : cd(0.0); });
  return outcome;
}

std::vector<double> StateVector::marginal(int k) const {
  const uint64_t width = uint64_t(1) << k, rows = uint64_t(1) << (n_ - k);
  std::vector<double> probs(width, 0.0);
  const cd* a = amps_;
  double* out = probs.data();
  if (rows == 1) {
    note_path(KernelPath::MarginalOfAll);
    parallel_for(width, width, [=](uint64_t i) { out[i] = norm2(a[i]); });
    return probs;
  }
  if (width >= 8192) {
    // Many outcomes: each thread owns a contiguous block of outcomes and walks every row over it.
    note_path(KernelPath::MarginalOfMany);
    parallel_blocks(width, size(), [=](uint64_t begin, uint64_t end) {
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = begin; j < end; ++j) out[j] += norm2(a[(r << k) | j]);
    });
    return probs;
  }
  // Few outcomes: partial sums over a fixed number of groups of rows, added in group order, so
  // that the result does not depend on the thread count.
  note_path(KernelPath::MarginalOfFew);
  const uint64_t groups = std::min<uint64_t>(rows, 64);
  std::vector<double> partial(width * groups, 0.0);
  double* sums = partial.data();
  parallel_for(groups, size(), [=](uint64_t g) {
    double* mine = sums + width * g;
    for (uint64_t r = rows * g / groups; r < rows * (g + 1) / groups; ++r)
      for (uint64_t j = 0; j < width; ++j) mine[j] += norm2(a[(r << k) | j]);
  });
  for (uint64_t g = 0; g < groups; ++g)
    for (uint64_t j = 0; j < width; ++j) out[j] += partial[width * g + j];
  return probs;
}

LowAmplitudes StateVector::amplitudes(int k) const {
  const uint64_t width = uint64_t(1) << k;
  LowAmplitudes out;
  out.values.assign(amps_, amps_ + width);
  for (uint64_t i = width; i < size(); ++i) out.weight_above += norm2(amps_[i]);
  return out;
}

ValueCounts StateVector::sample(int k, uint64_t shots) const {
  check_allocation(std::ldexp(double(sizeof(double)), k), "the distribution of " + std::to_string(k) + " measured qubits");
  return draw_counts(marginal(k), shots);
}

}  // namespace talvek
