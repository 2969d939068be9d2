"""Dicke and W state circuits, checked against state vectors and basis maps built with numpy."""
import math
from fractions import Fraction

import numpy as np
import pytest
from talvek import CPUQVM, QProg
from talvek.testing import gates, state, unitary

from talvek_alg.Kestrin import halvory

DICKE_ERROR = "Invalid Dicke state parameter: k > n"


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(10)


def amplitudes(circuit, qubits, machine):
    return state(QProg() << circuit, qubits, machine)


def weight(index):
    return bin(index).count("1")


def dicke_vector(n, k):
    """+1/sqrt(C(n, k)) on every n-bit basis state of weight k, 0 elsewhere."""
    return np.array([1 / math.sqrt(math.comb(n, k)) if weight(i) == k else 0.0 for i in range(2 ** n)])


def basis(n, ones):
    """The n-qubit basis vector whose listed positions are 1."""
    v = np.zeros(2 ** n)
    v[sum(1 << p for p in ones)] = 1.0
    return v


def matrix_of(n, column):
    """The 2^n matrix whose column i is column(i), a dict of output index to amplitude."""
    u = np.zeros((2 ** n, 2 ** n))
    for i in range(2 ** n):
        for out, amp in column(i).items():
            u[out, i] += amp
    return u


def bit(i, p):
    return i >> p & 1


def shape(circuit):
    """Gate name, targets, controls and angle (rounded) of every gate in order."""
    return [(name, t, c, round(p[0], 6) if p else None) for name, t, c, p, _ in gates(circuit)]


def message(excinfo):
    return str(excinfo.value)


# ---------------------------------------------------------------------------------------------
# Dicke and W states


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n, k", [(n, k) for n in range(1, 9) for k in range(n + 1)])
def test_dicke_state_has_equal_positive_amplitudes_on_weight_k(q, shared_machine, n, k, compress):
    circuit = halvory.prepare_dicke_state(q[:n], k, compress)
    assert np.allclose(amplitudes(circuit, q[:n], shared_machine), dicke_vector(n, k), atol=1e-12)


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 9))
def test_w_state_amplitudes_and_gate_counts(q, shared_machine, n, compress):
    circuit = halvory.linear_w_state(q[:n], compress=compress)
    assert np.allclose(amplitudes(circuit, q[:n], shared_machine), dicke_vector(n, 1), atol=1e-12)
    records = gates(circuit)
    names = [name for name, *_ in records]
    if compress:
        assert (names.count("X"), names.count("RY"), names.count("CNOT")) == (1, n - 1, n - 1)
    else:
        assert (names.count("X"), names.count("RY"), names.count("CNOT")) == (1, 2 * (n - 1), 3 * (n - 1))
        assert all(not controls for _, _, controls, _, _ in records)
    for _, targets, controls, _, _ in records:
        touched = targets + controls
        assert max(touched) - min(touched) <= 1  # neighbours in list order only


@pytest.mark.parametrize("n, k", [(5, 2), (7, 3), (8, 4), (9, 2)])
def test_decomposed_dicke_circuit_has_no_controlled_rotation(q, n, k):
    records = gates(halvory.prepare_dicke_state(q[:n], k, compress=False))
    assert {name for name, *_ in records} <= {"X", "RY", "CNOT", "Toffoli", "SWAP"}
    assert all(not controls for name, _, controls, _, _ in records if name != "SWAP")


@pytest.mark.parametrize("n, m, nl", [(56, 28, 26), (60, 30, 30), (64, 32, 20), (12, 6, 5)])
def test_weight_split_angles_are_accurate_for_large_blocks(n, m, nl):
    """The weights left to place are summed, not subtracted from C(n, nl), so large blocks keep exact angles."""
    weights = [Fraction(math.comb(m, nl - i) * math.comb(n - m, i)) for i in range(min(n - m, nl) + 1)]
    expected = [math.acos(float(2 * w / sum(weights[i:]) - 1)) for i, w in enumerate(weights[:-1])]
    assert halvory._generate_ry_angles(n, m, nl) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("k", [np.int64(2), np.int32(2), np.uint8(2), np.int64(3)])
