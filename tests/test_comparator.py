"""Comparator circuits, checked on every basis input against integer comparison: the state after
the circuit must be exactly the basis state of the unchanged registers, the documented ancillas
and the result bit."""
import inspect
import math
import operator

import numpy as np
import pytest
from talvek import CNOT, H, QCircuit, QFT, QProg, RY, Toffoli, U1, X
from talvek.testing import gates, state, unitary

from talvek_alg.ZOdoveru import comparator

METHOD_ERROR = "method is not recognized"
DISTRIBUTION_ERROR = "Distribution is not recognized"

RELATION = {"geq": operator.ge, "g": operator.gt, "seq": operator.le, "s": operator.lt,
            "eq": operator.eq, "neq": operator.ne}
ORDERED = ["geq", "g", "seq", "s"]
ALL_OPTIONS = ORDERED + ["eq", "neq"]
# The relation the carry chain of the constant comparator computes for each option; the options
# that read its complement add an X on the result first.
CHAIN = {"geq": operator.ge, "s": operator.ge, "g": operator.gt, "seq": operator.gt,
         "eq": operator.eq, "neq": operator.eq}
MIRROR = {"geq": "seq", "g": "s", "seq": "geq", "s": "g"}


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(14)


def run(circuit, listed, machine, loaded=()):
    """Amplitudes over `listed` after an X on every qubit of `loaded` and then the circuit."""
    prog = QProg()
    for qubit in loaded:
        prog << X(qubit)
    return state(prog << circuit, listed, machine)


def ones(register, value):
    """The qubits of a register that are 1 when it holds `value`."""
    return [register[i] for i in range(len(register)) if value >> i & 1]


def basis_vector(listed, bits):
    """The basis vector over `listed` with the qubits of `bits` (a dict qubit -> 0/1) set."""
    v = np.zeros(1 << len(listed), dtype=complex)
    v[sum(bits.get(qubit, 0) << j for j, qubit in enumerate(listed))] = 1
    return v


def register_bits(register, value):
    return {register[i]: value >> i & 1 for i in range(len(register))}


def probability_of_one(amplitudes, listed, qubit):
    where = listed.index(qubit)
    return float(sum(abs(a) ** 2 for i, a in enumerate(amplitudes) if i >> where & 1))


def register_probability(amplitudes, listed, register, value):
    """Probability that `register` holds `value`."""
    where = [listed.index(qubit) for qubit in register]
    return float(sum(abs(a) ** 2 for i, a in enumerate(amplitudes)
                     if sum((i >> w & 1) << j for j, w in enumerate(where)) == value))


def low(value, bits):
    return value & ((1 << bits) - 1)


def shape(circuit):
    """Name, targets, controls, rounded angles and dagger flag of every gate in order."""
    return [(name, t, c, tuple(round(p, 12) for p in params), dagger) for name, t, c, params, dagger in gates(circuit)]


def uniform(register):
    """A program putting `register` into the uniform superposition of its values."""
    prog = QProg()
    for qubit in register:
        prog << H(qubit)
    return prog


# ---------------------------------------------------------------------------------------------
# Building blocks


def test_qor_xors_the_or_into_the_result_and_is_its_own_inverse(q):
    a, b, res = q[:3]
    expected = np.zeros((8, 8))
    for i in range(8):
        x, y, r = i & 1, i >> 1 & 1, i >> 2 & 1
        expected[x | y << 1 | (r ^ (x | y)) << 2, i] = 1
    circuit = comparator._qor(a, b, res)
    assert np.allclose(unitary(circuit, [a, b, res]), expected)
    assert np.allclose(unitary(QCircuit() << circuit << circuit, [a, b, res]), np.eye(8))
    assert shape(circuit) == shape(QCircuit() << X(a) << X(b) << X(res) << Toffoli(a, b, res) << X(a) << X(b))


@pytest.mark.parametrize("controls", [1, 2])
@pytest.mark.parametrize("wrapped", ["gate", "circuit"])
def test_zero_control_acts_only_where_every_control_is_zero(q, controls, wrapped):
    target, ctr = q[0], q[1:1 + controls]
    inner = X(target) if wrapped == "gate" else QCircuit() << X(target)
    circuit = comparator._zero_control(ctr[0] if controls == 1 else ctr, inner)
    listed = [target] + ctr
    expected = np.zeros((1 << len(listed),) * 2)
    for i in range(1 << len(listed)):
        flip = (i >> 1) == 0
        expected[i ^ flip, i] = 1
    assert np.allclose(unitary(circuit, listed), expected)
    # The gate or circuit handed in is left as it was: appended elsewhere it still acts alone.
    assert np.allclose(unitary(inner, [target]), [[0, 1], [1, 0]])


