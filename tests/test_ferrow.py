import re
import subprocess
import sys

import numpy as np
import pytest

import talvek
from talvek.testing import gates, unitary
from talvek_alg.QSVM import ferrow
from talvek_alg.QSVM.ferrow import QuantumKernel_nembra, _build_circuit, _run_circuit

from numpy_reference import HADAMARD
from substitutes import NumpyWith, read_only_zeros

SHOTS = 1024
FLOOR = 0.0001


# ---------------------------------------------------------------------------------------------
# Exact references, from the feature map's definition

def pair_angle(w, two=2.0):
    return (two * (np.pi - w[0])) * (np.pi - w[1])


def feature_map(w, n):
    """U(w) = V(w) V(w): V is H then U1(2 w_i) on every qubit, then e^(i z(w)) where q0 != q1."""
    layer = np.eye(1)
    for i in reversed(range(n)):  # qubit n-1 is the leftmost factor
        layer = np.kron(layer, np.diag([1, np.exp(2j * w[i])]) @ HADAMARD)
    index = np.arange(2 ** n)
    differ = (index & 1) != (index >> 1 & 1)
    pair = np.diag(np.where(differ, np.exp(1j * pair_angle(w)), 1))
    v = pair @ layer
    return v @ v


def overlap_circuit_matrix(x, y, n):
    return feature_map(y, n).conj().T @ feature_map(x, n)


def exact_overlap(x, y, n):
    """|<phi(y)|phi(x)>|^2, the all-zero probability of the overlap circuit."""
    return abs(overlap_circuit_matrix(x, y, n)[0, 0]) ** 2


def sampling_tolerance(p, shots=SHOTS):
    """Six standard deviations of a frequency over `shots` samples (at least one count)."""
    return 6 * np.sqrt(p * (1 - p) / shots) + 1 / shots


def expected_gates(n, x, y):
    """The overlap circuit gate for gate: (name, targets, controls, parameters, dagger)."""
    out = []

    def layer(w):
        for i in range(n):
            out.append(("U2", [i], [], (0.0, np.pi), False))
            out.append(("U1", [i], [], (2.0 * w[i],), False))

    def inverse_layer(w):
        for i in range(n):
            out.append(("U1", [i], [], (-2.0 * w[i],), False))
            out.append(("U2", [i], [], (0.0, np.pi), False))

    def cnot():
        out.append(("CNOT", [0, 1], [], (), False))

    def phase(angle):
        out.append(("U1", [1], [], (angle,), False))

    layer(x), cnot(), phase(pair_angle(x)), cnot(), layer(x), cnot(), phase(pair_angle(x))
    phase(pair_angle(y, -2.0)), cnot(), inverse_layer(y), cnot(), phase(pair_angle(y, -2.0)), cnot(), inverse_layer(y)
    return out


@pytest.fixture
def register(machine):
    return machine.qAlloc_many(5)


def addresses(qubits):
    return [q.address for q in qubits]


# ---------------------------------------------------------------------------------------------
# Overlap circuit

@pytest.mark.parametrize("n, dtype", [(2, float), (3, float), (4, float), (3, np.float32), (2, int)])
def test_overlap_circuit_gate_for_gate(register, n, dtype):
    rng = np.random.default_rng(n)
    x, y = rng.uniform(-3, 3, size=n).astype(dtype), rng.uniform(-3, 3, size=n).astype(dtype)
    circuit = _build_circuit(register[:n], n, x, y)
    assert isinstance(circuit, talvek.QCircuit)
    assert len(gates(circuit)) == 8 * n + 10
    assert gates(circuit) == expected_gates(n, x, y)  # angles exact: evaluated in the same order


def test_overlap_circuit_starts_as_documented_for_two_qubits(register):
    x, y = [1.0, 2.0], [2.0, 1.0]
    listed = gates(_build_circuit(register, 2, x, y))
    assert len(listed) == 26
    assert [g[0] for g in listed[:7]] == ["U2", "U1", "U2", "U1", "CNOT", "U1", "CNOT"]
    assert listed[5][3] == (pair_angle(x),)


@pytest.mark.parametrize("n", [2, 3, 4])
def test_overlap_circuit_is_inverse_feature_map_times_feature_map(register, n):
    rng = np.random.default_rng(10 + n)
    for _ in range(3):
        x, y = rng.uniform(-np.pi, np.pi, size=n), rng.uniform(-np.pi, np.pi, size=n)
        q = register[:n]
        assert np.allclose(unitary(_build_circuit(q, n, x, y), q), overlap_circuit_matrix(x, y, n), atol=1e-12)


@pytest.mark.parametrize("x, y, probability", [
    ([1.0, 2.0], [2.0, 1.0], 0.78),
    ([0.5, 1.0], [1.0, 0.5], 0.95),
])
def test_documented_overlaps(x, y, probability):
    assert exact_overlap(x, y, 2) == pytest.approx(probability, abs=0.01)
    assert exact_overlap(y, x, 2) == pytest.approx(exact_overlap(x, y, 2), abs=1e-12)


