"""The eigen-solver engine: the variational minimum eigenvalue and the hardware-efficient ansatz,
checked against numpy's eigenvalues and against the ansatz's matrix built from the gate formulas."""
import numpy as np
import pytest
from talvek import CPUQVM, QCircuit
from talvek.testing import gates, unitary

from numpy_reference import PAULI_X, PAULI_Y, PAULI_Z, controlled_on, embed, rotation
from talvek_alg.Ostrel import _ostrel
from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit, ostrel_solver


def random_symmetric(rng, n):
    m = rng.normal(size=(n, n))
    return m + m.T


def minimum_eigenvalue(matrix):
    return float(np.linalg.eigvalsh(np.asarray(matrix, dtype=float))[0])


def test_docstring_example():
    value = ostrel_solver([[1, 2], [2, 1]], [2, 3])
    assert type(value) is float
    assert value == pytest.approx(-1.0, abs=1e-8)


def cases():
    rng = np.random.default_rng(7)
    yield "diagonal", np.diag([3.0, -2.0, 5.0, 0.5]), [0.1] * 4
    yield "nested list", [[2, -1, 0, 0], [-1, 2, -1, 0], [0, -1, 2, -1], [0, 0, -1, 2]], [0.3] * 6
    yield "one qubit, one layer", random_symmetric(rng, 2), [0.4, -0.2]
    yield "one qubit, one angle", random_symmetric(rng, 2), [0.7]
    for trial in range(3):
        yield f"two qubits #{trial}", random_symmetric(rng, 4), rng.uniform(-1, 1, size=8)
    for trial in range(3):
        yield f"three qubits #{trial}", random_symmetric(rng, 8), rng.uniform(-1, 1, size=15)
    yield "padded 3x3", random_symmetric(rng, 3), rng.uniform(-1, 1, size=6)
    yield "padded 5x5", random_symmetric(rng, 5), rng.uniform(-1, 1, size=15)
    yield "padded 1x1", [[-4.5]], [0.0]
    yield "integer entries", np.array([[0, 1], [1, 0]]), [0.0, 0.0]


CASES = list(cases())


