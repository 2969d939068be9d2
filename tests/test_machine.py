"""The CPU machine: life cycle, allocation, start states, exact runs, sampling and misuse."""
import gc
import math
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import talvek
from talvek import testing as tt

from numpy_reference import (GATES, apply_gate, basis_permutation, basis_state, controlled, embed, gate_matrix, key, make,
                             marginal, measured_distribution, random_circuit, random_state)


def binomial_ok(count, shots, p):
    """Whether a count is within five standard deviations of its expectation."""
    return abs(count - shots * p) <= 5 * np.sqrt(shots * p * (1 - p)) + 1e-9


def assert_counts_follow(counts, shots, distribution):
    """counts: keys ascending, only outcomes that occurred, summing to shots, each frequency
    within binomial tolerance of the exact distribution (key -> probability)."""
    assert list(counts) == sorted(counts)
    assert all(isinstance(c, int) and c > 0 for c in counts.values())
    assert sum(counts.values()) == shots
    assert set(counts) <= {k for k, p in distribution.items() if p > 1e-12}
    for k, p in distribution.items():
        assert binomial_ok(counts.get(k, 0), shots, p), (k, counts.get(k, 0), shots * p)


# ---------------------------------------------------------------------------------------------
# Life cycle and allocation

MACHINE_CALLS = {
    "qAlloc_many": lambda m: m.qAlloc_many(1),
    "qAlloc": lambda m: m.qAlloc(),
    "cAlloc_many": lambda m: m.cAlloc_many(1),
    "prob_run_dict": lambda m: m.prob_run_dict(talvek.QProg(), []),
    "run_with_configuration": lambda m: m.run_with_configuration(talvek.QProg(), [], 1),
    "directly_run": lambda m: m.directly_run(talvek.QProg()),
    "init_state": lambda m: m.init_state(np.ones(1), []),
}


@pytest.mark.parametrize("finalize_calls", [None, 1, 2], ids=["never initialised", "finalised", "finalised twice"])
@pytest.mark.parametrize("call", list(MACHINE_CALLS))
def test_a_machine_is_unusable_outside_init_and_finalize(finalize_calls, call):
    m = talvek.CPUQVM()
    if finalize_calls:
        m.init_qvm()
        m.qAlloc_many(2)
        for _ in range(finalize_calls):
            m.finalize()
    with pytest.raises(RuntimeError, match="init_qvm"):
        MACHINE_CALLS[call](m)


@pytest.mark.parametrize("spelling", ["init_qvm", "initQVM"])
def test_allocation_addresses_rise_and_restart_on_every_init(spelling):
    m = talvek.CPUQVM()
    for _ in range(2):
        getattr(m, spelling)()
        first = m.qAlloc_many(np.int64(3))
        single, empty, more = m.qAlloc(), m.qAlloc_many(0), m.qAlloc_many(2)
        assert type(first) is list and empty == [] and isinstance(single, talvek.Qubit)
        assert [q.address for q in first + [single] + more] == list(range(6))
        assert [c.address for c in m.cAlloc_many(np.uint16(2)) + [m.cAlloc()]] == [0, 1, 2]
    m.finalize()


def test_init_on_an_initialised_machine_starts_afresh(machine):
    old = machine.qAlloc_many(2)
    machine.init_state(np.array([0, 1, 0, 0]), old)
    machine.init_qvm()
    new = machine.qAlloc_many(2)
    assert [q.address for q in new] == [0, 1] and new[0] != old[0]
    assert machine.prob_run_dict(talvek.QProg(), new) == {"00": 1.0, "01": 0.0, "10": 0.0, "11": 0.0}
    with pytest.raises(RuntimeError, match="finalised"):
        machine.prob_run_dict(talvek.QProg() << talvek.X(old[0]), new)


def test_allocating_again_and_again_costs_only_what_a_run_touches(machine):
    for _ in range(40):
        register = machine.qAlloc_many(100)
    prog = talvek.QProg() << talvek.H(register[-1]) << talvek.CNOT(register[-1], register[50])
    assert register[-1].address == 3999
    assert machine.prob_run_dict(prog, [register[50], register[-1], register[7]]) == pytest.approx(
        {"000": 0.5, "001": 0, "010": 0, "011": 0.5, "100": 0, "101": 0, "110": 0, "111": 0})


def test_the_framework_types_are_found_in_the_framework_module():
    """Every type talvek exports, the machine-type enumeration included, names talvek.Talvek as its
    module and is found there by its name, as reprs, help() and pickle expect."""
    types = [getattr(talvek, name) for name in talvek.__all__ if isinstance(getattr(talvek, name), type)]
    assert talvek.QMachineType in types and talvek.CPUQVM in types
    for cls in types:
        assert (cls.__module__, getattr(sys.modules[cls.__module__], cls.__qualname__)) == ("talvek.Talvek", cls)
    assert pickle.loads(pickle.dumps(talvek.QMachineType.CPU)) is talvek.QMachineType.CPU


def test_a_dropped_machine_is_released():
    m = talvek.CPUQVM()
    m.init_qvm()
    register = m.qAlloc_many(2)
    prog = talvek.QProg() << talvek.X(register[0])
    assert talvek.prob_run_dict(prog, register) == {"00": 0.0, "01": 1.0, "10": 0.0, "11": 0.0}
    del m
    gc.collect()
    with pytest.raises(ValueError, match="no longer exists"):
        talvek.prob_run_dict(prog, register)


def test_init_quantum_machine_returns_a_ready_machine():
    m = talvek.init_quantum_machine(talvek.QMachineType.CPU)
    assert isinstance(m, talvek.CPUQVM)
    q = m.qAlloc_many(1)
    assert m.prob_run_dict(talvek.QProg() << talvek.X(q), q, 1) == {"1": 1.0}
    m.finalize()


# ---------------------------------------------------------------------------------------------
# Exact runs