def test_overlap_circuit_reads_only_what_it_documents(register):
    x, y = [0.3, -1.2, 0.7, 5.0], [1.1, 0.4, -0.2, -5.0]
    q = register[:3]
    reference = unitary(_build_circuit(q, 3, x, y), q)
    # features at index n or later, and qubits past n, change nothing
    longer = _build_circuit(register, 3, x[:3] + [9.0], (y[:3] + [-9.0, 4.0]))
    assert np.allclose(unitary(longer, q), reference, atol=1e-12)
    # the pair term vanishes when x_0 or x_1 is pi: U(x) is then two plain layers
    for x_pi in ([np.pi, 0.8], [0.8, np.pi]):
        listed = gates(_build_circuit(q, 2, x_pi, y))
        assert listed[5] == ("U1", [1], [], (0.0,), False)
    # tuples and numpy rows read the same as lists
    assert gates(_build_circuit(tuple(q), 3, tuple(x), np.array(y))) == gates(_build_circuit(q, 3, x, y))


def test_equal_samples_give_the_identity(register):
    x = [0.4, -1.3, 2.2]
    q = register[:3]
    assert np.allclose(unitary(_build_circuit(q, 3, x, x), q), np.eye(8), atol=1e-12)


def test_overlap_circuit_keywords_and_bad_arguments(register):
    assert gates(_build_circuit(qlist=register, n_qbits=2, weights_x=[1, 2], weights_y=[2, 1])) == \
        gates(_build_circuit(register, 2, [1, 2], [2, 1]))
    with pytest.raises(IndexError):
        _build_circuit(register[:1], 1, [1.0, 2.0], [2.0, 1.0])  # no q_1 for the first CNOT
    with pytest.raises(IndexError):
        _build_circuit(register[:2], 3, [1.0, 2.0, 3.0], [2.0, 1.0, 3.0])  # fewer qubits than n
    with pytest.raises(IndexError):
        _build_circuit(register, 2, [1.0], [2.0, 1.0])  # sample without feature 1
    with pytest.raises(IndexError):
        _build_circuit(register, 2, [1.0, 2.0], [2.0])
    with pytest.raises(IndexError):
        _build_circuit(register, 0, [1.0], [2.0, 1.0])  # no layers, but the pair angle reads x_1
    with pytest.raises(TypeError):
        _build_circuit(register, None, [1.0, 2.0], [2.0, 1.0])
    with pytest.raises(TypeError):
        _build_circuit(register, 2, [1.0, 2.0])
    with pytest.raises(TypeError):
        _build_circuit(register, 2, [1.0, 2.0], [2.0, 1.0], qlist=register)


# ---------------------------------------------------------------------------------------------
# One sampled run

@pytest.mark.parametrize("n, x, y", [
    (2, [1.0, 2.0], [2.0, 1.0]),
    (2, [0.5, 1.0], [1.0, 0.5]),
    (3, [0.2, -0.7, 1.9], [1.4, 0.3, -0.5]),
])
def test_run_circuit_samples_the_overlap(n, x, y):
    p = exact_overlap(x, y, n)
    zero = "0" * n
    frequencies = []
    for _ in range(20):
        counts = _run_circuit(n, x, y)
        assert sum(counts.values()) == SHOTS
        assert all(len(key) == n and set(key) <= {"0", "1"} and count > 0 for key, count in counts.items())
        frequencies.append(counts.get(zero, 0) / SHOTS)
    assert np.mean(frequencies) == pytest.approx(p, abs=sampling_tolerance(p, 20 * SHOTS))


def test_run_circuit_distribution_matches_every_outcome():
    """All outcomes, pooled over runs, against |U(y)^dagger U(x)|0>|^2."""
    n, x, y = 2, [0.9, -0.4], [-1.3, 0.6]
    exact = np.abs(overlap_circuit_matrix(x, y, n)[:, 0]) ** 2
    pooled = np.zeros(4)
    runs = 30
    for _ in range(runs):
        for key, count in _run_circuit(n, x, y).items():
            pooled[int(key, 2)] += count
    for value in range(4):
        assert pooled[value] / (runs * SHOTS) == pytest.approx(exact[value], abs=sampling_tolerance(exact[value], runs * SHOTS))


def test_run_circuit_equal_samples_and_errors():
    assert _run_circuit(2, [0.3, 0.8], [0.3, 0.8]) == {"00": SHOTS}
    assert _run_circuit(n_qbits=3, weights_x=[1, 2, 3], weights_y=[1, 2, 3]) == {"000": SHOTS}
    with pytest.raises(IndexError):
        _run_circuit(1, [1.0, 2.0], [2.0, 1.0])
    with pytest.raises(IndexError):
        _run_circuit(3, [1.0, 2.0], [2.0, 1.0, 0.0])
    with pytest.raises(TypeError):
        _run_circuit(None, [1.0, 2.0], [2.0, 1.0])


def test_run_circuit_builds_through_the_module_function(monkeypatch):
    calls = []

    def build(qlist, n_qbits, weights_x, weights_y):
        calls.append((len(qlist), n_qbits, weights_x, weights_y))
        return talvek.QCircuit() << talvek.X(qlist[0])

    monkeypatch.setattr(ferrow, "_build_circuit", build)
    x, y = [1.0, 2.0, 3.0], [3.0, 2.0, 1.0]
    assert _run_circuit(3, x, y) == {"001": SHOTS}
    assert calls == [(3, 3, x, y)]