def test_integer_k_of_another_type_acts_as_the_int(q, shared_machine, k):
    circuit = halvory.prepare_dicke_state(q[:4], k)
    assert gates(circuit) == gates(halvory.prepare_dicke_state(q[:4], int(k)))
    assert np.allclose(amplitudes(circuit, q[:4], shared_machine), dicke_vector(4, int(k)), atol=1e-12)


def test_true_as_k_prepares_the_w_state(q):
    assert gates(halvory.prepare_dicke_state(q[:5], True)) == gates(halvory.prepare_dicke_state(q[:5], 1))


@pytest.mark.parametrize("k, same_as", [(4.0, 4), (0.0, 0)])
def test_float_k_equal_to_n_or_zero_builds_as_the_int(q, k, same_as):
    assert gates(halvory.prepare_dicke_state(q[:4], k)) == gates(halvory.prepare_dicke_state(q[:4], same_as))


@pytest.mark.parametrize("k", [2.0, 3.0, 1.5])
def test_other_float_k_fails_where_the_qubits_are_sliced(q, k):
    with pytest.raises(TypeError, match="slice indices"):
        halvory.prepare_dicke_state(q[:4], k)


@pytest.mark.parametrize("n, k", [(0, 0), (0, 1), (0, -1), (3, 4), (3, -1), (3, 5.0), (3, -0.5), (3, 10 ** 30),
                                  (3, -10 ** 30), (3, np.int64(-1))])
def test_invalid_dicke_parameters(q, n, k):
    with pytest.raises(ValueError) as excinfo:
        halvory.prepare_dicke_state(q[:n], k)
    assert message(excinfo) == DICKE_ERROR


def test_w_state_needs_a_qubit():
    with pytest.raises(ValueError) as excinfo:
        halvory.linear_w_state([])
    assert message(excinfo) == "Apply on at least one qubit."


def test_builders_return_new_circuits(q):
    first, second = halvory.prepare_dicke_state(q[:5], 2), halvory.prepare_dicke_state(q[:5], 2)
    assert first is not second and gates(first) == gates(second)


# ---------------------------------------------------------------------------------------------
# Documented gate sequences (q0, q1, ... are positions in the list)

