"""Circuits: dagger, control, nesting, repeated appends and snapshot semantics, checked against
products of exact gate matrices."""
import numpy as np
import pytest

import talvek
from talvek import testing as tt

from numpy_reference import (GATES, PAULI_X, basis_state, controlled, controlled_on, embed, gate_matrix, make,
                             random_circuit, rotation)

PARAMS = {name: tuple(0.37 + 1.1 * i for i in range(entry[2])) for name, entry in GATES.items()}


def gate_on(qubits, name):
    """Gate `name` on the targets q3, q1, q4 (as many as it takes), with its reference matrix."""
    targets = [qubits[3], qubits[1], qubits[4]][:GATES[name][1]]
    return make(name, targets, PARAMS[name]), gate_matrix(name, PARAMS[name]), targets


PHASE_GATES = [("RX", [3], (2 * np.pi,)), ("RZ", [1], (0.9,)), ("U3", [4], (0.3, -1.2, 2.5)), ("CNOT", [1, 3], ())]


def phase_circuit(qubits):
    """A circuit whose global phase matters under control: RX(2 pi) = -I, RZ, U3 and a CNOT."""
    circuit = talvek.QCircuit()
    for name, where, params in PHASE_GATES:
        circuit << make(name, [qubits[i] for i in where], params)
    return circuit


def phase_circuit_matrix(register):
    """The matrix of phase_circuit over `register`, from the gate formulas."""
    u = np.eye(1 << len(register))
    for name, where, params in PHASE_GATES:
        u = embed(gate_matrix(name, params), [register[i] for i in where], register) @ u
    return u


def assert_unitary(x, register, expected):
    np.testing.assert_allclose(tt.unitary(x, register), expected, atol=1e-12)


@pytest.mark.parametrize("name", list(GATES))
def test_dagger_of_a_gate_is_its_conjugate_transpose(qubits, name):
    gate, u, targets = gate_on(qubits, name)
    expected = embed(u.conj().T, targets, qubits)
    assert_unitary(gate.dagger(), qubits, expected)
    assert_unitary(gate.dagger().dagger(), qubits, embed(u, targets, qubits))


# Ways of passing controls: each makes the controlled object and names the control qubits.
CONTROL_FORMS = {
    "bare": lambda x, q: (x.control(q[0]), [q[0]]),
    "one-element list": lambda x, q: (x.control([q[2]]), [q[2]]),
    "tuple": lambda x, q: (x.control((q[2], q[0])), [q[2], q[0]]),
    "slice": lambda x, q: (x.control(q[0:1] + q[2:3]), [q[0], q[2]]),
    "nested": lambda x, q: (x.control(q[0]).control(q[2]), [q[0], q[2]]),
    "nested lists": lambda x, q: (x.control([q[2]]).control([]).control((q[0],)), [q[2], q[0]]),
    "empty": lambda x, q: (x.control([]), []),
}


@pytest.mark.parametrize("form", list(CONTROL_FORMS))
@pytest.mark.parametrize("name", list(GATES))
def test_control_of_a_gate_is_block_diagonal(qubits, name, form):
    gate, u, targets = gate_on(qubits, name)
    made, controls = CONTROL_FORMS[form](gate, qubits)
    assert type(made) is talvek.QGate
    assert_unitary(made, qubits, embed(controlled(u, len(controls)), targets + controls, qubits))


@pytest.mark.parametrize("form", list(CONTROL_FORMS))
def test_control_of_a_circuit_keeps_its_global_phase(qubits, form):
    made, controls = CONTROL_FORMS[form](phase_circuit(qubits), qubits)
    assert type(made) is talvek.QCircuit
    assert_unitary(made, qubits, controlled_on(phase_circuit_matrix(qubits), controls, qubits))


def test_controls_compose_in_any_grouping(qubits):
    circuit = phase_circuit(qubits)
    grouped = circuit.control([qubits[0], qubits[2]])
    nested = circuit.control(qubits[2]).control(qubits[0])
    inner = talvek.QCircuit() << circuit.control(qubits[0])
    np.testing.assert_allclose(tt.unitary(nested, qubits), tt.unitary(grouped, qubits), atol=1e-12)
    np.testing.assert_allclose(tt.unitary(inner.control(qubits[2]), qubits), tt.unitary(grouped, qubits), atol=1e-12)


