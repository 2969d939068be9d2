"""Every path of the dense and sparse kernels, each reached on purpose and checked against numpy.

A test about one kernel pins the back end and the fusion width, and lowers the distance from which
the dense back end visits pairs in bursts, so that the path a large state takes runs on 12 qubits;
it then asserts the kernel paths the run took, so that a case cannot drift onto another path."""
import numpy as np
import pytest

from talvek import CNOT, CPUQVM, QCircuit, QOracle, QProg, RX, RY, RZ, H, I, X
from talvek import testing as tt

from numpy_reference import apply_gate, controlled, gate_matrix, make, marginal, random_state

N = 12
FAR_PAIR_BITS = 11  # pairs 2^11 apart, on qubit 11, take the burst path


@pytest.fixture
def pinned():
    """Fusion off and pairs on qubit 11 counted as far apart, until the test ends."""
    with tt.fusion_width(1), tt.far_pair_bits(FAR_PAIR_BITS):
        tt.kernel_paths()
        yield


def random_unitary(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def phased_permutation(dim, rng):
    m = np.zeros((dim, dim), dtype=complex)
    m[rng.permutation(dim), np.arange(dim)] = np.exp(2j * np.pi * rng.random(dim))
    return m


def oracle(positions, u):
    return lambda q: (QOracle([q[p] for p in positions], u), u, positions)


def gate(name, positions, params=(), controls=()):
    """A named gate on `positions`, controlled by the qubits at `controls` (above its targets)."""
    u = controlled(gate_matrix(name, params), len(controls))

    def build(q):
        g = make(name, [q[p] for p in positions], params)
        return (g.control([q[c] for c in controls]) if controls else g), u, list(positions) + list(controls)
    return build


RNG = np.random.default_rng(7)
# Each case: the gates (built on the register), the back end, and the kernel paths the run must take.
CASES = {
    "far pairs, real and complex": (
        [gate("H", [11]), gate("RX", [11], (0.7,)), gate("RY", [11], (1.1,), controls=[10]), gate("X", [11])],
        "dense", {"pairs far apart", "real 1-qubit matrix", "complex 1-qubit matrix"}),
    "far pairs, phase of both halves": ([gate("RZ", [11], (0.9,)), gate("H", [10])], "dense", {"pairs far apart"}),
    "pairs in a piece, every low stride": (
        [gate("H", [0]), gate("RX", [1], (0.4,)), gate("Y", [2]), gate("RY", [3], (1.3,)),
         gate("RZ", [9], (0.3,), controls=[11])],
        "dense", {"pairs in a piece", "real 1-qubit matrix", "complex 1-qubit matrix"}),
    "pairs by index, high target under a low control": (
        [gate("H", [11]), gate("RX", [11], (0.8,), controls=[3]), gate("H", [4], controls=[1])],
        "dense", {"pairs by index", "indices in pieces", "indices in blocks"}),
    "phase of one half": ([gate("H", [4]), gate("U1", [4], (0.6,)), gate("CR", [0, 7], (1.2,))],
                          "dense", {"phase of one half", "indices in pieces", "indices in blocks"}),
    "swap and middle rotation": ([gate("H", [1]), gate("RX", [8], (0.5,)), gate("SWAP", [1, 8]),
                                  gate("iSWAP", [2, 11], (0.7,))],
                                 "dense", {"swap", "middle rotation"}),
    "dense matrices of 2, 3, 4 and 5 qubits": (
        [oracle(p, random_unitary(1 << len(p), RNG)) for p in ([0, 11], [1, 5, 10], [2, 3, 9, 11], [0, 1, 4, 6, 8])],
        "dense", {"2-qubit matrix", "3-qubit matrix", "4-qubit matrix", "matrix of any size"}),
    "permutation": ([oracle([0, 6, 11], phased_permutation(8, RNG))], "dense", {"permutation"}),
    "sparse kernels": (
        [gate("H", [0]), gate("RZ", [0], (0.3,)), gate("CNOT", [0, 11]), gate("SWAP", [11, 5]), gate("U1", [5], (0.2,)),
         oracle([5, 6], phased_permutation(4, RNG)), oracle([6, 7, 9], random_unitary(8, RNG))],
        "sparse", {"sparse matrix", "sparse phase", "sparse flip", "sparse swap", "sparse permutation"}),
}


def run_case(machine, builders, backend, seed):
    """The final state of the case's gates from a random start, and the state numpy computes."""
    rng = np.random.default_rng(seed)
    q = machine.qAlloc_many(N)
    start = random_state(rng, N)
    machine.init_state(start, q)
    prog, expected = QProg(), start
    for build in builders:
        g, u, positions = build(q)
        prog << g
        expected = apply_gate(expected, u, [q[p] for p in positions], q)
    with tt.force_backend(backend):
        got = tt.state(prog, q, machine)
        assert tt.last_backends() == [backend]
    return got, expected


@pytest.mark.parametrize("name", list(CASES))
def test_each_kernel_path_is_taken_and_matches_numpy(machine, pinned, name):
    builders, backend, paths = CASES[name]
    got, expected = run_case(machine, builders, backend, seed=len(name))
    assert paths <= set(tt.kernel_paths())
    np.testing.assert_allclose(got, expected, atol=1e-12)


@pytest.mark.parametrize("backend, path", [("dense", "diagonal"), ("sparse", "sparse diagonal")])
def test_fused_diagonal_runs_on_low_and_high_qubits_match_numpy(machine, pinned, backend, path):
    builders = [gate("H", [p]) for p in range(N)]
    builders += [gate("CR", [a, b], (0.3 * a + 0.1 * b,)) for a, b in [(0, 11), (10, 3), (11, 10), (2, 5), (7, 1)]]
    builders += [gate("RZ", [p], (0.2 * p,)) for p in (0, 9, 11)]
    with tt.fusion_width(3):
        got, expected = run_case(machine, builders, backend, seed=3)
    assert path in tt.kernel_paths()
    np.testing.assert_allclose(got, expected, atol=1e-12)


@pytest.mark.parametrize("listed, path", [(14, "marginal of all qubits"), (13, "marginal of many outcomes"),
                                          (3, "marginal of few outcomes")])
def test_each_marginal_path_gives_the_exact_probabilities(machine, pinned, listed, path):
    n = 14
    rng = np.random.default_rng(listed)
    q = machine.qAlloc_many(n)
    start = random_state(rng, n)
    machine.init_state(start, q)
    order = [q[int(p)] for p in rng.permutation(n)[:listed]]
    with tt.force_backend("dense"):
        probabilities = machine.prob_run_dict(QProg() << I(q[0]), order)
    assert path in tt.kernel_paths()
    np.testing.assert_allclose(list(probabilities.values()), marginal(start, q, order), atol=1e-12)


def test_far_pair_distance_is_refused_below_a_piece():
    with pytest.raises(ValueError, match="far-pair distance"):
        tt.far_pair_bits(9)


def gates_on(q):
    """A circuit over q[0], q[1], q[2] exercising every pair kernel, with and without controls."""
    c = QCircuit()
    c << H(q[0]) << H(q[1]) << RY(q[2], 0.7) << CNOT(q[0], q[2]) << RX(q[2], 1.1) << RZ(q[2], -0.4)
    c << X(q[2]) << RY(q[2], 0.3).control(q[1]) << RX(q[2], 0.9).control(q[1]) << X(q[2]).control(q[1])
    c << RZ(q[2], 1.3).control(q[1]) << H(q[2])
    return c


def test_pairs_far_apart_match_the_small_state():
    n = 25  # the top qubit pairs amplitudes 2^24 apart, as far as the default burst distance
    big = CPUQVM()
    big.init_qvm()
    q = big.qAlloc_many(n)
    positions = [1, n - 2, n - 1]
    amplitudes = tt.state(QProg() << I(q) << gates_on([q[p] for p in positions]), q, big)
    big.finalize()

    small = CPUQVM()
    small.init_qvm()
    s = small.qAlloc_many(3)
    expected = tt.state(QProg() << gates_on(s), s, small)
    index = [sum((v >> j & 1) << p for j, p in enumerate(positions)) for v in range(8)]
    assert np.allclose(amplitudes[index], expected, atol=1e-12)
    assert np.isclose(np.vdot(amplitudes[index], amplitudes[index]).real, 1.0)
