import numpy as np
import pytest
import sympy

from talvek import PauliOperator
from talvek.testing import to_matrix

N = 4
SINGLE = {
    "I": np.eye(2),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]),
}


def on_qubit(letter, qubit, n=N):
    """A one-qubit Pauli on `qubit` of n; index bit j is qubit j, so higher qubits sit on the left."""
    return np.kron(np.kron(np.eye(2 ** (n - 1 - qubit)), SINGLE[letter]), np.eye(2 ** qubit))


def string_matrix(text, n=N):
    """The matrix product of the factors of `text`, in order."""
    out = np.eye(2 ** n, dtype=complex)
    for word in text.split():
        out = out @ on_qubit(word[0], int(word[1:]), n)
    return out


def random_operator(rng, terms=4):
    op, matrix = PauliOperator(), np.zeros((2 ** N, 2 ** N), dtype=complex)
    for _ in range(terms):
        qubits = rng.choice(N, size=rng.integers(0, 3), replace=False)
        text = " ".join(rng.choice(list("XYZ")) + str(q) for q in qubits)
        c = complex(rng.normal(), rng.normal())
        op = op + PauliOperator(text, c)
        matrix = matrix + c * string_matrix(text)
    return op, matrix


@pytest.mark.parametrize("text", ["", "Z0", "X1", "Y3", "Z0 Z1", "X0 Y1 Z2", "X0 X0", "X0 Y0", "Y0 X0",
                                  "Y1 X1 Z1", "Z2 I1 X0", "I3", "  Z1\tX2 ", "Z01"])
def test_pauli_strings_follow_pauli_algebra(text):
    assert np.allclose(to_matrix(PauliOperator(text, 0.5 - 2j), N), (0.5 - 2j) * string_matrix(text))
    assert np.allclose(to_matrix(PauliOperator(text), N), string_matrix(text))


@pytest.mark.parametrize("seed", range(5))
def test_sums_differences_and_products_match_matrix_algebra(seed):
    rng = np.random.default_rng(seed)
    (a, ma), (b, mb), (c, mc) = (random_operator(rng) for _ in range(3))
    eye = np.eye(2 ** N)
    cases = [
        (a + b, ma + mb), (a - b, ma - mb), (a * b, ma @ mb), (b * a, mb @ ma),
        ((a + b) * c, (ma + mb) @ mc), (-a, -ma), (a * a - b, ma @ ma - mb),
        (a + 1, ma + eye), (1 + a, ma + eye), (a - 1, ma - eye), (1 - a, eye - ma), (a * 1, ma),
    ]
    for op, expected in cases:
        assert np.allclose(to_matrix(op, N), expected)


SCALARS = [2, 2.5, True, 1j, np.float64(2), np.int64(-3), np.float32(0.5), np.complex128(1 - 1j),
           sympy.Integer(3), sympy.Rational(1, 2), sympy.Float(0.25), sympy.S.Zero, sympy.S.Half]


@pytest.mark.parametrize("scalar", SCALARS, ids=lambda s: type(s).__name__)
def test_numbers_multiply_and_add_on_either_side(scalar):
    op = PauliOperator("Z0 X1", 1.5) + PauliOperator("Y2", -1)
    m = to_matrix(op, N)
    value = complex(scalar)
    for result, expected in [(scalar * op, value * m), (op * scalar, value * m), (scalar + op, m + value * np.eye(16)),
                             (op - scalar, m - value * np.eye(16))]:
        assert isinstance(result, PauliOperator)
        assert np.allclose(to_matrix(result, N), expected)


def test_coefficients_from_a_sympy_polynomial():
    x, y = sympy.symbols("x y")
    poly = sympy.Poly(x * y / 2 + sympy.Rational(3, 4) * x - 2, x, y)
    op = PauliOperator()
    expected = np.zeros((16, 16), dtype=complex)
    for (ex, ey), coefficient in poly.as_dict().items():
        text = " ".join(t for t, e in [("Z0", ex), ("Z1", ey)] if e)
        op = op + coefficient * PauliOperator(text, 1)
        expected += float(coefficient) * string_matrix(text)
    assert np.allclose(to_matrix(op, N), expected)


