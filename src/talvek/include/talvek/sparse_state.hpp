// The sparse back end: only the basis states with a non-negligible amplitude, for runs that stay
// near basis states (reversible arithmetic, whose Fourier adders spread a register briefly).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "talvek/backend.hpp"
#include "talvek/state_vector.hpp"

namespace talvek {

// Amplitudes whose squared magnitude falls below this are dropped after every operation that
// mixes basis states, so the rounding residue of an operation and its inverse does not pile up.
constexpr double kNegligibleWeight = 1e-28;

class SparseState final : public Backend {
 public:
  // |0...0> over n qubits (at most 64).
  explicit SparseState(int n);

  void load(const std::vector<cd>& amps, const std::vector<int>& positions) override;
  void apply(const Op& op) override;
  int measure(int qubit) override;
  std::vector<double> marginal(int k) const override;
  LowAmplitudes amplitudes(int k) const override;
  ValueCounts sample(int k, uint64_t shots) const override;
  uint64_t entries() const override { return entries_.size(); }

  // The same state as a dense state vector (which checks the memory first).
  std::unique_ptr<StateVector> to_dense() const;

  // A lower bound on the most entries this state will hold while running `ops`, found without
  // running them: the growth up to the first operation that may make entries interfere.
  double least_peak(const std::vector<Op>& ops) const;
  // The same bound, taking the operations one at a time (a run that lowers its program as it goes).
  class PeakBound {
   public:
    explicit PeakBound(const SparseState& start);
    // Takes the next operation; false once no later one can raise the bound.
    bool add(const Op& op);
    double peak() const { return peak_; }

   private:
    uint64_t known_ = 0, bits_ = 0;
    double least_weight_ = 1.0, count_, peak_;
    bool done_ = false;
  };
  // Throws OutOfMemory unless a sparse state of `entries` entries fits in memory.
  void check_room(double entries) const;

 private:
  // One basis state and its amplitude. Indices are distinct; their order carries no meaning.
  struct Entry {
    uint64_t index;
    cd amp;
  };

  // `dim` x `dim` matrix m (row-major) over `targets`, on the entries whose controls are all 1.
  void apply_matrix(uint64_t ctrl, const std::vector<int>& targets, const cd* m);
  void apply_permutation(const Op& op);

  int n_;
  std::vector<Entry> entries_;
};

}  // namespace talvek
