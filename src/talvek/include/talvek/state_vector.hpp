// The dense state-vector back end: every amplitude of 2^n in one buffer, with kernels by
// operation class.
#pragma once

#include <cstdint>
#include <vector>

#include "talvek/backend.hpp"

namespace talvek {

class StateVector final : public Backend {
 public:
  // |0...0> over n qubits; checks the memory first.
  explicit StateVector(int n);
  ~StateVector() override;
  StateVector(const StateVector&) = delete;
  StateVector& operator=(const StateVector&) = delete;

  int num_qubits() const { return n_; }
  uint64_t size() const { return uint64_t(1) << n_; }
  cd* data() { return amps_; }
  const cd* data() const { return amps_; }

  void load(const std::vector<cd>& amps, const std::vector<int>& positions) override;
  void apply(const Op& op) override;
  int measure(int qubit) override;
  std::vector<double> marginal(int k) const override;
  LowAmplitudes amplitudes(int k) const override;
  ValueCounts sample(int k, uint64_t shots) const override;
  uint64_t entries() const override { return size(); }

 private:
  int n_;
  cd* amps_;
};

}  // namespace talvek