# ---------------------------------------------------------------------------------------------
# Kernel evaluation

class FakeRuns:
    """Stands in for the module's _run_circuit: records each call and answers from `answer`."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __call__(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(args)
        return self.answer(*args)

    def pairs(self):
        return [(tuple(x), tuple(y)) for _, x, y in self.calls]


def counts_of(value):
    """Counts whose all-zero frequency is value (a multiple of 1/1024)."""
    zeros = int(round(value * SHOTS))
    return {"00": zeros, "11": SHOTS - zeros} if zeros else {"11": SHOTS}


def table_runs(table):
    """Entries from a table indexed by the first feature of each sample."""
    return FakeRuns(lambda n, x, y: counts_of(table[int(x[0])][int(y[0])]))


def samples(count):
    """Rows whose first feature is their number (for table_runs), all distinct."""
    return np.array([[float(i), 0.5] for i in range(count)])


def reference_projection(kernel):
    d, u = np.linalg.eigh(kernel)
    return u @ np.diag(np.maximum(0, d)) @ u.T


def recording_real_runs(monkeypatch):
    runs = FakeRuns(lambda n, x, y: _run_circuit(n, x, y))
    monkeypatch.setattr(ferrow, "_run_circuit", runs)
    return runs


def test_symmetric_kernel_from_real_runs(monkeypatch):
    rng = np.random.default_rng(3)
    x_vec = rng.uniform(-1.5, 1.5, size=(8, 2))
    answers = []

    def run(n, x, y):
        counts = _run_circuit(n, x, y)
        answers.append((x, y, counts))
        return counts

    monkeypatch.setattr(ferrow, "_run_circuit", run)
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(x_vec)

    rows = {tuple(r): i for i, r in enumerate(x_vec)}
    raw = np.eye(8)
    visited = []
    for x, y, counts in answers:
        i, j = rows[tuple(x)], rows[tuple(y)]
        visited.append((i, j))
        value = counts.get("00", 0) / SHOTS or FLOOR
        raw[i, j] = raw[j, i] = value
        p = exact_overlap(x, y, 2)
        assert value == pytest.approx(p, abs=sampling_tolerance(p))
    assert visited == [(i, j) for i in range(8) for j in range(i + 1, 8)]
    assert kernel.shape == (8, 8) and kernel.dtype == np.float64
    assert np.allclose(kernel, reference_projection(raw), atol=1e-12)
    assert np.allclose(kernel, kernel.T, atol=1e-12)
    assert np.linalg.eigvalsh(kernel).min() > -1e-12
    clipped = -np.linalg.eigvalsh(raw).clip(max=0).sum()
    assert np.all(np.abs(np.diag(kernel) - 1) <= clipped + 1e-12)


def test_kernel_between_two_sets_from_real_runs(monkeypatch):
    rng = np.random.default_rng(4)
    x_vec, y_vec = rng.uniform(-1.5, 1.5, size=(4, 3)), rng.uniform(-1.5, 1.5, size=(5, 3))
    y_vec[2] = x_vec[1]  # an equal pair is not run and gives 1
    runs = recording_real_runs(monkeypatch)
    kernel = QuantumKernel_nembra(n_qbits=3).evaluate(x_vec, y_vec)
    assert kernel.shape == (4, 5)
    expected_pairs = [(i, j) for i in range(4) for j in range(5) if (i, j) != (1, 2)]
    assert runs.pairs() == [(tuple(x_vec[i]), tuple(y_vec[j])) for i, j in expected_pairs]
    assert all(n == 3 for n, _, _ in runs.calls)
    for i, j in expected_pairs:
        p = exact_overlap(x_vec[i], y_vec[j], 3)
        assert kernel[i, j] == pytest.approx(p, abs=sampling_tolerance(p))
        assert kernel[i, j] == FLOOR or (kernel[i, j] * SHOTS).is_integer()
    assert kernel[1, 2] == 1.0


def test_kernel_from_unsubstituted_runs():
    """The module's own runs, without a recorder in between: the same entries and rules."""
    x_vec = np.array([[0.0, 0.0, 0.5], [0.3, 0.4, -0.2]])
    y_vec = np.array([[np.pi / 2, 0.0, 0.5], [0.3, 0.4, -0.2], [1.0, 2.0, 0.1]])
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, y_vec)
    assert kernel[0, 0] == FLOOR  # overlap below 1e-30: the all-zero outcome never occurs
    assert kernel[1, 1] == 1.0
    for i, j in [(0, 1), (0, 2), (1, 0), (1, 2)]:
        p = exact_overlap(x_vec[i], y_vec[j], 2)
        assert kernel[i, j] == pytest.approx(p, abs=sampling_tolerance(p)) and (kernel[i, j] * SHOTS).is_integer()

    points = np.random.default_rng(8).uniform(-1, 1, size=(6, 3))
    gram = QuantumKernel_nembra(n_qbits=3).evaluate(points)
    exact = np.array([[exact_overlap(a, b, 3) for b in points] for a in points])
    assert np.allclose(gram, gram.T, atol=1e-12) and np.linalg.eigvalsh(gram).min() > -1e-12
    assert np.all(np.abs(gram - exact) <= sampling_tolerance(0.25) + 0.05)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, object])