RY_HALF_PI = 1.570796
GATE_SEQUENCES = {
    "D(4, 2)": (lambda q: halvory.prepare_dicke_state(q[:4], 2), [
        ("X", [0], [], None), ("X", [1], [], None),
        ("RY", [2], [], 2.300524), ("RY", [3], [2], 0.927295), ("CNOT", [2, 1], [], None), ("CNOT", [3, 0], [], None),
        ("CNOT", [1, 0], [], None), ("RY", [1], [0], RY_HALF_PI), ("CNOT", [1, 0], [], None),
        ("CNOT", [3, 2], [], None), ("RY", [3], [2], RY_HALF_PI), ("CNOT", [3, 2], [], None)]),
    "D(4, 3) as the complement of D(4, 1)": (lambda q: halvory.prepare_dicke_state(q[:4], 3), [
        ("X", [0], [], None),
        ("RY", [2], [], RY_HALF_PI), ("CNOT", [2, 0], [], None),
        ("RY", [1], [0], RY_HALF_PI), ("CNOT", [1, 0], [], None),
        ("RY", [3], [2], RY_HALF_PI), ("CNOT", [3, 2], [], None)]
        + [("X", [i], [], None) for i in range(4)]),
    "D(2, 1)": (lambda q: halvory.prepare_dicke_state(q[:2], 1), [
        ("X", [0], [], None), ("RY", [1], [], RY_HALF_PI), ("CNOT", [1, 0], [], None)]),
    "D(3, 3)": (lambda q: halvory.prepare_dicke_state(q[:3], 3), [("X", [i], [], None) for i in range(3)]),
    "D(1, 1)": (lambda q: halvory.prepare_dicke_state(q[:1], 1), [("X", [0], [], None)]),
    "D(5, 0)": (lambda q: halvory.prepare_dicke_state(q[:5], 0), []),
    "W on three qubits": (lambda q: halvory.linear_w_state(q[:3]), [
        ("X", [0], [], None), ("RY", [1], [0], 1.910633), ("CNOT", [1, 0], [], None),
        ("RY", [2], [1], RY_HALF_PI), ("CNOT", [2, 1], [], None)]),
    "W on one qubit": (lambda q: halvory.linear_w_state(q[:1]), [("X", [0], [], None)]),
    "smoothing of three qubits": (lambda q: halvory._smooth_block(q[:3]), [
        ("CNOT", [1, 0], [], None), ("RY", [1], [0], 1.910633), ("CNOT", [1, 0], [], None),
        ("CNOT", [2, 0], [], None), ("RY", [2], [0, 1], 1.230959), ("CNOT", [2, 0], [], None),
        ("CNOT", [2, 1], [], None), ("RY", [2], [1], RY_HALF_PI), ("CNOT", [2, 1], [], None)]),
    "smoothing of one qubit": (lambda q: halvory._smooth_block(q[:1]), []),
    "root of D(10, 3)": (lambda q: halvory._weight_distribution_block(q[:10], 10, 6, 3, classic=3), [
        ("RY", [6], [], 2.300524), ("RY", [7], [6], 1.369438), ("RY", [8], [7], 0.643501),
        ("CNOT", [6, 2], [], None), ("CNOT", [7, 1], [], None), ("CNOT", [8, 0], [], None)]),
    "node (0, 3) of D(5, 2)": (lambda q: halvory._weight_distribution_block(q[:3], 3, 2, 2), [
        ("CNOT", [1, 0], [], None), ("RY", [2], [1], 1.910633), ("RY", [2], [0], 1.230959),
        ("CNOT", [1, 0], [], None), ("SWAP", [0, 1], [2], None), ("CNOT", [2, 1], [], None)]),
    "node (6, 10) of D(10, 3)": (lambda q: halvory._weight_distribution_block(q[6:10], 4, 3, 3), [
        ("CNOT", [7, 6], [], None), ("CNOT", [8, 7], [], None),
        ("RY", [9], [8], 2.094395), ("RY", [9], [7], RY_HALF_PI), ("RY", [9], [6], 1.047198),
        ("CNOT", [8, 7], [], None), ("CNOT", [7, 6], [], None),
        ("SWAP", [6, 7], [9], None), ("SWAP", [7, 8], [9], None), ("CNOT", [9, 8], [], None)]),
    "controlled RY, decomposed": (lambda q: halvory._control_ry(q[0], q[1], 1.0, compress=False), [
        ("RY", [1], [], 0.5), ("CNOT", [0, 1], [], None), ("RY", [1], [], -0.5), ("CNOT", [0, 1], [], None)]),
    "doubly controlled RY, decomposed": (lambda q: halvory._control_ry(q[0], q[1], 1, ctrl_q=q[2], compress=0), [
        ("RY", [1], [], 0.5), ("Toffoli", [0, 2, 1], [], None), ("RY", [1], [], -0.5),
        ("Toffoli", [0, 2, 1], [], None)]),
    "doubly controlled RY": (lambda q: halvory._control_ry(q[0], q[1], 1.0, ctrl_q=q[2]), [
        ("RY", [1], [0, 2], 1.0)]),
}


@pytest.mark.parametrize("case", GATE_SEQUENCES)
def test_documented_gate_sequence(q, case):
    build, expected = GATE_SEQUENCES[case]
    assert shape(build(q)) == expected


@pytest.mark.parametrize("n, k, parts", [
    # The root alone knows its input; every later block is general; a leaf is smoothed in its layer.
    (8, 2, [("block", 0, 8, 4, 2), ("block", 0, 4, 2, None), ("block", 4, 8, 2, None),
            ("smooth", 0, 2), ("smooth", 2, 4), ("smooth", 4, 6), ("smooth", 6, 8)]),
    (9, 2, [("block", 0, 9, 5, 2), ("block", 0, 5, 3, None), ("block", 5, 9, 2, None),
            ("block", 0, 3, 2, None), ("smooth", 3, 5), ("smooth", 5, 7), ("smooth", 7, 9),
            ("smooth", 0, 2), ("smooth", 2, 3)]),
])
def test_dicke_circuit_is_its_tree_in_layer_order(q, n, k, parts):
    expected = [("X", [i], [], (), False) for i in range(k)]
    for kind, start, end, *block in parts:
        if kind == "block":
            left, classic = block
            expected += gates(halvory._weight_distribution_block(q[start:end], end - start, left, k, classic=classic))
        else:
            expected += gates(halvory._smooth_block(q[start:end]))
    assert gates(halvory.prepare_dicke_state(q[:n], k)) == expected


