"""Principal component analysis: the fixed circuits against numpy, the holder's lifetime, and the
driver's read-out of the sampled counts."""
import inspect
import math
import subprocess
import sys

import numpy as np
import pytest
from talvek import CPUQVM, QCircuit, QProg, X, H
from talvek.testing import gates, seed, state, unitary

from numpy_reference import HADAMARD, PAULI_Z, controlled_on, embed
from talvek_alg.Veltrom import Veltrom

PI = math.pi
DOC_EXAMPLE = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(8)


def records(circuit):
    """(gate name, target indices, control indices, angles) of every gate, with qubit i of the
    shared register written as i."""
    return [(name, tuple(targets), tuple(controls), params) for name, targets, controls, params, _ in gates(circuit)]


def addresses(q):
    """Maps a record's qubit addresses back to indices into q."""
    where = {qubit.address: i for i, qubit in enumerate(q)}
    return lambda rows: [(n, tuple(where[t] for t in ts), tuple(where[c] for c in cs), p) for n, ts, cs, p in rows]


def circuit_rows(circuit, q):
    return addresses(q)(records(circuit))


def both(*circuits):
    out = QCircuit()
    for c in circuits:
        out << c
    return out


# ---------------------------------------------------------------------------------------------
# Transition and flag circuits

TRANSITION_ROWS = {
    2: [("X", (2,), (), ()), ("CNOT", (2, 1), (), ())],
    4: [("X", (2,), (), ()), ("Toffoli", (1, 2, 7), (), ()), ("X", (2,), (), ()), ("CNOT", (7, 1), (), ())],
    3: [("X", (2,), (), ())],
}
TRANSITION_CASES = [(2, 2), (2.0, 2), (4, 4), (3, 3), (0, 3), (1, 3)]


@pytest.mark.parametrize("n, form", TRANSITION_CASES)
def test_transition_circuits_gate_order_and_inverse(q, n, form):
    forward = Veltrom._transition_cir(q, n)
    reverse = Veltrom._transition_reverse_cir(q_list=q, n=n)
    assert circuit_rows(forward, q) == TRANSITION_ROWS[form]
    assert circuit_rows(reverse, q) == TRANSITION_ROWS[form][::-1]
    register = [q[0], q[1], q[2], q[7]]
    assert np.allclose(unitary(both(forward, reverse), register), np.eye(16), atol=1e-12)


def transition_map(n, k, ancilla):
    """(phase value, ancilla) after the transition circuit, from the relabelling it stands for."""
    if n == 2:
        return (k - 1) % 4, ancilla
    if n == 4:
        ancilla ^= int(k == 2)  # set when q1 = 1 and q2 = 0
        q1, q2 = k >> 1, k & 1
        return 2 * (q1 ^ ancilla) + q2, ancilla
    return k ^ 1, ancilla


def permutation_matrix(mapping, size):
    p = np.zeros((size, size))
    for source, target in mapping.items():
        p[target, source] = 1
    return p


def phase_index(marker, k, ancilla):
    """Basis index over the register [q0, q2, q1, q7]: the phase value k = 2*q1 + q2 is bits 1-2."""
    return marker | (k & 1) << 1 | (k >> 1) << 2 | ancilla << 3


@pytest.mark.parametrize("n", [2, 4, 3])
def test_transition_relabels_the_phase_value(q, n):
    register = [q[0], q[2], q[1], q[7]]
    mapping = {}
    for marker in (0, 1):
        for k in range(4):
            for ancilla in (0, 1):
                new_k, new_ancilla = transition_map(n, k, ancilla)
                mapping[phase_index(marker, k, ancilla)] = phase_index(marker, new_k, new_ancilla)
    assert np.allclose(unitary(Veltrom._transition_cir(q, n), register), permutation_matrix(mapping, 16), atol=1e-12)


def test_default_n_is_two(q):
    assert circuit_rows(Veltrom._transition_cir(q), q) == TRANSITION_ROWS[2]
    assert circuit_rows(Veltrom._transition_reverse_cir(q), q) == TRANSITION_ROWS[2][::-1]


def test_flag_circuit_flips_the_marker_for_every_nonzero_phase_value(q):
    flag = Veltrom._cnot_cir(q)
    assert circuit_rows(flag, q) == [("X", (1,), (), ()), ("X", (2,), (), ()), ("Toffoli", (1, 2, 0), (), ()),
                                     ("X", (1,), (), ()), ("X", (2,), (), ()), ("X", (0,), (), ())]
    register = [q[0], q[2], q[1]]
    mapping = {marker | k << 1: (marker ^ int(k != 0)) | k << 1 for marker in (0, 1) for k in range(4)}
    assert np.allclose(unitary(flag, register), permutation_matrix(mapping, 8), atol=1e-12)


