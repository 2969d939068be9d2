// The parallel loop every kernel uses, on the framework's own pool of threads.
//
// A pass is cut into more pieces than the threads that run it, and each thread claims the next
// piece as it goes, so a thread the system does not schedule (its core busy with other work)
// holds up at most the one piece it claimed: the running threads take the rest. The calling
// thread takes part and returns when every piece is done; a thread woken too late for a pass
// finds nothing left to claim and takes no part in it. Idle threads spin only briefly between
// passes before they sleep, giving their cores back. Reductions add partial sums over fixed
// pieces in order, so results are the same at every thread count and however the pieces were
// shared out.
//
// Handing a pass over. One caller at a time holds the pool. Three words carry a pass: the claim
// word (the pass's generation, the next piece to hand out), the seat word (the generation, the
// workers that may still join) and the count of finished pieces; the pass's fields (its call,
// context, count and piece count) sit beside them. The caller
//   1. closes the last pass: its claim word gets a next piece above any piece count;
//   2. then, after a release fence, writes the new pass's fields, its seats and a zero count;
//   3. then publishes it: the claim word gets the new generation and piece 0.
// A thread claims a piece by reading the claim word, then the fields, then (after an acquire
// fence) compare-and-swapping the claim word from what it read to the next piece. A late thread,
// one that read the claim word of a pass that has since ended, may read the next pass's fields,
// but then its swap must see the close of step 1 (the fences order it before those fields) and
// fails: a piece runs only with the fields of the pass whose claim word it swapped, and each
// piece index is swapped past exactly once. Only claimed pieces count as finished, and the caller
// returns when all have, so no thread runs a piece of a pass after its caller went on. A thread
// joins a pass only by taking one of its seats with a swap on the seat word, which fails once
// the generation has moved on. Generations have 40 bits: a thread would have to stall across
// 2^40 passes to meet its own pass's word again. A worker that goes to sleep counts itself
// asleep before its last look at the claim word, and the caller looks at that count after
// publishing (both sequentially consistent), so either the worker sees the pass or it is woken.
//
// The team of a pass is the smallest of three counts:
// - its work's share: a small state does not wake every core (kWorkPerThread);
// - num_threads();
// - the cores left free: the machine's CPUs less the threads other than the pool's own that the
//   system has running or ready to run (its count of runnable threads), read afresh at most
//   every kRecountSeconds. Threads of this process count too: a numerical library's threads
//   spinning for a while after a product hold up a pass as another program's do. A machine
//   whose cores are all busy runs passes on the calling thread from the first pass on, with
//   nothing to time. Where the affinity mask leaves out some of the machine's CPUs (a job
//   bound to its cores), that count also holds threads that cannot run on ours: the cores left
//   are then the mask's less its cores that other threads kept busy over the last window of
//   the system's per-CPU times (busy_cores_elsewhere), or less the count where that is lower.
// Contention the count cannot see (other programs bound to our cores, a host's other guests)
// is caught by timing: TeamGovernor sends passes of a size to the calling thread while the team
// loses against it. A pass that needs more threads than the last pass left spinning is not
// judged (the first of a process, the first after a pause: the first of a run, a probe after
// passes run alone): starting or waking threads is paid once per pause, not by every pass the
// team would run, and the first pass of a run also pays for the state's fresh pages, which the
// calling thread's own pieces need not show.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace talvek {

// Threads a run may use: set_num_threads if called; else OMP_NUM_THREADS when set, or else the
// CPUs this process may use (its affinity mask and cgroup CPU quota), each bounded by a limit
// the OpenMP runtime was given since (omp_set_num_threads, as thread-pool limiters do), read
// again for every run. Never more than the machine's CPUs; 1 in a child process made by fork
// after the parent ran threads (the child has none of the parent's threads).
int num_threads();
// Throws std::invalid_argument unless n >= 1.
void set_num_threads(int n);

// CPUs the cgroup CPU quotas named in `self_cgroup` (a /proc/<pid>/cgroup file) allow under the
// cgroup file systems mounted at `cgroup_root`, rounded up; 0 when no quota applies.
int cgroup_cpu_limit(const std::string& self_cgroup, const std::string& cgroup_root);

// Below this much work per thread (amplitudes visited) a thread does not pay for waking it: a
// pass of `work` amplitudes runs on at most work / kWorkPerThread threads, and on the calling
// thread alone below twice that. Below 2^15 amplitudes (tens of microseconds on one core) no
// team gained in our measurements.
constexpr uint64_t kWorkPerThread = uint64_t(1) << 14;
// Pieces a pass is cut into per thread of its team.
constexpr uint64_t kPiecesPerThread = 8;
// How old the count of busy cores may be when a pass is sized by it. Reading it costs a few
// microseconds, a small share of a millisecond of passes; load that starts meanwhile is
// noticed within that time.
constexpr double kRecountSeconds = 1e-3;

