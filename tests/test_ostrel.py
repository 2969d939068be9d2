"""The eigen-solver engine: the variational minimum eigenvalue and the hardware-efficient ansatz,
checked against numpy's eigenvalues and against the ansatz's matrix built from the gate formulas."""
import numpy as np
import pytest
from talvek import QCircuit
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
    (np.eye(4), [0, 0, 0], "para"),
    ([[1, 2], [2, 1]], [[0, 0]], "para"),
    ([[1, 2], [2, 1]], [0, np.inf], "para"),
])
def test_bad_input_raises_value_error(matrix, para, message):
    with pytest.raises(ValueError, match=message):
        ostrel_solver(matrix, para)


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