# ---------------------------------------------------------------------------------------------
# Rotation primitives on their basis maps


def ry_column(angle, b):
    c, s = math.cos(angle / 2), math.sin(angle / 2)
    return {0: c, 1: s} if b == 0 else {0: -s, 1: c}


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("two_controls", [False, True])
def test_control_ry_rotates_the_target_only_under_its_controls(q, compress, two_controls):
    angle = 0.7
    ctrl_q = q[2] if two_controls else None
    controls = [0, 2] if two_controls else [0]

    def column(i):
        if not all(bit(i, p) for p in controls):
            return {i: 1.0}
        rest = i & ~2
        return {rest | out << 1: amp for out, amp in ry_column(angle, bit(i, 1)).items()}

    circuit = halvory._control_ry(q[0], q[1], angle, ctrl_q=ctrl_q, compress=compress)
    assert np.allclose(unitary(circuit, q[:3]), matrix_of(3, column), atol=1e-12)


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("angle, controlled", [(1.0, False), (0.0, False), (math.pi, False), (1.0, True)])
def test_rotation_swap_turns_within_the_weight_one_pair_states(q, angle, controlled, compress):
    c, s = math.cos(angle / 2), math.sin(angle / 2)

    def column(i):
        if controlled and not bit(i, 2):
            return {i: 1.0}
        pair = i & 3
        if pair == 1:  # q1 = 1, q2 = 0
            return {i: c, i ^ 3: s}
        if pair == 2:  # q1 = 0, q2 = 1
            return {i: c, i ^ 3: -s}
        return {i: 1.0}

    circuit = halvory._rotation_swap(q[0], q[1], angle, ctrl_q=q[2] if controlled else None, compress=compress)
    assert np.allclose(unitary(circuit, q[:3]), matrix_of(3, column), atol=1e-12)


@pytest.mark.parametrize("n", range(0, 6))
def test_padded_to_one_hot_and_back(q, n):
    def forward(i):
        return {sum((bit(i, p) ^ (bit(i, p + 1) if p + 1 < n else 0)) << p for p in range(n)): 1.0}

    def backward(i):
        return {sum((sum(bit(i, r) for r in range(p, n)) & 1) << p for p in range(n)): 1.0}

    assert np.array_equal(unitary(halvory._padded_to_one_hot(q[:n]), q[:n]).real, matrix_of(n, forward))
    assert np.array_equal(unitary(halvory._padded_to_one_hot(q[:n], reverse=True), q[:n]).real, matrix_of(n, backward))


@pytest.mark.parametrize("n", range(0, 6))
def test_ladder_plus_shifts_towards_index_zero_under_its_control(q, n):
    control = q[9]
    listed = q[:n] + [control]

    def column(i):
        if not bit(i, n):
            return {i: 1.0}
        shifted = sum(bit(i, (p + 1) % n) << p for p in range(n)) if n else 0
        return {shifted | 1 << n: 1.0}

    assert np.array_equal(unitary(halvory._ladder_plus(q[:n], control), listed).real, matrix_of(n + 1, column))


# ---------------------------------------------------------------------------------------------
# Weight-distribution block


@pytest.mark.parametrize("n, m, nl, expected", [
    (4, 2, 2, [2.300524, 0.927295]), (4, 2, 1, [1.570796]), (3, 2, 2, [1.910633]), (3, 2, 1, [1.230959]),
    (5, 3, 2, [1.982313, 0.775193]), (5, 3, 3, [2.498092, 1.230959]), (10, 6, 3, [2.300524, 1.369438, 0.643501]),
    (4, 2, 3, [3.141593, 1.570796]), (7, 4, 0, []),
])
def test_generate_ry_angles(n, m, nl, expected):
    assert [round(a, 6) for a in halvory._generate_ry_angles(n, m, nl)] == expected


