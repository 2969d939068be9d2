"""Reversible arithmetic circuits read as maps on register values.

A basis input is loaded into the registers (every register qubit starts in 0), the circuit runs,
and the output must be one basis state of those registers: its values are read back register by
register, so a work qubit listed as a register of its own is checked to come back clean. Qubits
the circuit touches outside the listed registers must end in 0 as well (the framework's state
helper refuses the run otherwise).
"""
import itertools

import numpy as np
from talvek import X, QProg, bind_nonnegative_data
from talvek.testing import gates, state


def register_size(N):
    """Qubits of a modular register: 2^n > N (one more than log2 N when N is a power of two)."""
    return N.bit_length()


def run_on_basis(machine, circuit, registers, values):
    """(output values, phase) of `circuit` on the basis state holding values[i] in registers[i]."""
    prog = QProg()
    for register, value in zip(registers, values):
        prog << bind_nonnegative_data(value, register)
    prog << circuit
    return read_registers(machine, prog, registers)


def read_registers(machine, prog, registers):
    """(values, phase): the value of every register after `prog`, whose output must be one basis
    state of those registers."""
    qubits = [q for register in registers for q in register]
    amplitudes = state(prog, qubits, machine)
    index = int(np.argmax(np.abs(amplitudes)))
    assert abs(abs(amplitudes[index]) - 1) < 1e-9, "the output is not a basis state"
    out, shift = [], 0
    for register in registers:
        out.append((index >> shift) & ((1 << len(register)) - 1))
        shift += len(register)
    return tuple(out), amplitudes[index]


def assert_basis_map(machine, circuit, registers, inputs, meaning):
    """Every input tuple goes to meaning(*input); returns {input: phase} for phase checks."""
    phases = {}
    for values in inputs:
        values = tuple(values)
        got, phase = run_on_basis(machine, circuit, registers, values)
        assert got == tuple(meaning(*values)), f"input {values}: got {got}, expected {tuple(meaning(*values))}"
        phases[values] = phase
    return phases


def assert_reads(machine, loads, circuit, register, key):
    """As the demonstrations read a result: after loading each (value, register) of `loads` and
    running `circuit`, the most probable state of `register` is `key`, with probability 1."""
    prog = QProg()
    for value, loaded in loads:
        prog << bind_nonnegative_data(value, loaded)
    prog << circuit
    result = machine.prob_run_dict(prog, register, 1)
    assert list(result) == [key] and abs(result[key] - 1) < 1e-9, result


def address(qubit):
    """The address the framework's gate records give a qubit."""
    return gates(X(qubit))[0][1][0]


def grid(*ranges):
    return list(itertools.product(*ranges))
