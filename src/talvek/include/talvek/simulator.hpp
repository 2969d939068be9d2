// Lowering of flattened gates to kernel operations over a run's local qubits, and the dense
// state-vector back end that executes them.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "talvek/gate.hpp"

namespace talvek {

// Kernel classes. Every operation acts only on the subspace where all bits of ctrl_mask are 1.
enum class OpKind : uint8_t {
  Phase,    // diag(m[0], m[1]) on t0
  Flip,     // X on t0
  Swap,     // exchange t0 and t1
  Dense1,   // 2x2 matrix m on t0
  DenseK,   // matrix over `targets` (element 0 the low bit of the row/column index)
  Measure,  // collapse t0 and record the outcome in classical slot `slot`
  PermuteK,  // phased permutation `permutation` over `targets` (element 0 the low bit of a value)
};

// Basis value v of an op's targets goes to value to[v], multiplied by phase[v].
struct PhasedPermutation {
  std::vector<uint64_t> to;
  std::vector<cd> phase;
};

struct Op {
  OpKind kind = OpKind::Phase;
  uint64_t ctrl_mask = 0;
  int t0 = 0, t1 = 0;
  std::array<cd, 4> m{};
  std::vector<int> targets;
  std::shared_ptr<const std::vector<cd>> matrix;
  std::shared_ptr<const PhasedPermutation> permutation;  // PermuteK only
  int slot = -1;
};

// The local qubit numbering of one run: local index -> qubit, and back.
class LocalQubits {
 public:
  int index_of(const QubitId& q);  // adds q when new
  int find(const QubitId& q) const;  // -1 when absent
  const std::vector<QubitId>& qubits() const { return order_; }
  int size() const { return int(order_.size()); }

 private:
  std::unordered_map<QubitId, int, QubitIdHash> index_;
  std::vector<QubitId> order_;
};

struct LoweredProgram {
  std::vector<Op> ops;
  std::vector<QubitId> cbits;          // classical slot -> classical bit
  bool acts_after_measure = false;     // a measured qubit is used again later
};

// Lowers gates onto `local` (which may be pre-filled to fix the order of some qubits; new qubits
// are added in order of first use).
LoweredProgram lower(const std::vector<Gate>& gates, LocalQubits& local);

// The calling thread's sampling generator (mt19937_64), seeded from the system unless seed_rng
// is called on that thread.
std::mt19937_64& rng();
void seed_rng(uint64_t seed);
double uniform01();

// Bytes available for a new allocation (MemAvailable), used to refuse runs that cannot fit.
uint64_t available_memory();

// Throws OutOfMemory unless `bytes` more can be allocated; `what` describes the need.
void check_allocation(double bytes, const std::string& what);

// Best time over `repeat` tries of a parallel copy of a 2^n-amplitude buffer (benchmark baseline).
double copy_seconds(int n, int repeat);

class StateVector {
 public:
  // All-zero state over n qubits; checks the memory first.
  explicit StateVector(int n);
  ~StateVector();
  StateVector(const StateVector&) = delete;
  StateVector& operator=(const StateVector&) = delete;

  int num_qubits() const { return n_; }
  uint64_t size() const { return uint64_t(1) << n_; }
  cd* data() { return amps_; }
  const cd* data() const { return amps_; }

  // Sets amplitude index i of `amps` on local qubits `positions` (bit j -> positions[j]).
  void load(const std::vector<cd>& amps, const std::vector<int>& positions);
  // outcomes[slot] receives a measurement's result (0 or 1).
  void apply(const Op& op, std::vector<int8_t>& outcomes);
  void run(const std::vector<Op>& ops, std::vector<int8_t>& outcomes) {
    for (const Op& op : ops) apply(op, outcomes);
  }
  // Probabilities of the values of local qubits 0..k-1 (bit j of the index is local qubit j).
  std::vector<double> marginal_low(int k) const;

 private:
  void measure(int target, int slot, std::vector<int8_t>& outcomes);

  int n_;
  cd* amps_;
};

}  // namespace talvek
