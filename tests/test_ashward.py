"""The Fourier-space constant adder against modular integer addition, and the classical extended
Euclid and modular inverse against a recursive reference and number-theory identities."""
import math
import random
import sys

import numpy as np
import pytest
import talvek
from talvek import QFT, RZ
from talvek.testing import gates, unitary

from talvek_alg.QTollin import Ashward as ashward_module
from talvek_alg.QTollin.Ashward import Ashward, egcd, getAngles, modinv

from basis_maps import assert_reads, run_on_basis

NO_INVERSE = "Waring: Modulo inverse is not exist."


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(6)


# ---------------------------------------------------------------------------------------------
# Angle table


@pytest.mark.parametrize("a, n, multiples_of_pi", [
    (3, 5, [1, 1.5, 0.75, 0.375, 0.1875]),
    (7, 5, [1, 1.5, 1.75, 0.875, 0.4375]),
    (11, 4, [1, 1.5, 0.75, 1.375]),
    (0, 3, [0, 0, 0]),
    (1, 1, [1]),
    (0, 1, [0]),
])
def test_worked_angle_tables(a, n, multiples_of_pi):
    table = getAngles(a, n)
    assert isinstance(table, np.ndarray) and table.dtype == np.float64 and table.shape == (n,)
    assert np.allclose(table, np.pi * np.array(multiples_of_pi), rtol=0, atol=1e-15)


@pytest.mark.parametrize("n", range(1, 7))
def test_angle_on_each_qubit_is_the_constant_shifted_into_a_turn(n):
    # Constants outside [0, 2^n) are reduced modulo 2^n: a negative one subtracts its magnitude.
    for a in range(-2 ** (n + 1), 2 ** (n + 1)):
        table = getAngles(a, n)
        for qubit in range(n):
            expected = 2 * np.pi * ((a * 2 ** qubit) % 2 ** n) / 2 ** n
            assert table[n - 1 - qubit] == pytest.approx(expected, abs=1e-14), (a, n, qubit)
            assert 0 <= table[n - 1 - qubit] < 2 * np.pi


def test_angle_table_is_exact_in_its_powers_of_two():
    # Every entry is a sum of powers of two, largest term first, times pi once.
    n, a = 9, 0b101100111
    bits = format(a, "09b")
    for i in range(n):
        total = sum(2.0 ** -(j - i) for j in range(i, n) if bits[j] == "1")
        assert getAngles(a, n)[n - 1 - i] == total * np.pi


def test_real_constants_are_truncated_toward_zero():
    assert np.array_equal(getAngles(7.9, 5), getAngles(7, 5))
    assert np.array_equal(getAngles(-7.9, 5), getAngles(-7, 5))
    assert np.array_equal(getAngles(np.int64(6), np.int64(4)), getAngles(6, 4))


def test_angle_table_of_no_qubits_is_empty():
    assert getAngles(5, 0).shape == (0,)


@pytest.mark.parametrize("args, error", [
    (("seven", 3), ValueError),
    ((None, 3), TypeError),
    ((3, 2.5), TypeError),
    ((3, "4"), TypeError),
    ((3, -1), ValueError),
])
def test_angle_table_conversion_errors(args, error):
    with pytest.raises(error):
        getAngles(*args)


def test_angle_table_arguments_by_keyword_and_count():
    assert np.array_equal(getAngles(n=4, a=11), getAngles(11, 4))
    with pytest.raises(TypeError):
        getAngles(3)
    with pytest.raises(TypeError):
        getAngles(3, 4, 5)
    with pytest.raises(TypeError):
        getAngles(a=3, m=4)


# ---------------------------------------------------------------------------------------------
# Adder


def shift_matrix(a, n):
    """P|x> = |(x + a) mod 2^n>."""
    dim = 2 ** n
    p = np.zeros((dim, dim))
    for x in range(dim):
        p[(x + a) % dim, x] = 1
    return p


def adder_phase(a, n):
    return np.exp(-0.5j * getAngles(a, n).sum())


@pytest.mark.parametrize("n", range(1, 6))
def test_adder_adds_every_constant_with_one_constant_phase(q, n):
    for a in range(-2 ** n, 2 ** (n + 1)):
        circuit = Ashward(a, q[:n])
        expected = adder_phase(a, n) * shift_matrix(a % 2 ** n, n)
        assert np.allclose(unitary(circuit, q[:n]), expected, atol=1e-10), (a, n)
        assert np.allclose(unitary(circuit.dagger(), q[:n]), expected.conj().T, atol=1e-10), (a, n)


