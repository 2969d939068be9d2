"""Gates: every constructor's matrix, its argument forms, qubit handles and bad arguments."""
import numpy as np
import pytest

import talvek
from talvek import testing as tt

from numpy_reference import GATES, HADAMARD, IDENTITY, PAULI_X, PAULI_Y, embed, gate_matrix, make, rotation

SPECIAL_ANGLES = (0.0, np.pi, 2 * np.pi, -np.pi / 2)
ONE_QUBIT = [name for name, entry in GATES.items() if entry[1] == 1]
MULTI_QUBIT = [name for name, entry in GATES.items() if entry[1] > 1]


def params_for(name, seed):
    """Angles for a gate: special values first, then random ones (negative and beyond 2 pi)."""
    count = GATES[name][2]
    if seed < len(SPECIAL_ANGLES):
        return tuple(SPECIAL_ANGLES[(seed + i) % len(SPECIAL_ANGLES)] for i in range(count))
    return tuple(np.random.default_rng(seed).uniform(-7, 7, size=count))


def scattered_targets(qubits, arity):
    """Targets in an order that is neither the register's nor its reverse."""
    return [qubits[3], qubits[0], qubits[4]][:arity]


@pytest.mark.parametrize("seed", range(7))
@pytest.mark.parametrize("name", list(GATES))
def test_gate_matrix_is_its_formula_on_any_qubits(qubits, name, seed):
    params = params_for(name, seed)
    targets = scattered_targets(qubits, GATES[name][1])
    gate = make(name, targets, params)
    assert isinstance(gate, talvek.QGate)
    for register in (qubits, qubits[::-1]):
        expected = embed(gate_matrix(name, params), targets, register)
        np.testing.assert_allclose(tt.unitary(gate, register), expected, atol=1e-12)
    record = (name, [q.address for q in targets], [], tuple(float(p) for p in params), False)
    assert tt.gates(gate) == [record]


@pytest.mark.parametrize("build, expected", [
    (lambda q: talvek.U2(q, 0, np.pi), HADAMARD),
    (lambda q: talvek.RX(q, 2 * np.pi), -IDENTITY),
    (lambda q: talvek.RZ(q, np.pi), np.diag([-1j, 1j])),
    (lambda q: talvek.U3(q, np.pi, 0, np.pi), PAULI_X),
    (lambda q: talvek.RX(q, np.pi), -1j * PAULI_X),
    (lambda q: talvek.U1(q, -np.pi / 2), np.diag([1, -1j])),
], ids=["U2(0,pi)=H", "RX(2pi)=-I", "RZ(pi)", "U3(pi,0,pi)=X", "RX(pi)=-iX", "U1(-pi/2)"])
def test_phases_at_multiples_of_a_right_angle_are_exact(qubits, build, expected):
    assert np.array_equal(tt.unitary(build(qubits[1]), [qubits[1]]), expected)


REGISTER_FORMS = {
    "list": lambda q: [q[2], q[0], q[4]],
    "tuple": lambda q: (q[1], q[3]),
    "slice": lambda q: q[1:4],
    "one": lambda q: [q[3]],
    "empty": lambda q: [],
}


@pytest.mark.parametrize("form", list(REGISTER_FORMS))
@pytest.mark.parametrize("name", ONE_QUBIT)
def test_one_qubit_gate_on_a_list_is_a_circuit_over_the_list(qubits, name, form):
    targets = REGISTER_FORMS[form](qubits)
    params = params_for(name, 9)
    circuit = make(name, [targets], params)
    assert isinstance(circuit, talvek.QCircuit)
    assert [g[1] for g in tt.gates(circuit)] == [[q.address] for q in targets]
    expected = np.eye(32)
    for q in targets:
        expected = embed(gate_matrix(name, params), [q], qubits) @ expected
    np.testing.assert_allclose(tt.unitary(circuit, qubits), expected, atol=1e-12)


BROADCASTS = {
    "hadamard_circuit": (lambda targets: talvek.hadamard_circuit(targets), "H"),
    "apply_QGate H": (lambda targets: talvek.apply_QGate(targets, talvek.H), "H"),
    "apply_QGate X": (lambda targets: talvek.apply_QGate(targets, talvek.X), "X"),
    "apply_QGate Z": (lambda targets: talvek.apply_QGate(targets, talvek.Z), "Z"),
}


