// Text forms of circuits and programs: the picture people read, and CorvaneIR for tools.
#pragma once

#include <string>
#include <vector>

#include "talvek/gate.hpp"
#include "talvek/machine.hpp"

namespace talvek {

// One wire per qubit the gates touch (labelled q[address], in address order), the gates in order
// packed into columns from the left, controls joined to their targets, wrapped into blocks no
// wider than `line_length` columns where the gates allow. Empty when no gate touches a qubit.
std::string text_picture(const std::vector<Gate>& gates, int line_length);

// The gates as CorvaneIR (see docs/corvaneir.md): a header declaring the machine's qubits and
// classical bits, then one instruction per line. Throws unless every qubit and bit is the
// machine's.
std::string to_corvaneir(const std::vector<Gate>& gates, const Machine& machine);

}  // namespace talvek