# ---------------------------------------------------------------------------------------------
# Integer comparator


def int_expected(n, x, value, function, reuse):
    """Ancilla index -> bit after int_comparator on register value x (the result last)."""
    bits = {}
    in_range = 0 <= value <= (1 << n) - 1
    for i in range(n - 1):
        holds = in_range and not reuse and CHAIN[function](low(x, i + 1), low(value, i + 1))
        bits[i] = int(holds)
    bits[n - 1] = int(RELATION[function](x, value))
    return bits


@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("function", ALL_OPTIONS)
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_int_comparator_on_every_basis_input(q, shared_machine, n, function, reuse):
    register, anc = q[:n], q[n:2 * n]
    listed = register + anc
    for value in range(-2, (1 << n) + 2):
        circuit = comparator.int_comparator(value, register, anc, function, reuse)
        for x in range(1 << n):
            got = run(circuit, listed, shared_machine, ones(register, x))
            want = int_expected(n, x, value, function, reuse)
            bits = {**register_bits(register, x), **{anc[i]: b for i, b in want.items()}}
            assert np.allclose(got, basis_vector(listed, bits)), (value, x)


@pytest.mark.parametrize("value, function, reuse, expected", [
    # CNOT(x0, c0), Toffoli(x1, c0, c1), CNOT(x0, c0)
    (2, "g", True, lambda x, c, qor, zc: [CNOT(x[0], c[0]), Toffoli(x[1], c[0], c[1]), CNOT(x[0], c[0])]),
    (5, "geq", True, lambda x, c, qor, zc: [CNOT(x[0], c[0]), qor(x[1], c[0], c[1]), Toffoli(x[2], c[1], c[2]),
                                            qor(x[1], c[0], c[1]), CNOT(x[0], c[0])]),
    (2, "eq", False, lambda x, c, qor, zc: [zc(x[0], X(c[0])), Toffoli(x[1], c[0], c[1])]),
    (2, "neq", False, lambda x, c, qor, zc: [X(c[1]), zc(x[0], X(c[0])), Toffoli(x[1], c[0], c[1])]),
    (-1, "geq", True, lambda x, c, qor, zc: [X(c[-1])]),
    (-1, "s", True, lambda x, c, qor, zc: [X(c[-1]), X(c[-1])]),
    (-1, "neq", True, lambda x, c, qor, zc: [X(c[-1])]),
    (-1, "eq", True, lambda x, c, qor, zc: []),
    (8, "geq", True, lambda x, c, qor, zc: []),
    (8, "seq", True, lambda x, c, qor, zc: [X(c[-1])]),
    (0, "seq", False, lambda x, c, qor, zc: [X(c[-1]), CNOT(x[0], c[0]), qor(x[1], c[0], c[1])]),
])
def test_int_comparator_gate_sequences(q, value, function, reuse, expected):
    n = 3 if value in (5, -1, 8) else 2
    x, c = q[:n], q[n:2 * n]
    reference = QCircuit()
    for element in expected(x, c, comparator._qor, comparator._zero_control):
        reference << element
    assert shape(comparator.int_comparator(value, x, c, function, reuse)) == shape(reference)


def test_int_comparator_worked_examples(q, shared_machine):
    # Two qubits in uniform superposition against 2 with "g": only the value 3 is greater.
    x, c = q[:2], q[2:4]
    amplitudes = state(uniform(x) << comparator.int_comparator(2, x, c, "g", True), x + c, shared_machine)
    assert probability_of_one(amplitudes, x + c, c[1]) == pytest.approx(0.25)
    assert probability_of_one(amplitudes, x + c, c[0]) == pytest.approx(0)