BROADCAST_CASES = [(helper, form) for helper in BROADCASTS for form in REGISTER_FORMS] + [
    (helper, "bare") for helper in BROADCASTS if helper.startswith("apply_QGate")]


@pytest.mark.parametrize("helper, form", BROADCAST_CASES)
def test_broadcast_helpers_put_the_gate_on_each_qubit(qubits, helper, form):
    build, name = BROADCASTS[helper]
    if form == "bare":
        targets, argument = [qubits[2]], qubits[2]
    else:
        targets = argument = REGISTER_FORMS[form](qubits)
    circuit = build(argument)
    assert isinstance(circuit, talvek.QCircuit)
    assert tt.gates(circuit) == [(name, [q.address], [], (), False) for q in targets]


def test_apply_qgate_takes_any_gate_function(qubits):
    circuit = talvek.apply_QGate(qubits[:2], lambda q: talvek.RY(q, 0.25))
    expected = np.kron(rotation(PAULI_Y, 0.25), rotation(PAULI_Y, 0.25))
    np.testing.assert_allclose(tt.unitary(circuit, qubits[:2]), expected, atol=1e-12)


# Two- and three-qubit gates take a one-element list wherever a qubit goes.
LIST_ARGUMENT_CASES = [(name, wrapped) for name in MULTI_QUBIT
                       for wrapped in [(0,), (1,), (0, 1), (2,), (0, 1, 2)] if max(wrapped) < GATES[name][1]]


@pytest.mark.parametrize("name, wrapped", LIST_ARGUMENT_CASES)
def test_multi_qubit_gate_accepts_one_element_lists(qubits, name, wrapped):
    arity = GATES[name][1]
    targets = scattered_targets(qubits, arity)
    arguments = [[q] if i in wrapped else q for i, q in enumerate(targets)]
    params = params_for(name, 8)
    made = make(name, arguments, params)
    expected = embed(gate_matrix(name, params), targets, qubits)
    np.testing.assert_allclose(tt.unitary(made, qubits), expected, atol=1e-12)


@pytest.mark.parametrize("first, second", [
    (lambda q: [q[0], q[1]], lambda q: [q[3], q[4]]),
    (lambda q: (q[4], q[0]), lambda q: (q[2], q[3])),
    (lambda q: q[0:2], lambda q: q[2:4]),
    (lambda q: [q[1]], lambda q: [q[2]]),
    (lambda q: [], lambda q: []),
], ids=["lists", "tuples", "slices", "one-element", "empty"])
def test_swap_of_two_lists_is_pairwise(qubits, first, second):
    a, b = first(qubits), second(qubits)
    circuit = talvek.SWAP(a, b)
    assert isinstance(circuit, talvek.QCircuit)
    assert tt.gates(circuit) == [("SWAP", [x.address, y.address], [], (), False) for x, y in zip(a, b)]
    expected = np.eye(32)
    for x, y in zip(a, b):
        expected = embed(gate_matrix("SWAP"), [x, y], qubits) @ expected
    np.testing.assert_allclose(tt.unitary(circuit, qubits), expected, atol=1e-12)


class FloatLike:
    def __float__(self):
        return 0.625


@pytest.mark.parametrize("angle", [
    np.float64(0.3), np.float32(0.3), np.int64(2), np.int32(-3), np.uint8(5), 3, True, FloatLike(),
], ids=lambda a: type(a).__name__)
def test_angles_of_any_real_number_type(qubits, angle):
    value = float(angle)
    gate = talvek.U3(qubits[0], angle, angle, angle)
    assert tt.gates(gate)[0][3] == (value, value, value)
    np.testing.assert_allclose(tt.unitary(talvek.RX(qubits[0], angle), [qubits[0]]),
                               rotation(PAULI_X, value), atol=1e-15)


