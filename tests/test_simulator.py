"""The simulator's thread count, fusion and fork safety, checked against exact linear algebra."""
import multiprocessing

import numpy as np
import pytest

import talvek
from talvek import CNOT, CPUQVM, CR, H, QFT, QProg, RX, RZ, I, iSWAP
from talvek.Talvek import _testing
from talvek.testing import force_team, state
from numpy_reference import random_circuit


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