def test_adder_is_transform_rotations_inverse_transform(q):
    n, a = 4, 11
    table = getAngles(a, n)
    transform = gates(QFT(q[:n]))
    got = gates(Ashward(a, q[:n]))
    assert got[:len(transform)] == transform
    assert got[-len(transform):] == gates(QFT(q[:n]).dagger())
    assert got[len(transform):-len(transform)] == [gates(RZ(q[i], table[n - 1 - i]))[0] for i in range(n)]


@pytest.mark.parametrize("x, a, n, expected", [(9, 7, 5, 16), (9, 7, 4, 0), (3, 0, 3, 3), (0, 1, 1, 1)])
def test_worked_sums(shared_machine, q, x, a, n, expected):
    (out,), _ = run_on_basis(shared_machine, Ashward(a, q[:n]), [q[:n]], [x])
    assert out == expected


def test_worked_sum_read_as_a_bit_string(shared_machine, q):
    assert_reads(shared_machine, [(9, q[:5])], Ashward(7, q[:5]), q[:5], "10000")
    (out,), _ = run_on_basis(shared_machine, Ashward(7, q[:5]).dagger(), [q[:5]], [9])
    assert out == 2


def test_controlled_adder_carries_its_phase_only_where_the_control_is_1(q):
    a, register, control = 5, q[:3], q[3]
    u = unitary(Ashward(a, register).control(control), q[:4])
    expected = np.zeros((16, 16), dtype=complex)
    expected[:8, :8] = np.eye(8)
    expected[8:, 8:] = adder_phase(a, 3) * shift_matrix(a, 3)
    assert np.allclose(u, expected, atol=1e-10)


def test_relative_phase_of_eleven_on_four_qubits():
    assert adder_phase(11, 4) == pytest.approx(np.exp(1.6875j * np.pi), abs=1e-12)


def test_adder_looks_its_names_up_when_called(q, monkeypatch):
    seen = []

    def angles(a, n):
        seen.append((a, n))
        return np.zeros(n)

    monkeypatch.setattr(ashward_module, "getAngles", angles)
    circuit = Ashward(6, q[:3])
    assert seen == [(6, 3)]
    assert np.allclose(unitary(circuit, q[:3]), np.eye(8), atol=1e-12)


def test_adder_returns_a_new_circuit_each_call(q):
    first, second = Ashward(1, q[:2]), Ashward(1, q[:2])
    assert first is not second
    first << talvek.X(q[0])
    assert len(gates(second)) == len(gates(first)) - 1


def test_adder_errors():
    with pytest.raises(TypeError):
        Ashward(1)
    with pytest.raises(TypeError):
        Ashward(1, [], 2)
    with pytest.raises(TypeError):
        Ashward(1, 5)
    with pytest.raises(ValueError):
        Ashward("x", [])


# ---------------------------------------------------------------------------------------------
# Extended Euclid and modular inverse