@pytest.mark.parametrize("n, flagged", [(2, {0, 2, 3}), (4, {1, 3}), (3, {0, 2, 3})])
def test_transition_flag_and_reverse_mark_a_fixed_set_of_phase_values(q, n, flagged):
    combined = both(Veltrom._transition_cir(q, n), Veltrom._cnot_cir(q), Veltrom._transition_reverse_cir(q, n))
    register = [q[0], q[2], q[1], q[7]]
    u = unitary(combined, register)
    for k in range(4):
        start = phase_index(0, k, 0)
        assert np.allclose(u[:, start], np.eye(16)[phase_index(int(k in flagged), k, 0)], atol=1e-12)


def test_flag_circuit_takes_its_qubit_list_by_position_only(q):
    with pytest.raises(TypeError):
        Veltrom._cnot_cir(q_list=q)


@pytest.mark.parametrize("builder, short", [
    (lambda q: Veltrom._transition_cir(q, 4), 7),  # reads q7
    (lambda q: Veltrom._transition_reverse_cir(q, 4), 7),
    (lambda q: Veltrom._transition_cir(q, 2), 2),
    (Veltrom._cnot_cir, 2),
])
def test_transition_and_flag_refuse_a_short_qubit_list(q, builder, short):
    with pytest.raises(IndexError):
        builder(q[:short])


def test_transition_for_another_n_needs_three_qubits_only(q):
    assert circuit_rows(Veltrom._transition_cir(q[:3], 3), q) == TRANSITION_ROWS[3]


# ---------------------------------------------------------------------------------------------
# Phase-estimation circuit and its reverse

V = np.array([[1, 1j], [1j, 1]]) / math.sqrt(2)  # exp(i pi/4 X)
S = np.diag([1, 1j])
# Inverse two-qubit Fourier transform on x = 2*q1 + q2: (1/2) sum_x e^(2 pi i k x / 4)|x> -> |k>.
INVERSE_QFT = np.array([[np.exp(-2j * PI * k * x / 4) for x in range(4)] for k in range(4)]) / 2

EIGENVALUES = [30.4, 7.7]
N2_CASES = {  # tao -> (W or None, gate count)
    "A": (6.0, np.exp(5j * PI / 4) * V, 10),
    "B": (19.0, np.exp(3j * PI / 4) * V, 9),
    "B at the minimum": (7.7, np.exp(3j * PI / 4) * V, 9),
    "none at the maximum": (30.4, None, 7),
    "none above": (40.0, None, 7),
    "none for nan": (float("nan"), None, 7),
}


def phase_estimation_model(q, n, w):
    """Hadamards on the phase register, the state unitary W controlled by q2 and W^2 by q1, then
    the inverse Fourier step; over the register q[1:5]."""
    register = list(q[1:5])
    if n == 2:
        power1 = controlled_on(embed(w if w is not None else V, [q[3]], register), [q[2]], register)
        power2 = controlled_on(embed(w @ w, [q[3]], register), [q[1]], register) if w is not None else np.eye(16)
    elif n == 4:
        u = embed(np.kron(S, PAULI_Z), [q[3], q[4]], register)  # Z on q3, diag(1, i) on q4
        power1 = controlled_on(u, [q[2]], register)
        power2 = controlled_on(u @ u, [q[1]], register)
    else:
        power1 = power2 = np.eye(16)
    hadamards = embed(np.kron(HADAMARD, HADAMARD), [q[1], q[2]], register)
    return embed(INVERSE_QFT, [q[2], q[1]], register) @ power2 @ power1 @ hadamards


@pytest.mark.parametrize("case", list(N2_CASES))
def test_two_feature_phase_estimation_is_phase_estimation_of_its_unitary(q, case):
    tao, w, count = N2_CASES[case]
    circuit = Veltrom._phase_estimation_cir(q, EIGENVALUES, tao)
    assert len(gates(circuit)) == count
    assert np.allclose(unitary(circuit, q[1:5]), phase_estimation_model(q, 2, w), atol=1e-12)


@pytest.mark.parametrize("n", [4, 3, 0])
def test_other_phase_estimation_forms(q, n):
    circuit = Veltrom._phase_estimation_cir(q, [], None, n)  # m and tao unread
    assert len(gates(circuit)) == {4: 34}.get(n, 6)
    assert np.allclose(unitary(circuit, q[1:5]), phase_estimation_model(q, n, None), atol=1e-12)