@pytest.fixture
def random_run(machine, qubits):
    """A random program over the five qubits, its final state, and the register as listed there."""
    circuit, u, _ = random_circuit(np.random.default_rng(7), qubits, depth=2, length=6)
    return talvek.QProg() << circuit, u[:, 0], qubits


LISTINGS = {
    "register": lambda q: q,
    "reversed": lambda q: q[::-1],
    "permuted subset": lambda q: [q[3], q[0], q[4]],
    "tuple": lambda q: (q[2], q[1]),
    "slice": lambda q: q[1:4],
    "one-element list": lambda q: [q[4]],
    "bare qubit": lambda q: q[2],
    "empty": lambda q: [],
}


@pytest.mark.parametrize("listing", list(LISTINGS))
def test_exact_runs_list_every_key_ascending_first_listed_rightmost(machine, random_run, listing):
    prog, state, register = random_run
    listed = LISTINGS[listing](register)
    listed_list = [listed] if isinstance(listed, talvek.Qubit) else list(listed)
    expected = marginal(state, register, listed_list)
    result = machine.prob_run_dict(prog, listed)
    assert list(result) == [key(v, len(listed_list)) for v in range(len(expected))]
    assert all(type(p) is float for p in result.values())
    np.testing.assert_allclose(list(result.values()), expected, atol=1e-12)
    if listed_list:  # the module-level form runs on the qubits' machine
        assert talvek.prob_run_dict(prog, listed, -1) == result


def test_exact_runs_ignore_terminal_measurements_and_untouched_qubits(machine, random_run, cbits):
    prog, state, register = random_run
    extra = machine.qAlloc()
    measured = talvek.QProg() << prog << talvek.measure_all(register[:3], cbits)
    result = machine.prob_run_dict(measured, [extra] + register)
    np.testing.assert_allclose(list(result.values()), np.kron(marginal(state, register, register), [1, 0]),
                               atol=1e-12)


@pytest.mark.parametrize("amplitudes, select, expected", [
    ([0, 0.5, 0.5j, -np.sqrt(0.5)], 1, ["11"]),
    ([0, 0.5, 0.5j, -np.sqrt(0.5)], 2, ["11", "01"]),
    ([0, 0.5, 0.5j, -np.sqrt(0.5)], 3, ["11", "01", "10"]),
    ([0, 0.5, 0.5j, -np.sqrt(0.5)], np.int64(9), ["11", "01", "10", "00"]),
    ([0.5, -0.5, 0.5j, 0.5], 1, ["00"]),
    ([0.5, -0.5, 0.5j, 0.5], 3, ["00", "01", "10"]),
    ([0, 0.6, 0.8, 0], 2, ["10", "01"]),
    ([0, 0.6, 0.8, 0], -1, ["00", "01", "10", "11"]),
])
def test_selecting_the_most_probable_outcomes(machine, qubits, amplitudes, select, expected):
    machine.init_state(np.array(amplitudes), qubits[:2])
    result = machine.prob_run_dict(talvek.QProg(), qubits[:2], select)
    assert list(result) == expected
    probabilities = np.abs(np.array(amplitudes)) ** 2
    assert list(result.values()) == pytest.approx([probabilities[int(k, 2)] for k in expected])


@pytest.mark.parametrize("seed", range(3))
def test_large_states_match_a_tensor_contraction_reference(machine, seed):
    """16 qubits: big enough for the multi-threaded kernels and both marginal strategies."""
    rng = np.random.default_rng(seed)
    register = machine.qAlloc_many(16)
    prog, state = talvek.QProg(), basis_state(0, 16)
    for _ in range(80):
        name = rng.choice(list(GATES))
        _, arity, count, _ = GATES[name]
        chosen = [register[i] for i in rng.choice(16, size=arity + rng.integers(0, 3), replace=False)]
        targets, controls = chosen[:arity], chosen[arity:]
        params = tuple(rng.uniform(-4, 4, size=count))
        prog << make(name, targets, params).control(controls)
        state = apply_gate(state, controlled(gate_matrix(name, params), len(controls)), targets + controls, register)
    listed = [register[i] for i in rng.permutation(16)[:13]]
    for subset in (listed, listed[:3]):
        result = machine.prob_run_dict(prog, subset)
        np.testing.assert_allclose(list(result.values()), marginal(state, register, subset), atol=1e-12)
    np.testing.assert_allclose(tt.state(prog, register, machine), state, atol=1e-11)


def test_every_run_starts_from_the_start_state(machine, qubits, cbits):
    flip = talvek.QProg() << talvek.X(qubits[0]) << talvek.Measure(qubits[0], cbits[0])
    for _ in range(3):
        assert machine.prob_run_dict(flip, qubits[0]) == {"0": 0.0, "1": 1.0}
        assert list(machine.directly_run(flip).values()) == [1]
        assert machine.run_with_configuration(flip, cbits[:1], 4) == {"1": 4}
    assert machine.directly_run(talvek.QProg() << talvek.I(qubits[0])) == {}


