#include "talvek/state_vector.hpp"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace talvek {

namespace {

// |z|^2 exactly as x*x + y*y (std::norm may go through a square root).
inline double norm2(cd z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Below this many visited amplitudes a kernel runs on the calling thread only.
constexpr uint64_t kParallelThreshold = uint64_t(1) << 17;

// f(i) for i in [0, count): on the calling thread for small counts, else split statically.
template <class F>
inline void parallel_for(int64_t count, F&& f) {
  if (uint64_t(count) < kParallelThreshold) {
    for (int64_t i = 0; i < count; ++i) f(i);
    return;
  }
#pragma omp parallel for schedule(static)
  for (int64_t i = 0; i < count; ++i) f(i);
}

// Sum of f(i) over [0, count) with per-thread partial sums added in thread order, so the result
// does not depend on scheduling.
template <class F>
inline double parallel_sum(int64_t count, F&& f) {
  if (uint64_t(count) < kParallelThreshold) {
    double s = 0.0;
    for (int64_t i = 0; i < count; ++i) s += f(i);
    return s;
  }
  std::vector<double> partial(size_t(omp_get_max_threads()), 0.0);
#pragma omp parallel
  {
    const int64_t t = omp_get_thread_num(), nt = omp_get_num_threads();
    double s = 0.0;
    for (int64_t i = count * t / nt; i < count * (t + 1) / nt; ++i) s += f(i);
    partial[size_t(t)] = s;
  }
  double total = 0.0;
  for (double s : partial) total += s;
  return total;
}

// An amplitude as a two-lane vector (real, imaginary), so the kernels' complex products compile
// to vector instructions on every target. may_alias: it views the std::complex<double> buffer.
typedef double v2d __attribute__((vector_size(16), may_alias));

// A constant complex factor prepared for products with v2d amplitudes. The product rounds
// exactly like std::complex's (x*u - y*v, x*v + y*u) without the NaN fix-up branches.
struct ComplexFactor {
  v2d re, im;  // (x, x) and (-y, y) for the factor x + iy
  explicit ComplexFactor(cd z) : re{z.real(), z.real()}, im{-z.imag(), z.imag()} {}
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
  parallel_for(int64_t(uint64_t(1) << (n - npos - piece_bits)), [&](int64_t r) {
    const uint64_t base = insert_zero_bits(uint64_t(r) << piece_bits, pos, npos) | fixed_value;
    auto kernel = g;  // a local copy: its constants stay in registers across the stores
    kernel(base, piece);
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
    for_each_piece(n, pos, npos, fixed_value, std::min(npos ? pos[0] : n, kPieceBits), [=](uint64_t base, uint64_t length) {
      for (uint64_t k = 0; k < length; ++k) f(base + k);
    });
    return;
  }
  uint64_t offsets[1 << kBlockBits];
  int noffsets = 0;
  for (uint64_t off = 0; off < (uint64_t(1) << block_bits); ++off)
    if ((off & block_fixed) == (fixed_value & block_fixed)) offsets[noffsets++] = off;
  const int* high = pos + __builtin_popcountll(block_fixed);
  const int nhigh = npos - __builtin_popcountll(block_fixed);
  const uint64_t high_value = fixed_value & ~block_fixed;
  parallel_for(int64_t(uint64_t(1) << (n - block_bits - nhigh)), [&](int64_t r) {
    const uint64_t base = insert_zero_bits(uint64_t(r) << block_bits, high, nhigh) | high_value;
    auto kernel = f;
    for (int j = 0; j < noffsets; ++j) kernel(base + offsets[j]);
  });
}

// Pairs at least this far apart (in amplitudes) are visited in bursts: alternating between two
// streams hundreds of megabytes apart is several times slower than reading each in turn.
constexpr uint64_t kFarPair = uint64_t(1) << 24;

// Calls pair(x, y) on the amplitudes (x, y) = (v[i], v[i + 2^target]) for every i whose target
// bit is 0 and whose control bits are all 1; pair transforms them in place.
template <class Pair>
inline void for_each_pair(int n, uint64_t ctrl, int target, v2d* v, Pair pair) {
  const uint64_t t0 = uint64_t(1) << target;
  int pos[64];
  const int npos = bit_positions(n, ctrl | t0, pos);
  // The lowest fixed bit from the mask itself: the compiler cannot see that pos[0] is set.
  if (t0 >= kFarPair && __builtin_ctzll(ctrl | t0) >= kPieceBits) {
    for_each_piece(n, pos, npos, ctrl, kPieceBits, [=](uint64_t base, uint64_t length) {
      v2d low[uint64_t(1) << kPieceBits];
      v2d *p = v + base, *q = v + base + t0;
      for (uint64_t k = 0; k < length; ++k) low[k] = p[k];
      for (uint64_t k = 0; k < length; ++k) pair(low[k], q[k]);
      for (uint64_t k = 0; k < length; ++k) p[k] = low[k];
    });
    return;
  }
  for_each_index(n, ctrl | t0, ctrl, [=](uint64_t i) { pair(v[i], v[i + t0]); });
}

// Offset of every value of `targets` (element 0 the low bit) within a state index.
std::vector<uint64_t> value_offsets(const std::vector<int>& targets) {
  std::vector<uint64_t> offset(size_t(1) << targets.size(), 0);
  for (size_t v = 0; v < offset.size(); ++v)
    for (size_t j = 0; j < targets.size(); ++j) offset[v] |= (v >> j & 1) << targets[j];
  return offset;
}

// Gathers each group of amplitudes over the targets and scatters it to its permuted places.
void apply_permutation(cd* a, int n, const Op& op) {
  const std::vector<uint64_t> offset = value_offsets(op.targets);
  const size_t dim = offset.size();
  uint64_t tmask = 0;
  for (int t : op.targets) tmask |= uint64_t(1) << t;
  const uint64_t* to = op.permutation->to.data();
  const cd* phase = op.permutation->phase.data();
  std::vector<cd> scratch(dim * size_t(omp_get_max_threads()));
  for_each_index(n, op.ctrl_mask | tmask, op.ctrl_mask, [&](uint64_t i) {
    cd* group = scratch.data() + dim * size_t(omp_get_thread_num());
    for (size_t v = 0; v < dim; ++v) group[v] = a[i | offset[v]];
    for (size_t v = 0; v < dim; ++v) a[i | offset[to[v]]] = phase[v] * group[v];
  });
}

}  // namespace

double copy_seconds(int n, int repeat) {
  StateVector from(n), to(n);
  const int64_t size = int64_t(from.size());
  const cd* src = from.data();
  cd* dst = to.data();
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    const double start = omp_get_wtime();
    parallel_for(size, [=](int64_t i) { dst[i] = src[i]; });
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
  if (align == kHugePage) madvise(amps_, bytes_rounded, MADV_HUGEPAGE);
  cd* a = amps_;
  parallel_for(int64_t(size), [=](int64_t i) { a[i] = 0.0; });
  amps_[0] = 1.0;
}

StateVector::~StateVector() { std::free(amps_); }

void StateVector::load(const std::vector<cd>& amps, const std::vector<int>& positions) {
  cd* a = amps_;
  parallel_for(int64_t(size()), [=](int64_t i) { a[i] = 0.0; });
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
      for_each_index(n_, ctrl | t0 | t1, ctrl | t0, [=](uint64_t i) { std::swap(a[i], a[i - t0 + t1]); });
      break;
    }
    case OpKind::Dense1: {
      if (std::all_of(op.m.begin(), op.m.end(), [](cd z) { return z.imag() == 0.0; })) {
        // A real matrix (H, RY, ...): two products per output instead of four.
        const v2d r00 = v2d{1, 1} * op.m[0].real(), r01 = v2d{1, 1} * op.m[1].real();
        const v2d r10 = v2d{1, 1} * op.m[2].real(), r11 = v2d{1, 1} * op.m[3].real();
        for_each_pair(n_, ctrl, op.t0, v, [=](v2d& x, v2d& y) {
          const v2d a0 = x, a1 = y;
          x = r00 * a0 + r01 * a1;
          y = r10 * a0 + r11 * a1;
        });
        break;
      }
      const ComplexFactor m00(op.m[0]), m01(op.m[1]), m10(op.m[2]), m11(op.m[3]);
      for_each_pair(n_, ctrl, op.t0, v, [=](v2d& x, v2d& y) {
        const v2d a0 = x, a1 = y;
        x = m00 * a0 + m01 * a1;
        y = m10 * a0 + m11 * a1;
      });
      break;
    }
    case OpKind::DenseK: {
      const int k = int(op.targets.size());
      const size_t dim = size_t(1) << k;
      std::vector<uint64_t> offset(dim, 0);
      uint64_t tmask = 0;
      for (size_t v = 0; v < dim; ++v)
        for (int j = 0; j < k; ++j) offset[v] |= (v >> j & 1) << op.targets[j];
      for (int t : op.targets) tmask |= uint64_t(1) << t;
      const cd* m = op.matrix->data();
      // One scratch pair per thread; the kernel body only reads and writes its own group.
      const int threads = omp_get_max_threads();
      std::vector<cd> scratch(2 * dim * size_t(threads));
      for_each_index(n_, ctrl | tmask, ctrl, [&](uint64_t i) {
        cd* in = scratch.data() + 2 * dim * size_t(omp_get_thread_num());
        cd* res = in + dim;
        for (size_t v = 0; v < dim; ++v) in[v] = a[i | offset[v]];
        for (size_t r = 0; r < dim; ++r) {
          cd s = 0.0;
          for (size_t c = 0; c < dim; ++c) s += m[r * dim + c] * in[c];
          res[r] = s;
        }
        for (size_t v = 0; v < dim; ++v) a[i | offset[v]] = res[v];
      });
      break;
    }
    case OpKind::Measure: throw std::logic_error("a measurement collapses the state through measure()");
    case OpKind::PermuteK: apply_permutation(a, n_, op); break;
  }
}