@pytest.mark.parametrize("tao, plus, minus", [(6.0, 3, 2), (19.0, 2, 1)])
def test_estimate_of_each_eigenvector(shared_machine, q, tao, plus, minus):
    for prepare, k in (([H(q[3])], plus), ([X(q[3]), H(q[3])], minus)):
        prog = QProg()
        for gate in prepare:
            prog << gate
        prog << Veltrom._phase_estimation_cir(q, EIGENVALUES, tao)
        probabilities = shared_machine.prob_run_dict(prog, [q[2], q[1]])
        assert probabilities[format(k, "02b")] == pytest.approx(1.0, abs=1e-12)


def test_four_feature_estimate_copies_the_state_register(shared_machine, q):
    for value in range(4):
        prog = QProg()
        for bit in range(2):
            if value >> bit & 1:
                prog << X(q[3 + bit])
        prog << Veltrom._phase_estimation_cir(q, [], 0, 4)
        probabilities = shared_machine.prob_run_dict(prog, [q[2], q[1], q[3], q[4]])
        # q1 receives the bit of q3 and q2 the bit of q4; the state register is unchanged
        expected = format(value << 2 | (value & 1) << 1 | value >> 1, "04b")
        assert probabilities[expected] == pytest.approx(1.0, abs=1e-12)


def test_without_a_group_the_phase_register_leaves_q2_at_zero(shared_machine, q):
    prog = QProg() << H(q[3]) << Veltrom._phase_estimation_cir(q, [5.0, 5.0], 5.0)
    probabilities = shared_machine.prob_run_dict(prog, [q[2], q[1]])
    assert probabilities["01"] + probabilities["11"] == pytest.approx(0.0, abs=1e-12)
    assert probabilities["10"] == pytest.approx(math.sin(PI / 8) ** 2, abs=1e-12)


REVERSE_CASES = [(EIGENVALUES, tao, 2) for tao, _, _ in N2_CASES.values()] + \
                [(EIGENVALUES, 19.0, 2.0), ([], None, 4), ([], None, 3)]


@pytest.mark.parametrize("m, tao, n", REVERSE_CASES)
def test_phase_estimation_then_its_reverse_is_the_identity(q, m, tao, n):
    forward = Veltrom._phase_estimation_cir(q, m, tao, n)
    reverse = Veltrom._phase_estimation_reverse_cir(q_list=q, m=m, tao=tao, n=n)
    assert len(gates(reverse)) == len(gates(forward))
    assert np.allclose(unitary(both(forward, reverse), q[0:5]), np.eye(32), atol=1e-12)


@pytest.mark.parametrize("m, tao, n", REVERSE_CASES)
def test_phase_estimation_circuits_touch_only_q1_to_q4(q, m, tao, n):
    allowed = {1, 2} if n not in (2, 4) else {1, 2, 3} if n == 2 else {1, 2, 3, 4}
    for builder in (Veltrom._phase_estimation_cir, Veltrom._phase_estimation_reverse_cir):
        for _, targets, controls, _ in circuit_rows(builder(q, m, tao, n), q):
            assert set(targets) | set(controls) <= allowed


HEAD_OF_REVERSE = [("H", (1,), (), ()), ("U1", (2,), (1,), (PI / 2,)), ("H", (2,), (), ()),
                   ("SWAP", (1, 2), (), ())]
TAIL_OF_REVERSE = [("H", (1,), (), ()), ("H", (2,), (), ())]
REVERSE_GROUPS = {
    6.0: [("U1", (1,), (), (-PI,)), ("CNOT", (1, 3), (), ()), ("U1", (2,), (), (-5 * PI / 4,))],
    19.0: [("CNOT", (1, 3), (), ()), ("U1", (2,), (), (-3 * PI / 4,))],
    40.0: [],
}
C1_OF_REVERSE = [("U3", (3,), (2,), (-PI / 2, PI / 2, -PI / 2))]


@pytest.mark.parametrize("tao", list(REVERSE_GROUPS))
def test_reverse_gate_order_for_two_features(q, tao):
    rows = circuit_rows(Veltrom._phase_estimation_reverse_cir(q, EIGENVALUES, tao), q)
    assert rows == HEAD_OF_REVERSE + REVERSE_GROUPS[tao] + C1_OF_REVERSE + TAIL_OF_REVERSE