@pytest.mark.parametrize("value, function, expected_gates", [
    (10 ** 40, "geq", []), (10 ** 40, "s", ["X"]), (-10 ** 40, "g", ["X"]), (-10 ** 40, "eq", []),
    (np.int64(3), "eq", None), (True, "geq", None),
])
def test_int_comparator_takes_any_integer(q, shared_machine, value, function, expected_gates):
    x, c = q[:2], q[2:4]
    circuit = comparator.int_comparator(value, x, c, function)
    if expected_gates is not None:
        assert [name for name, *_ in gates(circuit)] == expected_gates
    for v in range(4):
        got = run(circuit, x + c, shared_machine, ones(x, v))
        assert probability_of_one(got, x + c, c[1]) == pytest.approx(int(RELATION[function](v, int(value))))


def test_int_comparator_float_in_range_is_refused_like_a_base_2_text(q):
    with pytest.raises(ValueError):
        comparator.int_comparator(1.5, q[:2], q[2:4])
    with pytest.raises(ValueError):
        comparator.int_comparator(float("nan"), q[:2], q[2:4])


def test_int_comparator_empty_register_holds_zero(q, shared_machine):
    r = q[0]
    for value in (-1, 0, 1):
        for function in ALL_OPTIONS:
            got = run(comparator.int_comparator(value, [], [r], function), [r], shared_machine)
            assert probability_of_one(got, [r], r) == pytest.approx(int(RELATION[function](0, value)))


# ---------------------------------------------------------------------------------------------
# Carry-chain comparators: single qubits, longer and shorter ancilla lists


@pytest.mark.parametrize("function", ["geq", "s", "eq"])
def test_single_qubits_are_one_element_registers(q, shared_machine, function):
    x, r = q[0], q[1]
    for build in (lambda a, b: comparator.int_comparator(1, a, b, function),
                  lambda a, b: comparator.qubit_comparator(a, q[2], b, function)):
        assert shape(build(x, r)) == shape(build([x], [r]))
    assert shape(comparator.interpolation_comparator(0.3, x, r, "s")) == \
        shape(comparator.interpolation_comparator(0.3, [x], [r], "s"))


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("function", ALL_OPTIONS)
def test_longer_ancilla_lists_still_compare(q, shared_machine, n, function):
    """The chain ends on the last ancilla, where the result is read; the spare ones stay 0."""
    register, anc = q[:n], q[n:2 * n + 2]
    listed = register + anc
    for value in range(1 << n):
        circuit = comparator.int_comparator(value, register, anc, function, True)
        for x in range(1 << n):
            bits = {**register_bits(register, x), anc[-1]: int(RELATION[function](x, value))}
            assert np.allclose(run(circuit, listed, shared_machine, ones(register, x)), basis_vector(listed, bits))
    other = q[2 * n + 2:3 * n + 2]
    listed = register + other + anc
    circuit = comparator.qubit_comparator(register, other, anc, function)
    for x in range(1 << n):
        for y in range(1 << n):
            got = run(circuit, listed, shared_machine, ones(register, x) + ones(other, y))
            assert probability_of_one(got, listed, anc[-1]) == pytest.approx(int(RELATION[function](x, y)))
            assert all(probability_of_one(got, listed, a) == pytest.approx(0) for a in anc[n - 1:-1])


@pytest.mark.parametrize("build", [
    lambda q, c: comparator.int_comparator(1, q[:3], c),
    lambda q, c: comparator.interpolation_comparator(1.2, q[:3], c),
    lambda q, c: comparator.qubit_comparator(q[:3], q[5:8], c),
])
def test_short_ancilla_lists_are_refused(q, build):
    """One ancilla short, the chain's last carry would be its own target."""
    with pytest.raises(IndexError):
        build(q, q[3:5])
    with pytest.raises(IndexError):
        build(q, [])


# ---------------------------------------------------------------------------------------------
# Interpolation comparator


def cell_probability(x, value, function, n):
    """The documented probability that the result reads 1 for basis value x."""
    if isinstance(value, int):
        m, p = value, 0.5
    else:
        m = round(value + 1e-10)
        p = max(value - m + 0.5, 0.0)
    if m > (1 << n) - 1:
        below = 0.0
    elif x < m:
        below = 0.0
    elif x == m or (x == m + 1 and m % 2 == 0):
        below = p
    else:
        below = 1.0
    return below if function == "s" else 1.0 - below


INTERPOLATION_VALUES = [0, 1, 2, 0.3, 0.5, 1.3, 1.5, 2.3, 2.5, 3.3, 3.5, 3.7, 4.5, 5.49999, 6.5, 7.2, 7.5, 14.6,
                        15.4999, 15.5, 16, 1e300]