@pytest.mark.parametrize("matrix, para", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_minimum_eigenvalue(matrix, para):
    before = np.array(para, copy=True)
    assert ostrel_solver(matrix, para) == pytest.approx(minimum_eigenvalue(matrix), abs=1e-6)
    np.testing.assert_array_equal(para, before)


@pytest.mark.parametrize("matrix, para, message", [
    ([[1, 2], [3, 1]], [0, 0], "symmetric"),
    ([[1, 2, 3], [2, 1, 3]], [0, 0], "square"),
    ([1, 2], [0, 0], "square"),
    (np.zeros((0, 0)), [0], "empty"),
    ([[1, 1j], [-1j, 1]], [0, 0], "real"),
    ([["a", "b"], ["b", "a"]], [0, 0], "real"),
    ([[1, np.nan], [np.nan, 1]], [0, 0], "finite"),
    ([[1, 2], [2, 1]], [], "para"),
    ([[1, 2], [2, 1]], [[0, 0]], "para"),
    ([[1, 2], [2, 1]], [0, np.inf], "para"),
    ([[1, 2], [2, 1]], [1e17], "1e6"),
    ([[1, 2], [2, 1]], [0.5, -1e7], "1e6"),
    (np.eye(65), [0], "at most 64"),
    ([[-1.7e308, 1.7e308], [1.7e308, -1.7e308]], [0], "range of a float"),
])
def test_bad_input_raises_value_error(matrix, para, message):
    with pytest.raises(ValueError, match=message):
        ostrel_solver(matrix, para)


@pytest.mark.parametrize("size", range(2, 17))
def test_every_length_of_para_reaches_the_minimum(size):
    """The starting angles are cut or padded to the ansatz, which holds every real state."""
    rng = np.random.default_rng(100 + size)
    matrix = random_symmetric(rng, size)
    expected = minimum_eigenvalue(matrix)
    parameters = 2 ** max(1, int(np.ceil(np.log2(size)))) - 1
    for length in range(1, parameters + 3):
        para = rng.uniform(-np.pi, np.pi, size=length)
        assert ostrel_solver(matrix, para) == pytest.approx(expected, abs=1e-8), length


def projector(vector):
    v = np.asarray(vector, dtype=float) / np.linalg.norm(vector)
    return np.outer(v, v)


# Starts at which the minimiser stands still away from the minimum: at zero angles the state is
# the first basis state, an eigenvector here, so the gradient vanishes and only a certified
# restart finds the minimum.
STUCK_STARTS = [
    ("diagonal, first entry not the least", np.diag([3.0, -2.0, 5.0, 0.5]), [0.0]),
    ("diagonal, first entry the largest", np.diag([9.0, 1, 2, 3, 4, 5, 6, -7]), [0.0, 0.0]),
    ("rank-one projector", -projector([1, 1, 1, 1]), [0.0]),
    ("tridiagonal, one rotation layer", [[2, 1, 0], [1, 2, 1], [0, 1, 2]], [2, 3]),
    ("block with the first basis state apart", np.block([[np.eye(1) * 4, np.zeros((1, 4))],
                                                          [np.zeros((4, 1)), -projector([1, -2, 3, 1])]]), [0.0] * 7),
]


@pytest.mark.parametrize("matrix, para", [c[1:] for c in STUCK_STARTS], ids=[c[0] for c in STUCK_STARTS])
def test_starts_where_the_minimiser_stands_still(matrix, para):
    assert ostrel_solver(matrix, para) == pytest.approx(minimum_eigenvalue(matrix), abs=1e-8)


@pytest.mark.parametrize("exponent", [-1000, -600, 0, 600, 1015])
def test_any_scale_of_entries(exponent):
    """Entries from near the smallest normal float to near the largest: the result scales exactly."""
    rng = np.random.default_rng(exponent % 97)
    base = random_symmetric(rng, 5).round()
    matrix = np.ldexp(base, exponent)
    assert np.isfinite(matrix).all() and (matrix != 0).any()
    expected = np.ldexp(minimum_eigenvalue(base), exponent)
    scale = np.ldexp(np.abs(base).sum(axis=1).max(), exponent)
    assert abs(ostrel_solver(matrix, [0.3, 0.1]) - expected) <= 1e-9 * scale


# --- The hardware-efficient ansatz -------------------------------------------------------------

def ansatz_matrix(n, para, qubits):
    """RZ, RX, RZ on each qubit (angles 3i, 3i+1, 3i+2), then RY on qubit (i+1) mod n controlled
    by qubit i with angle 3n+i, for i = 0 .. n-1, as one matrix over `qubits`."""
    u = np.eye(2 ** n, dtype=complex)
    for i in range(n):
        for pauli, angle in zip((PAULI_Z, PAULI_X, PAULI_Z), para[3 * i:3 * i + 3]):
            u = embed(rotation(pauli, angle), [qubits[i]], qubits) @ u
    for i in range(n):
        target = qubits[(i + 1) % n]
        ry = embed(rotation(PAULI_Y, para[3 * n + i]), [target], qubits)
        u = controlled_on(ry, [qubits[i]], qubits) @ u
    return u


def test_two_qubit_layout_of_the_docstring(machine):
    circuit = hardware_efficient_circuit(2, np.zeros(8), machine)
    assert type(circuit) is QCircuit
    assert [(name, t, c) for name, t, c, _, _ in gates(circuit)] == [
        ("RZ", [0], []), ("RX", [0], []), ("RZ", [0], []),
        ("RZ", [1], []), ("RX", [1], []), ("RZ", [1], []),
        ("RY", [1], [0]), ("RY", [0], [1]),
    ]


class AllocationRecorder:
    """A caller's machine seen through the one call the ansatz builder makes on it."""

    def __init__(self, machine):
        self.machine = machine
        self.allocated = []

    def qAlloc_many(self, n):
        qubits = self.machine.qAlloc_many(n)
        self.allocated.append(qubits)
        return qubits


@pytest.mark.parametrize("n", [2, 3, 4])
def test_ansatz_matrix_on_fresh_qubits_of_the_callers_machine(machine, n):
    rng = np.random.default_rng(n)
    machine.qAlloc_many(2)
    recorder = AllocationRecorder(machine)
    para = rng.uniform(-np.pi, np.pi, size=4 * n)
    circuit = _ostrel._HardwareEfficientCircuit(n, list(para), recorder)
    [register] = recorder.allocated
    assert len(register) == n
    assert sorted({a for _, t, c, _, _ in gates(circuit) for a in t + c}) == list(range(2, 2 + n))
    np.testing.assert_allclose(unitary(circuit, register), ansatz_matrix(n, para, register), atol=1e-12)


@pytest.mark.parametrize("qubit_num, para, message", [
    (2, np.zeros(7), "8"),
    (3, np.zeros(8), "12"),
    (1, np.zeros(4), "larger than 1"),
    (0, [], "larger than 1"),
    (-2, [], "larger than 1"),
    (2, [0, 0, 0, 0, 0, 0, 0, "x"], "para_list"),
])
def test_ansatz_refuses_bad_counts_before_allocating(machine, qubit_num, para, message):
    recorder = AllocationRecorder(machine)
    with pytest.raises(ValueError, match=message):
        _ostrel._HardwareEfficientCircuit(qubit_num, para, recorder)
    assert recorder.allocated == []


@pytest.mark.parametrize("qubit_num", [2**62, 2**63 - 1, 2**64])
def test_ansatz_refuses_a_count_whose_angle_count_overflows(machine, qubit_num):
    recorder = AllocationRecorder(machine)
    with pytest.raises(OverflowError, match="qubit_num is too large"):
        _ostrel._HardwareEfficientCircuit(qubit_num, np.zeros(8), recorder)
    assert recorder.allocated == []


class ShortMachine(CPUQVM):
    """A subclass whose allocation hands back one qubit fewer than asked for."""

    def qAlloc_many(self, n):
        return super().qAlloc_many(n)[:-1]


class Handing:
    """A wrapper whose allocation hands back what `alter` makes of the machine's qubits."""

    def __init__(self, machine, alter):
        self.machine, self.alter = machine, alter

    def qAlloc_many(self, n):
        return self.alter(self.machine.qAlloc_many(n))


@pytest.mark.parametrize("alter, error, message", [
    (lambda q: q[:-1], ValueError, "must return 3 qubits, not 2"),
    (lambda q: [], ValueError, "must return 3 qubits, not 0"),
    (lambda q: q[0], ValueError, "must return 3 qubits, not 1"),
    (lambda q: q + q[:1], ValueError, "must return 3 qubits, not 4"),
    (lambda q: [q[0], q[1], q[0]], ValueError, "distinct"),
    (lambda q: [q[0], q[1], "q2"], TypeError, "list of qubits"),
    (lambda q: 3, TypeError, "list of qubits"),
    (lambda q: None, TypeError, "list of qubits"),
], ids=["fewer", "none", "bare qubit", "more", "repeated", "a text", "an int", "None"])
def test_ansatz_checks_what_the_machine_hands_back(machine, alter, error, message):
    with pytest.raises(error, match=message):
        _ostrel._HardwareEfficientCircuit(3, np.zeros(12), Handing(machine, alter))


def test_ansatz_on_a_machine_subclass_short_of_qubits():
    short = ShortMachine()
    short.init_qvm()
    try:
        with pytest.raises(ValueError, match="must return 2 qubits, not 1"):
            hardware_efficient_circuit(2, np.zeros(8), short)
    finally:
        short.finalize()