def test_forward_gate_order_for_two_features(q):
    head = [("H", (1,), (), ()), ("H", (2,), (), ())]
    c1 = [("U3", (3,), (2,), (-PI / 2, -PI / 2, PI / 2))]
    tail = [("SWAP", (1, 2), (), ()), ("H", (2,), (), ()), ("CR", (1, 2), (), (-PI / 2,)), ("H", (1,), (), ())]
    group_a = [("U1", (2,), (), (5 * PI / 4,)), ("CNOT", (1, 3), (), ()), ("U1", (1,), (), (PI,))]
    assert circuit_rows(Veltrom._phase_estimation_cir(q, EIGENVALUES, 6.0), q) == head + c1 + group_a + tail


def test_four_feature_block_of_the_reverse_mirrors_the_forward_one(q):
    forward = circuit_rows(Veltrom._phase_estimation_cir(q, [], 0, 4), q)[2:-4]
    reverse = circuit_rows(Veltrom._phase_estimation_reverse_cir(q, [], 0, 4), q)[4:-2]
    negated = [(n, t, c, tuple(-a for a in p)) for n, t, c, p in reversed(forward)]
    assert reverse == negated
    assert len(forward) == 28
    assert [n for n, _, _, _ in forward[:4]] == ["X", "CR", "CNOT", "CR"]


@pytest.mark.parametrize("builder", [Veltrom._phase_estimation_cir, Veltrom._phase_estimation_reverse_cir])
def test_phase_estimation_errors(q, builder):
    with pytest.raises(IndexError):
        builder(q[:3], EIGENVALUES, 6.0)  # the first gate on q3
    with pytest.raises(IndexError):
        builder(q[:4], [], 0, 4)
    with pytest.raises(ValueError):
        builder(q, [], 0.0)  # the minimum of nothing
    with pytest.raises(ValueError):
        builder(q, iter(EIGENVALUES), 19.0)  # a one-pass iterator is empty at the second test
    with pytest.raises(TypeError):
        builder(q, EIGENVALUES, "a")
    assert len(gates(builder(q[:3], [], None, 3))) == 6


# ---------------------------------------------------------------------------------------------
# Holder, state loading and measurement


class Recorder:
    """Stands in front of a machine: records the calls named in `recorded`, forwards all."""

    def __init__(self, machine, log, recorded=("init_state", "directly_run", "finalize")):
        self._machine, self._log, self._recorded = machine, log, recorded

    def __getattr__(self, name):
        method = getattr(self._machine, name)
        if name not in self._recorded:
            return method

        def call(*args):
            self._log.append((name, args))
            return method(*args)
        return call


def is_finalised(machine):
    try:
        machine.qAlloc_many(1)
    except RuntimeError:
        return True
    return False


@pytest.mark.parametrize("qubits, bits", [(5, 5), (8, 8), (3, 1)])
def test_holder_allocates_on_one_initialised_machine(qubits, bits):
    holder = Veltrom._QMachine(q_bit_count=qubits, c_bit_count=bits)
    assert isinstance(holder.machine, CPUQVM)
    assert len(holder.q_list) == qubits and len(holder.c_list) == bits
    assert not is_finalised(holder.machine)


def test_releasing_the_holder_finalises_its_machine_once():
    log = []
    holder = Veltrom._QMachine(5, 5)
    holder.machine = Recorder(holder.machine, log)
    machine = holder.machine._machine
    del holder
    assert log == [("finalize", ())]
    assert is_finalised(machine)


class MachineFactory:
    """Stands for CPUQVM: makes real machines and keeps them, or fails as a full memory would."""

    def __init__(self, fails):
        self.fails, self.made = fails, []

    def __call__(self):
        if self.fails:
            raise MemoryError("no machine")
        self.made.append(CPUQVM())
        return self.made[-1]


@pytest.mark.parametrize("args, kwargs, fails, error, machines_made", [
    ((), {}, False, TypeError, 0),
    ((5,), {}, False, TypeError, 0),
    ((5, 5, 5), {}, False, TypeError, 0),
    ((5,), {"bits": 5}, False, TypeError, 0),
    (("five", 5), {}, False, TypeError, 1),  # the machine exists when the allocation fails
    ((5, 5), {}, True, MemoryError, 0),
])
def test_a_holder_whose_constructor_failed_is_released_quietly(monkeypatch, args, kwargs, fails, error, machines_made):
    """Its destructor finalises the machine if one was made, and reports nothing otherwise."""
    import talvek.Talvek

    factory = MachineFactory(fails)
    monkeypatch.setattr(talvek.Talvek, "CPUQVM", factory)
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    with pytest.raises(error):
        Veltrom._QMachine(*args, **kwargs)
    assert unraisable == []
    assert len(factory.made) == machines_made and all(is_finalised(machine) for machine in factory.made)