@pytest.mark.parametrize("build, control_indices", [
    (lambda q: gate_on(q, "U3")[0], [0]),
    (lambda q: gate_on(q, "iSWAP")[0], [2, 0]),
    (lambda q: gate_on(q, "Toffoli")[0], [0, 2]),
    (phase_circuit, [0, 2]),
    (lambda q: talvek.QCircuit() << phase_circuit(q).control(q[2]) << talvek.RY(q[1], 0.4), [0]),
], ids=["U3", "iSWAP", "Toffoli", "circuit", "circuit holding controlled parts"])
def test_control_and_dagger_commute(qubits, build, control_indices):
    x = build(qubits)
    controls = [qubits[i] for i in control_indices]
    expected = tt.unitary(x.control(controls), qubits).conj().T
    assert_unitary(x.control(controls).dagger(), qubits, expected)
    assert_unitary(x.dagger().control(controls), qubits, expected)


def test_controlled_rx_2pi_is_a_relative_sign(machine, qubits):
    target, c1, c2 = qubits[0], qubits[1], qubits[2]
    assert_unitary(talvek.RX(target, 2 * np.pi).control(c1), [target, c1], np.diag([1, 1, -1, -1]))
    assert_unitary(talvek.RX(target, 2 * np.pi).control([c1, c2]), [target, c1, c2],
                   np.diag([1, 1, 1, 1, 1, 1, -1, -1]))
    # Phase kickback: the sign turns H|0> on the control into |->, so H brings it back as 1.
    kickback = talvek.QProg() << talvek.H(c1) << (talvek.QCircuit() << talvek.RX(target, 2 * np.pi)).control(c1)
    kickback << talvek.H(c1)
    assert machine.prob_run_dict(kickback, [c1]) == pytest.approx({"0": 0.0, "1": 1.0}, abs=1e-12)


@pytest.mark.parametrize("seed", range(12))
def test_random_nested_circuits_are_the_product_of_their_gates(qubits, seed):
    circuit, u, _ = random_circuit(np.random.default_rng(seed), qubits[:4], depth=3, length=5)
    expected = embed(u, qubits[:4], qubits)
    assert_unitary(circuit, qubits, expected)
    assert_unitary(circuit.dagger(), qubits, expected.conj().T)
    assert_unitary(circuit.control(qubits[4]), qubits, controlled_on(expected, [qubits[4]], qubits))


@pytest.mark.parametrize("seed", range(4))
def test_the_machine_runs_random_circuits_on_every_basis_input(machine, qubits, seed):
    circuit, expected, _ = random_circuit(np.random.default_rng(100 + seed), qubits, depth=2)
    prog = talvek.QProg() << circuit
    for index in range(32):
        machine.init_state(basis_state(index, 5), qubits)
        np.testing.assert_allclose(tt.state(prog, qubits, machine), expected[:, index], atol=1e-12)


@pytest.mark.parametrize("times", [1, 2, 3, 8, 300])
@pytest.mark.parametrize("transform", ["plain", "dagger", "control"])
def test_appending_one_object_k_times_is_its_kth_power(qubits, times, transform):
    circuit, u, touched = random_circuit(np.random.default_rng(times), qubits[:4], depth=1)
    full = embed(u, qubits[:4], qubits)
    if transform == "dagger":
        circuit, full = circuit.dagger(), full.conj().T
    elif transform == "control":
        circuit, full = circuit.control(qubits[4]), controlled_on(full, [qubits[4]], qubits)
    repeated = talvek.QCircuit()
    for _ in range(times):
        repeated << circuit
    assert_unitary(repeated, qubits, np.linalg.matrix_power(full, times))
    assert len(tt.gates(repeated)) == times * len(tt.gates(circuit))


def test_appending_takes_a_snapshot(qubits):
    q0, q1 = qubits[0], qubits[1]
    source = talvek.QCircuit() << talvek.RY(q0, 0.3)
    container = talvek.QCircuit() << source
    daggered, controlled_copy = source.dagger(), source.control(q1)
    source << talvek.RX(q0, 0.5)
    container << source
    ry = embed(gate_matrix("RY", (0.3,)), [q0], [q0, q1])
    rx = embed(gate_matrix("RX", (0.5,)), [q0], [q0, q1])
    assert_unitary(container, [q0, q1], rx @ ry @ ry)
    assert_unitary(source, [q0, q1], rx @ ry)
    assert_unitary(daggered, [q0, q1], ry.conj().T)
    assert_unitary(controlled_copy, [q0, q1], controlled_on(ry, [q1], [q0, q1]))


def test_a_circuit_appended_to_itself_doubles(qubits):
    circuit = talvek.QCircuit() << talvek.RX(qubits[0], 0.25) << talvek.CNOT(qubits[0], qubits[1])
    u = tt.unitary(circuit, qubits[:2])
    for power in (2, 4, 8):
        assert circuit << circuit is circuit
        assert_unitary(circuit, qubits[:2], np.linalg.matrix_power(u, power))