def test_runs_are_unaffected_by_other_threads_changing_program_and_machine(machine, qubits):
    """Runs release the GIL; appending to the program or replacing the start state meanwhile must
    leave each run a consistent snapshot (it used to read freed memory)."""
    prog = talvek.QProg()
    for i in range(2000):
        prog << talvek.RX(qubits[2 + i % 3], 0.1)
    starts = [np.array([0, 1.0, 0, 0]), np.array([0, 0, 1.0, 0])]
    machine.init_state(starts[0], qubits[:2])
    results, failures, done = [], [], threading.Event()

    def run_repeatedly():
        while True:
            try:
                results.append(machine.prob_run_dict(prog, qubits[:2]))
            except Exception as error:  # noqa: BLE001 - any exception here is the fault
                failures.append(error)
            if done.is_set():
                return

    worker = threading.Thread(target=run_repeatedly)
    worker.start()
    for i in range(20000):
        prog << talvek.H(qubits[4])
        if i % 10 == 0:
            machine.init_state(starts[i // 10 % 2], qubits[:2])
    done.set()
    worker.join()
    assert failures == [] and results
    for result in results:
        assert result == pytest.approx({"00": 0, "01": 1, "10": 0, "11": 0}) or \
            result == pytest.approx({"00": 0, "01": 0, "10": 1, "11": 0})


CONCURRENT_FIRST_RUNS = """
import threading
import talvek
m = talvek.CPUQVM()
m.init_qvm()
q = m.qAlloc_many(20)
parts = []
for k in range(40):
    c = talvek.QCircuit()
    for j in range(20):
        c << talvek.CNOT(q[j], q[(j + k % 19 + 1) % 20])
    parts.append(c)
for _ in range(40):
    prog = talvek.QProg()  # fresh nested bodies: nothing about them is known before the runs
    for k in range(2000):
        prog << (talvek.QCircuit() << parts[k % 40] << talvek.X(q[k % 20]))
    start, results = threading.Barrier(8), []
    def run():
        start.wait()
        results.append(m.prob_run_dict(prog, q[:1]))
    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 8 and all(r == results[0] for r in results), results
print("ok")
"""


def test_first_runs_of_one_program_on_many_threads_at_once():
    """Threads that run a program no run has prepared yet all work out its qubits without the
    GIL at the same moment (they used to race on the body's cached list and crash); in a process
    of its own, so that a crash is a failure."""
    done = subprocess.run([sys.executable, "-c", CONCURRENT_FIRST_RUNS], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip() == "ok", (done.returncode, done.stderr[-2000:])


# ---------------------------------------------------------------------------------------------
# Start states

def start_state_over(amplitudes, listed, register):
    """The register state when `amplitudes` (bit j -> listed[j]) is loaded and the rest is 0."""
    rest = [q for q in register if q not in listed]
    return basis_permutation(list(listed) + rest, register) @ np.kron(basis_state(0, len(rest)), amplitudes)


def test_init_state_bit_j_belongs_to_the_jth_listed_qubit(machine, qubits):
    rng = np.random.default_rng(3)
    listed = [qubits[2], qubits[0], qubits[4]]
    amplitudes = random_state(rng, 3)
    machine.init_state(amplitudes, listed)
    start = start_state_over(amplitudes, listed, qubits)
    np.testing.assert_allclose(tt.state(talvek.QProg(), qubits, machine), start, atol=1e-15)
    circuit, u, _ = random_circuit(rng, qubits, depth=1)
    for _ in range(2):  # the start state persists over runs
        np.testing.assert_allclose(tt.state(talvek.QProg() << circuit, qubits, machine), u @ start, atol=1e-12)
        probabilities = machine.prob_run_dict(talvek.QProg() << circuit, qubits[1:4])
        np.testing.assert_allclose(list(probabilities.values()), marginal(u @ start, qubits, qubits[1:4]),
                                   atol=1e-12)


def test_init_state_qubits_take_part_even_when_neither_touched_nor_listed(machine, qubits):
    machine.init_state(np.array([0, 1]), [qubits[3]])
    prog = talvek.QProg() << talvek.CNOT(qubits[3], qubits[0])
    assert machine.prob_run_dict(prog, [qubits[0]]) == {"0": 0.0, "1": 1.0}
    assert machine.prob_run_dict(talvek.QProg(), [qubits[1]], 1) == {"0": 1.0}


def test_init_state_lasts_until_replaced_or_finalised(machine, qubits):
    machine.init_state(np.array([0, 1j]), [qubits[0]])
    machine.qAlloc_many(3)
    assert machine.prob_run_dict(talvek.QProg(), qubits[:2], 1) == {"01": 1.0}
    machine.init_state(np.array([0, 0, 1, 0]), [qubits[0], qubits[1]])
    assert machine.prob_run_dict(talvek.QProg(), qubits[:2], 1) == {"10": 1.0}
    machine.finalize()
    machine.init_qvm()
    fresh = machine.qAlloc_many(2)
    assert [q.address for q in fresh] == [0, 1]
    assert machine.prob_run_dict(talvek.QProg(), fresh, 1) == {"00": 1.0}


@pytest.mark.parametrize("vector, listed, error, text", [
    (np.ones(4) / 2, lambda q: q[:3], ValueError, "4 amplitudes but 3 qubits need 8"),
    (np.ones(2), lambda q: q[:1], ValueError, "norm"),
    (np.array([1 + 2e-6, 0]), lambda q: q[:1], ValueError, "norm"),
    (np.ones((2, 2)) / 2, lambda q: q[:2], ValueError, "one-dimensional"),
    (np.ones(4) / 2, lambda q: [q[1], q[1]], ValueError, "twice"),
    (["a", "b"], lambda q: q[:1], TypeError, "numbers"),
    (np.array([1, 0]), lambda q: "q", TypeError, "qubit"),
    (np.array([1, 0]), lambda q: [talvek.init_quantum_machine(talvek.QMachineType.CPU).qAlloc()], ValueError,
     "another machine"),
])
def test_bad_start_states_are_refused(machine, qubits, vector, listed, error, text):
    with pytest.raises(error, match=text):
        machine.init_state(vector, listed(qubits))


def test_start_state_norm_tolerance(machine, qubits):
    machine.init_state(np.array([0, 1 + 5e-7]), [qubits[0]])
    assert machine.prob_run_dict(talvek.QProg(), [qubits[0]], 1) == pytest.approx({"1": 1.0}, abs=2e-6)


# ---------------------------------------------------------------------------------------------
# Sampling

@pytest.fixture
def entangled(machine, qubits, cbits):
    """A three-qubit program measured into the three classical bits in scrambled order."""
    circuit = talvek.QCircuit() << talvek.RY(qubits[0], 1.1) << talvek.H(qubits[1])
    circuit << talvek.CNOT(qubits[1], qubits[2]) << talvek.RX(qubits[2], 0.6).control(qubits[0])
    state = tt.state(talvek.QProg() << circuit, qubits[:3], machine)
    measured_qubits = [qubits[2], qubits[0], qubits[1]]
    prog = talvek.QProg() << circuit << talvek.measure_all(measured_qubits, cbits)
    return prog, state, dict(zip(cbits, measured_qubits))


@pytest.mark.parametrize("bit_order", [[0, 1, 2], [2, 0, 1], [1], [2, 0]])
def test_sampled_counts_follow_the_exact_distribution(machine, qubits, cbits, entangled, bit_order):
    prog, state, qubit_of = entangled
    bits = [cbits[i] for i in bit_order]
    exact = marginal(state, qubits[:3], [qubit_of[b] for b in bits])
    tt.seed(11)
    counts = machine.run_with_configuration(prog, bits, np.int64(20000))
    assert_counts_follow(counts, 20000, {key(v, len(bits)): p for v, p in enumerate(exact)})


@pytest.mark.parametrize("shots", [1500, 6000, 2 ** 62],
                         ids=["fewer shots than outcomes", "more shots than outcomes", "2**62 shots"])
def test_sampling_many_outcomes_keeps_each_bits_frequency(machine, shots):
    """Twelve measured qubits: 4096 outcomes, most seen at most once, so each bit's frequency is
    checked instead of each key's; and 2**62 shots, which every outcome gets a share of."""
    rng = np.random.default_rng(4)
    register, bits = machine.qAlloc_many(12), machine.cAlloc_many(12)
    prog, state = talvek.QProg(), basis_state(0, 12)
    for j, angle in enumerate(rng.uniform(0.2, 2.9, size=12)):
        prog << talvek.RY(register[j], angle)
        state = apply_gate(state, gate_matrix("RY", (angle,)), [register[j]], register)
    for j in range(0, 12, 3):
        prog << talvek.CNOT(register[j], register[j + 1])
        state = apply_gate(state, gate_matrix("CNOT"), [register[j], register[j + 1]], register)
    prog << talvek.measure_all(register, bits)
    tt.seed(8)
    counts = machine.run_with_configuration(prog, bits, shots)
    assert list(counts) == sorted(counts) and sum(counts.values()) == shots and min(counts.values()) > 0
    for j in range(12):
        ones = sum(c for k, c in counts.items() if k[11 - j] == "1")
        assert binomial_ok(ones, shots, marginal(state, register, [register[j]])[1]), j


def test_keys_of_repeated_and_unwritten_bits_ascend_and_follow_the_distribution(machine, qubits, cbits, entangled):
    """A bit listed twice reads its qubit in both places and a bit no measurement writes reads 0;
    the keys still come ascending and follow the exact distribution."""
    prog, state, qubit_of = entangled
    unwritten = machine.cAlloc()
    bits = [cbits[1], unwritten, cbits[0], cbits[1], cbits[2]]
    exact = marginal(state, qubits[:3], [qubit_of[b] for b in cbits])
    listed = [0 if b is unwritten else cbits.index(b) for b in bits]  # the value bit each key place reads
    written = [b is not unwritten for b in bits]
    distribution = {}
    for v, p in enumerate(exact):
        places = [int(w) & (v >> j) for j, w in zip(listed, written)]
        distribution["".join(map(str, reversed(places)))] = p
    tt.seed(12)
    assert_counts_follow(machine.run_with_configuration(prog, bits, 20000), 20000, distribution)


HUGE_SHOTS = [2 ** 53 + 1, 3 * 2 ** 60 + 12345, 2 ** 63 - 1, 2 ** 64 - 1]


@pytest.mark.parametrize("shots", HUGE_SHOTS, ids=["2**53+1", "3*2**60+12345", "2**63-1", "2**64-1 (the most)"])
def test_huge_shot_counts_are_drawn_from_the_exact_distribution(machine, qubits, cbits, entangled, shots):
    """Counts are drawn by outcome, not by shot: shot counts far beyond memory or time, up to the
    most a count holds, cost a draw or two per outcome."""
    prog, state, qubit_of = entangled
    exact = marginal(state, qubits[:3], [qubit_of[b] for b in cbits])
    tt.seed(13)
    assert_counts_follow(machine.run_with_configuration(prog, cbits, shots), shots,
                         {key(v, 3): p for v, p in enumerate(exact)})


# RY angles of the measured qubits, shots a run, runs, and the key of an outcome of probability
# about 1e-16, whose complement rounds to 1: a share left over as 1 less the others, or the draw of
# 1 - tiny, is 0. Halved (2**62 shots) with the tiny outcome last and first; drawn in turn (2**52
# shots) last of two and last of four, over enough runs that it is expected about 90 times in all.
TINY_ANGLE = 2 * math.asin(1e-8)
TINY_OUTCOMES = {
    "last of two, 2**62 shots": ([TINY_ANGLE], 2 ** 62, 1, "1"),
    "first of two, 2**62 shots": ([math.pi - TINY_ANGLE], 2 ** 62, 1, "0"),
    "last of two, 2**52 shots": ([TINY_ANGLE], 2 ** 52, 200, "1"),
    "last of four, 2**52 shots": ([2 * math.asin(1e-4)] * 2, 2 ** 52, 200, "11"),
}


@pytest.mark.parametrize("case", list(TINY_OUTCOMES))
def test_a_tiny_outcome_is_drawn_with_its_own_probability_in_any_place(machine, qubits, cbits, case):
    angles, shots, runs, tiny = TINY_OUTCOMES[case]
    register, bits = qubits[:len(angles)], cbits[:len(angles)]
    prog = talvek.QProg()
    for qubit, angle in zip(register, angles):
        prog << talvek.RY(qubit, angle)
    p = np.abs(tt.state(prog, register, machine)) ** 2
    expected = runs * shots * p[int(tiny, 2)]
    prog << talvek.measure_all(register, bits)
    tt.seed(23)
    seen = 0
    for _ in range(runs):
        counts = machine.run_with_configuration(prog, bits, shots)
        assert sum(counts.values()) == shots
        seen += counts.get(tiny, 0)
    assert abs(seen - expected) <= 6 * math.sqrt(expected) + 3, (seen, expected)


# Every routine that takes a shot count, called with the count alone: one rule holds for all (an
# integer from 1 to 2**64 - 1). The optimisation solver reads -1 as exact and refuses other counts
# below 1 in its own words; above 0 its counts go through the same rule.
SHOT_ROUTINES = {
    "run_with_configuration": lambda m, q, c: lambda shots: m.run_with_configuration(
        talvek.QProg() << talvek.H(q[0]) << talvek.Measure(q[0], c[0]), c[:1], shots),
    "full_amplitude_measure": lambda m, q, c: lambda shots: m.full_amplitude_measure(
        talvek.QProg() << talvek.H(q[0]) << talvek.Measure(q[0], c[0]), shots),
    "cloud machine's full_amplitude_measure": lambda m, q, c: cloud_frequencies,
    "optimisation solver's run": lambda m, q, c: solver_frequencies,
}
MACHINE_SHOT_ROUTINES = [name for name in SHOT_ROUTINES if "solver" not in name]


def cloud_frequencies(shots):
    cloud = talvek.Zederi()
    cloud.init_qvm("key")
    q, c = cloud.qAlloc_many(1), cloud.cAlloc_many(1)
    return cloud.full_amplitude_measure(talvek.QProg() << talvek.H(q[0]) << talvek.Measure(q[0], c[0]), shots)


def solver_frequencies(shots):
    import sympy
    from talvek_alg.Kestrin.kestrin import Kestrin

    return Kestrin(sympy.Symbol("x0")).run_kestrin_circuit([0.3], [0.2], shots)


@pytest.mark.parametrize("shots, text", [
    (0, "0"), (-1, "-1"), (np.int64(-7), "-7"), (-2 ** 63, "-9223372036854775808"),
    (-2 ** 64 - 5, "-18446744073709551621"), (-2 ** 200, "a negative integer of 201 bits"),
], ids=["0", "-1", "numpy -7", "-2**63", "-2**64-5", "-2**200"])
@pytest.mark.parametrize("routine", MACHINE_SHOT_ROUTINES)
def test_shot_counts_below_one_are_refused_however_far(machine, qubits, cbits, routine, shots, text):
    with pytest.raises(ValueError, match=f"^shots must be at least 1, not {text}$"):
        SHOT_ROUTINES[routine](machine, qubits, cbits)(shots)


@pytest.mark.parametrize("shots, text", [
    (2 ** 64, "18446744073709551616"), (2 ** 65 + 3, "36893488147419103235"),
    (10 ** 5000, "an integer of 16610 bits"),  # past what Python writes out by default
], ids=["2**64", "2**65+3", "10**5000"])
@pytest.mark.parametrize("routine", SHOT_ROUTINES)
def test_shot_counts_above_the_most_are_refused_naming_it(machine, qubits, cbits, routine, shots, text):
    with pytest.raises(OverflowError, match=rf"^shots must be at most 18446744073709551615 \(2\*\*64 - 1\), not {text}$"):
        SHOT_ROUTINES[routine](machine, qubits, cbits)(shots)


@pytest.mark.parametrize("shots", [1, 2 ** 63 - 1, 2 ** 63, np.uint64(2 ** 64 - 1), 2 ** 64 - 1],
                         ids=["1", "2**63-1", "2**63", "numpy 2**64-1", "2**64-1"])
@pytest.mark.parametrize("routine", SHOT_ROUTINES)
def test_shot_counts_up_to_the_most_are_taken(machine, qubits, cbits, routine, shots):
    """Counts sum to the shots; frequencies, count / shots, to 1 (and come in steps of 1 / shots)."""
    tt.seed(17)
    result = SHOT_ROUTINES[routine](machine, qubits, cbits)(shots)
    if routine == "run_with_configuration":
        assert sum(result.values()) == shots and all(isinstance(count, int) for count in result.values())
    else:
        assert sum(result.values()) == pytest.approx(1.0) and all(0 < f <= 1 for f in result.values())


# Sampling in a child whose address space is limited to 2 GiB (`ulimit -v`): counts drawn from a
# distribution need memory for its outcomes only, however many shots they count; the keys of
# distinct outcomes, each a million characters long here, are refused before they outgrow the
# limit, whether they are drawn at once or found one run at a time.
UNDER_TWO_GIB = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
import talvek
from talvek import CNOT, H, Measure, QProg, X
m = talvek.CPUQVM()
m.init_qvm()
q, c = m.qAlloc_many(12), m.cAlloc_many(12)
case = sys.argv[1]
if case.startswith("one qubit"):
    shots = int(case.split()[-1])
    counts = m.run_with_configuration(QProg() << H(q[0]) << Measure(q[0], c[0]), c[:1], shots)
    print(sum(counts.values()) == shots, abs(counts["1"] - shots / 2) <= 5 * (shots / 4) ** 0.5)
else:
    long_keys = c + m.cAlloc_many(1 << 20)
    prog = QProg() << H(q) << talvek.measure_all(q, c)
    if case == "keys found one run at a time":
        prog << X(q[0])  # acts after a measurement: every shot is a run of its own
    try:
        m.run_with_configuration(prog, long_keys, 10 ** 6)
        print("not refused")
    except MemoryError as error:
        print("refused:", error)
print(m.run_with_configuration(QProg() << X(q[1]) << Measure(q[1], c[1]), c[:2], 5))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit (that a sanitizer build would exceed)")
@pytest.mark.parametrize("case", ["one qubit 300000000", "one qubit 4611686018427387904", "keys drawn at once",
                                  "keys found one run at a time"])
def test_sampling_under_an_address_space_limit_refuses_only_what_it_would_allocate(case):
    done = subprocess.run([sys.executable, "-c", UNDER_TWO_GIB, case], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    result, after = done.stdout.splitlines()
    if case.startswith("one qubit"):
        assert result == "True True"
    else:
        assert result.startswith("refused: keeping the ") and "distinct" in result and "GiB" in result, result
    assert after == "{'10': 5}"  # the machine runs on


def test_sampling_is_reproducible_and_leaves_numpys_generator_alone(machine, cbits, entangled):
    prog = entangled[0]
    np.random.seed(5)
    numpy_state = np.random.get_state()[1].copy()
    tt.seed(42)
    first = machine.run_with_configuration(prog, cbits, 500)
    tt.seed(42)
    assert machine.run_with_configuration(prog, cbits, 500) == first
    np.testing.assert_array_equal(np.random.get_state()[1], numpy_state)
    assert sum(machine.run_with_configuration(prog, cbits, 1).values()) == 1



@pytest.mark.parametrize("shots", [3, 40, 200000], ids=["few shots", "small counts", "large counts"])
def test_threads_sampling_at_once_each_get_counts_of_the_exact_distribution(machine, qubits, cbits, entangled, shots):
    """Runs release the GIL, so threads draw at the same moment, each from its own generator
    (seeded in the thread) and no state shared between them; every thread's counts are what a lone
    run gives, from a few shots (every count small) to many."""
    prog, state, qubit_of = entangled
    exact = marginal(state, qubits[:3], [qubit_of[b] for b in cbits])
    results = {}

    def sample(seed):
        tt.seed(seed)
        results[seed] = [machine.run_with_configuration(prog, cbits, shots) for _ in range(20)]

    threads = [threading.Thread(target=sample, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for runs in results.values():
        total = {}
        for counts in runs:
            assert list(counts) == sorted(counts) and sum(counts.values()) == shots and min(counts.values()) > 0
            for k, c in counts.items():
                total[k] = total.get(k, 0) + c
        assert_counts_follow(dict(sorted(total.items())), 20 * shots, {key(v, 3): p for v, p in enumerate(exact)})

def measurement_patterns(q, c):
    """Programs, mostly acting on a qubit after measuring it: (framework node, reference step)
    pairs over the register q[0], q[1]."""
    def gate(name, targets, *params):
        return make(name, targets, params), ("unitary", embed(gate_matrix(name, params), targets, q[:2]))

    def measure(qubit, bit):
        return talvek.Measure(qubit, bit), ("measure", qubit, bit)

    return {
        "H, measure, H, measure": [gate("H", [q[0]]), measure(q[0], c[0]), gate("H", [q[0]]), measure(q[0], c[1])],
        "measured control": [gate("RY", [q[0]], 1.1), measure(q[0], c[0]), gate("CNOT", [q[0], q[1]]),
                             gate("RY", [q[1]], 0.7), measure(q[1], c[1]), measure(q[0], c[2])],
        "bit measured twice": [gate("H", [q[0]]), gate("CNOT", [q[0], q[1]]), measure(q[0], c[0]),
                               gate("RX", [q[0]], 0.8), measure(q[1], c[1]), measure(q[0], c[0])],
        "one qubit into two bits at the end": [gate("RY", [q[0]], 2.0), gate("CNOT", [q[0], q[1]]),
                                               measure(q[0], c[2]), measure(q[0], c[0]), measure(q[1], c[1])],
    }


@pytest.mark.parametrize("idle_qubits", [0, 13])
@pytest.mark.parametrize("case", ["H, measure, H, measure", "measured control", "bit measured twice",
                                  "one qubit into two bits at the end"])
def test_sampling_follows_every_measurement_pattern(machine, qubits, cbits, case, idle_qubits):
    """Measurements before the end collapse the state in every shot. With idle qubits in a uniform
    start state the state is large enough for the threaded collapse."""
    idle = machine.qAlloc_many(idle_qubits)
    machine.init_state(np.full(1 << idle_qubits, 2 ** (-idle_qubits / 2)), idle)
    steps = measurement_patterns(qubits, cbits)[case]
    prog = talvek.QProg()
    for node, _ in steps:
        prog << node
    tt.seed(3)
    shots = 8000 >> (idle_qubits // 4)
    counts = machine.run_with_configuration(prog, cbits, shots)
    assert_counts_follow(counts, shots, measured_distribution([step for _, step in steps], qubits[:2], cbits))


# ---------------------------------------------------------------------------------------------
# States of NaN amplitudes (a NaN or infinite angle makes them) have no distribution to draw from

NOT_FINITE = "^cannot draw outcomes: the state holds NaN or infinite amplitudes"


@pytest.fixture(params=["dense", "sparse"])
def backend(request):
    with tt.force_backend(request.param):
        yield request.param


def ready(kind):
    m = kind()
    m.init_qvm(*(["key"] if kind is talvek.Zederi else []))
    return m


def counts_of(m, prog, bits, shots):
    return m.run_with_configuration(prog, bits, shots)


def frequencies_of(m, prog, bits, shots):
    return m.full_amplitude_measure(prog, shots)


# Every way to sample: the machine, whether the first qubit is flipped after its measurement and
# measured again (every shot a run of its own, collapsing at each measurement), and the call.
NAN_SAMPLERS = {
    "run_with_configuration": (talvek.CPUQVM, False, counts_of),
    "full_amplitude_measure": (talvek.CPUQVM, False, frequencies_of),
    "cloud machine's full_amplitude_measure": (talvek.Zederi, False, frequencies_of),
    "run_with_configuration, a run a shot": (talvek.CPUQVM, True, counts_of),
    "cloud machine, a run a shot": (talvek.Zederi, True, frequencies_of),
}
# 1 shot is drawn by shot; 2 from two outcomes by outcome; 1000 from 4096 outcomes by shot again;
# 2**62 by halving the outcomes. A run a shot stops at 1000: each shot is a whole run.
NAN_SAMPLES = [(sampler, shots) for sampler, (_, a_run_a_shot, _) in NAN_SAMPLERS.items()
               for shots in [1, 2, 1000, 2 ** 62] if shots <= 1000 or not a_run_a_shot]


@pytest.mark.parametrize("width", [1, 12], ids=["2 outcomes", "4096 outcomes"])
@pytest.mark.parametrize("sampler, shots", NAN_SAMPLES, ids=[f"{name}, {shots} shots" for name, shots in NAN_SAMPLES])
def test_sampling_a_state_of_nan_amplitudes_is_refused_and_the_machine_stays_usable(sampler, shots, width, backend):
    """A NaN angle on one qubit of a register in superposition: every sampling path refuses (it
    used to answer {} for counts that should sum to the shots, or a count for one shot); the
    next run on the machine answers as always."""
    kind, a_run_a_shot, sample = NAN_SAMPLERS[sampler]
    m = ready(kind)
    q, c = m.qAlloc_many(width), m.cAlloc_many(width + 1)
    prog = talvek.QProg() << talvek.RY(q[0], math.nan)
    for qubit in q[1:]:
        prog << talvek.H(qubit)
    prog << talvek.measure_all(q, c[:width])
    if a_run_a_shot:
        prog << talvek.X(q[0]) << talvek.Measure(q[0], c[width])
    with pytest.raises(ValueError, match=NOT_FINITE):
        sample(m, prog, c, shots)
    fresh = talvek.QProg() << talvek.X(q[0]) << talvek.Measure(q[0], c[0])
    assert sample(m, fresh, c[:1], 4) in ({"1": 4}, {"1": 1.0})
    m.finalize()


def doubled(body, times):
    """The program that runs `body` 2**times times, built in `times` steps."""
    for _ in range(times):
        body = talvek.QProg() << body << body
    return body


# Programs whose NaN amplitudes other paths meet: an infinite angle, and programs too long to keep
# (about half a million gates), run as they are lowered, measured at the end or before it.
NAN_PROGRAMS = {
    "infinite angle": lambda q, c: talvek.QProg() << talvek.RY(q[0], math.inf) << talvek.Measure(q[0], c[0]),
    "streamed, measured at the end": lambda q, c: (
        talvek.QProg() << talvek.RY(q[0], math.nan) << doubled(talvek.QProg() << talvek.H(q[1]), 19)
        << talvek.Measure(q[0], c[0])),
    "streamed, measured before the end": lambda q, c: (
        talvek.QProg() << talvek.RY(q[0], math.nan) << talvek.Measure(q[0], c[0])
        << doubled(talvek.QProg() << talvek.H(q[1]), 19) << talvek.Measure(q[0], c[1])),
}


@pytest.mark.parametrize("call", [lambda m, prog, c: m.run_with_configuration(prog, c, 3),
                                  lambda m, prog, c: m.directly_run(prog)],
                         ids=["run_with_configuration", "directly_run"])
@pytest.mark.parametrize("program", list(NAN_PROGRAMS))
def test_every_run_that_draws_refuses_nan_amplitudes(machine, qubits, cbits, program, call, backend):
    with pytest.raises(ValueError, match=NOT_FINITE):
        call(machine, NAN_PROGRAMS[program](qubits, cbits), cbits[:2])


def test_a_measurement_refuses_nan_amplitudes_in_the_half_it_does_not_weigh(machine, qubits, cbits, backend):
    """NaN only where q[0] reads 0 (a NaN phase under a control flipped to read 0): the weight of
    its 1 half, which a measurement draws by, is finite, but the state is no distribution."""
    q = qubits
    prefix = (talvek.QProg() << talvek.H(q[0]) << talvek.H(q[1]) << talvek.X(q[0])
              << talvek.CR(q[0], q[1], math.nan) << talvek.X(q[0]))
    probabilities = machine.prob_run_dict(prefix, q[:1])
    assert math.isnan(probabilities["0"]) and probabilities["1"] == pytest.approx(0.5)
    prog = talvek.QProg() << prefix << talvek.Measure(q[0], cbits[0]) << talvek.X(q[0])  # measured before the end
    with pytest.raises(ValueError, match=NOT_FINITE):
        machine.run_with_configuration(prog, cbits[:1], 100)
    with pytest.raises(ValueError, match=NOT_FINITE):
        machine.directly_run(prog)


def test_exact_probabilities_of_nan_amplitudes_are_reported_as_nan(machine, qubits, backend):
    """They draw nothing: the NaN shows (the sparse state keeps the NaN a rotation makes, rather
    than dropping it as negligible, which left a state of no weight)."""
    probabilities = machine.prob_run_dict(talvek.QProg() << talvek.RY(qubits[0], math.nan), qubits[:2])
    assert list(probabilities) == ["00", "01", "10", "11"]
    assert math.isnan(probabilities["00"]) and math.isnan(probabilities["01"])


# ---------------------------------------------------------------------------------------------
# Misuse

@pytest.fixture
def other_machine():
    m = talvek.CPUQVM()
    m.init_qvm()
    yield m
    m.finalize()


RUN_ERRORS = {
    "qubit of another machine in the program": (
        lambda m, q, c, o: m.prob_run_dict(talvek.QProg() << talvek.H(o.qAlloc()), q[:1]), ValueError, "another machine"),
    "listed qubit of another machine": (
        lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), o.qAlloc_many(1)), ValueError, "another machine"),
    "bit of another machine": (
        lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), o.cAlloc_many(1), 5), ValueError,
        "another machine"),
    "measured into a bit of another machine": (
        lambda m, q, c, o: m.directly_run(talvek.QProg() << talvek.Measure(q[0], o.cAlloc())), ValueError,
        "another machine"),
    "qubit listed twice": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), [q[0], q[0]]), ValueError, "twice"),
    "select_max 0": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), q, 0), ValueError, "select_max"),
    "select_max -2": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), q, -2), ValueError, "select_max"),
    "select_max float": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), q, 1.0), TypeError, "integer"),
    "select_max -2**70": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), q, -2 ** 70), OverflowError,
                          "^select_max is too far below 0$"),
    "shots 0": (lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), c, 0), ValueError, "shots"),
    "shots negative": (lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), c, -3), ValueError, "shots"),
    "shots float": (lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), c, 100.0), TypeError, "integer"),
    "shots text": (lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), c, "100"), TypeError, "integer"),
    "qubits as bits": (lambda m, q, c, o: m.run_with_configuration(talvek.QProg(), q, 10), TypeError, "classical bit"),
    "not a program": (lambda m, q, c, o: m.prob_run_dict(talvek.H(q[0]), q), TypeError, "QProg"),
    "bits as qubits": (lambda m, q, c, o: m.prob_run_dict(talvek.QProg(), c), TypeError, "qubit"),
    "negative qubit count": (lambda m, q, c, o: m.qAlloc_many(-1), ValueError, "negative"),
    "float qubit count": (lambda m, q, c, o: m.qAlloc_many(2.0), TypeError, "integer"),
    "float bit count": (lambda m, q, c, o: m.cAlloc_many(np.float64(2)), TypeError, "integer"),
    "module-level run without qubits": (lambda m, q, c, o: talvek.prob_run_dict(talvek.QProg(), []), ValueError,
                                        "no qubits"),
    "unknown machine type": (lambda m, q, c, o: talvek.init_quantum_machine(7), ValueError, "CPU"),
}