@pytest.mark.parametrize("reuse", [False, True])
@pytest.mark.parametrize("function", ["g", "s"])
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_interpolation_comparator_follows_its_table(q, shared_machine, n, function, reuse):
    register, anc = q[:n], q[n:2 * n]
    listed = register + anc
    for value in INTERPOLATION_VALUES:
        circuit = comparator.interpolation_comparator(value, register, anc, function, reuse)
        for x in range(1 << n):
            got = run(circuit, listed, shared_machine, ones(register, x))
            assert register_probability(got, listed, register, x) == pytest.approx(1)
            assert probability_of_one(got, listed, anc[-1]) == pytest.approx(cell_probability(x, value, function, n)), \
                (value, x)
            if reuse:
                assert all(probability_of_one(got, listed, a) == pytest.approx(0) for a in anc[1:-1])


@pytest.mark.parametrize("value, function, x, expected", [
    (3.3, "g", 3, 0.2), (2.5, "s", 3, 0), (2.5, "s", 4, 1), (2.5, "s", 2, 0), (2.3, "s", 3, 0.8), (2.3, "g", 2, 0.2),
    (3.3, "g", 4, 0), (3, "s", 3, 0.5), (3, "g", 3, 0.5),
])
def test_interpolation_comparator_worked_examples(q, shared_machine, value, function, x, expected):
    register, anc = q[:3], q[3:6]
    circuit = comparator.interpolation_comparator(value, register, anc, function, True)
    got = run(circuit, register + anc, shared_machine, ones(register, x))
    assert probability_of_one(got, register + anc, anc[2]) == pytest.approx(expected)


def test_interpolation_comparator_gate_sequence(q):
    x, c = q[:3], q[3:6]
    angle = 2 * math.asin(math.sqrt(0.8))
    reference = QCircuit() << RY(c[0], angle) << Toffoli(x[1], c[0], c[1]) << comparator._qor(x[2], c[1], c[2]) \
        << Toffoli(x[1], c[0], c[1])
    assert shape(comparator.interpolation_comparator(2.3, x, c, "s", True)) == shape(reference)
    reference = QCircuit() << X(c[2]) << RY(c[0], angle).control(x[0]) << comparator._qor(x[1], c[0], c[1]) \
        << Toffoli(x[2], c[1], c[2])
    assert shape(comparator.interpolation_comparator(5.3, x, c, "g")) == shape(reference)


@pytest.mark.parametrize("value, function, expected_gates", [
    (7.5, "g", ["X"]), (7.5, "s", []), (10 ** 400, "g", ["X"]), (10 ** 400, "s", []), (8, "g", ["X"]),
])
def test_interpolation_comparator_above_the_register(q, value, function, expected_gates):
    circuit = comparator.interpolation_comparator(value, q[:3], q[3:6], function, True)
    assert [name for name, *_ in gates(circuit)] == expected_gates


@pytest.mark.parametrize("value, function, error, text", [
    (-0.1, "g", ValueError, "Negative input"),
    (-1, "s", ValueError, "Negative input"),
    (float("-inf"), "s", ValueError, "Negative input"),
    (-0.1, "geq", NameError, METHOD_ERROR),
    (1.0, "G", NameError, METHOD_ERROR),
    (1.0, None, NameError, METHOD_ERROR),
    (float("nan"), "g", ValueError, "cannot convert float NaN to integer"),
    (float("inf"), "g", OverflowError, "cannot convert float infinity to integer"),
])
def test_interpolation_comparator_errors(q, value, function, error, text):
    with pytest.raises(error) as excinfo:
        comparator.interpolation_comparator(value, q[:2], q[2:4], function)
    assert str(excinfo.value) == text


# ---------------------------------------------------------------------------------------------
# Register comparator


def qubit_expected_partials(a, b, len1, len2, function):
    """The chain's partial results c[0..n-2] for operands a (len1 bits) and b (len2 bits)."""
    if len1 > len2:
        x, y, n = b, a, len2
        flag = function in ("s", "geq")
    else:
        x, y, n = a, b, len1
        flag = function in ("g", "seq")
    if function in ("eq", "neq"):
        relation = operator.eq
    else:
        relation = operator.gt if flag else operator.ge
    return [int(relation(low(x, i + 1), low(y, i + 1))) for i in range(n - 1)]


