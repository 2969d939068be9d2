"""The simulator's thread count, fusion, kernels and fork safety, checked against exact linear algebra."""
import multiprocessing

import numpy as np
import pytest

import talvek
from talvek import CNOT, CPUQVM, CR, H, QFT, QOracle, QProg, RX, RZ, I, iSWAP
from talvek import testing as tt
from talvek.Talvek import _testing
from talvek.testing import force_team, state
from numpy_reference import (apply_gate, basis_state, controlled, embed, gate_matrix, iswap, make, random_circuit,
                             random_state)


@pytest.fixture
def thread_count():
    before = talvek.get_num_threads()
    yield talvek.set_num_threads
    talvek.set_num_threads(before)


@pytest.mark.parametrize("seed", range(6))
def test_every_fusion_width_gives_the_exact_state(machine, fusion_width, seed):
    rng = np.random.default_rng(seed)
    q = machine.qAlloc_many(5)
    circuit, u, _ = random_circuit(rng, q, depth=3, length=8)
    # A diagonal-heavy tail: phase-separator terms and Fourier-like controlled phases.
    tail = QProg()
    for a, b in [(0, 3), (1, 4), (2, 0), (4, 2)]:
        tail << CNOT(q[a], q[b]) << RZ(q[b], 0.3 * a + 0.1) << CNOT(q[a], q[b]) << CR(q[b], q[a], 0.7 * b)
    tail << iSWAP(q[1], q[3], 0.4) << iSWAP(q[2], q[4], 1.3).dagger().control(q[0])
    tail_u = _testing.unitary(tail, q)
    start = np.zeros(32, dtype=complex)
    start[0] = 1
    expected = tail_u @ u @ start
    for width in range(1, 7):
        fusion_width(width)
        got = state(QProg() << I(q) << circuit << tail, q, machine)
        assert np.allclose(got, expected, atol=1e-12), width


def givens(t):
    """A real rotation of |01> and |10> that keeps |00> and |11>: its off-diagonals differ in sign."""
    c, s = np.cos(t), np.sin(t)
    return np.array([[1, 0, 0, 0], [0, c, -s, 0], [0, s, c, 0], [0, 0, 0, 1]], dtype=complex)


def middle_block(a, b, phase):
    """|00> and |11> kept, [[a, -conj(b)], [b, conj(a)]] times a phase on |01> and |10>."""
    m = np.eye(4, dtype=complex)
    m[1:3, 1:3] = phase * np.array([[a, -np.conj(b)], [b, np.conj(a)]])
    return m


def rz(t):
    return gate_matrix("RZ", (t,))


# Two-qubit operations on 4 qubits that keep |00> and |11>, as one gate or as a fused block, and
# blocks that keep |00> but not |11>: each case lists (gate, matrix over its qubits, positions), and
# the dense kernel a fused run (width 2) takes for its block.
MIDDLE_ROTATION_CASES = {
    "Givens rotation": ([(lambda q: QOracle([q[0], q[2]], givens(0.7)), givens(0.7), [0, 2])], "middle rotation"),
    "Givens rotation, controlled": (
        [(lambda q: QOracle([q[3], q[1]], givens(-1.9)).control(q[0]), controlled(givens(-1.9), 1), [3, 1, 0])],
        "middle rotation"),
    "complex rotation": (
        [(lambda q: QOracle([q[1], q[2]], middle_block(0.6 + 0.48j, 0.64 * np.exp(0.5j), np.exp(0.3j))),
          middle_block(0.6 + 0.48j, 0.64 * np.exp(0.5j), np.exp(0.3j)), [1, 2])], "middle rotation"),
    "iSWAP then opposite Z rotations": (
        [(lambda q: iSWAP(q[0], q[2], 0.4), iswap(0.4), [0, 2]), (lambda q: RZ(q[0], 0.9), rz(0.9), [0]),
         (lambda q: RZ(q[2], -0.9), rz(-0.9), [2])], "middle rotation"),
    "iSWAP then controlled phase": (
        [(lambda q: iSWAP(q[0], q[2], 0.4), iswap(0.4), [0, 2]),
         (lambda q: CR(q[0], q[2], 0.9), gate_matrix("CR", (0.9,)), [0, 2])], "2-qubit matrix"),
    "iSWAP daggered then controlled phase, qubits descending": (
        [(lambda q: iSWAP(q[3], q[1], 1.1).dagger(), iswap(1.1).conj().T, [3, 1]),
         (lambda q: CR(q[1], q[3], 1.3), gate_matrix("CR", (1.3,)), [1, 3])], "2-qubit matrix"),
}


