// Gate fusion: neighbouring lowered operations merged into blocks over a few qubits, each block
// applied by the kernel of its class (diagonal, phased permutation or dense), and runs of diagonal
// operations over any qubits applied in one pass. Fusion changes no result beyond rounding.
#pragma once

#include <memory>
#include <vector>

#include "talvek/lowering.hpp"

namespace talvek {

// The widest block the fuser builds, in qubits; 1 turns fusion off (tests set it).
int fusion_width();
constexpr int kMaxFusionWidth = 6;

// Fuses operations as they come for a run on `qubits` qubits, whose size decides which blocks
// pay; nothing moves across a measurement.
class Fuser {
 public:
  explicit Fuser(int width, int qubits);
  ~Fuser();
  Fuser(const Fuser&) = delete;
  Fuser& operator=(const Fuser&) = delete;
  void add(const Op& op);
  std::vector<Op> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The operations of `ops`, for a run on `qubits` qubits, fused into blocks of at most `width`
// qubits; measurements stay where they are and nothing moves across them.
std::vector<Op> fuse(const std::vector<Op>& ops, int width, int qubits);

}  // namespace talvek