// Threads other than the caller's that the system has running or ready to run, from the text of
// its load report (/proc/loadavg, whose fourth field "runnable/total" counts every runnable
// thread of the machine, the reader's own included) less `own`, the caller's own runnable
// threads; never below 0. -1 when the text holds no such count.
int runnable_elsewhere(const std::string& loadavg, int own);

// Cores among `cpus` that threads other than the caller's own kept busy between two readings of
// the system's per-CPU times (/proc/stat, in ticks_per_second), `seconds` apart, in which the
// caller's own threads ran for `own_seconds` (they run on those cores too); rounded, from 0 to
// the number of cpus. -1 when either text lacks one of the cpus.
int busy_cores_elsewhere(const std::string& before, const std::string& after, const std::vector<int>& cpus,
                         double seconds, double own_seconds, long ticks_per_second);

// Decides, for passes of one size, whether the next one runs on the team or on the calling thread
// alone. Each pass run on the team whose threads were all awake when it started is judged: its
// wall time against an estimate of what the calling thread alone would have taken (its own time
// per piece times the pieces). A pass that took longer than that estimate means the team is
// being held up (its cores are busy with other work), so the next passes run on the calling
// thread; then one pass probes the team again. The passes run alone after a loss are the
// backoff; each loss doubles it (up to kLongestBackoff passes), each gain halves it. A loss
// that repeats (the probe loses too) means lasting contention, where a loss costs far more than
// a gain saves (a thread the system does not schedule holds a pass for a whole time slice): then
// the passes run alone are also enough that the probe's loss is at most a tenth of their time. A
// single loss among gains is taken for what it mostly is on a quiet machine, a thread held up
// once, and costs only the backoff. A pass that had to start or wake threads is not judged: the
// next pass on the team, its threads then awake, is. Kept apart from the clock so that tests can
// feed it made-up measurements.
class TeamGovernor {
 public:
  static constexpr uint32_t kFirstBackoff = 4;
  static constexpr uint32_t kLongestBackoff = 1024;
  static constexpr double kProbeShare = 10;

  // Whether the next pass runs on the team; a pass it refuses counts towards the backoff.
  bool use_team() {
    if (serial_left_ == 0) return true;
    --serial_left_;
    return false;
  }
  // The measurement of a pass run on the team; `woke_threads` when it had to start or wake some.
  void record(double team_seconds, double serial_estimate, bool woke_threads) {
    if (woke_threads) return;
    if (team_seconds <= serial_estimate) {
      backoff_ = std::max(backoff_ / 2, kFirstBackoff);
      lost_last_ = false;
      return;
    }
    const double amortised = !lost_last_ ? 0
                             : serial_estimate > 0 ? kProbeShare * (team_seconds / serial_estimate - 1)
                                                   : kLongestBackoff;
    serial_left_ = std::max(backoff_, uint32_t(std::min(std::ceil(amortised), double(kLongestBackoff))));
    backoff_ = std::min(2 * backoff_, kLongestBackoff);
    lost_last_ = true;
  }

 private:
  uint32_t serial_left_ = 0;
  uint32_t backoff_ = kFirstBackoff;
  bool lost_last_ = false;  // the last pass judged lost
};

// Runs call(context, begin, end) over pieces covering [0, count) on a team sized by `work`, the
// amplitudes the whole pass visits; returns when every piece is done.
using PieceCall = void (*)(void*, uint64_t, uint64_t) noexcept;
void run_pieces(uint64_t count, uint64_t work, PieceCall call, void* context);

// Index of the calling thread within the pool: 0 for any thread not of the pool, else from 1 to
// max_workers() - 1. Threads of one pass have distinct indices.
int worker_index();
// One more than the largest worker_index(): the machine's CPUs.
int max_workers();

// block(begin, end) over consecutive blocks of [0, count); `work` is the number of amplitudes
// the whole loop visits. A block must not throw: the pass has no way to hand an exception back.
template <class Block>
inline void parallel_blocks(uint64_t count, uint64_t work, Block&& block) {
  using B = std::remove_reference_t<Block>;
  run_pieces(count, work, [](void* b, uint64_t begin, uint64_t end) noexcept { (*static_cast<B*>(b))(begin, end); },
             static_cast<void*>(&block));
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

// Scratch of `size` elements for each thread that can take part in a pass, allocated before the
// pass (an allocation failing inside one would end the process). Kernels capture a View by
// value: the loops above copy their kernel once per block on the thread that runs the block, and
// a copied View points at that thread's own scratch, so finding it costs once per block.
template <class T>
class WorkerScratch {
 public:
  class View {
   public:
    explicit View(WorkerScratch* owner) : owner_(owner), data_(owner->mine()) {}
    View(const View& other) : owner_(other.owner_), data_(owner_->mine()) {}
    View& operator=(const View&) = delete;
    T* data() const { return data_; }

   private:
    WorkerScratch* owner_;
    T* data_;
  };

  explicit WorkerScratch(size_t size) : size_(size), all_(size * size_t(max_workers())) {}
  View view() { return View(this); }

 private:
  T* mine() { return all_.data() + size_ * size_t(worker_index()); }

  size_t size_;
  std::vector<T> all_;
};

}  // namespace talvek
