"""Helpers for tests of the framework and of the library built on it (not part of talvek's namespace).

- ``unitary(circuit_or_gate, qubits)``: the numpy matrix of a gate or circuit; index bit j
  belongs to ``qubits[j]`` (element 0 least significant).
- ``state(prog, qubits, machine)``: final amplitudes over ``qubits``; every other qubit the run
  touches must end in 0.
- ``gates(circuit)``: the flattened list of ``(name, target addresses, control addresses,
  parameters, dagger flag)`` after expanding nested circuits, daggers and controls.
- ``seed(n)``: seeds the calling thread's sampling generator.
- ``force_backend(name)``: every run from now on uses the back end ``name`` ("dense" or
  "sparse"; "auto" for the automatic choice); as a ``with`` block, until the block ends.
- ``last_backends()``: the back ends the calling thread's last run used, in order.
- ``fusion_width(width)``: the widest block the fuser builds (1: no fusion); as a ``with``
  block, until the block ends.
- ``far_pair_bits(bits)``: the dense back end visits pairs of amplitudes 2^bits or more apart in
  bursts (at least 10; 24 by default); as a ``with`` block, until the block ends.
- ``kernel_paths()``: the names of the kernel paths the calling thread took since the last call.
- ``force_team(on)``: every pass whose work would be shared among threads runs on its team,
  whatever the count of busy cores and the timing guard decide; as a ``with`` block, until the
  block ends.
- ``load_source(path)``: the file the count of runnable threads is read from (the system's load
  report, /proc/loadavg, by default); as a ``with`` block, until the block ends.
- ``cpu_times_source(reports)``: the reports of per-CPU times (in the format of /proc/stat) that
  the cores of a narrowed affinity mask are found busy from, one a reading, the last again once
  they run out (an empty list: the system's own); as a ``with`` block, until the block ends.
- ``largest_team()``: the largest team of threads that ran one of the calling thread's passes
  since the last call (1: every pass ran on the calling thread alone).
- ``to_matrix(op, n)``: the numpy matrix of a ``PauliOperator`` on n qubits; index bit j belongs
  to qubit j.
"""
import numpy as np

from .Talvek import _testing
from .Talvek._testing import gates, kernel_paths, largest_team, last_backends, seed, state, unitary  # noqa: F401

__all__ = ["unitary", "state", "gates", "seed", "force_backend", "last_backends", "fusion_width", "far_pair_bits",
           "kernel_paths", "force_team", "load_source", "cpu_times_source", "largest_team", "to_matrix"]

_PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def to_matrix(op, n):
    """The 2^n x 2^n matrix of the Pauli operator ``op``: the sum of its terms' Kronecker products."""
    if op.getMaxIndex() >= n:
        raise ValueError("to_matrix: the operator acts on qubit %d, beyond %d qubits" % (op.getMaxIndex(), n))
    out = np.zeros((2 ** n, 2 ** n), dtype=complex)
    for factors, coefficient in op.toHamiltonian(False):
        term = np.eye(1, dtype=complex)
        for qubit in reversed(range(n)):  # qubit n-1 is the highest bit, the leftmost factor
            term = np.kron(term, _PAULI[factors.get(qubit, "I")])
        out += coefficient * term
    return out


class _Setting:
    """A process-wide setting of the simulator, changed at once; used as a ``with`` block, the
    previous value comes back when the block ends. ``_set`` sets it and returns the previous one."""

    _set = None

    def __init__(self, value):
        self._previous = type(self)._set(value)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        type(self)._set(self._previous)


class force_backend(_Setting):
    """Runs of every machine of the process use the back end ``name``: "dense" or "sparse"
    throughout, or "auto" for the automatic choice."""

    _set = staticmethod(_testing.force_backend)


class fusion_width(_Setting):
    """Runs fuse their gates into blocks of at most ``width`` qubits (1 to 6; 1 turns fusion off)."""

    _set = staticmethod(_testing.fusion_width)


class far_pair_bits(_Setting):
    """The dense back end visits pairs of amplitudes at least 2^``bits`` apart in bursts: lowered,
    the path runs on a dozen qubits."""

    _set = staticmethod(_testing.far_pair_bits)


class force_team(_Setting):
    """Every pass whose work would be shared among threads runs on its team (``on``), whatever
    the count of busy cores and the timing guard decide: a busy machine no longer hides a fault
    of threads that share a pass."""

    _set = staticmethod(_testing.force_team)


class load_source(_Setting):
    """The count of runnable threads that sizes the team is read from the file ``path`` (in the
    format of /proc/loadavg)."""

    _set = staticmethod(_testing.load_source)


class cpu_times_source(_Setting):
    """The cores of a narrowed affinity mask are found busy from the listed reports of per-CPU
    times (in the format of /proc/stat), one a reading, the last again once they run out, instead
    of the system's own (an empty list): a reading is taken at most every 50 ms, at a pass."""

    _set = staticmethod(_testing.cpu_times_source)