def chain(gate, levels):
    """`gate` inside `levels` circuits, each holding only the one below it."""
    circuit = talvek.QCircuit() << gate
    for _ in range(levels):
        circuit = talvek.QCircuit() << circuit
    return circuit


@pytest.mark.parametrize("deepen", [
    lambda deep, q: talvek.QCircuit() << chain(deep, 1),
    lambda deep, q: chain(deep, 1).dagger() << talvek.I(q[1]),
    lambda deep, q: chain(deep, 1).control(q[1]) << talvek.I(q[2]),
], ids=["appended", "appended to its dagger", "appended to its control"])
def test_nesting_beyond_a_thousand_levels_is_refused(machine, qubits, deepen):
    deep = chain(talvek.H(qubits[0]), 998)
    # the deepest nesting allowed still controls, inverts, flattens and runs
    prog = talvek.QProg() << deep.control(qubits[2]).dagger()
    assert machine.prob_run_dict(prog, qubits[:1]) == {"0": 1.0, "1": 0.0}
    with pytest.raises(ValueError, match="nested at most 1000 levels"):
        deepen(deep, qubits)


def test_a_circuit_doubled_45_times_is_refused_before_flattening(machine, qubits):
    circuit = talvek.QCircuit() << talvek.H(qubits[0])
    for _ in range(45):
        circuit = talvek.QCircuit() << circuit << circuit
    for use in (lambda: machine.prob_run_dict(talvek.QProg() << circuit, qubits[:1]), lambda: str(circuit),
                lambda: tt.gates(circuit.dagger())):
        with pytest.raises(MemoryError, match="gates"):
            use()


def bare(cls):
    """An object of `cls` made without __init__."""
    return cls.__new__(cls)


UNINITIALISED = {
    "circuit dagger": lambda q: bare(talvek.QCircuit).dagger(),
    "circuit str": lambda q: str(bare(talvek.QCircuit)),
    "program appended to": lambda q: bare(talvek.QProg) << talvek.H(q[0]),
    "gate appended": lambda q: talvek.QProg() << bare(talvek.QGate),
    "gate control": lambda q: bare(talvek.QGate).control(q[1]),
    "qubit in a gate": lambda q: talvek.H(bare(talvek.Qubit)),
    "qubit address": lambda q: bare(talvek.Qubit).address,
    "bit measured into": lambda q: talvek.Measure(q[0], bare(talvek.CBit)),
    "measurement appended": lambda q: talvek.QProg() << bare(talvek.QMeasure),
    "machine allocation": lambda q: bare(talvek.CPUQVM).qAlloc_many(1),
    "cloud machine init": lambda q: bare(talvek.Zederi).init_qvm("key"),
    "pauli sum": lambda q: talvek.PauliOperator(1) + bare(talvek.PauliOperator),
    "drawn program": lambda q: talvek.draw_qprog(bare(talvek.QProg)),
}


@pytest.mark.parametrize("use", list(UNINITIALISED))
def test_objects_made_without_init_are_refused(qubits, use):
    with pytest.raises(TypeError, match="not initialised"):
        UNINITIALISED[use](qubits)


def test_dagger_and_control_leave_the_receiver_alone(qubits):
    circuit = phase_circuit(qubits)
    gate = talvek.U3(qubits[0], 0.1, 0.2, 0.3)
    before = tt.unitary(circuit, qubits), tt.unitary(gate, qubits)
    made = [circuit.dagger(), circuit.control(qubits[0]), gate.dagger(), gate.control(qubits[2])]
    assert all(m is not circuit and m is not gate for m in made)
    np.testing.assert_array_equal(tt.unitary(circuit, qubits), before[0])
    np.testing.assert_array_equal(tt.unitary(gate, qubits), before[1])
    # Appending to a transformed copy extends the copy, after the transformed body.
    extended = circuit.dagger() << talvek.X(qubits[2])
    assert_unitary(extended, qubits, embed(PAULI_X, [qubits[2]], qubits) @ before[0].conj().T)
    np.testing.assert_array_equal(tt.unitary(circuit, qubits), before[0])


@pytest.mark.parametrize("container", [talvek.QCircuit, talvek.create_empty_circuit, talvek.QProg])
@pytest.mark.parametrize("method", ["<<", "insert"])
def test_appending_returns_the_container_so_appends_chain(qubits, cbits, container, method):
    c = container()
    append = (lambda x: c << x) if method == "<<" else c.insert
    assert append(talvek.H(qubits[0])) is c
    assert append(talvek.hadamard_circuit(qubits[1:3])).insert(talvek.CNOT(qubits[0], qubits[1])) is c
    assert (c << talvek.QCircuit() << talvek.Y(qubits[3])) is c
    assert [g[0] for g in tt.gates(c)] == ["H", "H", "H", "CNOT", "Y"]