def test_the_operator_is_not_a_number_nor_a_container():
    op = PauliOperator("Z0")
    for name in ("__float__", "__int__", "__index__", "__len__", "__iter__", "__complex__"):
        assert not hasattr(op, name)
    with pytest.raises(TypeError):
        op * "2"
    with pytest.raises(TypeError):
        sympy.Symbol("x") * op


def test_zero_terms_are_kept():
    op = PauliOperator("Z0 Z1", 0.5) + PauliOperator("X3")
    assert [(d, c) for d, c in (0 * op).toHamiltonian(True)] == [({0: "Z", 1: "Z"}, 0.0), ({3: "X"}, 0.0)]
    assert (0 * op).getMaxIndex() == 3
    cancelled = op - PauliOperator("X3")
    assert cancelled.toHamiltonian(True) == [({0: "Z", 1: "Z"}, 0.5), ({3: "X"}, 0.0)]
    assert PauliOperator(0).toHamiltonian(True) == [({}, 0.0)]
    assert PauliOperator().toHamiltonian(True) == []


def test_to_hamiltonian_lists_terms_in_order_of_first_appearance():
    op = PauliOperator("Z1", 1) + PauliOperator(2) + PauliOperator("Z0 Z1", 3) + PauliOperator("Z1", 4)
    terms = op.toHamiltonian(True)
    assert terms == [({1: "Z"}, 5.0), ({}, 2.0), ({0: "Z", 1: "Z"}, 3.0)]
    assert all(type(c) is float and all(type(k) is int for k in d) for d, c in terms)
    assert op.toHamiltonian(False)[0] == ({1: "Z"}, 5 + 0j)


def test_to_hamiltonian_refuses_imaginary_coefficients_only_when_real_ones_are_asked():
    op = PauliOperator("X0") * PauliOperator("Y0")  # iZ
    assert op.toHamiltonian(False) == [({0: "Z"}, 1j)]
    with pytest.raises(ValueError):
        op.toHamiltonian(True)
    assert PauliOperator("Z0", 1 + 1e-12j).toHamiltonian(True) == [({0: "Z"}, 1.0)]


def test_remap_compacts_indices_and_fills_the_mapping():
    op = PauliOperator("Z9 X2", 2) + PauliOperator("Y5", 0) + PauliOperator(1)
    mapping = {}
    remapped = op.remapQubitIndex(mapping)
    assert mapping == {2: 0, 5: 1, 9: 2}
    assert remapped.toHamiltonian(True) == [({0: "X", 2: "Z"}, 2.0), ({1: "Y"}, 0.0), ({}, 1.0)]
    assert (remapped.getMaxIndex(), op.getMaxIndex()) == (2, 9)
    assert PauliOperator(3).getMaxIndex() == -1 and PauliOperator().getMaxIndex() == -1


@pytest.mark.parametrize("args, error", [
    (("Q1",), ValueError), (("Z",), ValueError), (("z1",), ValueError), (("Z-1",), ValueError),
    (("Z1.5",), ValueError), (("ZZ1",), ValueError), (("Z0,Z1",), ValueError), (("Z99999999999",), ValueError),
    ((1, 2), TypeError), (("Z0", "a"), TypeError), ((None,), TypeError),
])
def test_bad_constructor_arguments(args, error):
    with pytest.raises(error):
        PauliOperator(*args)


def test_str_shows_terms_and_coefficients():
    op = PauliOperator("Z0 Z1", 0.5) - PauliOperator("X2", 0.25) + 1
    assert str(op) == "0.5 * Z0 Z1 - 0.25 * X2 + 1"
    assert str(PauliOperator()) == "0"
    assert "Y0" in str(PauliOperator("Y0", 1j))


def test_to_matrix_needs_enough_qubits():
    with pytest.raises(ValueError):
        to_matrix(PauliOperator("Z3"), 3)
