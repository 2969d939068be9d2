"""Helpers for tests of the framework and of the library built on it (not part of talvek's namespace).

- ``unitary(circuit_or_gate, qubits)``: the numpy matrix of a gate or circuit; index bit j
  belongs to ``qubits[j]`` (element 0 least significant).
- ``state(prog, qubits, machine)``: final amplitudes over ``qubits``; every other qubit the run
  touches must end in 0.
- ``gates(circuit)``: the flattened list of ``(name, target addresses, control addresses,
  parameters, dagger flag)`` after expanding nested circuits, daggers and controls.
- ``seed(n)``: seeds the framework's sampling generator.
"""
from .Talvek._testing import gates, seed, state, unitary  # noqa: F401

__all__ = ["unitary", "state", "gates", "seed"]