def test_programs_take_programs_measurements_and_empty_parts(machine, qubits, cbits):
    inner = talvek.QProg() << talvek.X(qubits[0])
    prog = talvek.QProg() << talvek.QProg() << inner << talvek.QCircuit() << talvek.measure_all(qubits[:2], cbits[:2])
    prog << talvek.Measure(qubits[2], cbits[2])
    assert [g[0] for g in tt.gates(prog)] == ["X", "MEASURE", "MEASURE", "MEASURE"]
    assert machine.run_with_configuration(prog, cbits, 5) == {"001": 5}


def test_an_empty_circuit_is_legal_everywhere(machine, qubits):
    empty = talvek.create_empty_circuit()
    for x in (empty, empty.dagger(), empty.control(qubits[0]), empty.control([]), talvek.QCircuit() << empty):
        assert_unitary(x, qubits[:2], np.eye(4))
    assert tt.unitary(empty, []).shape == (1, 1)
    assert machine.prob_run_dict(talvek.QProg() << empty, qubits[:2]) == {"00": 1.0, "01": 0.0, "10": 0.0, "11": 0.0}


def test_flattened_gates_show_nesting_dagger_and_controls(qubits):
    q = qubits
    inner = talvek.QCircuit() << talvek.I(q[0]) << talvek.RZ(q[0], 0.5) << talvek.BARRIER(q[1])
    inner << talvek.CNOT(q[0], q[1]).control(q[2])
    outer = talvek.QCircuit() << inner.dagger().control(q[3]) << talvek.H(q[4])
    assert tt.gates(outer) == [
        ("CNOT", [0, 1], [2, 3], (), True),
        ("BARRIER", [1], [3], (), True),
        ("RZ", [0], [3], (0.5,), True),
        ("I", [0], [3], (), True),
        ("H", [4], [], (), False),
    ]


MEASURED_ERRORS = {
    "dagger": lambda c, q: c.dagger(),
    "control": lambda c, q: c.control(q[3]),
    "control of a container": lambda c, q: (talvek.QCircuit() << c).control([q[3]]),
}


@pytest.mark.parametrize("misuse", MEASURED_ERRORS.values(), ids=list(MEASURED_ERRORS))
def test_a_circuit_holding_a_measurement_has_no_inverse_or_control(qubits, cbits, misuse):
    circuit = talvek.QCircuit() << talvek.H(qubits[0]) << talvek.Measure(qubits[0], cbits[0])
    with pytest.raises(ValueError, match="measurement"):
        misuse(circuit, qubits)


CONTROL_ERRORS = [
    (lambda q: talvek.H(q[0]).control(q[0]), "also a target"),
    (lambda q: talvek.CNOT(q[0], q[1]).control([q[2], q[1]]), "also a target"),
    (lambda q: talvek.H(q[0]).control([q[1], q[1]]), "twice"),
    (lambda q: talvek.H(q[0]).control(q[1]).control(q[1]), "also a target"),
    (lambda q: phase_circuit(q).control(q[4]), "also a target"),
    (lambda q: (talvek.QCircuit() << talvek.H(q[0]).control(q[2])).control(q[2]), "also a target"),
    (lambda q: phase_circuit(q).control(q[0]).control(q[0:1]), "also a target"),
]


@pytest.mark.parametrize("misuse, text", CONTROL_ERRORS, ids=[
    "own target", "target of a CNOT", "control listed twice", "nested twice", "target in a circuit",
    "control of a nested part", "nested circuit controls twice"])
def test_a_control_that_is_also_a_target_is_refused(qubits, misuse, text):
    with pytest.raises(ValueError, match=text):
        misuse(qubits)


@pytest.mark.parametrize("misuse, error", [
    (lambda q: talvek.H(q[0]).control("q1"), TypeError),
    (lambda q: talvek.H(q[0]).control([q[1], 2]), TypeError),
    (lambda q: talvek.QCircuit() << talvek.QProg(), TypeError),
    (lambda q: talvek.QCircuit().insert(3), TypeError),
    (lambda q: talvek.QProg() << "H", TypeError),
    (lambda q: talvek.QProg() << talvek.H, TypeError),
], ids=["text control", "number in controls", "program into circuit", "number", "text", "function"])
def test_wrong_types_in_containers_are_refused(qubits, misuse, error):
    with pytest.raises(error):
        misuse(qubits)
