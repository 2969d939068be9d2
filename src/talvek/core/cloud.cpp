/*
 * Runs circuits on a wrapped machine: sampled counts become frequencies over the classical bits
 * the circuit measures, an empty API key is refused before the machine is initialized, and integer
 * addresses are mapped to qubits before asking for probabilities.
 */
#include "talvek/cloud.hpp"

#include <stdexcept>

namespace talvek {

std::vector<std::pair<std::string, double>> measured_frequencies(const Machine& machine, const Circuit& prog,
                                                                  uint64_t shots) {
  std::vector<QubitId> bits;  // ascending, as the map holds them
  for (const auto& [cbit, qubit] : measurement_sources(prog)) bits.push_back(cbit);
  Counts counts = machine.sample(prog, bits, shots);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(counts.size());
  // Each frequency is a key's count over all shots: 250 of 1000 shots gives 0.25.
  for (auto& [key, count] : counts) out.emplace_back(std::move(key), double(count) / double(shots));
  return out;
}

void CloudMachine::init(const std::string& api_key) {
  if (api_key.empty()) throw std::invalid_argument("Zederi: the api key is empty");
  machine_.init();
}

std::vector<double> CloudMachine::probabilities_at(const Circuit& prog, const std::vector<int64_t>& addresses) const {
  std::vector<QubitId> qubits;
  qubits.reserve(addresses.size());
  for (int64_t a : addresses) qubits.push_back(machine_.qubit_at(a));
  return machine_.probabilities(prog, qubits);
}

}  // namespace talvek