LENGTH_PAIRS = [(a, b) for a in range(1, 5) for b in range(1, 5)]


@pytest.mark.parametrize("function", ALL_OPTIONS)
@pytest.mark.parametrize("len1, len2", LENGTH_PAIRS)
def test_qubit_comparator_on_every_basis_input(q, shared_machine, len1, len2, function):
    n = min(len1, len2)
    first, second = q[:len1], q[len1:len1 + len2]
    anc = q[len1 + len2:len1 + len2 + n]
    listed = first + second + anc
    circuit = comparator.qubit_comparator(first, second, anc, function)
    for a in range(1 << len1):
        for b in range(1 << len2):
            got = run(circuit, listed, shared_machine, ones(first, a) + ones(second, b))
            partials = qubit_expected_partials(a, b, len1, len2, function)
            bits = {**register_bits(first, a), **register_bits(second, b),
                    **dict(zip(anc, partials)), anc[-1]: int(RELATION[function](a, b))}
            assert np.allclose(got, basis_vector(listed, bits)), (a, b)


@pytest.mark.parametrize("function, x_count", [("s", 2), ("seq", 2), ("g", 1), ("geq", 1), ("neq", 1), ("eq", 0)])
def test_qubit_comparator_longer_first_register_opens_with_result_inversions(q, function, x_count):
    first, second, anc = q[:3], q[3:5], q[5:7]
    records = gates(comparator.qubit_comparator(first, second, anc, function))
    leading = 0
    while leading < len(records) and records[leading][:3] == ("X", [anc[-1].address], []):
        leading += 1
    assert leading == x_count


def test_qubit_comparator_superposed_first_register(q, shared_machine):
    first, second, anc = q[:2], q[2:4], q[4:6]
    prog = uniform(first) << X(second[0])
    amplitudes = state(prog << comparator.qubit_comparator(first, second, anc, "g"), first + second + anc,
                       shared_machine)
    assert probability_of_one(amplitudes, first + second + anc, anc[-1]) == pytest.approx(0.5)


# ---------------------------------------------------------------------------------------------
# Fourier-space comparators


@pytest.mark.parametrize("function", ORDERED)
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_qft_comparator_on_every_basis_input(q, shared_machine, n, function):
    register, r = q[:n], q[n]
    listed = register + [r]
    for value in range(-2, (1 << n) + 2):
        circuit = comparator.qft_comparator(value, register, r, function)
        for x in range(1 << n):
            got = run(circuit, listed, shared_machine, ones(register, x))
            bits = {**register_bits(register, x), r: int(RELATION[function](x, value))}
            assert np.allclose(got, basis_vector(listed, bits), atol=1e-9), (value, x)


@pytest.mark.parametrize("value, function, expected_gates", [
    (-1, "geq", ["X"]), (-1, "g", ["X"]), (-1, "s", []), (-10 ** 40, "seq", []),
    (4, "geq", []), (4, "s", ["X"]), (10 ** 40, "g", []), (10 ** 40, "seq", ["X"]),
])
def test_qft_comparator_constant_outside_the_register_gives_a_constant_answer(q, value, function, expected_gates):
    circuit = comparator.qft_comparator(value, q[:2], q[2], function)
    assert [name for name, *_ in gates(circuit)] == expected_gates


def qft_reference(subtrahend_weights, register, r, final_x):
    """The Part's sequence: subtract in the Fourier space of register + [r], add back in that of
    the register, then the optional X. subtrahend_weights: (control or None, weight) pairs."""
    qlist = register + [r]
    big, small = len(qlist), len(register)
    factor_all, factor_remain = math.pi * 2 ** (1 - big), math.pi * 2 ** (1 - small)
    cir = QCircuit() << QFT(qlist)
    for control, w in subtrahend_weights:
        for j in range(big):
            gate = U1(qlist[j], -factor_all * 2 ** j * w)
            cir << (gate if control is None else gate.control(control))
    cir << QFT(qlist).dagger() << QFT(register)
    for control, w in subtrahend_weights:
        targets = range(small) if control is None else range(big)
        for j in targets:
            gate = U1(qlist[j], factor_remain * 2 ** j * w)
            cir << (gate if control is None else gate.control(control))
    cir << QFT(register).dagger()
    if final_x:
        cir << X([r])
    return cir


