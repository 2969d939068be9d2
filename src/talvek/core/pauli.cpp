/*
 * Holds a sum of Pauli strings, each a list of (qubit index, letter) factors sorted by index, with
 * a complex coefficient. terms_ keeps terms in insertion order, and position_ maps each string to
 * its slot so that add merges equal strings. Products walk both sorted strings at once, combining
 * the letters on each shared qubit and collecting the phase. The text constructor parses each word
 * into a one-factor operator and multiplies them together. remapped packs the qubit indices into
 * 0..k-1, and text and real_terms export the terms.
 */
#include "talvek/pauli.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "talvek/base.hpp"

namespace talvek {

namespace {

using cd = PauliOperator::cd;
using PauliString = PauliOperator::PauliString;

constexpr cd kI{0.0, 1.0};

// p * q for single-qubit Pauli letters: the letter of the product ('I' for the identity) and
// its phase; XY = iZ and cyclic, YX = -iZ and cyclic.
std::pair<char, cd> letter_product(char p, char q) {
  if (p == q) return {'I', 1.0};
  // The three letter codes sum to a constant, so subtracting two leaves the third; e.g. X,Z gives
  // Y, and since XZ is not cyclic the phase is -i (XZ = -iY).
  const char third = char('X' + 'Y' + 'Z' - p - q);
  const bool cyclic = (p == 'X' && q == 'Y') || (p == 'Y' && q == 'Z') || (p == 'Z' && q == 'X');
  return {third, cyclic ? kI : -kI};
}

// Product of two Pauli strings: merged factors and the phase the shared qubits contribute.
std::pair<PauliString, cd> string_product(const PauliString& a, const PauliString& b) {
  PauliString out;
  cd phase = 1.0;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // A merge of two index-sorted strings: a qubit found in only one string is copied as is, so
    // the output stays sorted.
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      out.push_back(b[j++]);
    } else {
      auto [letter, p] = letter_product(a[i].second, b[j].second);
      phase *= p;
      // Equal letters give the identity and the qubit is dropped; e.g. X0 * X0 leaves an empty
      // string with phase 1.
      if (letter != 'I') out.emplace_back(a[i].first, letter);
      ++i, ++j;
    }
  }
  return {out, phase};
}

[[noreturn]] void bad_text(const std::string& text) {
  throw std::invalid_argument("PauliOperator: cannot read \"" + text +
                              "\": expected Pauli factors such as \"Z3\" or \"X0 Y2\" (letters X, Y, Z, I, "
                              "each followed by a qubit index)");
}

std::string coefficient_text(cd c) {
  if (c.imag() == 0.0) return number_text(c.real());
  std::string im = number_text(c.imag());
  if (im[0] != '-') im = "+" + im;
  return "(" + number_text(c.real()) + im + "j)";
}

}  // namespace

// The empty string stands for the identity, so this is the constant term.
PauliOperator::PauliOperator(cd coefficient) { add({}, coefficient); }

PauliOperator::PauliOperator(const std::string& text, cd coefficient) {
  PauliOperator product(coefficient);
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    const char letter = word[0];
    const std::string digits = word.substr(1);
    if (std::string("XYZI").find(letter) == std::string::npos || digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
      bad_text(text);
    if (letter == 'I') continue;
    PauliOperator factor;
    factor.add({{std::stoi(digits), letter}}, 1.0);
    // Repeated qubits combine through the product, so "Z3 Z3" becomes the coefficient times the
    // identity.
    product = product * factor;
  }
  *this = std::move(product);
}

void PauliOperator::add(const PauliString& factors, cd coefficient) {
  // emplace leaves an existing entry alone; a new string gets the next slot, terms_.size().
  auto [it, inserted] = position_.emplace(factors, terms_.size());
  if (inserted) terms_.push_back(Term{factors, coefficient});
  else terms_[it->second].coefficient += coefficient;
}

PauliOperator PauliOperator::operator+(const PauliOperator& other) const {
  PauliOperator sum(*this);
  for (const Term& t : other.terms_) sum.add(t.factors, t.coefficient);
  return sum;
}

PauliOperator PauliOperator::operator-(const PauliOperator& other) const { return *this + (-other); }

PauliOperator PauliOperator::operator*(const PauliOperator& other) const {
  PauliOperator product;
  for (const Term& a : terms_)
    for (const Term& b : other.terms_) {
      auto [factors, phase] = string_product(a.factors, b.factors);
      // Equal strings merge through add; X0*Y0 + Y0*X0 gives iZ0 - iZ0, a Z0 term whose
      // coefficient is zero but which is kept.
      product.add(factors, phase * a.coefficient * b.coefficient);
    }
  return product;
}

PauliOperator PauliOperator::operator*(cd factor) const {
  PauliOperator scaled(*this);
  for (Term& t : scaled.terms_) t.coefficient *= factor;
  return scaled;
}

std::vector<std::pair<PauliString, double>> PauliOperator::real_terms() const {
  std::vector<std::pair<PauliString, double>> out;
  for (const Term& t : terms_) {
    // Written as a negated comparison so that a NaN imaginary part also throws.
    if (!(std::fabs(t.coefficient.imag()) <= 1e-10))
      throw std::invalid_argument("PauliOperator: the term \"" + string_text(t.factors) +
                                  "\" has a complex coefficient " + coefficient_text(t.coefficient) +
                                  "; the Hamiltonian needs real ones");
    out.emplace_back(t.factors, t.coefficient.real());
  }
  return out;
}

PauliOperator PauliOperator::remapped(std::map<int, int>& old_to_new) const {
  std::map<int, int> renumber;
  for (const Term& t : terms_)
    for (const Factor& f : t.factors) renumber.emplace(f.first, 0);
  int next = 0;
  // std::map visits the old indices in ascending order, so {2, 5, 9} become 0, 1, 2 and every
  // string keeps its sort order.
  for (auto& [old_index, new_index] : renumber) new_index = next++;
  PauliOperator out;
  for (const Term& t : terms_) {
    PauliString factors(t.factors);
    for (Factor& f : factors) f.first = renumber[f.first];
    out.add(factors, t.coefficient);
  }
  // Entries already in old_to_new for these qubits are overwritten; all other entries are left as
  // they were.
  for (const auto& entry : renumber) old_to_new[entry.first] = entry.second;
  return out;
}

int PauliOperator::max_index() const {
  int top = -1;
  for (const Term& t : terms_)
    if (!t.factors.empty()) top = std::max(top, t.factors.back().first);
  return top;
}

std::string PauliOperator::string_text(const PauliString& factors) {
  std::string out;
  for (const Factor& f : factors) out += (out.empty() ? "" : " ") + std::string(1, f.second) + std::to_string(f.first);
  return out;
}

std::string PauliOperator::text() const {
  if (terms_.empty()) return "0";
  std::string out;
  for (const Term& t : terms_) {
    std::string coefficient = coefficient_text(t.coefficient);
    // Only a real coefficient has its sign folded into the separator; a complex one is written in
    // parentheses after " + ".
    const bool negative = t.coefficient.imag() == 0.0 && coefficient[0] == '-';
    if (!out.empty()) out += negative ? " - " : " + ";
    else if (negative) out += "-";
    if (negative) coefficient.erase(0, 1);
    out += t.factors.empty() ? coefficient : coefficient + " * " + string_text(t.factors);
  }
  return out;
}

}  // namespace talvek
