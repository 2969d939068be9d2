// Building circuits in C++: gates appended to a framework circuit, and the circuit handed to
// Python as the framework's own QCircuit.
#pragma once

#include <utility>
#include <vector>

#include "talvek/python.hpp"

namespace talvek_alg {

namespace py = pybind11;
using Qubits = std::vector<talvek::QubitId>;

// The gate `kind` on `qubits` (controls first where the gate has them, as the framework's
// constructors take them), with up to three angles.
inline void add_gate(talvek::Circuit& c, talvek::GateKind kind, Qubits qubits, double a = 0.0, double b = 0.0,
                     double d = 0.0) {
  c.append(talvek::make_gate(kind, std::move(qubits), {a, b, d}));
}

// The same gate acting only when every qubit of `controls` is 1.
inline void add_controlled(talvek::Circuit& c, talvek::GateKind kind, Qubits qubits, const Qubits& controls,
                           double a = 0.0, double b = 0.0, double d = 0.0) {
  c.append(talvek::control_of(talvek::make_gate(kind, std::move(qubits), {a, b, d}), controls));
}

// One one-qubit gate on each qubit of the list.
inline void add_on_each(talvek::Circuit& c, talvek::GateKind kind, const Qubits& qubits, double a = 0.0) {
  for (const talvek::QubitId& q : qubits) add_gate(c, kind, {q}, a);
}

// Runs build(circuit) on a new circuit and returns it to Python as a QCircuit.
template <class Build>
py::object build_circuit(Build&& build) {
  talvek::Circuit c;
  build(c);
  return talvek::wrap(std::move(c));
}

// The dagger() of what a caller's callable built: a result that is no gate or circuit is refused
// with the TypeError a circuit gives for what it cannot hold, not an AttributeError on dagger.
inline py::object dagger_of(py::handle built) {
  talvek::Circuit holder;
  talvek::append_object(holder, built);
  return built.attr("dagger")();
}

}  // namespace talvek_alg