@pytest.mark.parametrize("function", ORDERED)
@pytest.mark.parametrize("n, value", [(1, 0), (1, 1), (2, 2), (3, 5)])
def test_qft_comparator_gate_sequence(q, n, value, function):
    register, r = q[:n], q[n]
    shifted = value + (function in ("seq", "g"))
    reference = qft_reference([(None, shifted)], register, r, function in ("g", "geq"))
    assert shape(comparator.qft_comparator(value, register, r, function)) == shape(reference)
    assert shape(comparator.qft_comparator(value, register, [r], function)) == shape(reference)


@pytest.mark.parametrize("function", ORDERED)
@pytest.mark.parametrize("m, n", [(1, 1), (1, 3), (2, 2), (2, 3)])
def test_qft_qubit_comparator_gate_sequence(q, m, n, function):
    first, second, r = q[:m], q[m:m + n], q[m + n]
    weights = [(first[i], 2 ** i) for i in range(m)]
    if function in ("geq", "s"):
        weights.append((None, 1))
    reference = qft_reference(weights, second, r, function in ("s", "seq"))
    assert shape(comparator.qft_qubit_comparator(first, second, r, function)) == shape(reference)


@pytest.mark.parametrize("function", ORDERED)
@pytest.mark.parametrize("len1, len2", LENGTH_PAIRS)
def test_qft_qubit_comparator_on_every_basis_input(q, shared_machine, len1, len2, function):
    first, second, r = q[:len1], q[len1:len1 + len2], q[len1 + len2]
    listed = first + second + [r]
    circuit = comparator.qft_qubit_comparator(first, second, r, function)
    for a in range(1 << len1):
        for b in range(1 << len2):
            got = run(circuit, listed, shared_machine, ones(first, a) + ones(second, b))
            bits = {**register_bits(first, a), **register_bits(second, b), r: int(RELATION[function](a, b))}
            assert np.allclose(got, basis_vector(listed, bits), atol=1e-9), (a, b)


@pytest.mark.parametrize("function, expected", [("g", 0.25), ("geq", 0.5), ("seq", 0.75), ("s", 0.5)])
def test_qft_comparator_superposed_register(q, shared_machine, function, expected):
    register, r = q[:2], q[2]
    got = state(uniform(register) << comparator.qft_comparator(2, register, r, function), register + [r],
                shared_machine)
    assert probability_of_one(got, register + [r], r) == pytest.approx(expected)


@pytest.mark.parametrize("function, expected", [("g", 0.5), ("geq", 0.75), ("seq", 0.5), ("s", 0.25)])
def test_qft_qubit_comparator_superposed_register(q, shared_machine, function, expected):
    first, second, r = q[:2], q[2:4], q[4]
    prog = uniform(first) << X(second[0]) << comparator.qft_qubit_comparator(first, second, r, function)
    got = state(prog, first + second + [r], shared_machine)
    assert probability_of_one(got, first + second + [r], r) == pytest.approx(expected)


# ---------------------------------------------------------------------------------------------
# Options, errors, interface


@pytest.mark.parametrize("build, text", [
    (lambda q, f: comparator.int_comparator(1, q[:2], q[2:4], f), METHOD_ERROR),
    (lambda q, f: comparator.int_comparator(-5, q[:2], q[2:4], f), METHOD_ERROR),
    (lambda q, f: comparator.int_comparator(99, q[:2], q[2:4], f), METHOD_ERROR),
    (lambda q, f: comparator.interpolation_comparator(1.0, q[:2], q[2:4], f), METHOD_ERROR),
    (lambda q, f: comparator.qubit_comparator(q[:2], q[2:4], q[4:6], f), DISTRIBUTION_ERROR),
    (lambda q, f: comparator.qft_comparator(1, q[:2], q[2], f), METHOD_ERROR),
    (lambda q, f: comparator.qft_comparator(-1, q[:2], q[2], f), METHOD_ERROR),
    (lambda q, f: comparator.qft_qubit_comparator(q[:2], q[2:4], q[4], f), METHOD_ERROR),
    (lambda q, f: comparator.qft_qubit_comparator(q[:3], q[3:4], q[4], f), METHOD_ERROR),
])
@pytest.mark.parametrize("function", ["GEQ", "ge", "", None, 1, "geq "])
def test_unknown_options_raise_name_error(q, build, text, function):
    with pytest.raises(NameError) as excinfo:
        build(q, function)
    assert str(excinfo.value) == text