def test_a_failed_holder_prints_nothing_to_stderr():
    """As a user sees it, without pytest's hooks: the constructor's error alone."""
    code = ("from talvek_alg.Veltrom import Veltrom\n"
            "try:\n    Veltrom._QMachine()\nexcept TypeError:\n    print('refused')\n")
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, "refused\n", "")


def test_init_cir_loads_the_state_register_and_runs_one_identity_gate():
    holder = Veltrom._QMachine(5, 5)
    machine, log = holder.machine, []
    holder.machine = Recorder(machine, log)
    vector = np.array([0.5, 0.5, -0.5, 0.5j])
    Veltrom._init_cir(holder, vector)
    (init_name, (loaded, qubits)), (run_name, (prog,)) = log
    assert init_name == "init_state" and loaded is vector and qubits == holder.q_list[3:5]
    assert run_name == "directly_run" and records(prog) == [("I", (holder.q_list[0].address,), (), ())]
    amplitudes = state(QProg(), holder.q_list, machine)
    assert np.allclose(amplitudes, np.kron(vector, np.eye(8)[0]), atol=1e-12)
    holder.machine = machine


def test_init_cir_with_four_state_qubits():
    holder = Veltrom._QMachine(8, 8)
    vector = np.arange(16) / np.linalg.norm(np.arange(16))
    Veltrom._init_cir(holder, vector, n=4)
    amplitudes = state(QProg(), holder.q_list[:7], holder.machine)
    assert np.allclose(amplitudes, np.kron(vector, np.eye(8)[0]), atol=1e-12)


@pytest.mark.parametrize("n, error", [(4, IndexError), (2.0, TypeError)])
def test_init_cir_fails_before_loading(n, error):
    holder = Veltrom._QMachine(5, 5)
    log = []
    holder.machine = Recorder(holder.machine, log)
    with pytest.raises(error):
        Veltrom._init_cir(holder, np.ones(16) / 4, n)
    assert log == []


def test_measure_cir_appends_a_measurement_and_returns_an_empty_program(q):
    machine = CPUQVM()
    machine.init_qvm()
    qubits, bits = machine.qAlloc_many(3), machine.cAlloc_many(3)
    prog = QProg() << X(qubits[1])
    empty = Veltrom._measure_cir(prog, qubits, bits)
    assert isinstance(empty, QProg) and gates(empty) == []
    prog.insert(empty)
    assert [name for name, _, _, _ in records(prog)] == ["X", "MEASURE", "MEASURE", "MEASURE"]
    assert machine.run_with_configuration(prog, bits, 10) == {"010": 10}
    Veltrom._measure_cir(prog, c_list=bits, q_list=qubits)
    assert len(gates(prog)) == 7
    machine.finalize()


# ---------------------------------------------------------------------------------------------
# The driver

def centred(data):
    data = np.asarray(data, dtype=float)
    return data - data.mean(axis=0)


def expected_component(data):
    """The component the read-out converges to: the marker qubit reads 1 on the |+> part of the
    column qubit, so row r of the covariance matrix gives two outcomes of probability
    proportional to (row sum)^2, and the component is the fourth root of the first and the last
    of these over their total, its second entry with the sign of the covariance. Negatively
    correlated data are loaded with the second feature reflected (the covariance's off-diagonal
    entries negated)."""
    norm_x = centred(data)
    covariance = norm_x.T @ norm_x
    reflection = np.array([[1, -1], [-1, 1]]) if covariance[0, 1] < 0 else 1
    row_sums = (covariance * reflection).sum(axis=1)
    kept = [s ** 2 for s in row_sums for _ in range(2) if abs(s) > 1e-9]
    magnitudes = np.array([kept[0], kept[-1]]) ** 0.25 / sum(kept) ** 0.25
    return magnitudes * [1, -1 if covariance[0, 1] < 0 else 1]


def component_of(data, result):
    """The component the driver used, recovered from its projection."""
    return np.linalg.lstsq(centred(data), result[:, 0], rcond=None)[0]


@pytest.fixture
def seeded():
    seed(2024)


def test_documentation_example(seeded):
    result = Veltrom.veltrom(DOC_EXAMPLE, 1)
    assert isinstance(result, np.ndarray) and result.shape == (6, 1)
    assert np.allclose(component_of(DOC_EXAMPLE, result), [0.7100, 0.7042], atol=0.02)
    assert np.allclose(result[:, 0], [-0.125, -2.948, -2.942, 1.999, 1.301, 2.715], atol=0.06)