def test_qubit_handles_compare_by_machine_generation_and_address():
    first, second = talvek.CPUQVM(), talvek.CPUQVM()
    first.init_qvm()
    second.init_qvm()
    a, b = first.qAlloc_many(2), second.qAlloc_many(2)
    assert [q.address for q in a] == [0, 1] and [q.address for q in b] == [0, 1]
    assert a[0] != b[0] and a[0] != a[1]
    assert len({a[0], a[1], b[0], b[1], a[0]}) == 4
    first.init_qvm()
    fresh = first.qAlloc()
    assert fresh.address == 0 and fresh != a[0]
    assert repr(a[1]) == "q[1]" and repr(second.cAlloc_many(3)[2]) == "c[2]"
    with pytest.raises(AttributeError):
        a[0].address = 5


PROTOCOLS = ("__len__", "__iter__", "__index__", "__int__", "__float__")


@pytest.mark.parametrize("build", [
    lambda m, q, c: q[0],
    lambda m, q, c: c[0],
    lambda m, q, c: talvek.H(q[0]),
    lambda m, q, c: talvek.H(q),
    lambda m, q, c: talvek.QProg() << talvek.H(q[0]),
    lambda m, q, c: talvek.Measure(q[0], c[0]),
    lambda m, q, c: talvek.measure_all(q[:2], c[:2]),
    lambda m, q, c: m,
], ids=["Qubit", "CBit", "QGate", "QCircuit", "QProg", "QMeasure", "measure_all", "CPUQVM"])
def test_framework_objects_are_not_numbers_or_sequences(machine, qubits, cbits, build):
    obj = build(machine, qubits, cbits)
    assert [p for p in PROTOCOLS if hasattr(obj, p)] == []
    with pytest.raises(TypeError):
        float(obj)


GATE_ERRORS = [
    (lambda q, c: talvek.CNOT(q[0], q[0]), ValueError, "only once"),
    (lambda q, c: talvek.Toffoli(q[0], q[1], q[0]), ValueError, "only once"),
    (lambda q, c: talvek.SWAP(q[2], [q[2]]), ValueError, "only once"),
    (lambda q, c: talvek.SWAP([q[0], q[1]], [q[1], q[1]]), ValueError, "only once"),
    (lambda q, c: talvek.iSWAP(q[1], q[1], 0.5), ValueError, "only once"),
    (lambda q, c: talvek.CR(q[3], q[3], 0.5), ValueError, "only once"),
    (lambda q, c: talvek.CNOT(q[0], [q[1], q[2]]), ValueError, "one qubit"),
    (lambda q, c: talvek.CNOT(q[0], []), ValueError, "one qubit"),
    (lambda q, c: talvek.SWAP([q[0]], [q[1], q[2]]), ValueError, "differ in length"),
    (lambda q, c: talvek.SWAP(q[0:2], []), ValueError, "differ in length"),
    (lambda q, c: talvek.measure_all(q[:2], c[:1]), ValueError, "2 qubits but 1"),
    (lambda q, c: talvek.H(3), TypeError, "not int"),
    (lambda q, c: talvek.H("q0"), TypeError, "not str"),
    (lambda q, c: talvek.X([q[0], 1]), TypeError, "not int"),
    (lambda q, c: talvek.H(c[0]), TypeError, "not CBit"),
    (lambda q, c: talvek.CNOT(q[0], None), TypeError, "not NoneType"),
    (lambda q, c: talvek.RX(q[0], "0.5"), TypeError, "real number"),
    (lambda q, c: talvek.RZ(q[0], None), TypeError, "real number"),
    (lambda q, c: talvek.U1(q[0], 1j), TypeError, "real number"),
    (lambda q, c: talvek.U3(q[0], 0.1, 0.2, [0.3]), TypeError, "real number"),
    (lambda q, c: talvek.apply_QGate(q, 3), TypeError, None),
    (lambda q, c: talvek.apply_QGate(q, lambda x: 3), TypeError, "returned int"),
    (lambda q, c: talvek.Measure(q[0], q[1]), TypeError, "classical bit"),
    (lambda q, c: talvek.Measure(c[0], c[1]), TypeError, "not CBit"),
    (lambda q, c: talvek.measure_all(q[:1], q[1:2]), TypeError, "classical bit"),
]


@pytest.mark.parametrize("call, error, text", GATE_ERRORS, ids=range(len(GATE_ERRORS)))
def test_bad_gate_arguments_are_refused(qubits, cbits, call, error, text):
    with pytest.raises(error, match=text):
        call(qubits, cbits)