@pytest.mark.parametrize("case", list(RUN_ERRORS))
def test_misuse_of_a_machine_is_refused(machine, qubits, cbits, other_machine, case):
    call, error, text = RUN_ERRORS[case]
    with pytest.raises(error, match=text):
        call(machine, qubits, cbits, other_machine)


def test_qubits_of_a_finalised_machine_are_refused(machine, qubits, cbits):
    prog = talvek.QProg() << talvek.H(qubits[0]) << talvek.Measure(qubits[0], cbits[0])
    machine.finalize()
    machine.init_qvm()
    machine.qAlloc_many(5)
    machine.cAlloc_many(3)
    for run in (lambda: machine.prob_run_dict(prog, machine.qAlloc_many(1)),
                lambda: machine.run_with_configuration(prog, cbits, 10),
                lambda: machine.directly_run(prog),
                lambda: machine.init_state(np.array([1, 0]), qubits[:1])):
        with pytest.raises(RuntimeError, match="finalised"):
            run()


# Runs and allocations larger than memory must fail cleanly, before anything is allocated.
MEMORY_ERRORS = {
    "program touching 60 qubits": lambda m, q, c: m.prob_run_dict(talvek.QProg() << talvek.H(q[:60]), q[0]),
    "sampling 60 qubits": lambda m, q, c: m.run_with_configuration(
        talvek.QProg() << talvek.H(q[:60]) << talvek.Measure(q[0], c[0]), c, 10),
    "direct run of 60 qubits": lambda m, q, c: m.directly_run(talvek.QProg() << talvek.H(q[:60])),
    "program touching 40 qubits": lambda m, q, c: m.prob_run_dict(talvek.QProg() << talvek.H(q[:40]), q[0]),
    "gate with 70 controls": lambda m, q, c: m.prob_run_dict(talvek.QProg() << talvek.X(q[0]).control(q[1:71]), q[0]),
    "listing 40 qubits": lambda m, q, c: m.prob_run_dict(talvek.QProg(), q[:40]),
    "listing 60 qubits": lambda m, q, c: m.prob_run_dict(talvek.QProg(), q[:60]),
    # a state of 30 qubits may fit, but not the dict of its 2**30 probabilities
    "every value of 30 qubits": lambda m, q, c: m.prob_run_dict(talvek.QProg(), q[:30]),
    "every value of 30 qubits, module-level": lambda m, q, c: talvek.prob_run_dict(talvek.QProg(), q[:30]),
    "10**12 qubits": lambda m, q, c: m.qAlloc_many(10 ** 12),
}


