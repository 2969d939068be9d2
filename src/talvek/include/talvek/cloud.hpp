// The cloud machine and the frequency run that both machines offer. There is no remote service:
// the cloud machine keeps the calls of one and runs everything on the local simulator.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "talvek/machine.hpp"

namespace talvek {

// Frequencies (count / shots) of the outcomes of `shots` runs over every classical bit the
// program measures, in ascending order of address (the first one rightmost in a key); only
// outcomes that occurred, keys ascending.
std::vector<std::pair<std::string, double>> measured_frequencies(const Machine& machine, const Circuit& prog,
                                                                  uint64_t shots);

// A machine that requires an access key and a service endpoint, as a remote one would, and runs
// on the local simulator. It opens no connection. The key is checked and not kept, so no text
// the machine produces can show it.
class CloudMachine {
 public:
  CloudMachine() : machine_("Zederi") {}

  // Finalises, then initialises; throws std::invalid_argument for an empty key.
  void init(const std::string& api_key);
  void finalize() { machine_.finalize(); }
  void set_endpoint(std::string url) { endpoint_ = std::move(url); }
  const std::string& endpoint() const { return endpoint_; }

  Machine& machine() { return machine_; }
  const Machine& machine() const { return machine_; }

  // Exact probabilities of every value of the qubits at `addresses` (bit j of the index is the
  // qubit at addresses[j]), as prob_run_dict over those qubits.
  std::vector<double> probabilities_at(const Circuit& prog, const std::vector<int64_t>& addresses) const;

 private:
  Machine machine_;
  std::string endpoint_;
};

}  // namespace talvek