def test_kernel_of_other_sample_types(dtype):
    """Samples that are not float64 are read as Python reads them."""
    x_vec = np.array([[0, 0], [1, 2]], dtype=dtype)
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, np.array([[0, 0], [2, 1]], dtype=dtype))
    assert kernel[0, 0] == 1.0
    for i, j, y in [(0, 1, [2, 1]), (1, 0, [0, 0]), (1, 1, [2, 1])]:
        p = exact_overlap(np.array(x_vec[i], dtype=float), np.array(y, dtype=float), 2)
        assert kernel[i, j] == pytest.approx(p, abs=sampling_tolerance(p) + 1e-4)


def test_projection_keeps_a_matrix_with_repeated_eigenvalues(monkeypatch):
    """No run sees the all-zero outcome: 0.9999 I + 0.0001 J, already positive definite."""
    runs = FakeRuns(lambda n, x, y: {"11": SHOTS})
    monkeypatch.setattr(ferrow, "_run_circuit", runs)
    result = QuantumKernel_nembra(n_qbits=2).evaluate(samples(4))
    assert np.allclose(result, 0.9999 * np.eye(4) + FLOOR, atol=1e-12)
    assert len(runs.calls) == 6


def test_projection_clips_negative_eigenvalues(monkeypatch):
    table = [[1, 0.9, 0.1], [0.9, 1, 0.9], [0.1, 0.9, 1]]
    raw = np.round(np.array(table) * SHOTS) / SHOTS  # the entries 1024 shots can give
    assert np.linalg.eigvalsh(raw).min() < -0.1
    monkeypatch.setattr(ferrow, "_run_circuit", table_runs(table))
    result = QuantumKernel_nembra(n_qbits=2).evaluate(samples(3))
    assert np.allclose(result, reference_projection(raw), atol=1e-12)
    assert np.linalg.eigvalsh(result).min() > -1e-12


def test_equal_samples_are_not_run(monkeypatch):
    runs = FakeRuns(lambda n, x, y: counts_of(0.5))
    monkeypatch.setattr(ferrow, "_run_circuit", runs)
    x_vec = np.array([[0.1, 0.2], [0.3, 0.4], [0.1, 0.2]])
    raw = np.array([[1, 0.5, 1], [0.5, 1, 0.5], [1, 0.5, 1]])
    assert np.allclose(QuantumKernel_nembra(n_qbits=2).evaluate(x_vec), reference_projection(raw), atol=1e-12)
    assert runs.pairs() == [((0.1, 0.2), (0.3, 0.4)), ((0.3, 0.4), (0.1, 0.2))]
    runs.calls.clear()
    y_vec = np.array([[0.3, 0.4], [0.5, 0.6]])
    assert np.array_equal(QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, y_vec),
                          [[0.5, 0.5], [1, 0.5], [0.5, 0.5]])
    assert len(runs.calls) == 5


def test_symmetric_path_for_a_missing_or_equal_second_set(monkeypatch):
    rng = np.random.default_rng(5)
    table = np.round(rng.uniform(0.6, 1, size=(5, 5)) * SHOTS) / SHOTS
    x_vec = samples(5)
    results = []
    for y_vec in (None, x_vec.copy(), x_vec.tolist()):
        runs = table_runs(table)
        monkeypatch.setattr(ferrow, "_run_circuit", runs)
        results.append(QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, y_vec))
        assert runs.pairs() == [(tuple(x_vec[i]), tuple(x_vec[j])) for i in range(5) for j in range(i + 1, 5)]
    assert np.array_equal(results[0], results[1]) and np.array_equal(results[0], results[2])
    raw = np.triu(table, 1)
    raw = raw + raw.T + np.eye(5)
    assert np.allclose(results[0], reference_projection(raw), atol=1e-12)


def test_kernel_shapes_and_conversions(monkeypatch):
    monkeypatch.setattr(ferrow, "_run_circuit", table_runs(np.full((4, 4), 0.25)))
    kernel = QuantumKernel_nembra(n_qbits=2)
    assert np.array_equal(kernel.evaluate(np.array([0.0, 0.5])), [[1.0]])
    assert np.array_equal(kernel.evaluate([[0.0, 0.5]]), [[1.0]])
    one_column = kernel.evaluate(samples(3), np.array([3.0, 0.5]))
    assert one_column.shape == (3, 1) and np.array_equal(one_column, [[0.25]] * 3)
    assert np.array_equal(kernel.evaluate(samples(2).tolist(), [[3.0, 0.5], [2.0, 0.5]]),
                          kernel.evaluate(samples(2), np.array([[3.0, 0.5], [2.0, 0.5]])))
    assert kernel.evaluate(x_vec=samples(2), y_vec=samples(3)).shape == (2, 3)


@pytest.mark.parametrize("answer, value", [
    ({"11": SHOTS}, FLOOR),                       # the all-zero outcome never occurred
    ({}, FLOOR),
    ({"00": "many", "11": 3}, FLOOR),             # the sum fails
    ({"00": 3, "11": None}, FLOOR),
    ({"00": 256, "01": 768}, 0.25),
    ({"00": 5, "11": 15}, 0.25),                  # divided by the counts' own sum
])
def test_entry_from_counts(monkeypatch, answer, value):
    monkeypatch.setattr(ferrow, "_run_circuit", FakeRuns(lambda n, x, y: answer))
    assert QuantumKernel_nembra(n_qbits=2).evaluate(samples(2), samples(1)[:, ::-1]).tolist() == [[value], [value]]