def principal_projection(data):
    norm_x = centred(data)
    values, vectors = np.linalg.eigh(norm_x.T @ norm_x)
    return norm_x @ vectors[:, np.argmax(values)]


EQUAL_VARIANCES = np.array([[1, 2], [2, 1], [3, 4], [4, 3]])  # covariance [[5, 3], [3, 5]]
UNEQUAL_VARIANCES = np.array([[2, 0], [-2, 0], [0, 1], [0, -1]])  # covariance [[8, 0], [0, 2]]


def test_agrees_with_the_principal_component_for_equal_variances(seeded):
    result = Veltrom.veltrom(EQUAL_VARIANCES, 1)[:, 0]
    textbook = principal_projection(EQUAL_VARIANCES)
    assert np.allclose(np.abs(result), np.abs(textbook), atol=0.05)
    assert np.allclose(component_of(EQUAL_VARIANCES, result[:, None]), expected_component(EQUAL_VARIANCES), atol=0.04)


def correlated_normal_samples(correlation, standardised, count=40, seed=5):
    rng = np.random.default_rng(seed)
    data = rng.multivariate_normal([0, 0], [[1, correlation], [correlation, 1]], size=count)
    return (data - data.mean(axis=0)) / data.std(axis=0) if standardised else data


def degrees_from_principal_component(data, component):
    """The angle between the component and numpy's principal eigenvector (whose sign is free)."""
    norm_x = centred(data)
    values, vectors = np.linalg.eigh(norm_x.T @ norm_x)
    principal = vectors[:, np.argmax(values)]
    cosine = abs(principal @ component) / np.linalg.norm(component)
    return np.degrees(np.arccos(min(cosine, 1.0)))


# Equal variances, where the fixed circuit gives the principal component up to sampling error.
EQUAL_VARIANCE_DATA = {
    "integers +": EQUAL_VARIANCES,
    "integers -": EQUAL_VARIANCES * [1, -1],  # covariance [[5, -3], [-3, 5]]
    **{f"normal {c:+}": correlated_normal_samples(c, standardised=True) for c in (0.8, -0.8, 0.3, -0.3)},
}


@pytest.mark.parametrize("data", EQUAL_VARIANCE_DATA.values(), ids=EQUAL_VARIANCE_DATA.keys())
def test_component_is_the_principal_eigenvector_for_either_sign_of_correlation(seeded, data):
    component = component_of(data, Veltrom.veltrom(data, 1))
    assert degrees_from_principal_component(data, component) < 1.0
    covariance = centred(data).T @ centred(data)
    assert np.sign(component[0] * component[1]) == np.sign(covariance[0, 1])


@pytest.mark.parametrize("data", [DOC_EXAMPLE, np.array([[1, -1], [-1, 1], [0, 1], [0, -1]]),
                                  correlated_normal_samples(0.8, standardised=False),
                                  correlated_normal_samples(-0.5, standardised=False)])
def test_reflecting_a_feature_reflects_the_component(data):
    """Same shots for correlated data and its mirror image: the projections agree exactly."""
    seed(99)
    result = Veltrom.veltrom(data, 1)
    seed(99)
    mirrored = Veltrom.veltrom(data * [1, -1], 1)
    np.testing.assert_array_equal(result, mirrored)


@pytest.mark.parametrize("data", [
    UNEQUAL_VARIANCES,
    np.array([[1, -1], [-1, 1], [0, 1], [0, -1]]),  # covariance [[2, -2], [-2, 4]], loaded as [[2, 2], [2, 4]]
])
def test_component_is_the_fourth_root_of_the_kept_frequencies(seeded, data):
    result = Veltrom.veltrom(data, k=1)
    component = component_of(data, result)
    assert np.allclose(component, expected_component(data), atol=0.04)
    assert degrees_from_principal_component(data, component) > 5.0  # unequal variances: not exact


@pytest.mark.parametrize("form", [lambda a: a.tolist(), lambda a: tuple(map(tuple, a.tolist()))])
def test_data_may_be_any_array_like(form):
    seed(7)
    expected = Veltrom.veltrom(DOC_EXAMPLE, 1)
    seed(7)
    np.testing.assert_array_equal(Veltrom.veltrom(form(DOC_EXAMPLE), 1), expected)


def test_k_may_be_any_number_equal_to_one(seeded):
    assert Veltrom.veltrom(sample_A=DOC_EXAMPLE, k=1.0).shape == (6, 1)
    assert Veltrom.veltrom(DOC_EXAMPLE.astype(float), np.int64(1)).shape == (6, 1)