def block_cases():
    for n in range(1, 9):
        for m in range((n + 1) // 2, n + 1):
            for k in range(1, m + 1):
                yield n, m, k


def block_output(n, m, w):
    """The contract: weight w in padded form splits into w - l upper and l lower ones."""
    out = np.zeros(2 ** n)
    for l in range(min(w, n - m) + 1):
        amp = math.sqrt(math.comb(m, w - l) * math.comb(n - m, l) / math.comb(n, w))
        out += amp * basis(n, list(range(w - l)) + list(range(m, m + l)))
    return out


@pytest.mark.parametrize("n, m, k", list(block_cases()))
def test_weight_distribution_block_splits_every_input_weight(q, n, m, k):
    general = unitary(halvory._weight_distribution_block(q[:n], n, m, k), q[:n])
    for w in range(k + 1):
        assert np.allclose(general @ basis(n, range(w)), block_output(n, m, w), atol=1e-12)
    classical = unitary(halvory._weight_distribution_block(q[:n], n, m, k, classic=k), q[:n])
    assert np.allclose(classical @ basis(n, range(k)), block_output(n, m, k), atol=1e-12)


@pytest.mark.parametrize("n, m, k", list(block_cases()))
def test_weight_distribution_block_gate_counts(q, n, m, k):
    low = min(k, n - m)

    def counted(circuit):
        names = [(name, len(controls)) for name, _, controls, _, _ in gates(circuit)]
        return {key: names.count(key) for key in set(names)}

    general = counted(halvory._weight_distribution_block(q[:n], n, m, k))
    expected = {("CNOT", 0): 2 * (k - 1) + low,
                ("RY", 1): k if low else 0,
                ("RY", 2): sum(min(j, n - m) for j in range(1, k + 1)) - (k if low else 0),
                ("SWAP", 1): sum(k - 1 - i for i in range(low))}
    assert general == {key: count for key, count in expected.items() if count}
    classical = counted(halvory._weight_distribution_block(q[:n], n, m, k, classic=k))
    expected = {("RY", 0): min(low, 1), ("RY", 1): max(low - 1, 0), ("CNOT", 0): low}
    assert classical == {key: count for key, count in expected.items() if count}


def test_block_refuses_a_smaller_upper_regime(q):
    with pytest.raises(ValueError) as excinfo:
        halvory._weight_distribution_block(q[:5], 5, 2, 2)
    assert message(excinfo) == "Expect the upper regime is bigger."
    assert shape(halvory._weight_distribution_block(q[:4], 4, 2, 2, classic=2))  # m == n - m is fine


def test_distribute_weight_classic_forms(q):
    upper, lower = q[:2], q[2:4]
    with pytest.raises(ValueError) as excinfo:
        halvory._distribute_weight(upper, lower, 4, 2, 2, classic=3)
    assert message(excinfo) == "The given classic assumption should less than k."
    general = gates(halvory._distribute_weight(upper, lower, 4, 2, 2))
    assert gates(halvory._distribute_weight(upper, lower, 4, 2, 2, classic=True)) == general
    assert shape(halvory._distribute_weight(upper, lower, 4, 2, 2, classic=2)) == [
        ("RY", [2], [], 2.300524), ("RY", [3], [2], 0.927295)]


# ---------------------------------------------------------------------------------------------
# Tree, movement and smoothing


@pytest.mark.parametrize("n, k, left", [
    (2, 3, None), (2, 1, 1), (3, 1, 2), (4, 2, 2), (4, 3, 3), (5, 2, 3), (5, 3, 3), (7, 2, 4), (8, 2, 4),
    (8, 3, 5), (9, 2, 5), (10, 3, 6), (10, 4, 6), (12, 3, 6),
])
def test_cal_left(n, k, left):
    assert halvory._cal_left(n, k) == left


@pytest.mark.parametrize("n, k, tree", [
    (4, 2, [[[(0, 4), 2]], [[(0, 2), None], [(2, 4), None]]]),
    (8, 2, [[[(0, 8), 4]], [[(0, 4), 2], [(4, 8), 2]],
            [[(0, 2), None], [(2, 4), None], [(4, 6), None], [(6, 8), None]]]),
    (10, 3, [[[(0, 10), 6]], [[(0, 6), 3], [(6, 10), 3]],
             [[(0, 3), None], [(3, 6), None], [(6, 9), None], [(9, 10), None]]]),
    (3, 1, [[[(0, 3), 2]], [[(0, 2), 1], [(2, 3), None]], [[(0, 1), None], [(1, 2), None]]]),
    (5, 3, [[[(0, 5), 3]], [[(0, 3), None], [(3, 5), None]]]),
    (9, 2, [[[(0, 9), 5]], [[(0, 5), 3], [(5, 9), 2]], [[(0, 3), 2], [(3, 5), None], [(5, 7), None], [(7, 9), None]],
            [[(0, 2), None], [(2, 3), None]]]),
    (2, 3, [[[(0, 2), None]]]),
    (3, 3, [[[(0, 3), 3]], [[(0, 3), None], [(3, 3), None]]]),
])
def test_grow_wbd_tree(n, k, tree):
    assert halvory._grow_wbd_tree(n, k) == tree


def fresh_qubits(n):
    machine = CPUQVM()
    machine.init_qvm()
    return machine.qAlloc_many(n)


@pytest.mark.parametrize("call, error", [
    (lambda: halvory._cal_left(4, 0), ZeroDivisionError),
    (lambda: halvory._grow_wbd_tree(4, 0), ZeroDivisionError),
    (lambda: halvory._grow_wbd_tree(5, -1), ValueError),  # the split would never end
    (lambda: halvory._grow_wbd_tree(10 ** 12, 1), ValueError),
    (lambda: halvory._generate_ry_angles(10 ** 12, 0, 10 ** 12), ValueError),
    (lambda: halvory._cal_left(10 ** 30, 3), OverflowError),
    (lambda: halvory._smooth_block([]), IndexError),
    # sizes whose difference or sum leaves 64 bits
    (lambda: halvory._weight_distribution_block(fresh_qubits(4), 2 ** 62, -2 ** 62, 2), OverflowError),
    (lambda: halvory._weight_distribution_block(fresh_qubits(4), 4, 2 ** 62, 2 ** 62), OverflowError),
    (lambda: halvory._generate_ry_angles(2 ** 62, -2 ** 62, 1), OverflowError),
    # circuits of more gates than memory holds
    (lambda: halvory._smooth_block(fresh_qubits(100000)), MemoryError),
    (lambda: halvory.prepare_dicke_state(fresh_qubits(10 ** 6), 5 * 10 ** 5, False), MemoryError),
])
def test_number_arguments_are_refused_before_unbounded_work(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("n", range(2, 7))
def test_movement_block_moves_the_first_one_past_the_padded_run(q, n):
    u = unitary(halvory._movement_block(q[:n]), q[:n])
    for w in range(n + 1):
        padded = basis(n, range(w))
        expected = padded if w in (0, n) else \
            math.sqrt(w / n) * padded + math.sqrt((n - w) / n) * basis(n, list(range(1, w + 1)))
        assert np.allclose(u @ padded, expected, atol=1e-12)


@pytest.mark.parametrize("compress", [True, False])
@pytest.mark.parametrize("n", range(1, 7))
def test_smooth_block_spreads_a_padded_weight_evenly(q, n, compress):
    u = unitary(halvory._smooth_block(q[:n], compress=compress), q[:n])
    for w in range(n + 1):
        assert np.allclose(u @ basis(n, range(w)), dicke_vector(n, w), atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Module


def test_module_names():
    names = ["ceil", "acos", "comb", "talvek", "_control_ry", "_rotation_swap", "_padded_to_one_hot",
             "_generate_ry_angles", "_distribute_weight", "_ladder_plus", "_weight_reduction",
             "_weight_distribution_block", "_cal_left", "_grow_wbd_tree", "_movement_block", "_smooth_block",
             "prepare_dicke_state", "linear_w_state"]
    assert all(hasattr(halvory, name) for name in names)
    assert halvory.linear_w_state.__doc__.startswith(
        "Prepare W state with a divide-and-conquer algorithm on the linear architecture device.")