def egcd_reference(a, b):
    """The recursive definition: floored quotient and remainder."""
    if a == 0:
        return (b, 0, 1)
    g, s, t = egcd_reference(b % a, a)
    return (g, t - (b // a) * s, s)


def fibonacci_pair(bits):
    a, b = 1, 1
    while b.bit_length() < bits:
        a, b = b, a + b
    return a, b


@pytest.mark.parametrize("a, b, expected", [
    (12, 3, (3, 0, 1)), (3, 11, (1, 4, -1)), (7, 11, (1, -3, 2)), (240, 46, (2, -9, 47)),
    (0, 0, (0, 0, 1)), (0, 5, (5, 0, 1)), (5, 0, (5, 1, 0)), (1, 1, (1, 1, 0)),
    (-4, 6, (-2, 2, 1)), (4, -6, (2, 2, 1)), (-4, -6, (-2, -1, 1)), (0, -7, (-7, 0, 1)),
])
def test_egcd_worked_rows(a, b, expected):
    got = egcd(a, b)
    assert type(got) is tuple and got == expected
    assert all(type(v) is int for v in got)


def test_egcd_matches_the_recursive_definition():
    rng = random.Random(17)
    pairs = [(a, b) for a in range(-12, 13) for b in range(-12, 13)]
    pairs += [(rng.getrandbits(200) * rng.choice([1, -1]), rng.getrandbits(200) * rng.choice([1, -1]))
              for _ in range(200)]
    pairs += [(2 ** 199 + 1, 3 ** 126), (3 ** 126, 2 ** 199 + 1)]
    for a, b in pairs:
        got = egcd(a, b)
        assert got == egcd_reference(a, b), (a, b)
        g, x, y = got
        assert a * x + b * y == g


def test_egcd_runs_deeper_than_the_recursion_limit():
    a, b = fibonacci_pair(20000)  # about 28700 division steps
    assert 1.44 * b.bit_length() > sys.getrecursionlimit()
    g, x, y = egcd(a, b)
    assert g == 1 and a * x + b * y == 1
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(40000)
    try:
        small_a, small_b = fibonacci_pair(3000)
        assert egcd(small_a, small_b) == egcd_reference(small_a, small_b)
    finally:
        sys.setrecursionlimit(old)


def test_egcd_of_other_numbers_follows_their_arithmetic():
    assert egcd(4.0, 6) == egcd_reference(4.0, 6)
    assert egcd(np.int64(240), np.int64(46)) == (2, -9, 47)
    assert egcd(True, 5) == egcd_reference(True, 5)


@pytest.mark.parametrize("a, b", [(float("nan"), 1), (float("inf"), 1), (1, float("nan"))])
def test_egcd_that_makes_no_progress_stops(a, b):
    with pytest.raises(RecursionError):
        egcd(a, b)


@pytest.mark.parametrize("a, b, error", [("3", 4, TypeError), (3, None, TypeError), ([1], 2, TypeError)])
def test_egcd_of_non_numbers(a, b, error):
    with pytest.raises(error):
        egcd(a, b)


@pytest.mark.parametrize("a, N, expected", [
    (3, 11, 4), (7, 11, 8), (2, 11, 6), (9, 11, 5), (10, 11, 10), (1, 2, 1), (12, 11, 1),
    (5, 1, 0), (0, 1, 0), (3, -11, -7), (13, 11, 6),
])
def test_modinv_worked_rows(a, N, expected):
    got = modinv(a, N)
    assert type(got) is int and got == expected


@pytest.mark.parametrize("a, N", [(0, 11), (4, 8), (11, 11), (4, 12), (-3, 11), (6, 9)])
def test_modinv_without_an_inverse_raises_the_plain_exception(a, N):
    with pytest.raises(Exception) as raised:
        modinv(a, N)
    assert type(raised.value) is Exception
    assert raised.value.args == (NO_INVERSE,)


def test_modinv_of_large_integers():
    p = 2 ** 255 - 19  # prime
    rng = random.Random(5)
    for _ in range(50):
        a = rng.randrange(1, p)
        inverse = modinv(a, p)
        assert 0 <= inverse < p and a * inverse % p == 1
    m = 3 ** 130 * 2 ** 3  # 200-bit composite
    assert modinv(5 ** 80, m) * 5 ** 80 % m == 1
    with pytest.raises(Exception, match=NO_INVERSE):
        modinv(3 ** 7, m)


def test_every_unit_modulo_small_moduli():
    for N in range(2, 40):
        for a in range(N):
            if math.gcd(a, N) == 1:
                assert a * modinv(a, N) % N == 1 % N
            else:
                with pytest.raises(Exception, match=NO_INVERSE):
                    modinv(a, N)


def test_modinv_looks_up_egcd_when_called(monkeypatch):
    monkeypatch.setattr(ashward_module, "egcd", lambda a, b: (1, 17, 0))
    assert modinv(3, 11) == 6


def test_classical_argument_errors():
    for f in (egcd, modinv):
        with pytest.raises(TypeError):
            f(1)
        with pytest.raises(TypeError):
            f(1, 2, 3)
    assert egcd(b=46, a=240) == (2, -9, 47)
    assert modinv(N=11, a=3) == 4


def test_module_attributes():
    for name in ("egcd", "modinv", "getAngles", "Ashward"):
        assert callable(getattr(ashward_module, name))
    assert ashward_module.QFT is talvek.QFT and ashward_module.RZ is talvek.RZ
