"""Programs too long to keep lowered are lowered again by every run as it goes (fused a chunk at a
time on larger states, as written on small ones and on sparse runs). Results are checked against
exact linear algebra and integer arithmetic."""
import re

import numpy as np
import pytest

from talvek import QProg, CNOT, H, SWAP, Toffoli, X, Measure
from talvek import testing as tt

from numpy_reference import random_circuit

# Comfortably past the length from which a run no longer keeps the lowered program.
STREAMED_GATES = 400_000


def gate_count(prog):
    return int(re.search(r": (\d+) gate", repr(prog)).group(1))


def group_states(rng, q, group_size, repeats):
    """A long program of independent random circuits on groups of qubits, interleaved so that
    chunks of the stream cut across them, and its exact state: the groups' states side by side."""
    groups = [q[i:i + group_size] for i in range(0, len(q), group_size)]
    circuits = [random_circuit(rng, g, depth=2, length=4)[:2] for g in groups]
    prog = QProg()
    for _ in range(repeats):
        for circuit, _ in circuits:
            prog << circuit
    state = np.ones(1, dtype=complex)
    for _, u in circuits:  # later groups hold the higher bits of the index
        column = np.linalg.matrix_power(u, repeats)[:, 0]
        state = np.kron(column, state)
    return prog, state


@pytest.mark.parametrize("n, group_size", [(6, 3), (12, 4)])  # unfused and fused streams
def test_streamed_state_matches_linear_algebra(machine, n, group_size):
    rng = np.random.default_rng(n)
    q = machine.qAlloc_many(n)
    prog, expected = group_states(rng, q, group_size, repeats=1)
    per_round = gate_count(prog)
    prog, expected = group_states(np.random.default_rng(n), q, group_size, repeats=STREAMED_GATES // per_round + 1)
    assert gate_count(prog) > STREAMED_GATES
    state = tt.state(prog, q, machine)
    np.testing.assert_allclose(state, expected, atol=1e-8)
    # A second run of the same program (nothing kept from the first) gives the same state.
    np.testing.assert_array_equal(tt.state(prog, q, machine), state)


def test_streamed_reversible_program_runs_sparse(machine):
    # 20 qubits from a basis state: the run starts sparse, looks ahead over the stream and stays
    # on one entry; the integer is followed gate by gate in Python.
    rng = np.random.default_rng(5)
    n = 20
    q = machine.qAlloc_many(n)
    prog, value = QProg(), 0b1011
    for j in range(n):
        if value >> j & 1:
            prog << X(q[j])
    for _ in range(STREAMED_GATES):
        a, b, c = (int(i) for i in rng.choice(n, size=3, replace=False))
        kind = rng.integers(4)
        if kind == 0:
            prog << X(q[a])
            value ^= 1 << a
        elif kind == 1:
            prog << CNOT(q[a], q[b])
            value ^= (value >> a & 1) << b
        elif kind == 2:
            prog << Toffoli(q[a], q[b], q[c])
            value ^= (value >> a & value >> b & 1) << c
        else:
            prog << SWAP(q[a], q[b])
            if (value >> a & 1) != (value >> b & 1):
                value ^= 1 << a | 1 << b
    probabilities = machine.prob_run_dict(prog, q)
    assert tt.last_backends() == ["sparse"]
    assert probabilities[format(value, f"0{n}b")] == pytest.approx(1.0)


def test_streamed_measurements_collapse_and_sample(machine):
    # A long program whose measured qubit is acted on again: every shot runs the stream again.
    rng = np.random.default_rng(9)
    q = machine.qAlloc_many(6)
    c = machine.cAlloc_many(2)
    body, _ = group_states(rng, q[1:], 5, repeats=1)
    prog = QProg() << X(q[0]) << Measure(q[0], c[0]) << H(q[0])
    for _ in range(STREAMED_GATES // gate_count(body) + 1):
        prog << body
    prog << Measure(q[0], c[1])
    assert gate_count(prog) > STREAMED_GATES
    counts = machine.run_with_configuration(prog, c, 40)
    assert sum(counts.values()) == 40
    assert set(counts) <= {"01", "11"} and len(counts) == 2  # c[0] always 1, c[1] random
