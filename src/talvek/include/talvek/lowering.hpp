// Lowering of flattened gates to kernel operations over a run's local qubits: a few operation
// classes with controls as bit masks, independent of the back end that runs them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "talvek/circuit.hpp"
#include "talvek/gate.hpp"
#include "talvek/interrupt.hpp"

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
  Diagonal,  // each amplitude times the product of its phases in `factors`; ctrl_mask is 0
};

// Basis value v of an op's targets goes to value to[v], multiplied by phase[v].
struct PhasedPermutation {
  std::vector<uint64_t> to;
  std::vector<cd> phase;
};

// A diagonal over `targets` (element 0 the low bit of a value): basis value v is multiplied by
// phase[v]. Controls are among the targets, with phase 1 where one of them is 0.
struct DiagonalFactor {
  std::vector<int> targets;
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
  std::shared_ptr<const std::vector<DiagonalFactor>> factors;  // Diagonal only
  int slot = -1;
};

// The bit mask of local qubits `targets`.
inline uint64_t targets_mask(const std::vector<int>& targets) {
  uint64_t mask = 0;
  for (int t : targets) mask |= uint64_t(1) << t;
  return mask;
}

// Offset within a state index of every value of `targets` (element 0 the low bit of a value).
inline std::vector<uint64_t> value_offsets(const std::vector<int>& targets) {
  std::vector<uint64_t> offset(size_t(1) << targets.size(), 0);
  for (size_t v = 0; v < offset.size(); ++v)
    for (size_t j = 0; j < targets.size(); ++j) offset[v] |= uint64_t(v >> j & 1) << targets[j];
  return offset;
}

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

using OpSink = std::function<void(Op)>;

// Lowers gates one at a time onto `local`, handing each operation to a sink (a fuser, or a list),
// so that a program need not be flattened or held unfused as a whole. Without a sink it only
// numbers the qubits and classical bits and notes measured qubits acted on again. A program built
// by appending a circuit to itself may hold billions of gates, whose lowering alone takes minutes
// before any state is touched: the lowering answers an interrupt as a run does.
class Lowerer {
 public:
  Lowerer(LocalQubits& local, OpSink sink);
  // `gate`, inverted when `dagger`, with the controls of `outer_ctrl` (local bits) added.
  void add(const Gate& gate, bool dagger = false, uint64_t outer_ctrl = 0);
  // A gate stored in a body, likewise. `local_of` maps the body's qubit table to local indices,
  // -1 where not yet looked up; it is filled as the table's qubits are met.
  void add(const GateView& gate, bool dagger, uint64_t outer_ctrl, const std::vector<QubitId>& table,
           std::vector<int>& local_of);
  int index_of(const QubitId& id);
  // The local mask of `controls`, each marked as used.
  uint64_t control_mask(const std::vector<QubitId>& controls);
  // The classical slots and the acts-after-measure flag; ops are left empty.
  LoweredProgram finish();

 private:
  // A gate with its qubits as local indices (at most 64: the widest run) and its control mask.
  struct LocalGate {
    GateKind kind;
    bool dagger;
    std::array<double, 3> params;
    std::array<int, 64> qubits;
    size_t num_qubits;
    uint64_t ctrl;
    const QubitId* cbit;
    const OracleMatrix* oracle;
  };
  void add(const LocalGate& g);
  void mark_use(int idx);

  LocalQubits& local_;
  OpSink sink_;
  LoweredProgram program_;
  std::vector<uint8_t> measured_;  // by local index
  std::unordered_map<QubitId, int, QubitIdHash> slot_of_;
  InterruptPoll interrupt_;
};

// Lowers gates onto `local` (which may be pre-filled to fix the order of some qubits; new qubits
// are added in order of first use).
LoweredProgram lower(const std::vector<Gate>& gates, LocalQubits& local);

}  // namespace talvek
