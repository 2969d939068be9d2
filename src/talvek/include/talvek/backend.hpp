// The interface between the machine and the representations of a run's state. The machine
// validates, lowers and picks a back end; a back end only computes. Every back end runs the same
// lowered operations over local qubits 0..n-1, and starts in |0...0>.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "talvek/lowering.hpp"

namespace talvek {

// |z|^2 exactly as x*x + y*y (std::norm may go through a square root), the same in every back
// end so that their probabilities agree to the last bit.
inline double norm2(cd z) { return z.real() * z.real() + z.imag() * z.imag(); }

// norm2(z) for an amplitude inside the part of a state being weighed, 0 for one outside; but NaN
// for one outside that is NaN or infinite (0 times either is NaN), so that the weight of a part
// still shows such an amplitude anywhere in the state. Finite amplitudes outside add exactly 0.
inline double weight_in_part(cd z, bool inside) {
  const double w = norm2(z);
  return inside ? w : 0.0 * w;
}

// Amplitudes of the basis states below 2^k, and the total weight (squared magnitude) of the
// basis states above, which is 0 when every qubit from k up ends in 0.
struct LowAmplitudes {
  std::vector<cd> values;
  double weight_above = 0.0;
};

// Counts of outcomes by value, values ascending, outcomes never drawn left out.
using ValueCounts = std::vector<std::pair<uint64_t, uint64_t>>;

// A draw from the binomial distribution of n trials of success probability p (0 for p <= 0 or
// NaN, n for p >= 1), from this thread's generator and no other state, so that threads may draw
// at once. Any n: from 2^53 on, the sum of draws over pieces of n.
uint64_t binomial_draw(uint64_t n, double p);

// Throws std::invalid_argument unless `weight`, summed over a state's probabilities, is a finite
// number: an amplitude that is NaN or infinite leaves nothing to draw from (the draws would not
// even add up to the shots).
void check_drawable(double weight);

// Draws `shots` outcomes from `probs` (normalised by their sum) and counts them by position; its
// memory grows with the outcomes, not with the shots. Answers an interrupt; refuses probabilities
// that are not all finite numbers (check_drawable).
ValueCounts draw_counts(std::vector<double> probs, uint64_t shots);

class Backend {
 public:
  virtual ~Backend() = default;

  // Replaces the state by `amps` over the local qubits `positions`: amplitude i goes to the basis
  // state whose qubit positions[j] holds bit j of i, every other qubit 0.
  virtual void load(const std::vector<cd>& amps, const std::vector<int>& positions) = 0;
  // Applies one lowered operation other than a measurement.
  virtual void apply(const Op& op) = 0;
  // Measures local qubit `qubit`, collapsing the state; returns the outcome (0 or 1). Refuses a
  // state that holds a NaN or infinite amplitude (check_drawable), as sample() does.
  virtual int measure(int qubit) = 0;

  // Exact probabilities of every value of local qubits 0..k-1 (bit j of the index is qubit j);
  // the machine numbers the qubits a caller lists first.
  virtual std::vector<double> marginal(int k) const = 0;
  virtual LowAmplitudes amplitudes(int k) const = 0;
  // `shots` draws of the value of local qubits 0..k-1, without collapsing the state.
  virtual ValueCounts sample(int k, uint64_t shots) const = 0;

  // Amplitudes held: 2^n for a dense state; what a representation that grows with the run
  // reports, so the machine can move the run to another one.
  virtual uint64_t entries() const = 0;
};

}  // namespace talvek