class CannedRuns(Recorder):
    """Sampled runs answer with fixed counts."""

    def __init__(self, machine, log, counts):
        super().__init__(machine, log, ("finalize",))
        self._counts = counts

    def run_with_configuration(self, prog, bits, shots):
        self._log.append(("run_with_configuration", (len(gates(prog)), bits, shots)))
        return dict(self._counts)


@pytest.fixture
def canned(monkeypatch):
    """Installs a holder whose sampled run returns the given counts; yields the call log."""
    log = []

    def install(counts):
        class Holder(Veltrom._QMachine):
            def __init__(self, q_bit_count, c_bit_count):
                super().__init__(q_bit_count, c_bit_count)
                log.append(("holder", (q_bit_count, c_bit_count)))
                self.machine = CannedRuns(self.machine, log, counts)
        monkeypatch.setattr(Veltrom, "_QMachine", Holder)
        return log
    return install


@pytest.mark.parametrize("counts, component", [
    # 1 count is 0.0001, 256 are 0.0312 (the tie goes to the even digit), 768 are 0.0938; the
    # marker-0 outcome is skipped whatever its count
    ({"00001": 1, "00010": 5000, "01001": 256, "11001": 768}, [(0.0001 / 0.1251) ** 0.25, (0.0938 / 0.1251) ** 0.25]),
    # only the first and the last kept outcome enter the component
    ({"00001": 4096, "01001": 2048, "10101": 1024, "11000": 1024}, [(0.5 / 0.875) ** 0.25, (0.125 / 0.875) ** 0.25]),
    # one kept outcome: the component is (1, 1)
    ({"00000": 8000, "10001": 192}, [1.0, 1.0]),
])
def test_read_out_of_the_counts(canned, counts, component):
    log = canned(counts)
    result = Veltrom.veltrom(DOC_EXAMPLE, 1)
    assert np.allclose(result, centred(DOC_EXAMPLE) @ np.array(component)[:, None], rtol=1e-12, atol=0)
    holder, run, finalize = log
    assert holder == ("holder", (5, 5))
    # phase estimation and its reverse (9 gates each), transition, flag and reverse (2, 6, 2),
    # the measurement of the 5 qubits
    assert run[0] == "run_with_configuration" and run[1][0] == 33 and run[1][2] == 8192
    assert finalize == ("finalize", ())


def test_no_kept_outcome_fails_after_releasing_the_holder(canned):
    log = canned({"00000": 8192})
    with pytest.raises(IndexError):
        Veltrom.veltrom(DOC_EXAMPLE, 1)
    assert log[-1] == ("finalize", ())


def test_driver_calls_the_builders_in_order_through_the_module(monkeypatch):
    calls = []
    for name in ["_init_cir", "_phase_estimation_cir", "_transition_cir", "_cnot_cir", "_transition_reverse_cir",
                 "_phase_estimation_reverse_cir", "_measure_cir", "_preprocessing"]:
        original = getattr(Veltrom, name)

        def recorded(*args, _name=name, _original=original, **kwargs):
            assert not kwargs
            calls.append((_name, args))
            return _original(*args)
        monkeypatch.setattr(Veltrom, name, recorded)
    Veltrom.veltrom(DOC_EXAMPLE, 1)
    assert [name for name, _ in calls] == ["_preprocessing", "_init_cir", "_phase_estimation_cir", "_transition_cir",
                                           "_cnot_cir", "_transition_reverse_cir", "_phase_estimation_reverse_cir",
                                           "_measure_cir"]
    args = dict(calls)
    assert args["_preprocessing"][0] is DOC_EXAMPLE
    holder, vector, n = args["_init_cir"]
    assert n == 2 and np.allclose(vector, [0.6159, 0.3610, 0.3610, 0.5999], atol=1e-4)
    q_list, m, tao, n = args["_phase_estimation_cir"]
    assert q_list == holder.q_list and n == 2
    assert sorted(m) == pytest.approx([7.7472, 30.4194], abs=1e-4) and tao == pytest.approx(19.0833, abs=1e-4)
    assert args["_phase_estimation_reverse_cir"][1] is m and args["_phase_estimation_reverse_cir"][2] is tao
    assert args["_transition_cir"][1] == 2 and args["_transition_reverse_cir"][1] == 2
    assert args["_measure_cir"][1:] == (holder.q_list, holder.c_list)