def test_failures_of_runs_propagate(monkeypatch):
    def failing(n, x, y):
        raise RuntimeError("machine failure")

    monkeypatch.setattr(ferrow, "_run_circuit", failing)
    with pytest.raises(RuntimeError, match="machine failure"):
        QuantumKernel_nembra(n_qbits=2).evaluate(samples(2))
    monkeypatch.undo()
    with pytest.raises(IndexError):
        QuantumKernel_nembra(n_qbits=1).evaluate(samples(2))
    with pytest.raises(IndexError):
        QuantumKernel_nembra(n_qbits=3).evaluate(samples(2))


MISSING_FEATURE_KERNELS = [
    # x_vec, y_vec, n_qbits, the sample and feature named, the features the samples have
    (samples(3), None, 3, 0, 2, 2),
    (samples(3), None, np.int64(3), 0, 2, 2),
    (np.array([[0, 1], [2, 3]]), None, 5, 0, 2, 2),                   # integers: not the native path
    ([[0.0, 0.5], [1.0, 0.5]], [[0.0, 0.5]], 3, 1, 2, 2),              # pair (0, 0) is equal and not run
    (np.array([[0.1], [0.2]]), np.array([[0.3], [0.4]]), 2, 0, 1, 1),
]


@pytest.mark.parametrize("x_vec, y_vec, n_qbits, sample, feature, features", MISSING_FEATURE_KERNELS)
def test_more_qubits_than_features_name_the_sample_and_feature(x_vec, y_vec, n_qbits, sample, feature, features):
    text = (f"sample {sample} of x_vec has no feature {feature}: n_qbits = {n_qbits} reads {n_qbits} features of "
            f"each sample, and the samples have {features}")
    with pytest.raises(IndexError, match=f"^{re.escape(text)}$"):
        QuantumKernel_nembra(n_qbits=n_qbits).evaluate(x_vec, y_vec)


def test_more_qubits_than_features_fail_only_where_a_run_reads_them(monkeypatch):
    """Pairs of equal samples run nothing; a substituted run reads what it likes."""
    assert np.allclose(QuantumKernel_nembra(n_qbits=3).evaluate([[0.1, 0.2], [0.1, 0.2]]), np.ones((2, 2)), atol=1e-12)
    monkeypatch.setattr(ferrow, "_run_circuit", FakeRuns(lambda n, x, y: {"000": 256, "111": 768}))
    assert np.array_equal(QuantumKernel_nembra(n_qbits=3).evaluate(samples(1), samples(2)), [[1.0, 0.25]])


@pytest.mark.parametrize("call, text", [
    (lambda q: _build_circuit(q, 2, [1.0], [2.0, 1.0]), "weights_x has no feature 1 (list index out of range)"),
    (lambda q: _build_circuit(q, 2, [1.0, 2.0], (2.0,)), "weights_y has no feature 1 (tuple index out of range)"),
    (lambda q: _run_circuit(3, [1.0, 2.0], [2.0, 1.0, 0.0]), "weights_x has no feature 2 (list index out of range)"),
    (lambda q: _run_circuit(3, [1.0, 2.0, 3.0], np.array([2.0, 1.0])),
     "weights_y has no feature 2 (index 2 is out of bounds for axis 0 with size 2)"),
])
def test_a_sample_short_of_features_is_named_with_the_feature(register, call, text):
    with pytest.raises(IndexError, match=f"^{re.escape(text)}$"):
        call(register)


def test_a_kernel_through_substituted_gates_names_the_short_sample(monkeypatch):
    monkeypatch.setattr(ferrow, "U1", recording("U1", []))
    with pytest.raises(IndexError, match=r"^weights_x has no feature 2 \(index 2 is out of bounds"):
        QuantumKernel_nembra(n_qbits=3).evaluate(samples(2))


@pytest.mark.parametrize("batch_size", [1, 2, 3, 7, 100, np.int64(4)])
def test_batches_group_the_work_without_changing_it(monkeypatch, batch_size):
    table = np.round(np.random.default_rng(6).uniform(0, 1, size=(6, 6)) * SHOTS) / SHOTS
    for y_vec in (None, samples(6)[::-1] + [0.0, 1.0]):
        results, pairs = [], []
        for size in (100, batch_size):
            runs = table_runs(table)
            monkeypatch.setattr(ferrow, "_run_circuit", runs)
            results.append(QuantumKernel_nembra(size, 2).evaluate(samples(6), y_vec))
            pairs.append(runs.pairs())
        assert np.array_equal(results[0], results[1]) and pairs[0] == pairs[1]


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_bad_batch_sizes_are_refused_before_any_run(monkeypatch, batch_size, error):
    runs = FakeRuns(lambda n, x, y: counts_of(0.5))
    monkeypatch.setattr(ferrow, "_run_circuit", runs)
    with pytest.raises(error):
        QuantumKernel_nembra(batch_size, 2).evaluate(samples(3))
    assert runs.calls == []