int StateVector::measure(int qubit) {
  const uint64_t t = uint64_t(1) << qubit;
  cd* a = amps_;
  const int64_t size = int64_t(this->size());
  const double p1 = parallel_sum(size, [=](int64_t i) { return (uint64_t(i) & t) ? norm2(a[i]) : 0.0; });
  const int outcome = uniform01() < p1 ? 1 : 0;
  const double keep = outcome ? p1 : 1.0 - p1;
  const double scale = keep > 0 ? 1.0 / std::sqrt(keep) : 0.0;
  parallel_for(size, [=](int64_t i) { a[i] = ((uint64_t(i) & t) != 0) == bool(outcome) ? a[i] * scale : cd(0.0); });
  return outcome;
}

std::vector<double> StateVector::marginal(int k) const {
  const uint64_t width = uint64_t(1) << k, rows = uint64_t(1) << (n_ - k);
  std::vector<double> probs(width, 0.0);
  const cd* a = amps_;
  double* out = probs.data();
  if (rows == 1) {
    parallel_for(int64_t(width), [=](int64_t i) { out[i] = norm2(a[i]); });
    return probs;
  }
  if (size() < kParallelThreshold) {
    for (uint64_t r = 0; r < rows; ++r)
      for (uint64_t j = 0; j < width; ++j) out[j] += norm2(a[(r << k) | j]);
    return probs;
  }
  const int threads = omp_get_max_threads();
  if (width >= uint64_t(threads) * 1024) {
    // Many outcomes: each thread owns a contiguous block of outcomes and walks every row over it.
#pragma omp parallel
    {
      const uint64_t t = uint64_t(omp_get_thread_num()), nt = uint64_t(omp_get_num_threads());
      const uint64_t begin = width * t / nt, end = width * (t + 1) / nt;
      for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t j = begin; j < end; ++j) out[j] += norm2(a[(r << k) | j]);
    }
    return probs;
  }
  // Few outcomes: per-thread partial sums over blocks of rows, added in thread order so that
  // the result does not depend on scheduling.
  std::vector<double> partial(width * size_t(threads), 0.0);
#pragma omp parallel
  {
    const uint64_t t = uint64_t(omp_get_thread_num()), nt = uint64_t(omp_get_num_threads());
    double* mine = partial.data() + width * t;
    for (uint64_t r = rows * t / nt; r < rows * (t + 1) / nt; ++r)
      for (uint64_t j = 0; j < width; ++j) mine[j] += norm2(a[(r << k) | j]);
  }
  for (int t = 0; t < threads; ++t)
    for (uint64_t j = 0; j < width; ++j) out[j] += partial[width * size_t(t) + j];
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
  check_allocation(std::ldexp(16.0, k), "the distribution of " + std::to_string(k) + " measured qubits");
  return draw_counts(marginal(k), shots);
}

}  // namespace talvek