@pytest.mark.parametrize("case", list(MEMORY_ERRORS))
def test_runs_beyond_memory_raise_memory_error(machine, case):
    q, c = machine.qAlloc_many(80), machine.cAlloc_many(2)
    with pytest.raises(MemoryError) as raised:
        MEMORY_ERRORS[case](machine, q, c)
    assert len(str(raised.value)) > 20 and any(ch.isdigit() for ch in str(raised.value))


SAMPLE_DOUBLED_PROGRAM = """
import talvek
m = talvek.CPUQVM()
m.init_qvm()
q, c = m.qAlloc_many(1), m.cAlloc_many(1)
prog = talvek.QProg() << talvek.X(q[0]) << talvek.Measure(q[0], c[0])
for _ in range(40):  # 2**41 gates, a few objects
    prog = talvek.QProg() << prog << prog
try:
    m.run_with_configuration(prog, c, 1)
except MemoryError as error:
    print("refused:", error)
"""


def test_sampling_a_program_too_long_to_run_is_refused_at_once():
    """A run refuses a program of more gates than it may take; sampling one that measures used to
    walk every copy of its measurements first (hours) before getting there. In a process of its
    own, so that a regression fails instead of hanging."""
    done = subprocess.run([sys.executable, "-c", SAMPLE_DOUBLED_PROGRAM], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "refused: running a circuit of" in done.stdout and "gates needs" in done.stdout
