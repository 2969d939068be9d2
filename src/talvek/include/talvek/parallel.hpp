// The parallel loop every kernel uses. A loop runs on the calling thread unless its work (the
// amplitudes it visits) pays for waking the others; otherwise each thread takes one contiguous
// block of the iterations, so neighbouring amplitudes stay with one core and reductions can add
// per-thread partial sums in thread order (the same result at every thread count).
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace talvek {

// Threads a run uses: OMP_NUM_THREADS (or every core) until set_num_threads; 1 in a child process
// made by fork after the parent used its threads, where the parent's thread pool is unusable.
int num_threads();
// Throws std::invalid_argument unless n >= 1.
void set_num_threads(int n);
// Records that a parallel region ran, so that a forked child knows the pool is gone.
void note_pool_started();

// Below this many visited amplitudes a loop runs on the calling thread only. Between the passes
// of a run the pool's threads are still spinning, so handing them a pass costs a few
// microseconds, about a pass over 2^13 amplitudes; but on a machine whose cores are busy with
// other work every pass also waits for the slowest thread to be scheduled, so small states stay
// on one thread (bench/bench_speed.py: a 16-qubit QAOA circuit runs twice as fast as with a
// threshold of 2^17, a 14-qubit one as fast).
constexpr uint64_t kParallelWork = uint64_t(1) << 15;

// block(begin, end) over consecutive blocks of [0, count), one per thread; `work` is the number
// of amplitudes the whole loop visits.
template <class Block>
inline void parallel_blocks(uint64_t count, uint64_t work, Block&& block) {
  const int threads = work < kParallelWork || count < 2 ? 1 : num_threads();
  if (threads == 1) {
    block(uint64_t(0), count);
    return;
  }
  note_pool_started();
#pragma omp parallel num_threads(threads)
  {
    const uint64_t t = uint64_t(omp_get_thread_num()), nt = uint64_t(omp_get_num_threads());
    // count * t / nt without overflow: count < 2^63 and nt is small.
    const uint64_t begin = count / nt * t + count % nt * t / nt, end = count / nt * (t + 1) + count % nt * (t + 1) / nt;
    if (begin < end) block(begin, end);
  }
}

// f(i) for i in [0, count).
template <class F>
inline void parallel_for(uint64_t count, uint64_t work, F&& f) {
  parallel_blocks(count, work, [&](uint64_t begin, uint64_t end) {
    auto kernel = f;  // a local copy: its constants stay in registers across the stores
    for (uint64_t i = begin; i < end; ++i) kernel(i);
  });
}

// Sum of f(i) over [0, count): partial sums over fixed chunks, added in chunk order, so the
// result is the same at every thread count.
template <class F>
inline double parallel_sum(uint64_t count, F&& f) {
  constexpr uint64_t kChunk = uint64_t(1) << 12;
  std::vector<double> partial(size_t((count + kChunk - 1) / kChunk), 0.0);
  parallel_for(partial.size(), count, [&](uint64_t c) {
    double s = 0.0;
    for (uint64_t i = c * kChunk, end = std::min(count, i + kChunk); i < end; ++i) s += f(i);
    partial[c] = s;
  });
  double total = 0.0;
  for (double s : partial) total += s;
  return total;
}

}  // namespace talvek
