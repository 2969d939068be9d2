"""The sparse back end against exact linear algebra and integer arithmetic, the automatic choice
between the back ends, and the memory a sparse run may take."""
import ast
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import talvek
from talvek import QAdder, QFT, QOracle, QProg, H, I, X, Measure, bind_nonnegative_data, measure_all
from talvek import testing as tt
from talvek_alg.QTollin.Brellow import Brellow
from talvek_alg.QTollin.Crostin import Crostin
from talvek_alg.QTollin.Drimble import Drimble
from talvek_alg.QTollin.Gorstan import Gorstan
from talvek_alg.QTollin.Hirnel import Hirnel
from talvek_alg.QTollin.Jaspel import Jaspel
from talvek_alg.QTollin.Lurrow import Lurrow
from talvek_alg.QTollin.Mossel import Mossel
from talvek_alg.QTollin.Neppel import Neppel

from basis_maps import assert_basis_map, grid
from numpy_reference import (apply_gate, basis_state, controlled_on, embed, gate_matrix, key, make, marginal,
                             measured_distribution, random_circuit, random_state)

BACKENDS = ["dense", "sparse"]


@pytest.fixture(autouse=True)
def automatic_choice():
    """Every test starts and ends with the automatic choice, whatever it forced meanwhile."""
    tt.force_backend("auto")
    yield
    tt.force_backend("auto")


