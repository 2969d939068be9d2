// Library circuits built from the framework's gates: the Fourier transform, ripple-carry adders,
// caller-supplied unitaries and loading a classical value. Each call returns a new circuit.
#pragma once

#include <memory>
#include <vector>

#include "talvek/circuit.hpp"

namespace talvek {

// Register value x (element 0 the least significant bit) -> sum_y e^(+2 pi i x y / 2^m) |y> / sqrt(2^m),
// the output in the same bit order (the final swaps included).
Circuit QFT(const std::vector<QubitId>& qubits);

// a := (a + b) mod 2^n, b unchanged, carry ^= the carry out of the plain sum. The work qubit is
// checked to be distinct from the others and left untouched, so it comes back as it entered
// whatever its state.
Circuit QAdder(const std::vector<QubitId>& a, const std::vector<QubitId>& b, const QubitId& work,
               const QubitId& carry);
// a := (a + b) mod 2^n, b and the work qubit unchanged.
Circuit QAdderIgnoreCarry(const std::vector<QubitId>& a, const std::vector<QubitId>& b, const QubitId& work);

// Throws std::invalid_argument unless a `rows` x `cols` matrix fits an oracle over `num_qubits`.
void check_oracle_shape(int64_t num_qubits, uint64_t rows, uint64_t cols);
// The matrix of an oracle over `num_qubits` qubits from `rows` x `cols` row-major entries (both must
// be 2^num_qubits, rows and columns indexed by the register value). A phased permutation keeps
// only its permutation and phases; any other matrix keeps `entries` after a unitarity check
// (tolerance 1e-9) costing dim^2 operations for large matrices. The entries are the oracle's own
// copy, so nothing can change them between the check and their use. Throws
// std::invalid_argument on a bad size or a matrix that is not unitary.
std::shared_ptr<const OracleMatrix> make_oracle_matrix(int num_qubits, std::vector<cd> entries, uint64_t rows,
                                                      uint64_t cols);

// A gate applying `matrix` to `qubits` (bit j of the row and column index is qubits[j]).
Gate QOracle(const std::vector<QubitId>& qubits, std::shared_ptr<const OracleMatrix> matrix);

// X on every qubit whose bit of the value is 1; bits[j] is bit j of the value, and the value's
// bit length (bits.size() without leading zeros) must not exceed the number of qubits.
Circuit bind_nonnegative_data(const std::vector<bool>& bits, const std::vector<QubitId>& qubits);

}  // namespace talvek
