// Hooks for tests of the core and of the binding, in one place: they pin choices the core
// otherwise makes on its own (the back end of a run, the fusion width, the distance from which
// amplitude pairs are visited in bursts, whether passes run on threads) and report which back
// ends, kernel paths and teams ran, so that a test about one kernel provably reaches it on a
// small state, and a test about threads provably runs them however busy the machine is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvek/base.hpp"      // available_memory, cgroup_headroom: fed made-up cgroup trees by the tests
#include "talvek/fusion.hpp"    // fusion_width(), read by the tests beside set_fusion_width
#include "talvek/gate.hpp"
#include "talvek/parallel.hpp"  // cgroup_cpu_limit, runnable_elsewhere: fed made-up reports by the tests

namespace talvek {

// Process-wide: the back end of the runs that start from now on. Automatic lets each run choose
// (and move on); Dense or Sparse holds every run to one. Returns the previous choice.
enum class BackendChoice { Automatic, Dense, Sparse };
BackendChoice force_backend(BackendChoice choice);
// The back ends the calling thread's last run used, in order.
std::vector<BackendChoice> last_run_backends();

// Process-wide: the widest block the fuser builds (1 turns fusion off); throws
// std::invalid_argument outside 1..kMaxFusionWidth. Returns the previous width.
int set_fusion_width(int width);
// The passes a run of `gates` makes at the current fusion width (measurements left out).
int64_t pass_count(const std::vector<Gate>& gates);

// Process-wide: pairs of amplitudes at least 2^bits apart are visited in bursts by the dense
// back end. Tests lower it so that the path runs on a dozen qubits; throws std::invalid_argument
// outside kPieceBitsLeast..63. Returns the previous value.
constexpr int kPieceBitsLeast = 10;
int set_far_pair_bits(int bits);

// Process-wide: while on, every pass whose work would be shared among threads runs on its team
// (as many threads as the thread setting and its work allow), whatever the count of busy cores
// and the timing guard would decide, so that a busy machine does not hide a fault of threads
// sharing a pass. Returns the previous setting.
bool force_team(bool on);
// The largest team that ran one of the calling thread's passes since the last call (1: every
// pass ran on the calling thread alone); clears the record.
int take_largest_team();
// Process-wide: the file the count of runnable threads is read from (the system's load report,
// /proc/loadavg, by default), read again at the next pass. Returns the previous path.
std::string set_load_source(const std::string& path);
// Process-wide: the reports of per-CPU times (in the format of /proc/stat) that the cores of a
// narrowed affinity mask are found busy from, one a reading, the last again once they run out;
// none: the system's own. Opens a new window at the next pass. Returns the previous reports.
std::vector<std::string> set_cpu_times_source(const std::vector<std::string>& reports);

// The steps of handing a pass over between threads, where a test may stall the thread that
// reaches one (parallel.hpp states the protocol): the caller has closed the last pass, or has
// written the new pass's fields and not yet published it; a thread has read the claim word, or
// has read the pass's fields and not yet claimed its piece.
enum class HandOverStep { PassClosed, PassWritten, ClaimRead, PieceChosen };
using HandOverHook = void (*)(HandOverStep);
// Process-wide: the function the pool calls at each step (nullptr: none). Returns the previous one.
HandOverHook set_hand_over_hook(HandOverHook hook);

// The thread-team governor's decisions, pass by pass, for passes of one size whose team runs
// measured as listed, until the list is used up: whether each pass ran on the team.
struct TeamMeasurement {
  double team_seconds;     // the pass's wall time on the team
  double serial_estimate;  // what the calling thread alone would have taken
  bool woke_threads;       // whether the pass started or woke threads
};
std::vector<bool> team_decisions(const std::vector<TeamMeasurement>& measurements);

// Best time over `repeat` tries of a parallel copy of a 2^n-amplitude buffer (benchmark baseline).
double copy_seconds(int n, int repeat);

// The paths by which the back ends apply an operation or read a result. The dense kernels take
// one path per operation class, and a path to walk the state (pairs or indices) under it.
enum class KernelPath : int {
  PairsFar,          // pairs far apart: the low amplitudes of a piece staged, then both streams
  PairsInPiece,      // low targets, no low control: both halves of each pair in one piece
  PairsByIndex,      // any other pair walk
  IndicesInPieces,   // no fixed bit among the lowest: contiguous runs
  IndicesInBlocks,   // a fixed low bit: precomputed offsets in aligned blocks
  PhaseOneHalf,      // a phase gate that leaves the 0 half alone
  RealMatrix1,       // a one-qubit matrix with real entries
  ComplexMatrix1,
  MiddleRotation,    // a two-qubit matrix that rotates only |01>, |10>
  Matrix2,
  Matrix3,
  Matrix4,
  MatrixAny,
  Swap,
  Permutation,
  Diagonal,
  MarginalOfAll,     // every qubit listed
  MarginalOfMany,    // many outcomes, each thread owning a block of them
  MarginalOfFew,     // few outcomes, partial sums by groups of rows
  SparsePhase,
  SparseFlip,
  SparseSwap,
  SparseMatrix,
  SparsePermutation,
  SparseDiagonal,
  Count
};
const char* kernel_path_name(KernelPath path);

// Record of the paths the calling thread has taken; one bit per path, so recording costs one
// instruction per operation, not per amplitude.
extern thread_local uint64_t kernel_paths_taken;
inline void note_path(KernelPath path) { kernel_paths_taken |= uint64_t(1) << int(path); }
// The paths taken since the last call, in the order of KernelPath; clears the record.
std::vector<KernelPath> take_kernel_paths();

}  // namespace talvek