@pytest.mark.parametrize("backend", ["dense", "sparse"])
@pytest.mark.parametrize("name", list(MIDDLE_ROTATION_CASES))
def test_two_qubit_blocks_keeping_00_and_11_on_every_basis_input(machine, fusion_width, name, backend):
    gates, dense_kernel = MIDDLE_ROTATION_CASES[name]
    q = machine.qAlloc_many(4)
    prog, u = QProg(), np.eye(16, dtype=complex)
    for build, m, positions in gates:
        prog << build(q)
        u = embed(m, [q[p] for p in positions], q) @ u
    for width in (1, 2):
        fusion_width(width)
        tt.kernel_paths()
        with tt.force_backend(backend):
            for column in range(16):
                machine.init_state(basis_state(column, 4), q)
                np.testing.assert_allclose(state(prog, q, machine), u[:, column], atol=1e-12,
                                           err_msg="width %d, input %d" % (width, column))
        if backend == "dense" and width == 2:
            assert dense_kernel in tt.kernel_paths()


@pytest.mark.parametrize("target", [10, 11])
def test_far_pairs_under_a_control_on_any_other_qubit(machine, fusion_width, target):
    """Pairs 2^10 amplitudes apart or more visited in bursts of 2^10: a gate on qubit 10 or 11 of
    12, under one control on each other qubit (inside a burst, at its edge, above it)."""
    n = 12
    q = machine.qAlloc_many(n)
    start = random_state(np.random.default_rng(target), n)
    fusion_width(1)
    tt.kernel_paths()
    with tt.far_pair_bits(10), tt.force_backend("dense"):
        for control in [p for p in range(n) if p != target]:
            for name, params in [("RY", (0.9,)), ("U3", (0.4, -1.1, 2.3)), ("X", ()), ("RZ", (1.7,))]:
                machine.init_state(start, q)
                gate = make(name, [q[target]], params).control(q[control])
                expected = apply_gate(start, controlled(gate_matrix(name, params), 1), [q[target], q[control]], q)
                np.testing.assert_allclose(state(QProg() << gate, q, machine), expected, atol=1e-12,
                                           err_msg="%s on %d under %d" % (name, target, control))
    assert "pairs far apart" in tt.kernel_paths()


def test_fusion_cuts_the_passes_over_the_state_of_a_fourier_transform(machine):
    q = machine.qAlloc_many(12)
    prog = QProg() << QFT(q)
    assert _testing.passes(prog) * 3 <= len(_testing.gates(prog))


def test_fusion_width_outside_its_range_is_refused(fusion_width):
    for width in (0, 7):
        with pytest.raises(ValueError, match="fusion width"):
            fusion_width(width)


def test_fusion_width_hands_back_the_width_it_replaces(fusion_width):
    fusion_width(5)
    assert fusion_width(2) == 5
    assert fusion_width() == 2


def _layered(q, rng, layers=6):
    prog = QProg() << I(q)
    for layer in range(layers):
        for j, qubit in enumerate(q):
            prog << (RX if (j + layer) % 2 else RZ)(qubit, float(rng.uniform(-3, 3))) << H(qubit)
        for j in range(layer % 2, len(q) - 1, 2):
            prog << CNOT(q[j], q[j + 1])
    return prog


def test_results_are_identical_at_every_thread_count(machine, thread_count):
    # Large enough that every loop splits over threads.
    q = machine.qAlloc_many(18)
    prog = _layered(q, np.random.default_rng(3))
    results = []
    for threads in (1, 3, 8):
        thread_count(threads)
        assert talvek.get_num_threads() == threads
        results.append((machine.prob_run_dict(prog, q[:10]), machine.prob_run_dict(prog, q[16:])))
    assert results[0] == results[1] == results[2]


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-2, ValueError), (5000, ValueError), (2.0, TypeError),
                                        ("4", TypeError)])
def test_a_thread_count_that_is_not_a_positive_integer_is_refused(thread_count, bad, error):
    with pytest.raises(error, match="thread count"):
        thread_count(bad)


def _probabilities_in_child(connection):
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(18)
    connection.send((talvek.get_num_threads(), machine.prob_run_dict(_layered(q, np.random.default_rng(3)), q[:4])))
    connection.close()


def test_a_forked_child_runs_simulations_after_its_parent_used_threads(machine, thread_count):
    thread_count(4)
    q = machine.qAlloc_many(18)
    with force_team(True):  # the pool's threads start however busy the machine is
        expected = machine.prob_run_dict(_layered(q, np.random.default_rng(3)), q[:4])
    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=_probabilities_in_child, args=(send,))
    child.start()
    try:
        assert receive.poll(120), "the forked child did not finish its simulation"
        threads, probabilities = receive.recv()
    finally:
        child.join(5)
        if child.is_alive():
            child.kill()
    assert threads == 1
    assert probabilities.keys() == expected.keys()
    assert np.allclose(list(probabilities.values()), list(expected.values()), atol=1e-12)