@pytest.mark.parametrize("build, refused", [
    (lambda q, f: comparator.interpolation_comparator(1.0, q[:2], q[2:4], f), ["geq", "seq", "eq", "neq"]),
    (lambda q, f: comparator.qft_comparator(1, q[:2], q[2], f), ["eq", "neq"]),
    (lambda q, f: comparator.qft_qubit_comparator(q[:2], q[2:4], q[4], f), ["eq", "neq"]),
])
def test_options_outside_each_comparators_own_set(q, build, refused):
    for function in refused:
        with pytest.raises(NameError, match="^method is not recognized$"):
            build(q, function)


@pytest.mark.parametrize("build", [
    lambda q: comparator.int_comparator(1, q[:2], [], "bogus"),
    lambda q: comparator.interpolation_comparator(1.0, q[:2], [], "bogus"),
    lambda q: comparator.qubit_comparator(q[:2], q[2:4], [], "bogus"),
])
def test_empty_ancilla_list_fails_before_the_option_check(q, build):
    with pytest.raises(IndexError):
        build(q)


SIGNATURES = {
    "int_comparator": [("value", None), ("q_state", None), ("q_anc_cmp", None), ("function", "geq"),
                       ("reuse", False)],
    "interpolation_comparator": [("value", None), ("q_state", None), ("q_anc_cmp", None), ("function", "g"),
                                 ("reuse", False)],
    "qubit_comparator": [("q_state_1", None), ("q_state_2", None), ("q_anc_cmp", None), ("function", "geq")],
    "_qor": [("qbit1", None), ("qbit2", None), ("q_res", None)],
    "_zero_control": [("q_ctr", None), ("circuit_input", None)],
    "qft_comparator": [("value", None), ("q_state", None), ("q_cmp", None), ("function", "geq")],
    "qft_qubit_comparator": [("q_state_1", None), ("q_state_2", None), ("q_cmp", None), ("function", "geq")],
}


def test_module_functions_signatures_and_order():
    assert [name for name in vars(comparator) if name in SIGNATURES] == list(SIGNATURES)
    for name, expected in SIGNATURES.items():
        parameters = inspect.signature(getattr(comparator, name)).parameters.values()
        got = [(p.name, None if p.default is inspect.Parameter.empty else p.default) for p in parameters]
        assert got == expected, name
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)


@pytest.mark.parametrize("call", [
    lambda q: comparator.int_comparator(1, q[:2]),
    lambda q: comparator.int_comparator(1, q[:2], q[2:4], "geq", False, 1),
    lambda q: comparator.qubit_comparator(q[:2], q[2:4], q[4:6], "geq", False),
    lambda q: comparator._qor(q[0], q[1]),
    lambda q: comparator._zero_control(q[0], X(q[1]), q[2]),
    lambda q: comparator.qft_comparator(1, q[:2], q[2], function="g", value=2),
])
def test_argument_count_errors(q, call):
    with pytest.raises(TypeError):
        call(q)


def test_keyword_arguments(q):
    by_position = comparator.int_comparator(2, q[:2], q[2:4], "g", True)
    by_keyword = comparator.int_comparator(reuse=True, function="g", q_anc_cmp=q[2:4], q_state=q[:2], value=2)
    assert shape(by_position) == shape(by_keyword)


def test_building_blocks_are_looked_up_when_a_comparator_runs(q, monkeypatch):
    calls = []
    qor, zero_control = comparator._qor, comparator._zero_control

    def recording_qor(*args):
        calls.append("_qor")
        return qor(*args)

    def recording_zero_control(*args):
        calls.append("_zero_control")
        return zero_control(*args)

    monkeypatch.setattr(comparator, "_qor", recording_qor)
    monkeypatch.setattr(comparator, "_zero_control", recording_zero_control)
    comparator.int_comparator(5, q[:3], q[3:6], "geq", True)
    assert calls == ["_qor", "_qor"]
    calls.clear()
    comparator.int_comparator(2, q[:2], q[2:4], "eq")
    assert calls == ["_zero_control"]
    calls.clear()
    comparator.interpolation_comparator(4.1, q[:3], q[3:6], "g")
    assert calls == ["_qor"]
    calls.clear()
    comparator.qubit_comparator(q[:2], q[2:4], q[4:6], "g")
    assert "_qor" in calls and "_zero_control" in calls