def random_unitary(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def random_oracle(rng, register):
    """A QOracle on two or three qubits of the register, dense or a phased permutation, possibly
    daggered and controlled, with its matrix over the register."""
    k = int(rng.integers(2, 4))
    targets = [register[i] for i in rng.choice(len(register), size=k, replace=False)]
    if rng.random() < 0.5:
        u = random_unitary(2 ** k, rng)
    else:
        u = np.zeros((2 ** k, 2 ** k), dtype=complex)
        u[rng.permutation(2 ** k), np.arange(2 ** k)] = np.exp(2j * np.pi * rng.random(2 ** k))
    gate, full = QOracle(targets, u), embed(u, targets, register)
    if rng.random() < 0.4:
        gate, full = gate.dagger(), full.conj().T
    free = [q for q in register if q not in targets]
    if rng.random() < 0.5:
        gate, full = gate.control([free[0]]), controlled_on(full, [free[0]], register)
    return gate, full


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("seed", range(6))
def test_random_circuits_from_random_start_states_match_linear_algebra(machine, backend, seed):
    rng = np.random.default_rng(seed)
    q = machine.qAlloc_many(5)
    circuit, u, _ = random_circuit(rng, q, depth=2, length=6)
    for _ in range(3):
        oracle, full = random_oracle(rng, q)
        circuit << oracle
        u = full @ u
    start = random_state(rng, 5)
    machine.init_state(start, q)
    with tt.force_backend(backend):
        amplitudes = tt.state(QProg() << circuit, q, machine)
        probabilities = machine.prob_run_dict(QProg() << circuit, q[::-1])
        assert tt.last_backends() == [backend]
    expected = u @ start
    np.testing.assert_allclose(amplitudes, expected, atol=1e-12)
    exact = marginal(expected, q, q[::-1])
    assert list(probabilities) == [key(v, 5) for v in range(32)]
    np.testing.assert_allclose(list(probabilities.values()), exact, atol=1e-12)


# Arithmetic circuits of the library on qubits q (N = 11, four-qubit registers): the circuit, its
# registers, basis inputs and their integer meaning (every work qubit back in 0).
N = 11
ARITHMETIC = {
    "Brellow": lambda q: (Brellow(7, N, q[:4], q[4:5]), [q[:4], q[4:5]], grid(range(N), [0]),
                          lambda x, s: ((x + 7) % N, 0)),
    "Gorstan": lambda q: (Gorstan(7, N, q[:4], q[4:8], q[8:9]), [q[:4], q[4:8], q[8:9]], grid(range(N), [0], [0]),
                          lambda x, w, s: (7 * x % N, 0, 0)),
    "Drimble": lambda q: (Drimble(5, N, q[:4], q[4:8], q[8:9]), [q[:4], q[4:8], q[8:9]],
                          grid(range(0, 16, 3), range(0, N, 2), [0]), lambda x, b, s: (x, (b + 5 * x) % N, 0)),
    "Crostin": lambda q: (Crostin(2, N, q[:4], q[4:8], q[8:12], q[12:13]), [q[:4], q[4:8], q[8:12], q[12:13]],
                          grid(range(16), [0], [0], [0]), lambda x, w, r, s: (x, 0, pow(2, x, N), 0)),
    "Jaspel": lambda q: (Jaspel(q[:4], q[4:8], q[8], q[9:10], N), [q[:4], q[4:8], [q[8]], q[9:10]],
                         grid(range(0, N, 2), range(0, N, 3), [0], [0]), lambda x, y, w, s: ((x + y) % N, y, 0, 0)),
    "Hirnel": lambda q: (Hirnel(q[:4], q[4:8], q[8], q[9:10], q[10], N), [q[:4], q[4:8], [q[8]], q[9:10], [q[10]]],
                         grid(range(N), [0], [0], [0], [0]), lambda x, c, *work: (x, x * x % N, 0, 0, 0)),
    "Mossel": lambda q: (Mossel(q[:4], q[4:8], q[8:12], q[12], q[13:14], N),
                         [q[:4], q[4:8], q[8:12], [q[12]], q[13:14]], grid(range(0, 16, 5), range(0, N, 4), [0], [0], [0]),
                         lambda x, y, z, w, s: (x, y, x * y % N, 0, 0)),
    "Neppel": lambda q: (Neppel(q[:4], q[4:5], N), [q[:4], q[4:5]], grid(range(N), [0]), lambda x, s: (2 * x % N, 0)),
    "Lurrow": lambda q: (Lurrow(q[:4], N), [q[:4]], grid(range(N)), lambda x: ((N - x) % N,)),
}


@pytest.mark.parametrize("name", list(ARITHMETIC))
def test_arithmetic_circuits_give_the_integer_result_and_the_same_phase_on_both(shared_machine, name):
    circuit, registers, inputs, meaning = ARITHMETIC[name](shared_machine.qAlloc_many(14))
    phases = {}
    for backend in BACKENDS:
        with tt.force_backend(backend):
            phases[backend] = assert_basis_map(shared_machine, circuit, registers, inputs, meaning)
    for values, phase in phases["sparse"].items():
        assert phase == pytest.approx(phases["dense"][values], abs=1e-12), values


def run_and_backends(machine, prog, listed):
    return machine.prob_run_dict(prog, listed, 1), tt.last_backends()


def test_arithmetic_on_many_qubits_stays_sparse(machine):
    """Constant modular multiplication on 21 qubits: the Fourier adders spread 11 of them."""
    modulus, q = 1021, machine.qAlloc_many(21)
    x, w, s = q[:10], q[10:20], q[20:]
    for value in (0, 5, 1020):
        prog = QProg() << bind_nonnegative_data(value, x) << Gorstan(3, modulus, x, w, s)
        result, backends = run_and_backends(machine, prog, q)
        assert backends == ["sparse"]
        assert list(result) == [key(3 * value % modulus, 21)] and result[key(3 * value % modulus, 21)] == pytest.approx(1)


def test_a_state_bound_to_spread_starts_dense_and_one_that_spreads_later_moves_to_dense(machine):
    q = machine.qAlloc_many(22)
    uniform = {key(v, 2): 0.25 for v in range(4)}
    spread, backends = machine.prob_run_dict(QProg() << H(q), q[:2]), tt.last_backends()
    assert backends == ["dense"] and spread == pytest.approx(uniform)
    # H H on one qubit hides from the look-ahead that the run spreads later.
    late = QProg() << H(q[0]) << H(q[0]) << H(q)
    spread, backends = machine.prob_run_dict(late, q[:2]), tt.last_backends()
    assert backends == ["sparse", "dense"] and spread == pytest.approx(uniform)
    machine.init_state(np.full(2 ** 19, 2 ** -9.5), q[:19])
    spread, backends = machine.prob_run_dict(QProg() << X(q[21]), q[19:], 1), tt.last_backends()
    assert backends == ["dense"] and spread == pytest.approx({"100": 1})


def test_small_runs_are_dense_unless_forced(machine):
    q = machine.qAlloc_many(14)
    prog = QProg() << bind_nonnegative_data(9, q) << H(q[0])
    expected = {key(8, 14): 0.5, key(9, 14): 0.5}
    for forced, used in [(None, "dense"), ("sparse", "sparse"), ("dense", "dense")]:
        if forced:
            tt.force_backend(forced)
        result = machine.prob_run_dict(prog, q, 2)
        assert tt.last_backends() == [used] and result == pytest.approx(expected)


def test_forcing_a_back_end_lasts_for_its_block_or_until_changed(machine):
    q = machine.qAlloc_many(2)
    with tt.force_backend("sparse"):
        with tt.force_backend("dense"):
            machine.prob_run_dict(QProg() << H(q[0]), q)
            assert tt.last_backends() == ["dense"]
        machine.prob_run_dict(QProg() << H(q[0]), q)
        assert tt.last_backends() == ["sparse"]
    machine.prob_run_dict(QProg() << H(q[0]), q)
    assert tt.last_backends() == ["dense"]
    with pytest.raises(ValueError, match='not "fast"'):
        tt.force_backend("fast")


@pytest.mark.parametrize("x, y", [(987654, 456789), (2 ** 20 - 1, 1), (0, 0), (2 ** 20 - 1, 2 ** 20 - 1)])
def test_adding_two_20_bit_registers_then_a_fourier_round_trip_gives_the_exact_sum(machine, x, y):
    """42 qubits, far beyond a dense state: the sum (with its carry) exact, the addend unchanged
    and the work qubit clean, after QFT and its dagger spread 12 qubits of the sum."""
    a, b, work, carry = machine.qAlloc_many(20), machine.qAlloc_many(20), machine.qAlloc(), machine.qAlloc()
    prog = QProg() << bind_nonnegative_data(x, a) << bind_nonnegative_data(y, b) << QAdder(a, b, work, carry)
    prog << QFT(a[4:16]) << QFT(a[4:16]).dagger()
    total, backends = run_and_backends(machine, prog, a + [carry])
    assert backends == ["sparse"]
    assert list(total) == [key(x + y, 21)] and total[key(x + y, 21)] == pytest.approx(1, abs=1e-12)
    rest, _ = run_and_backends(machine, prog, b + [work])
    assert list(rest) == [key(y, 21)] and rest[key(y, 21)] == pytest.approx(1, abs=1e-12)


def test_sampling_a_wide_register_of_a_sparse_state(machine):
    """40 measured qubits: the outcomes are drawn from the entries, not from 2^40 values."""
    q, c = machine.qAlloc_many(40), machine.cAlloc_many(40)
    value = 0b1011 << 30 | 12345
    prog = QProg() << bind_nonnegative_data(value, q) << H(q[3]) << H(q[37]) << measure_all(q, c)
    tt.seed(5)
    counts = machine.run_with_configuration(prog, c, 4000)
    assert tt.last_backends() == ["sparse"]
    outcomes = [key(value ^ flips, 40) for flips in (0, 1 << 3, 1 << 37, 1 << 3 | 1 << 37)]
    assert sorted(counts) == sorted(outcomes) and sum(counts.values()) == 4000
    assert all(abs(n - 1000) < 5 * np.sqrt(4000 * 0.25 * 0.75) for n in counts.values())


def test_measurements_before_the_end_collapse_a_sparse_state(machine):
    """Each shot measures, acts on the measured qubit and measures again; 22 idle qubits keep
    the run sparse."""
    q, c = machine.qAlloc_many(24), machine.cAlloc_many(3)
    prog = QProg() << I(q) << talvek.RY(q[0], 1.1) << Measure(q[0], c[0]) << talvek.CNOT(q[0], q[1])
    prog << talvek.RY(q[1], 0.7) << Measure(q[1], c[1]) << Measure(q[0], c[2])
    steps = [("unitary", embed(gate_matrix("RY", (1.1,)), [q[0]], q[:2])), ("measure", q[0], c[0]),
             ("unitary", embed(gate_matrix("CNOT"), [q[0], q[1]], q[:2])),
             ("unitary", embed(gate_matrix("RY", (0.7,)), [q[1]], q[:2])), ("measure", q[1], c[1]),
             ("measure", q[0], c[2])]
    tt.seed(9)
    counts = machine.run_with_configuration(prog, c, 6000)
    assert tt.last_backends() == ["sparse"]
    distribution = measured_distribution(steps, q[:2], c)
    assert set(counts) <= {k for k, p in distribution.items() if p > 1e-12} and sum(counts.values()) == 6000
    for k, p in distribution.items():
        assert abs(counts.get(k, 0) - 6000 * p) <= 5 * np.sqrt(6000 * p * (1 - p)) + 1e-9, k


def test_a_run_bound_to_outgrow_memory_is_refused_before_it_starts(machine):
    q = machine.qAlloc_many(44)
    with pytest.raises(MemoryError, match=r"a sparse state of 44 qubits with at least 17592186044416 amplitudes needs"):
        machine.prob_run_dict(QProg() << X(q[43]) << H(q), q[0])


def test_a_sparse_state_that_outgrows_memory_raises_memory_error(tmp_path):
    """In a process limited to 1 GiB more than it holds, a spreading run the look-ahead cannot
    foresee is refused with MemoryError when a step would outgrow the limit, and the process goes on."""
    script = tmp_path / "grow.py"
    script.write_text(textwrap.dedent("""
        import resource
        import talvek
        from talvek import H, QProg

        machine = talvek.CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(40)
        prog = QProg() << H(q[0]) << H(q[0]) << H(q)
        pages = int(open("/proc/self/statm").read().split()[0])
        resource.setrlimit(resource.RLIMIT_AS, (pages * resource.getpagesize() + (1 << 30), resource.RLIM_INFINITY))
        try:
            machine.prob_run_dict(prog, q[0])
        except MemoryError as error:
            print("MemoryError:", error)
        print(machine.prob_run_dict(QProg() << H(q[0]), q[0]))
    """))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.fullmatch(r"MemoryError: a sparse state of 40 qubits with up to \d+ amplitudes needs [\d.]+ GiB, "
                        r"but at most [\d.]+ GiB may be used \(90% of the [\d.]+ GiB of memory available\)",
                        lines[0]), lines[0]
    assert ast.literal_eval(lines[1]) == pytest.approx({"0": 0.5, "1": 0.5})


@pytest.mark.parametrize("n", [64, 65])
def test_amplitudes_of_64_or_more_qubits_are_refused_as_probabilities_are(machine, n):
    q = machine.qAlloc_many(n)
    prog = QProg() << X(q[n - 1])  # a basis state: the run itself is sparse and small
    for backend in ("auto", "sparse"):
        with tt.force_backend(backend):
            with pytest.raises(MemoryError, match="the probabilities of .*%d qubits needs" % n):
                machine.prob_run_dict(prog, q)
            with pytest.raises(MemoryError, match="the amplitudes of %d qubits needs" % n):
                tt.state(prog, q, machine)


def program_and_state(q, steps, start):
    """The program of `steps` ((gate name, positions in q, angles)) and the state numpy computes
    for it from `start`."""
    prog, expected = QProg(), start
    for name, positions, params in steps:
        targets = [q[p] for p in positions]
        prog << make(name, targets, params)
        expected = apply_gate(expected, gate_matrix(name, params), targets, q)
    return prog, expected


# After the start, H H on qubit 3 ends the look-ahead (the run starts sparse); H on qubits 3 to 14
# and 2 then spreads 16 qubits past 2^12 entries, where the run moves to dense, and the gates after
# the move act on the dense state. At the move, index 0 holds an amplitude or none.
SPREAD_THEN_ACT = ([("H", [3], ()), ("H", [3], ())] + [("H", [p], ()) for p in [*range(3, 15), 2]] +
                   [("CNOT", [15, 0], ()), ("RY", [1], (0.7,)), ("CR", [1, 15], (1.1,)), ("U3", [0], (0.4, -1.2, 2.5))])


@pytest.mark.parametrize("flipped, loaded", [([15], False), ([], False), ([], True), ([14, 15], True)],
                         ids=["basis state, index 0 empty", "basis state at index 0", "loaded, index 0 empty",
                              "loaded and flipped"])
def test_a_run_that_moves_to_dense_midway_keeps_its_exact_state(machine, flipped, loaded):
    n = 16
    q = machine.qAlloc_many(n)
    start = basis_state(0, n)
    if loaded:
        amplitudes = random_state(np.random.default_rng(len(flipped)), 3)
        amplitudes[0] = 0  # a loaded vector with nothing at index 0
        amplitudes /= np.linalg.norm(amplitudes)
        machine.init_state(amplitudes, q[:3])
        start[:8] = amplitudes
    prog, expected = program_and_state(q, [("X", [p], ()) for p in flipped] + SPREAD_THEN_ACT, start)
    got = tt.state(prog, q, machine)
    assert tt.last_backends() == ["sparse", "dense"]
    np.testing.assert_allclose(got, expected, atol=1e-12)
    probabilities = machine.prob_run_dict(prog, q[13:])
    np.testing.assert_allclose(list(probabilities.values()), marginal(expected, q, q[13:]), atol=1e-12)


# Programs on 5 qubits whose state is read over the first 3: the others must end in 0. The first
# qubit outside the list holds bit 3 of the run's index, the next bit 4.
OUTSIDE_QUBITS = [
    ("the first qubit outside set, the listed ones 0", [("X", [3], ())], 1.0),
    ("the first qubit outside set, a listed one too", [("X", [0], ()), ("X", [3], ())], 1.0),
    ("part of the weight outside", [("H", [1], ()), ("RY", [3], (0.2,))], np.sin(0.1) ** 2),
    ("the second qubit outside set", [("I", [3], ()), ("X", [4], ())], 1.0),
    ("every qubit outside back in 0", [("H", [0], ()), ("H", [3], ()), ("H", [3], ()), ("CNOT", [0, 4], ()),
                                       ("CNOT", [0, 4], ())], 0.0),
]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("steps, weight", [case[1:] for case in OUTSIDE_QUBITS], ids=[case[0] for case in OUTSIDE_QUBITS])
def test_the_state_of_listed_qubits_needs_the_others_in_0(machine, backend, steps, weight):
    q = machine.qAlloc_many(5)
    prog, expected = program_and_state(q, steps, basis_state(0, 5))
    with tt.force_backend(backend):
        if weight == 0:
            np.testing.assert_allclose(tt.state(prog, q[:3], machine), expected[:8], atol=1e-12)
            return
        with pytest.raises(ValueError, match=r"qubits outside the list do not end in 0 \(weight ") as error:
            tt.state(prog, q[:3], machine)
    assert float(re.search(r"weight ([\d.]+)", str(error.value)).group(1)) == pytest.approx(weight, abs=1e-6)