def test_input_errors(monkeypatch):
    runs = FakeRuns(lambda n, x, y: counts_of(0.5))
    monkeypatch.setattr(ferrow, "_run_circuit", runs)
    kernel = QuantumKernel_nembra(n_qbits=2)
    cube = np.zeros((2, 2, 2))
    with pytest.raises(ValueError) as info:
        kernel.evaluate(cube, cube)
    assert str(info.value) == "x_vec must be a 1D or 2D array"
    with pytest.raises(ValueError) as info:
        kernel.evaluate(samples(2), cube)
    assert str(info.value) == "y_vec must be a 1D or 2D array"
    with pytest.raises(ValueError) as info:
        kernel.evaluate(samples(2), np.zeros((2, 3)))
    assert str(info.value) == "x_vec and y_vec have incompatible dimensions.\nx_vec has 2 dimensions, but y_vec has 3."
    with pytest.raises(TypeError):
        QuantumKernel_nembra().evaluate(samples(3))  # n_qbits None: no key for the all-zero outcome
    with pytest.raises(TypeError):
        QuantumKernel_nembra().evaluate([[0.3, np.nan]])  # ... before the features it would read are known
    with pytest.raises(TypeError):
        kernel.evaluate()
    with pytest.raises(TypeError):
        kernel.evaluate(samples(2), samples(2), samples(2))
    with pytest.raises(TypeError):
        kernel.evaluate(samples(2), z_vec=samples(2))
    assert runs.calls == []


NAN, INF = float("nan"), float("inf")

NON_FINITE_FEATURES = [
    # x_vec, y_vec, n_qbits, the entry named
    ([[0.3, NAN], [1.0, 1.0]], None, 2, "x_vec[0, 1] is nan"),
    ([[0.3, INF], [1.0, 1.0]], None, 2, "x_vec[0, 1] is inf"),
    ([[0.3, NAN]], None, 2, "x_vec[0, 1] is nan"),                       # one sample runs nothing
    (np.array([0.3, -INF]), samples(2), 2, "x_vec[0, 1] is -inf"),       # one-dimensional: one sample
    (np.array([[0.3, 0.4], [NAN, 0.5]], dtype=np.float32), None, 2, "x_vec[1, 0] is nan"),
    (np.array([[0.3, 0.4], [1.0, NAN]], dtype=object), None, 2, "x_vec[1, 1] is nan"),
    (np.array([[0.3, 0.4, 0.1], [1.0, 0.5, NAN]]), None, 3, "x_vec[1, 2] is nan"),  # the layers read feature 2
    ([[0.3, NAN]], None, 1, "x_vec[0, 1] is nan"),                       # the pair phase reads features 0 and 1
    ([[0.3, NAN], [1.0, 1.0]], None, 3, "x_vec[0, 1] is nan"),           # before the missing feature 2
    (samples(2), [[0.5, 0.5], [NAN, 0.0]], 2, "y_vec[1, 0] is nan"),
    (samples(2), np.array([[0.0, 0.5], [1.0, INF]]), 2, "y_vec[1, 1] is inf"),
    ([[NAN, 0.5], [1.0, 0.5]], [[NAN, 0.5]], 2, "x_vec[0, 0] is nan"),    # x_vec is named first
]


@pytest.mark.parametrize("x_vec, y_vec, n_qbits, entry", NON_FINITE_FEATURES)
@pytest.mark.parametrize("own_runs", [True, False])
def test_samples_with_non_finite_features_are_refused_before_any_run(monkeypatch, x_vec, y_vec, n_qbits, entry,
                                                                     own_runs):
    runs = FakeRuns(lambda n, x, y: _run_circuit(n, x, y))
    if not own_runs:
        monkeypatch.setattr(ferrow, "_run_circuit", runs)
    name = entry.split("[")[0]
    with pytest.raises(ValueError, match=f"^{name} must hold finite numbers, but {re.escape(entry)}$"):
        QuantumKernel_nembra(n_qbits=n_qbits).evaluate(x_vec, y_vec)
    assert runs.calls == []


@pytest.mark.parametrize("unread, n_qbits", [
    ([NAN, INF, -INF, NAN], 2),
    (np.array([NAN, 1.0, INF, 2.0], dtype=object), 2),
])
def test_features_the_map_does_not_read_may_hold_anything(monkeypatch, unread, n_qbits):
    table = np.round(np.random.default_rng(9).uniform(0, 1, size=(4, 4)) * SHOTS) / SHOTS
    results = []
    for last in (unread, np.zeros(4)):
        x_vec = np.column_stack([samples(4), last])
        monkeypatch.setattr(ferrow, "_run_circuit", table_runs(table))
        results.append((QuantumKernel_nembra(n_qbits=n_qbits).evaluate(x_vec),
                        QuantumKernel_nembra(n_qbits=n_qbits).evaluate(x_vec[:2], x_vec[2:])))
    assert all(np.array_equal(a, b) for a, b in zip(*results))


