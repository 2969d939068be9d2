// Pauli operators: linear combinations of Pauli strings with complex coefficients.
#pragma once

#include <complex>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace talvek {

class PauliOperator {
 public:
  using cd = std::complex<double>;
  // One factor of a Pauli string: qubit index and letter 'X', 'Y' or 'Z'.
  using Factor = std::pair<int, char>;
  // Factors in ascending qubit order, one per qubit; the identity is the empty string.
  using PauliString = std::vector<Factor>;
  struct Term {
    PauliString factors;
    cd coefficient;
  };

  PauliOperator() = default;  // the zero operator, without terms
  explicit PauliOperator(cd coefficient);  // coefficient times the identity
  // `text`: whitespace-separated factors, each a letter X, Y, Z or I and a decimal qubit index
  // ("Z3", "X0 Z1"); "" is the identity. Throws std::invalid_argument on anything else.
  PauliOperator(const std::string& text, cd coefficient);

  // Terms in order of first appearance; terms whose coefficient became 0 are kept.
  const std::vector<Term>& terms() const { return terms_; }

  PauliOperator operator+(const PauliOperator& other) const;
  PauliOperator operator-(const PauliOperator& other) const;
  PauliOperator operator*(const PauliOperator& other) const;
  PauliOperator operator*(cd factor) const;
  PauliOperator operator-() const { return *this * cd(-1.0); }

  // Terms with real coefficients; throws std::invalid_argument when an imaginary part exceeds 1e-10.
  std::vector<std::pair<PauliString, double>> real_terms() const;
  // The same operator with qubit indices renumbered 0..k-1 in ascending order of the old ones;
  // `old_to_new` receives the renumbering.
  PauliOperator remapped(std::map<int, int>& old_to_new) const;
  // Largest qubit index named by any term, -1 when none names a qubit.
  int max_index() const;
  // Readable form, such as "0.5 * Z0 Z1 - 0.25 * X2 + 1".
  std::string text() const;
  static std::string string_text(const PauliString& factors);

 private:
  void add(const PauliString& factors, cd coefficient);

  std::vector<Term> terms_;
  std::map<PauliString, size_t> position_;
};

}  // namespace talvek
