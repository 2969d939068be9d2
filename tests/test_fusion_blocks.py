"""Fused runs on a state large enough that the fuser caps its blocks and leaves some of them
unfused, against a state vector computed gate by gate in numpy. The first gates of each circuit
touch only a few of the run's qubits: the fuser must treat them as part of the large run."""
import numpy as np
import pytest

from talvek import CNOT, CR, H, I, QOracle, QProg, RX, RY, RZ
from talvek.Talvek import _testing
from talvek.testing import state
from numpy_reference import GATES, HADAMARD, controlled, gate_matrix, make

N = 12
FIRST_QUBITS = 3  # the qubits the first part of each circuit touches


def apply(psi, u, positions):
    """u (over positions; element 0 the low bit) applied to the state psi of N qubits."""
    k = len(positions)
    axes = [N - 1 - p for p in reversed(positions)]  # axis 0 of a reshaped index is its high bit
    out = np.tensordot(u.reshape([2] * (2 * k)), psi.reshape([2] * N), axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(out, list(range(k)), axes).reshape(-1)


def phased_permutation(dim, rng):
    m = np.zeros((dim, dim), dtype=complex)
    m[rng.permutation(dim), np.arange(dim)] = np.exp(1j * rng.uniform(-np.pi, np.pi, size=dim))
    return m


def random_gate(rng, q, span):
    """A random gate on qubits below `span`, possibly controlled, with its matrix and positions."""
    pick = rng.integers(10)
    if pick == 0:
        positions = list(rng.choice(span, size=3, replace=False))
        u = phased_permutation(8, rng) if rng.random() < 0.5 else np.linalg.qr(
            rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8)))[0]
        return QOracle([q[p] for p in positions], u), u, positions
    name = str(rng.choice([g for g in GATES if g not in ("I", "BARRIER")]))
    _, arity, count, _ = GATES[name]
    positions = list(rng.choice(span, size=arity, replace=False))
    params = tuple(rng.uniform(-2 * np.pi, 2 * np.pi, size=count))
    gate, u = make(name, [q[p] for p in positions], params), gate_matrix(name, params)
    free = [p for p in range(span) if p not in positions]
    if pick == 1 and free:
        control = int(rng.choice(free))
        gate, u, positions = gate.control(q[control]), controlled(u, 1), positions + [control]
    return gate, u, positions


def diagonal_terms(rng, q, span):
    """Phase-separator terms and controlled phases: diagonal blocks and long diagonal runs."""
    out = []
    for _ in range(span):
        a, b = (int(p) for p in rng.choice(span, size=2, replace=False))
        t = float(rng.uniform(-3, 3))
        cnot = gate_matrix("CNOT")
        out += [(CNOT(q[a], q[b]), cnot, [a, b]), (RZ(q[b], t), gate_matrix("RZ", (t,)), [b]),
                (CNOT(q[a], q[b]), cnot, [a, b]), (CR(q[a], q[b], t), gate_matrix("CR", (t,)), [a, b])]
    return out


@pytest.mark.parametrize("seed", range(4))
def test_fused_runs_whose_first_gates_touch_few_qubits_match_numpy(machine, fusion_width, seed):
    rng = np.random.default_rng(seed)
    q = machine.qAlloc_many(N)
    gates = [random_gate(rng, q, FIRST_QUBITS) for _ in range(40)] + diagonal_terms(rng, q, FIRST_QUBITS)
    gates += [random_gate(rng, q, N) for _ in range(80)] + diagonal_terms(rng, q, N)
    prog, expected = QProg(), np.zeros(1 << N, dtype=complex)
    expected[0] = 1
    for gate, u, positions in gates:
        prog << gate
        expected = apply(expected, u, positions)
    for width in range(1, 7):
        fusion_width(width)
        assert np.allclose(state(prog, q, machine), expected, atol=1e-10), width


@pytest.mark.parametrize("extra", [0, 1], ids=["left unfused", "fused"])
@pytest.mark.parametrize("width", range(2, 7))
def test_a_block_at_the_edge_of_paying_keeps_every_operation(machine, fusion_width, width, extra):
    """On a large state a dense block over w qubits pays only when it replaces more than 2^(w-1)
    operations: a block of exactly that many is applied one operation at a time, one more fused.
    The block's operations are rotations and CNOTs on the first w qubits, the first touching each
    of them; H on every qubit follows, the first of them on a qubit outside the block."""
    rng = np.random.default_rng(10 * width + extra)
    q = machine.qAlloc_many(N)
    count = 2 ** (width - 1) + extra
    block = []
    for j in range(count):
        if j < width or j % 2:
            t = float(rng.uniform(-3, 3))
            name, gate = ("RY", RY) if j % 3 else ("RX", RX)
            p = j if j < width else int(rng.integers(width))
            block.append((gate(q[p], t), gate_matrix(name, (t,)), [p]))
        else:
            a, b = (int(p) for p in rng.choice(width, size=2, replace=False))
            block.append((CNOT(q[a], q[b]), gate_matrix("CNOT"), [a, b]))
    fusion_width(width)
    alone = QProg() << I(q)  # the run's size, which decides whether a block pays
    for gate, _, _ in block:
        alone << gate
    assert _testing.passes(alone) == (count if extra == 0 else 1)
    prog, expected = QProg(), np.zeros(1 << N, dtype=complex)
    expected[0] = 1
    for gate, u, positions in block + [(H(q[p]), HADAMARD, [p]) for p in reversed(range(N))]:
        prog << gate
        expected = apply(expected, u, positions)
    assert np.allclose(state(prog, q, machine), expected, atol=1e-10)