def test_kernel_object():
    kernel = QuantumKernel_nembra()
    assert (kernel._batch_size, kernel._n_qbits) == (100, None)
    kernel = QuantumKernel_nembra(n_qbits=3, batch_size=7)
    assert (kernel._batch_size, kernel._n_qbits) == (7, 3)
    assert QuantumKernel_nembra.__bases__ == (object,)
    assert "sklearn.svm" in QuantumKernel_nembra.__doc__
    assert "Data number to build quantum kernel, default: 100." in QuantumKernel_nembra.__doc__
    assert "number of quantum bits." in QuantumKernel_nembra.__doc__
    assert "Evaluation function to build quantum kernel." in QuantumKernel_nembra.evaluate.__doc__
    assert ferrow.np is np and ferrow.CPUQVM is talvek.CPUQVM and ferrow.measure_all is talvek.measure_all


# ---------------------------------------------------------------------------------------------
# Use as a classical classifier's kernel

def two_classes(rng, count):
    """Two classes the feature map separates (overlap about 0.26 between the centres, 0.95 within
    a class): features near (0.3, 0.4) and near (1.0, 1.0)."""
    labels = rng.integers(0, 2, size=count)
    centres = np.array([[0.3, 0.4], [1.0, 1.0]])
    return centres[labels] + rng.normal(scale=0.05, size=(count, 2)), labels


def test_kernel_callable_and_precomputed_kernel_in_a_support_vector_classifier():
    svm = pytest.importorskip("sklearn.svm")
    rng = np.random.default_rng(7)
    train, train_labels = two_classes(rng, 24)
    test, test_labels = two_classes(rng, 12)
    kernel = QuantumKernel_nembra(n_qbits=2)

    classifier = svm.SVC(kernel=kernel.evaluate).fit(train, train_labels)
    assert classifier.score(test, test_labels) >= 0.9

    precomputed = svm.SVC(kernel="precomputed").fit(kernel.evaluate(train), train_labels)
    predicted = precomputed.predict(kernel.evaluate(test, train))
    assert np.mean(predicted == test_labels) >= 0.9


# ---------------------------------------------------------------------------------------------
# Framework names and numpy as the module holds them when called

class RecordingMachine(talvek.CPUQVM):
    """The module's CPUQVM, noting every machine made and every finalize."""
    made, finalized = [], []

    def __init__(self):
        super().__init__()
        self.made.append(self)

    def finalize(self):
        self.finalized.append(self)
        return super().finalize()


def recording(name, calls):
    """talvek's `name`, noting each call in `calls`."""
    real = getattr(talvek, name)

    def call(*args, **kwargs):
        calls.append(name)
        return real(*args, **kwargs)
    return call


# name, calls to it in one two-qubit overlap circuit (None: not used to build one)
BUILD_NAMES = [("U1", 12), ("U2", 8), ("CNOT", 6), ("QCircuit", 1)]
RUN_NAMES = ["QCircuit", "QProg", "measure_all"]


@pytest.mark.parametrize("name, count", BUILD_NAMES)
def test_build_circuit_uses_the_module_gates_when_called(monkeypatch, register, name, count):
    x, y = [0.4, -1.1], [1.3, 0.2]
    expected = gates(_build_circuit(register, 2, x, y))
    calls = []
    monkeypatch.setattr(ferrow, name, recording(name, calls))
    assert gates(_build_circuit(register, 2, x, y)) == expected
    assert calls == [name] * count
    with pytest.raises(IndexError):
        _build_circuit(register[:1], 1, x, y)  # the caller's list, indexed as Python does


@pytest.mark.parametrize("name", [name for name, _ in BUILD_NAMES] + RUN_NAMES)
def test_runs_and_kernels_go_through_a_substituted_framework_name(monkeypatch, name):
    calls = []
    monkeypatch.setattr(ferrow, name, recording(name, calls))
    assert _run_circuit(2, [0.3, 0.8], [0.3, 0.8]) == {"00": SHOTS}
    assert calls
    calls.clear()
    x_vec = np.array([[0.0, 0.0, 0.5], [0.3, 0.4, -0.2]])
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, x_vec[::-1] + 0.1)
    assert calls and kernel.shape == (2, 2)
    for i, j in np.ndindex(2, 2):
        p = exact_overlap(x_vec[i], x_vec[1 - j] + 0.1, 2)
        assert kernel[i, j] == pytest.approx(p, abs=sampling_tolerance(p))


def test_every_run_has_a_machine_of_the_module_cpuqvm_and_finalizes_it(monkeypatch):
    monkeypatch.setattr(RecordingMachine, "made", [])
    monkeypatch.setattr(RecordingMachine, "finalized", [])
    monkeypatch.setattr(ferrow, "CPUQVM", RecordingMachine)
    assert _run_circuit(3, [1, 2, 3], [1, 2, 3]) == {"000": SHOTS}
    assert len(RecordingMachine.made) == 1 and RecordingMachine.finalized == RecordingMachine.made
    gram = QuantumKernel_nembra(n_qbits=2).evaluate(samples(4) / 4)
    assert gram.shape == (4, 4)
    assert len(RecordingMachine.made) == 1 + 6 and RecordingMachine.finalized == RecordingMachine.made


