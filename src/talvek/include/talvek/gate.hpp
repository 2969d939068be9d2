// Qubit handles and gates: the leaves of every circuit.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvek/base.hpp"

namespace talvek {

using cd = std::complex<double>;

// A qubit (or classical bit) is named by the machine that allocated it, the machine's generation
// (bumped by every init and finalize, so handles of a finalised machine are recognisably stale)
// and its address within that generation.
struct QubitId {
  uint64_t machine = 0;
  uint32_t generation = 0;
  uint32_t address = 0;

  bool operator==(const QubitId& o) const {
    return machine == o.machine && generation == o.generation && address == o.address;
  }
  bool operator!=(const QubitId& o) const { return !(*this == o); }
  bool operator<(const QubitId& o) const {
    if (machine != o.machine) return machine < o.machine;
    if (generation != o.generation) return generation < o.generation;
    return address < o.address;
  }
  size_t hash() const {
    uint64_t h = machine * 0x9E3779B97F4A7C15ULL ^ (uint64_t(generation) << 32 | address);
    return size_t(h ^ (h >> 29));
  }
};

struct QubitIdHash {
  size_t operator()(const QubitId& q) const { return q.hash(); }
};

enum class GateKind : uint8_t {
  I, BARRIER, H, X, Y, Z, RX, RY, RZ, U1, U2, U3,
  CNOT, CR, SWAP, iSWAP, Toffoli,
  Oracle,   // a caller's unitary over any number of qubits
  Measure,  // qubit -> classical bit; only in programs, never daggered or controlled
};

struct GateInfo {
  const char* name;
  int num_qubits;  // -1: variable (Oracle)
  int num_params;
};

const GateInfo& gate_info(GateKind kind);

// Matrix of a caller-supplied unitary, rows and columns indexed by the register value.
struct OracleMatrix {
  int num_qubits = 0;
  std::vector<cd> matrix;              // row-major, dimension 2^num_qubits; empty for a permutation
  std::vector<uint64_t> permutation;   // non-empty when the matrix is a permutation with phases:
  std::vector<cd> phases;              // column j goes to row permutation[j] times phases[j]

  // The whole matrix, row-major (built from the permutation when only that is kept).
  std::vector<cd> dense() const;
};

// One gate with the controls and dagger flag it has gathered. `qubits` are the gate's own
// qubits in argument order (CNOT: control, target); `controls` are added by control().
struct Gate {
  GateKind kind = GateKind::I;
  std::vector<QubitId> qubits;
  std::vector<QubitId> controls;
  std::array<double, 3> params{0.0, 0.0, 0.0};
  bool dagger = false;
  QubitId cbit{};                                 // Measure only
  std::shared_ptr<const OracleMatrix> oracle;     // Oracle only

  // Every qubit the gate reads or writes, controls included.
  std::vector<QubitId> touched() const;
};

// Whether a qubit appears more than once in `qubits`. Each caller raises its own error text.
bool has_repeated_qubit(std::vector<QubitId> qubits);

// Throws std::invalid_argument when a gate names one qubit twice (as target and control, or as
// two of its own qubits).
void check_distinct(const Gate& gate);

// The gate's own matrix (controls excluded, dagger applied), 2^k x 2^k row-major with the first
// listed qubit as the lowest bit of the index.
std::vector<cd> gate_matrix(const Gate& gate);
std::vector<cd> gate_matrix(GateKind kind, const std::array<double, 3>& params, bool dagger, const OracleMatrix* oracle);
// The same for a one-qubit kind, without allocating.
std::array<cd, 4> one_qubit_matrix(GateKind kind, const std::array<double, 3>& params, bool dagger);

// e^(i angle), exact at the multiples of pi/2.
cd unit_phase(double angle);

Gate make_gate(GateKind kind, std::vector<QubitId> qubits, std::array<double, 3> params = {0, 0, 0});

}  // namespace talvek
