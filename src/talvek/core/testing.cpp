/*
 * Test hooks over the kernels: a per-thread bitmask of the kernel paths taken, read and cleared by
 * take_kernel_paths and named through kernel_path_name; a replay of recorded team timings through
 * a TeamGovernor; and a count of the operations a gate list lowers, and optionally fuses, to.
 */
#include "talvek/testing.hpp"

#include <algorithm>

#include "talvek/fusion.hpp"
#include "talvek/lowering.hpp"

namespace talvek {

// One bit per KernelPath, bit p for path p; each thread has its own copy, so take_kernel_paths
// sees only the calling thread's bits.
thread_local uint64_t kernel_paths_taken = 0;

namespace {

// By KernelPath.
constexpr const char* kPathNames[] = {
    "pairs far apart", "pairs in a piece", "pairs by index", "indices in pieces", "indices in blocks",
    "phase of one half", "real 1-qubit matrix", "complex 1-qubit matrix", "middle rotation", "2-qubit matrix",
    "3-qubit matrix", "4-qubit matrix", "matrix of any size", "swap", "permutation", "diagonal",
    "marginal of all qubits", "marginal of many outcomes", "marginal of few outcomes", "sparse phase",
    "sparse flip", "sparse swap", "sparse matrix", "sparse permutation", "sparse diagonal"};
static_assert(sizeof kPathNames / sizeof kPathNames[0] == size_t(KernelPath::Count), "a name for every path");

}  // namespace

const char* kernel_path_name(KernelPath path) { return kPathNames[int(path)]; }

std::vector<KernelPath> take_kernel_paths() {
  std::vector<KernelPath> out;
  for (int p = 0; p < int(KernelPath::Count); ++p)
    if (kernel_paths_taken >> p & 1) out.push_back(KernelPath(p));
  // Cleared after reading, so the next call lists only paths set since this one.
  kernel_paths_taken = 0;
  return out;
}

std::vector<bool> team_decisions(const std::vector<TeamMeasurement>& measurements) {
  TeamGovernor governor;
  std::vector<bool> decisions;
  for (size_t next = 0; next < measurements.size();) {
    decisions.push_back(governor.use_team());
    // A declined team consumes no measurement; only a true decision records the next timing.
    if (!decisions.back()) continue;
    const TeamMeasurement& m = measurements[next++];
    governor.record(m.team_seconds, m.serial_estimate, m.woke_threads);
  }
  return decisions;
}

int64_t pass_count(const std::vector<Gate>& gates) {
  LocalQubits local;
  const std::vector<Op> lowered = lower(gates, local).ops;
  const int width = fusion_width();
  // Unfused, the lowered operations are counted as they are, so that timing this hook measures
  // lowering alone, or lowering and fusing.
  const std::vector<Op>& ops = width > 1 ? fuse(lowered, width, local.size()) : lowered;
  return std::count_if(ops.begin(), ops.end(), [](const Op& op) { return op.kind != OpKind::Measure; });
}

}  // namespace talvek