def test_a_substituted_machine_answers_for_the_kernel(monkeypatch):
    class Canned:
        def init_qvm(self): pass
        def qAlloc_many(self, n): return list(range(n))
        def cAlloc_many(self, n): return list(range(n))
        def run_with_configuration(self, prog, cbits, shots): return {"00": shots // 4, "11": shots - shots // 4}
        def finalize(self): pass

    monkeypatch.setattr(ferrow, "CPUQVM", Canned)
    monkeypatch.setattr(ferrow, "_build_circuit", lambda *args: talvek.QCircuit())
    monkeypatch.setattr(ferrow, "measure_all", lambda qubits, cbits: talvek.QCircuit())
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(samples(2), samples(3) + [10.0, 0.0])
    assert np.array_equal(kernel, np.full((2, 3), 0.25))


# What a substituted np.zeros hands back for a kernel of shape (rows, columns), and the error it
# must give; None where any array of numbers of that shape serves.
KERNEL_STAND_INS = [
    (lambda shape: np.zeros((shape[0] + 63, shape[1] + 63)), ValueError),  # larger than the samples
    (lambda shape: np.zeros((shape[0], shape[1] - 1)), ValueError),
    (lambda shape: np.zeros(shape[0] * shape[1]), ValueError),
    (lambda shape: np.zeros((1,) + shape), ValueError),
    (read_only_zeros, ValueError),
    (lambda shape: "kernel", TypeError),
    (lambda shape: np.zeros(shape, dtype=np.float32), None),
    (lambda shape: np.zeros(shape, order="F"), None),
    (lambda shape: np.zeros((shape[0], 2 * shape[1]))[:, ::2], None),
]


@pytest.mark.parametrize("stand_in, error", KERNEL_STAND_INS)
@pytest.mark.parametrize("y_vec", [None, samples(2) + [10.0, 0.0]])
@pytest.mark.parametrize("own_runs", [True, False])
def test_kernel_from_a_substituted_zeros_is_checked_before_it_is_written(monkeypatch, stand_in, error, y_vec,
                                                                           own_runs):
    """The module's own runs read the samples through raw rows sized by the kernel; a stand-in
    of another shape is refused before any run, one of the right shape fills as numpy's zeros."""
    runs = FakeRuns(lambda n, x, y: _run_circuit(n, x, y) if own_runs else counts_of(0.5))
    if not own_runs:
        monkeypatch.setattr(ferrow, "_run_circuit", runs)
    monkeypatch.setattr(ferrow, "np", NumpyWith(zeros=stand_in))
    x_vec = samples(3) / 4
    if error is not None:
        with pytest.raises(error, match="np.zeros"):
            QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, y_vec)
        assert runs.calls == []
        return
    kernel = QuantumKernel_nembra(n_qbits=2).evaluate(x_vec, y_vec)
    assert kernel.shape == (3, 3 if y_vec is None else 2) and kernel.dtype == np.float64
    if y_vec is None:
        assert np.allclose(kernel, kernel.T) and np.linalg.eigvalsh(kernel).min() > -1e-12
    elif not own_runs:
        assert np.array_equal(kernel, np.full((3, 2), 0.5))


def test_kernel_reshaped_by_a_run_is_refused_before_it_is_written(monkeypatch):
    """A run is a caller's Python: a kernel it shrinks in place is found out before the writes."""
    kernels = []

    def zeros(shape):
        kernels.append(np.zeros(shape))
        return kernels[-1]

    def shrinking_run(n, x, y):
        kernels[0].resize((1, 1), refcheck=False)
        return counts_of(0.5)

    monkeypatch.setattr(ferrow, "np", NumpyWith(zeros=zeros))
    monkeypatch.setattr(ferrow, "_run_circuit", shrinking_run)
    with pytest.raises(ValueError, match=r"has the shape \(1, 1\), not \(3, 2\)"):
        QuantumKernel_nembra(n_qbits=2).evaluate(samples(3), samples(2) + [10.0, 0.0])


def test_sets_found_equal_must_have_one_size(monkeypatch):
    monkeypatch.setattr(ferrow, "np", NumpyWith(array_equal=lambda a, b: True))
    with pytest.raises(ValueError, match="found equal but hold 3 and 5 samples"):
        QuantumKernel_nembra(n_qbits=2).evaluate(samples(3), samples(5))


KERNEL_UNTIL_INTERRUPTED = """
import os, signal, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child starts with SIGINT ignored
import subprocess
import sys

import numpy as np
from talvek_alg.QSVM.ferrow import QuantumKernel_nembra

samples = np.random.default_rng(0).uniform(-1, 1, size=(3000, 12))  # 4.5 million 12-qubit runs: hours
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    QuantumKernel_nembra(n_qbits=12).evaluate(samples)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_a_long_kernel_answers_ctrl_c():
    """The module's own runs never return to the interpreter between entries; Ctrl-C still ends
    the evaluation (an evaluation that ignored it would run for hours past the time limit)."""
    done = subprocess.run([sys.executable, "-c", KERNEL_UNTIL_INTERRUPTED], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["interrupted"]


def test_a_key_too_long_for_memory_says_what_it_is():
    kernel = QuantumKernel_nembra(n_qbits=2)
    kernel._n_qbits = 2 ** 60  # the attribute is the caller's to replace
    with pytest.raises(MemoryError, match="all-zero key"):
        kernel.evaluate(np.zeros((2, 2)), np.zeros((2, 2)))