def test_preprocessing_centres_and_forms_the_unnormalised_covariance():
    norm_x, covariance = Veltrom._preprocessing(DOC_EXAMPLE)
    assert np.allclose(norm_x, DOC_EXAMPLE - [1 / 3, 5 / 6], atol=1e-12)
    assert np.allclose(covariance, [[19 + 1 / 3, 11 + 1 / 3], [11 + 1 / 3, 18 + 5 / 6]], atol=1e-12)


def test_holder_is_finalised_when_a_builder_fails(monkeypatch):
    log = []

    class Holder(Veltrom._QMachine):
        def __init__(self, q_bit_count, c_bit_count):
            super().__init__(q_bit_count, c_bit_count)
            self.machine = Recorder(self.machine, log, ("finalize",))

    def failing(q_list):
        raise RuntimeError("flag circuit failed")
    monkeypatch.setattr(Veltrom, "_QMachine", Holder)
    monkeypatch.setattr(Veltrom, "_cnot_cir", failing)
    with pytest.raises(RuntimeError, match="flag circuit failed"):
        Veltrom.veltrom(DOC_EXAMPLE, 1)
    assert log == [("finalize", ())]


@pytest.fixture
def no_holder(monkeypatch):
    def refuse(*args):
        raise AssertionError("a holder was created")
    monkeypatch.setattr(Veltrom, "_QMachine", refuse)


@pytest.mark.parametrize("k", [3, 0, -1, 2.5])
def test_unsupported_k_prints_the_k_error_and_raises(no_holder, capsys, k):
    with pytest.raises(ValueError, match="k"):
        Veltrom.veltrom(DOC_EXAMPLE, k)
    assert capsys.readouterr().out == "The K Error!\n"


@pytest.mark.parametrize("k", [2, 2.0])
def test_k_two_is_refused_before_anything_runs(no_holder, capsys, k):
    with pytest.raises(ValueError, match="k = 2"):
        Veltrom.veltrom(DOC_EXAMPLE, k)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data, error, text", [
    (np.ones((4, 1)) * np.arange(4)[:, None], ValueError, "two features"),
    (np.arange(12).reshape(4, 3) ** 2, ValueError, "two features"),
    (np.arange(16).reshape(4, 4) ** 2, ValueError, "two features"),
    (np.arange(20).reshape(4, 5) ** 2, ValueError, "two features"),
    (np.arange(4), ValueError,
     r"^veltrom: sample_A must be a two-dimensional array, one sample per row, not an array of shape \(4,\)$"),
    (np.zeros((2, 2, 2)), ValueError, r"two-dimensional .* shape \(2, 2, 2\)$"),
    (np.array([]), ValueError, r"two-dimensional .* shape \(0,\)$"),
    ([], ValueError, r"two-dimensional .* shape \(0,\)$"),
    (np.zeros((0, 2)), ValueError, r"^veltrom: sample_A holds no samples \(its shape is \(0, 2\)\)$"),
    ([[1, 2], [3]], ValueError, "inhomogeneous|two-dimensional"),
    (np.array([[1.5, 2.0]] * 5), ValueError, "all samples are equal"),
    (np.array([[1.5, 2.0]]), ValueError, "all samples are equal"),
])
def test_data_that_cannot_be_analysed_is_refused_before_anything_runs(no_holder, capsys, data, error, text):
    with pytest.raises(error, match=text):
        Veltrom.veltrom(data, 1)
    assert capsys.readouterr().out == ""


def test_argument_binding():
    with pytest.raises(TypeError):
        Veltrom.veltrom(DOC_EXAMPLE)
    with pytest.raises(TypeError):
        Veltrom.veltrom(DOC_EXAMPLE, 1, 2)
    with pytest.raises(TypeError):
        Veltrom.veltrom(DOC_EXAMPLE, dimension=1)


@pytest.mark.parametrize("name, signature", [
    ("veltrom", "(sample_A, k)"),
    ("_preprocessing", "(x)"),
    ("_init_cir", "(qm, state_vector, n=2)"),
    ("_phase_estimation_cir", "(q_list, m, tao, n=2)"),
    ("_transition_cir", "(q_list, n=2)"),
    ("_cnot_cir", "(q_list, /)"),
    ("_transition_reverse_cir", "(q_list, n=2)"),
    ("_phase_estimation_reverse_cir", "(q_list, m, tao, n=2)"),
    ("_measure_cir", "(prog, q_list, c_list)"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(Veltrom, name))) == signature


def test_holder_is_a_plain_class():
    assert Veltrom._QMachine.__bases__ == (object,)
    assert str(inspect.signature(Veltrom._QMachine)) == "(q_bit_count, c_bit_count)"
