// The CPU machine: qubit allocation, the start state, and runs of programs on the back end it
// picks for each run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talvek/circuit.hpp"

namespace talvek {

class Backend;

// One outcome of a sampled run: the key (one '0'/'1' per listed classical bit, the first listed
// bit rightmost) and how often it occurred.
using Counts = std::vector<std::pair<std::string, uint64_t>>;

class Machine {
 public:
  explicit Machine(std::string kind_name = "CPUQVM");

  void init();      // on an initialised machine: finalise, then init
  void finalize();  // harmless when repeated
  bool initialised() const { return initialised_; }
  uint64_t id() const { return id_; }

  std::vector<QubitId> alloc_qubits(int64_t n);
  std::vector<QubitId> alloc_cbits(int64_t n);
  uint32_t num_qubits() const { return num_qubits_; }
  uint32_t num_cbits() const { return num_cbits_; }
  // The current qubit at `address`; throws unless the machine is initialised and has allocated it.
  QubitId qubit_at(int64_t address) const;

  // Start state of later runs: index bit j of `amps` belongs to qubits[j], other qubits are 0.
  void set_init_state(std::vector<cd> amps, std::vector<QubitId> qubits);

  // Exact probabilities of every value of `qubits` (bit j of the index is qubits[j]).
  std::vector<double> probabilities(const Circuit& prog, const std::vector<QubitId>& qubits) const;
  // Final amplitudes over `qubits`; every other qubit the run touches must end in 0.
  std::vector<cd> amplitudes(const Circuit& prog, const std::vector<QubitId>& qubits) const;
  // Counts of `shots` samples of the classical bits `bits`, keys ascending. Memory grows with the
  // distinct outcomes (never more than the shots), not with the shots themselves; a program
  // measured only at its end costs about one draw per outcome, however many shots.
  Counts sample(const Circuit& prog, const std::vector<QubitId>& bits, uint64_t shots) const;
  // One run with measurements collapsing the state; the value of every measured classical bit.
  std::vector<std::pair<QubitId, int>> run_once(const Circuit& prog) const;

  // Throws unless the machine is initialised and q is one of its current qubits (or bits).
  void check_qubit(const QubitId& q) const;
  void check_cbit(const QubitId& c) const;

 private:
  struct Simulation;
  // Validates and lowers `prog`, the qubits `first` taking local positions 0, 1, ...
  Simulation prepare(const Circuit& prog, const std::vector<QubitId>& first) const;
  // Picks the back end a prepared simulation starts on and loads the start state into it.
  void start_state(Simulation& sim) const;
  // Runs a prepared simulation from the start state; `collapse` executes measurements.
  void execute(Simulation& sim, bool collapse) const;
  Simulation simulate(const Circuit& prog, const std::vector<QubitId>& first, bool collapse) const;
  void check_ready() const;

  std::string kind_name_;
  uint64_t id_;
  uint32_t generation_ = 0;
  bool initialised_ = false;
  uint32_t num_qubits_ = 0, num_cbits_ = 0;
  std::vector<cd> init_amps_;
  std::vector<QubitId> init_qubits_;
};

// Which qubit each classical bit of `prog` reads (its last measurement), found by walking the
// measurements without flattening the program; refuses a program too long to run.
std::map<QubitId, QubitId> measurement_sources(const Circuit& prog);

// Upper bound on qubits (and on classical bits) one machine generation hands out.
constexpr int64_t kMaxAllocation = int64_t(1) << 22;

// Unitary of a gate list over `qubits` (row/column bit j is qubits[j]); every qubit the gates
// touch must be listed.
std::vector<cd> unitary(const std::vector<Gate>& gates, const std::vector<QubitId>& qubits);

std::string qubit_text(const QubitId& q, char prefix);

}  // namespace talvek
