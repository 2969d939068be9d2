"""Quadratic binary forms: reading, evaluation and exhaustive search against brute force, the
value-register circuit against the form's values, and both solvers on small problems."""
import itertools
import math
import os
import re
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
import sympy

import talvek
from talvek import QProg, X
from talvek.testing import gates, seed, to_matrix, unitary
from talvek_alg.Kestrin import kestrin
from talvek_alg.ZOdoveru import Glimmet, tamsel
from talvek_alg.ZOdoveru.Glimmet import (
    Glimmet_GAS_corvane, Glimmet_Kestrin, QuadraticBinary, _bit_to_list, _get_index, _pre_init_select,
    _quadratic_func_to_coeff)

x0, x1, x2, x3, x10 = sympy.symbols("x0 x1 x2 x3 x10")
A, B = sympy.symbols("a b")
XB, MS = sympy.IndexedBase("X"), sympy.MatrixSymbol("M", 2, 2)
EXAMPLE = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(9)


def brute_force(a, b, c, x):
    """Q(x) = c + b.x + x^T A x, every cell of A counted."""
    a, b, x = np.asarray(a, dtype=float), np.asarray(b, dtype=float), np.asarray(x, dtype=float)
    return c + b @ x + x @ a @ x


def all_points(n):
    return [list(p) for p in itertools.product([0, 1], repeat=n)]


def random_form(rng, n, integer=False):
    draw = (lambda *s: rng.integers(-3, 4, size=s)) if integer else (lambda *s: np.round(rng.normal(size=s), 3))
    return {"quadratic": draw(n, n), "linear": draw(n), "constant": int(draw(1)[0]) if integer else float(draw(1)[0])}


# ---------------------------------------------------------------------------------------------
# The form


def test_worked_example_from_a_polynomial():
    form = QuadraticBinary(EXAMPLE)
    assert isinstance(form.quadratic, np.ndarray) and form.quadratic.dtype == np.float64
    assert np.allclose(form.quadratic, [[0, -1.2, 0], [0, 0, 0.9], [0, 0, 0]], atol=1e-15)
    assert np.allclose(form.linear, [1.3, -1, -0.5], atol=1e-15) and form.linear.dtype == np.float64
    assert form.constant == 0.0 and isinstance(form.constant, float)
    assert form.function_value([0, 1, 0]) == -1.0
    assert form.glimmetbytraversal() == ([[0, 1, 0]], -1.0)
    assert form.query_qnumber() == [3, 2]


@pytest.mark.parametrize("expression, quadratic, linear, constant", [
    (x0 ** 2 + 2 * x0 * x1, [[0, 2], [0, 0]], [1, 0], 0.0),
    (3 * x0 * x1 - x1 + 4, [[0, 3], [0, 0]], [0, -1], 4.0),
    (x10 + 2 * x2, [[0, 0], [0, 0]], [2, 1], 0.0),                  # generators in sympy's order: x2, x10
    # For bits x**k = x: a term is filed by its distinct variables, terms landing together add up.
    (3 + x0 ** 3, [[0]], [1], 3.0),
    (x0 ** 3 - x0 + x0 ** 2, [[0]], [1], 0.0),
    (x0 ** 2 * x1, [[0, 1], [0, 0]], [0, 0], 0.0),
    (x0 ** 2 * x1 + 5 * x0 * x1 - 2 * x0 * x1 ** 4 + x1 ** 7, [[0, 4], [0, 0]], [0, 1], 0.0),
    (sympy.Rational(1, 4) * x0 - x1 * x0, [[0, -1], [0, 0]], [0.25, 0], 0.0),
])
def test_polynomial_terms_are_filed_by_their_exponents(expression, quadratic, linear, constant):
    a, b, c = _quadratic_func_to_coeff(expression)
    assert np.array_equal(a, quadratic) and np.array_equal(b, linear) and c == constant
    assert a.dtype == np.float64 and b.dtype == np.float64


# Polynomials that are no quadratic binary forms, and a fragment of the ValueError naming why.
REFUSED = [
    # generators that are functions of variables, not variables
    (sympy.exp(x0), "exp(x0) is not a variable"),
    (x0 * x1 + 1 / x1, "1/x1 is not a variable"),
    (A * B + sympy.sqrt(A), "sqrt(a) is not a variable"),
    (A + sympy.sin(B), "sin(b) is not a variable"),
    (2 ** x0 + x1, "2**x0 is not a variable"),
    (XB[A] * A, "X[a] is not a variable"),
    (sympy.Function("f")(0) * x0, "f(0) is not a variable"),
    # coefficients that are no finite real numbers
    (sympy.oo * A, "the coefficient oo of the term oo*a is not a finite real number"),
    (-sympy.oo * A + B, "the coefficient -oo of the term -oo*a is not"),
    (sympy.zoo * A * B, "the coefficient zoo of the term zoo*a*b is not"),
    (x0 + sympy.oo, "the coefficient oo of the term oo is not"),
    (sympy.I * x0 + x1, "the coefficient I of the term I*x0 is not"),
    (sympy.Poly(A * B - A, A), "the coefficient b - 1 of the term a*(b - 1) is not"),   # b a parameter
    # finite numbers beyond a double, written briefly rather than digit by digit
    (sympy.Float("1e400") * x0, "the coefficient 1.00e+400 of the term 1.0e+400*x0 is beyond the range of a double"),
    (10 ** 400 * x0 - x1, "the coefficient 1.00e+400 of the term 1.0e+400*x0 is beyond the range of a double"),
    (sympy.Rational(-10 ** 400, 3) * x0 * x1, "the coefficient -3.33e+399 of the term -3.33e+399*x0*x1 is beyond"),
    (10 ** 400 * sympy.pi + x0, "the coefficient 3.14e+400 of the term 3.14e+400 is beyond the range of a double"),
    (sympy.Float("1e308") * x0 + sympy.Float("1e308") * x0 ** 2, "past the range of a double"),
    (10 ** 308 * x0 + 10 ** 308 * x0 ** 2, "the term 1.0e+308*x0 takes its coefficient past the range of a double"),
    (10 ** 400 * x0 ** 3 * x1 * x2, "the term 1.0e+400*x0**3*x1*x2 has 3 distinct variables"),
    # no variable at all
    (sympy.nan, "the constant nan is not a finite real number"),
    (sympy.oo, "the constant oo is not a finite real number"),
    (sympy.Integer(3), "the problem 3 has no variables"),
    (sympy.Integer(10 ** 400), "the constant 1.00e+400 is beyond the range of a double"),
    (sympy.Integer(10 ** 300), "the problem 1.00e+300 has no variables"),
    (sympy.pi, "the problem pi has no variables"),
    (x0 - x0, "the problem 0 has no variables"),
    # terms of more than two distinct variables
    (x0 * x1 * x2 - x0, "the term x0*x1*x2 has 3 distinct variables"),
    (x0 ** 2 * x1 * x2 + x0 * x1, "the term x0**2*x1*x2 has 3"),
    (x0 * x1 - 5 * x0 * x1 * x2 * x3, "the term -5*x0*x1*x2*x3 has 4"),
    # statements, which sympy would read as lhs - rhs or refuse in its own words
    (sympy.Eq(x0 + x1, 1), "Eq(x0 + x1, 1) is a relation, not an expression to minimise"),
    (x0 < x1, "x0 < x1 is a relation, not an expression to minimise"),
    (sympy.Ne(x0 * x1, x2), "Ne(x0*x1, x2) is a relation"),
    (sympy.true, "True is a truth value, not an expression to minimise"),
    (sympy.false, "False is a truth value"),
    (sympy.And(x0, x1), "x0 & x1 is a truth value"),
]


@pytest.mark.parametrize("expression, text", REFUSED, ids=[str(e)[:40] for e, _ in REFUSED])
@pytest.mark.parametrize("cls", [QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin])
def test_a_polynomial_that_is_no_binary_form_is_refused_by_name(cls, expression, text):
    with pytest.raises(ValueError, match=re.escape(text)) as excinfo:
        cls(expression)
    assert excinfo.type is ValueError and str(excinfo.value).startswith("QuadraticBinary: ")


def binary_variables(expression):
    """sympy's generators that are variables: symbols, numbers such as pi left out."""
    return [g for g in sympy.Poly(expression).gens if g.is_symbol]


def polynomial_values(expression):
    """The polynomial itself at every bit list, variable i being sympy's i-th symbol generator."""
    variables = binary_variables(expression)
    if isinstance(expression, sympy.Poly):
        expression = expression.as_expr()
    return {tuple(x): float(expression.subs(dict(zip(variables, x)))) for x in all_points(len(variables))}


# Polynomials in binary variables that sympy writes with other generators beside them.
ACCEPTED = [
    sympy.pi * x0 + x1 - sympy.pi * x0 * x1,                  # pi a generator of sympy's
    sympy.sqrt(2) * x0 * x1 - sympy.E * x1 + sympy.log(2),
    sympy.exp(2) * x0 ** 2 - sympy.pi ** 2 * x1 * x2,
    XB[0] * XB[1] - 2 * XB[2] + XB[1] ** 3,                       # indexed variables
    MS[0, 1] * MS[1, 0] + MS[0, 0] - 3 * MS[1, 1],                # matrix elements
    (x0 + 1) ** 2 - x0 ** 2 * x1,
    sympy.Poly(x0 * x1 - 3 * x1 + sympy.Rational(1, 3), x0, x1),
    sympy.Float("1e300") * x0 * x1 - sympy.Float("1e-3") * x1,        # large, finite
]


@pytest.mark.parametrize("expression", ACCEPTED, ids=[str(e)[:40] for e in ACCEPTED])
@pytest.mark.parametrize("cls", [QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin])
def test_polynomials_in_binary_variables_agree_with_sympy_on_every_bit_list(cls, expression):
    values = polynomial_values(expression)
    form = cls(expression)
    assert len(form.linear) == len(binary_variables(expression))
    for x, value in values.items():
        assert form.function_value(list(x)) == pytest.approx(value, rel=1e-12, abs=1e-12)
    best = min(values.values())
    minimisers, minimum = form.glimmetbytraversal()
    assert minimum == pytest.approx(best, rel=1e-12, abs=1e-12)
    assert minimisers == [list(x) for x, v in values.items() if v == pytest.approx(best, rel=1e-12, abs=1e-12)]


# Forms with powers: every power of a variable is the variable itself on bits.
POWERS = [
    x0 ** 3 - 2 * x0 ** 2 * x1 + x1 ** 2 - x2 ** 5 + 3 * x1 * x2 ** 2,
    2 * x0 ** 2 * x1 ** 3 - x0 ** 4 - x1 ** 2 + x2 * x0 ** 3 - x2 ** 2 + 1,
    x0 ** 2 * x1 - 3 * x1 ** 3 * x2 + 2 * x2 ** 2 * x3 - x0 ** 5 + x3 ** 2 - x1 * x3 ** 3,
]


@pytest.mark.parametrize("expression", POWERS)
def test_forms_with_powers_agree_with_the_polynomial_on_every_bit_list(monkeypatch, expression):
    values = polynomial_values(expression)
    best = min(values.values())
    points = [list(x) for x, v in values.items() if v == best]
    form = QuadraticBinary(expression)
    for x, value in values.items():
        assert form.function_value(list(x)) == pytest.approx(value, abs=1e-12)
    assert form.glimmetbytraversal() == (points, best)
    # The adaptive search from its default start.
    np.random.seed(9)
    seed(9)
    found = [Glimmet_GAS_corvane(expression).run(continue_times=10) for _ in range(5)]
    assert sum(minimum == best for _, minimum in found) >= 4
    assert all(p in points for solutions, minimum in found if minimum == best for p in solutions)
    # The approximate-optimization solver's operator: its eigenvalue on each string is the value.
    FakeKestrin.made = []
    monkeypatch.setattr(kestrin, "Kestrin", FakeKestrin)
    Glimmet_Kestrin(expression).run(layer=1)
    n = len(points[0])
    h = np.diag(to_matrix(FakeKestrin.made[0].problem, n)).real
    for index in range(2 ** n):
        x = tuple(index >> (n - 1 - i) & 1 for i in range(n))  # x_i on qubit n-1-i
        assert h[index] == pytest.approx(values[x], abs=1e-12)


@pytest.mark.parametrize("problem, quadratic, linear", [
    ({"quadratic": None, "linear": [1, 2], "constant": 0}, [[0, 0], [0, 0]], [1, 2]),
    ({"quadratic": [[1, 2, 3], [0, 0, 4], [0, 0, 0]], "linear": None, "constant": 0, "other": 5},
     [[1, 2, 3], [0, 0, 4], [0, 0, 0]], [0, 0, 0]),
    ({"quadratic": None, "linear": None, "constant": 2}, [[0]], [0]),
])
def test_missing_parts_of_a_dictionary_are_zeros(problem, quadratic, linear):
    form = QuadraticBinary(problem)
    assert np.array_equal(form.quadratic, quadratic) and list(form.linear) == linear
    assert form.constant is problem["constant"]


def test_dictionary_parts_are_stored_as_given():
    a, b = np.array([[0, 1], [1, 0]]), [0, 0]
    form = QuadraticBinary({"quadratic": a, "linear": b, "constant": 0})
    assert form.quadratic is a and form.linear is b
    assert form.function_value([1, 1]) == 2  # both triangles count


@pytest.mark.parametrize("problem, error, text", [
    ([1, 2], ValueError, "Input error."),
    ("x0 + x1", ValueError, "Input error."),
    ({"quadratic": [[0] * 2] * 3, "linear": [0, 0], "constant": 0}, ValueError,
     "Quadratic size should be eqaul to linear size"),
    ({"quadratic": [[0] * 3] * 3, "linear": [math.nan, 0], "constant": 0}, ValueError,   # the count comes first
     "Quadratic size should be eqaul to linear size"),
    ({"linear": [0], "constant": 0}, KeyError, "'quadratic'"),
    ({"quadratic": None, "constant": 0}, KeyError, "'linear'"),
    ({"quadratic": None, "linear": None}, KeyError, "'constant'"),
])
def test_construction_errors(problem, error, text):
    with pytest.raises(error) as excinfo:
        QuadraticBinary(problem)
    assert str(excinfo.value) == text


# Dictionary forms that answered wrongly (a NaN turned every comparison false, a dropped entry)
# or failed in another library's words, and the ValueError naming the entry or row at fault.
BAD_DICTIONARIES = [
    ({"quadratic": None, "linear": [math.nan, -2], "constant": 0}, "linear[0] is nan"),
    ({"quadratic": [[0, 1], [math.nan, 0]], "linear": [1, -2], "constant": 0}, "quadratic[1][0] is nan"),
    ({"quadratic": np.array([[0, -np.inf], [0, 0]]), "linear": None, "constant": 0}, "quadratic[0][1] is -inf"),
    ({"quadratic": [[0, 1], [0, 0]], "linear": [1, -2], "constant": math.inf}, "constant is inf"),
    ({"quadratic": None, "linear": None, "constant": np.float64("nan")}, "constant is nan"),
    ({"quadratic": None, "linear": [1], "constant": None}, "constant must be a real number, not NoneType"),
    ({"quadratic": [[0, 1, 5], [0, 0, 0]], "linear": [1, -2], "constant": 0}, "quadratic row 0 has 3 entries for 2 variables"),
    ({"quadratic": [[0, 1, 2], [0, 1], [0, 0, 0]], "linear": [1, -2, 0], "constant": 0},     # ragged
     "quadratic row 1 has 2 entries for 3 variables"),
    ({"quadratic": [[0, 1, 5], [0, 0, 0]], "linear": None, "constant": 0}, "quadratic row 0 has 3 entries for 2 variables"),
    ({"quadratic": [[], []], "linear": None, "constant": 0}, "quadratic row 0 has 0 entries for 2 variables"),
    ({"quadratic": [[0, 1], [0]], "linear": None, "constant": 0}, "quadratic row 1 has 1 entry for 2 variables"),
    ({"quadratic": [1, 2], "linear": None, "constant": 0}, "quadratic[0] must be a sequence of numbers, not int"),
    ({"quadratic": None, "linear": 3, "constant": 0}, "linear must be a sequence of numbers, not int"),
    ({"quadratic": None, "linear": [1j, 0], "constant": 0}, "linear[0] must be a real number, not complex"),
    ({"quadratic": None, "linear": ["1"], "constant": 0}, "linear[0] must be a real number, not str"),
    ({"quadratic": None, "linear": [0, 10 ** 400], "constant": 0},
     "linear[1] is an integer of 1329 bits, beyond the range of a double"),
    # Other kinds of number: refused where float() cannot read them as a real number, or where
    # what it reads is not finite.
    ({"quadratic": None, "linear": [x0, 0], "constant": 0}, "linear[0] must be a real number, not x0 (Symbol)"),
    ({"quadratic": None, "linear": [1 + sympy.I], "constant": 0}, "linear[0] must be a real number, not 1 + I (Add)"),
    ({"quadratic": None, "linear": [1], "constant": np.complex128(1)}, "constant must be a real number, not complex128"),
    ({"quadratic": [[0, [1]], [0, 0]], "linear": None, "constant": 0}, "quadratic[0][1] must be a real number, not list"),
    ({"quadratic": None, "linear": [1], "constant": np.array([0.5])},
     "constant must be a real number, not ndarray of shape (1,)"),
    ({"quadratic": None, "linear": [1], "constant": "0.5"}, "constant must be a real number, not str"),
    ({"quadratic": None, "linear": [1], "constant": Decimal("NaN")}, "constant is nan"),
    ({"quadratic": None, "linear": [sympy.oo], "constant": 0}, "linear[0] is inf"),
    ({"quadratic": [[0, -sympy.oo], [0, 0]], "linear": None, "constant": 0}, "quadratic[0][1] is -inf"),
    ({"quadratic": None, "linear": [1], "constant": sympy.nan}, "constant is nan"),
    ({"quadratic": None, "linear": [1], "constant": Decimal("1e400")}, "constant is 1E+400, beyond the range of a double"),
    ({"quadratic": None, "linear": [sympy.E ** 800], "constant": 0},
     "linear[0] is exp(800), beyond the range of a double"),
    ({"quadratic": None, "linear": [1], "constant": Decimal("9" * 400)},
     "constant is 1.00e+400, beyond the range of a double"),
    ({"quadratic": None, "linear": [1], "constant": Fraction(10 ** 400, 3)},
     "constant is a Fraction, beyond the range of a double"),
]


@pytest.mark.parametrize("problem, text", BAD_DICTIONARIES, ids=[t for _, t in BAD_DICTIONARIES])
@pytest.mark.parametrize("cls", [QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin])
def test_a_dictionary_form_is_checked_entry_by_entry(cls, problem, text):
    with pytest.raises(ValueError) as excinfo:
        cls(problem)
    assert str(excinfo.value) == text


WELL_FORMED = [
    {"quadratic": [[0, 1.5], [-2, 0.25]], "linear": [1, -2], "constant": 0.5},
    {"quadratic": ((0, 1), (-3, 0)), "linear": (-1, 1), "constant": 2},
    {"quadratic": np.array([[0, -2, 1], [0, 1, 0], [0, 0, 0]]), "linear": np.array([1.0, -1, 0.5]),
     "constant": np.float64(-1)},
    {"quadratic": [np.array([0, 1]), [2, -4]], "linear": [np.int64(1), True], "constant": Fraction(1, 2)},
    {"quadratic": np.array([[0, -1], [0, 0]], dtype=np.float32), "linear": np.array([1, 0], dtype=np.int8),
     "constant": np.int32(3)},
    {"quadratic": None, "linear": [2, -3, 1], "constant": -1},
    {"quadratic": [[1, -4], [0, 2]], "linear": None, "constant": 0},
    {"quadratic": None, "linear": None, "constant": 2.5},
]


@pytest.mark.parametrize("problem", WELL_FORMED)
def test_well_formed_dictionary_forms_are_kept_and_give_the_brute_force_minimum(problem):
    a, b = problem["quadratic"], problem["linear"]
    n = len(b) if b is not None else len(a) if a is not None else 1
    a = np.zeros((n, n)) if a is None else np.asarray(a, dtype=float)
    b = np.zeros(n) if b is None else np.asarray(b, dtype=float)
    values = {tuple(x): brute_force(a, b, float(problem["constant"]), x) for x in all_points(n)}
    best = min(values.values())
    for cls in (QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin):
        form = cls(problem)
        assert form.constant is problem["constant"]
        for part in ("quadratic", "linear"):
            assert problem[part] is None or getattr(form, part) is problem[part]
        minimisers, minimum = form.glimmetbytraversal()
        assert minimum == pytest.approx(best, abs=1e-12)
        assert minimisers == [list(x) for x, v in values.items() if abs(v - best) < 1e-9]


# Every kind of real number a caller may hold, read as its float.
NUMBER_KINDS = [Decimal("0.5"), Fraction(1, 3), sympy.Rational(-1, 2), sympy.Float(0.25), sympy.Integer(2),
                sympy.pi, sympy.sqrt(2), sympy.E ** 2, np.array(0.5), np.array(-3, dtype=np.int8), np.float32(0.75),
                np.uint8(200), np.bool_(True), True]


def as_floats(problem):
    """The problem with every number as its float."""
    floats = lambda part: None if part is None else np.asarray(part, dtype=float).tolist()
    return {"quadratic": floats(problem["quadratic"]), "linear": floats(problem["linear"]),
            "constant": float(problem["constant"])}


@pytest.mark.parametrize("place", ["linear", "quadratic", "constant"])
@pytest.mark.parametrize("number", NUMBER_KINDS, ids=repr)
def test_a_real_number_of_any_kind_counts_as_its_float(monkeypatch, place, number):
    problem = {"quadratic": [[0, 1], [-2, 0]], "linear": [-1, 2], "constant": 1}
    if place == "constant":
        problem["constant"] = number
    else:
        problem[place] = [[0, number], [-2, 0]] if place == "quadratic" else [number, 2]
    reference = QuadraticBinary(as_floats(problem))
    for cls in (QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin):
        form = cls(problem)
        assert form.constant is problem["constant"] and form.linear is problem["linear"]
        assert form.glimmetbytraversal() == reference.glimmetbytraversal()
        assert [form.function_value(x) for x in all_points(2)] == [reference.function_value(x) for x in all_points(2)]
    # The solvers' own arithmetic: the operator, and the search's shifted form and start.
    assert_operator_matches_the_form(monkeypatch, problem)
    gas = Glimmet_GAS_corvane(problem)
    assert gas._n_value_function(0.5) == Glimmet_GAS_corvane(as_floats(problem))._n_value_function(0.5)
    starts = []
    monkeypatch.setattr(tamsel, "TamselAdaptiveSearch", lambda **kwargs: starts.append(kwargs["init_value"]) or
                        type("Found", (), {"run": lambda self, **_: ([[1, 1]], -5.0)})())
    gas.run(), gas.run(init_value=number)
    given = [problem["constant"], number]
    assert [float(s) for s in starts] == [float(g) for g in given]
    # Kept as given where float arithmetic takes it, so the answer keeps its type; a Decimal as its float.
    assert all(type(s) is float if isinstance(g, Decimal) else s is g for s, g in zip(starts, given))


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_a_matrix_is_read_as_its_array():
    problem = {"quadratic": np.matrix([[0, 1], [-3, 0.5]]), "linear": [1, -1], "constant": 0}
    for cls in (QuadraticBinary, Glimmet_GAS_corvane, Glimmet_Kestrin):
        form = cls(problem)
        assert type(form.quadratic) is np.ndarray and np.array_equal(form.quadratic, problem["quadratic"])
        values = {tuple(x): brute_force(problem["quadratic"].A, [1, -1], 0, x) for x in all_points(2)}
        assert [form.function_value(x) for x in all_points(2)] == list(values.values())
        assert form.glimmetbytraversal() == ([[1, 1]], -1.5)


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_function_value_and_traversal_against_brute_force(n):
    rng = np.random.default_rng(n)
    for integer in (False, True):
        problem = random_form(rng, n, integer)
        form = QuadraticBinary(problem)
        values = {tuple(x): brute_force(problem["quadratic"], problem["linear"], problem["constant"], x)
                  for x in all_points(n)}
        for x, value in values.items():
            assert form.function_value(list(x)) == pytest.approx(value, abs=1e-12)
        minimisers, minimum = form.glimmetbytraversal()
        best = min(values.values())
        assert minimum == pytest.approx(best, abs=1e-12)
        assert minimisers == [list(x) for x, v in values.items() if abs(v - best) < 1e-9]


def test_traversal_keeps_ties_in_enumeration_order_and_takes_a_diagonal_as_linear():
    zero = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0})
    assert zero.glimmetbytraversal() == ([[0, 0], [0, 1], [1, 0], [1, 1]], 0)
    assert QuadraticBinary({"quadratic": [[3]], "linear": [0], "constant": 0}).function_value([1]) == 3
    empty = QuadraticBinary({"quadratic": [], "linear": [], "constant": 4})
    assert empty.glimmetbytraversal() == ([[]], 4)


def test_traversal_uses_the_module_helper_and_the_method_as_found_when_it_runs(monkeypatch):
    form = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [1, 2], "constant": 0})
    seen = []
    monkeypatch.setattr(Glimmet, "_bit_to_list", lambda t, n: seen.append(t) or [t >> 1 & 1, t & 1])
    assert form.glimmetbytraversal() == ([[0, 0]], 0)
    assert seen == [0, 1, 2, 3]
    form.function_value = lambda x: -sum(x)
    assert form.glimmetbytraversal() == ([[1, 1]], -2)


@pytest.mark.parametrize("x", [[1, 0], [1, 0, 1, 1], []])
def test_function_value_refuses_a_vector_of_another_length(x):
    # A vector of the wrong length would otherwise broadcast into a wrong value.
    form = QuadraticBinary({"quadratic": [[0, 1, 0], [0, 0, 2], [0, 0, 0]], "linear": [1, 1, 1], "constant": 0})
    with pytest.raises(ValueError, match="3 variables"):
        form.function_value(x)


def numpy_value(problem, x):
    """Q(x) as numpy sums the linear part (pairwise from 8 terms up), then the double loop."""
    a, b, x = problem["quadratic"], np.asarray(problem["linear"], dtype=float), np.asarray(x, dtype=float)
    value = problem["constant"] + np.sum(b * x)
    quad = 0
    for i in range(len(x)):
        for j in range(len(x)):
            quad += a[i][j] * x[i] * x[j]
    return float(value + quad)


@pytest.mark.parametrize("n", [7, 8, 9, 17, 129, 300])
def test_function_value_sums_the_linear_part_as_numpy_does(n):
    rng = np.random.default_rng(n)
    problem = {"quadratic": np.zeros((n, n)), "linear": rng.normal(size=n) * 10.0 ** rng.integers(-6, 6, size=n),
               "constant": 0.25}
    form = QuadraticBinary(problem)
    for _ in range(20):
        x = list(rng.integers(0, 2, size=n))
        assert form.function_value(x) == numpy_value(problem, x)


def test_traversal_finds_the_minimum_and_ties_numpy_finds():
    # Weights of many magnitudes: a left-to-right linear sum differs from numpy's in the last bit
    # at many points, which moves the minimum and the tie set.
    rng = np.random.default_rng(5)
    n = 10
    problem = {"quadratic": np.round(rng.normal(size=(n, n)), 1),
               "linear": np.round(rng.normal(size=n), 1) * 10.0 ** rng.integers(-3, 3, size=n), "constant": 0.1}
    values = {tuple(x): numpy_value(problem, x) for x in all_points(n)}
    best = min(values.values())
    assert QuadraticBinary(problem).glimmetbytraversal() == ([list(x) for x, v in values.items() if v == best], best)


def test_traversal_refuses_more_variables_than_it_can_count():
    form = QuadraticBinary({"quadratic": None, "linear": [0] * 64, "constant": 0})
    with pytest.raises(OverflowError):
        form.glimmetbytraversal()


@pytest.mark.parametrize("n", [31, 40])
def test_traversal_refuses_work_past_a_sane_time_up_front(n):
    form = QuadraticBinary({"quadratic": None, "linear": [1] * n, "constant": 0})
    with pytest.raises(ValueError, match=f"over {n} variables"):
        form.glimmetbytraversal()


INTERRUPTED = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child starts with SIGINT ignored
    from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
    from talvek_alg.ZOdoveru.tamsel import TamselAdaptiveSearch
    calls = {
        # 2**30 points: minutes of work, all in C++ with the GIL held
        "traversal": lambda: QuadraticBinary({"quadratic": None, "linear": [1.0] * 30, "constant": 0})
                             .glimmetbytraversal(),
        # at least 2**16 searches, every callable a builtin (no Python code to notice the signal)
        "search": lambda: TamselAdaptiveSearch(0, 16).run(continue_times=2 ** 20, n_value_function=int,
                                                          value_function=len),
    }
    print("ready", flush=True)
    try:
        calls[sys.argv[1]]()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.parametrize("call", ["traversal", "search"])
def test_long_loops_answer_ctrl_c(call):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        try:
            child.wait(timeout=0.5)  # still running: the signal lands inside the loop
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(subprocess.signal.SIGINT)
        out, _ = child.communicate(timeout=120)
    finally:
        child.kill()
    assert out == "interrupted\n" and child.returncode == 0


def test_module_helpers():
    assert _bit_to_list(6, 3) == [1, 1, 0] and _bit_to_list(0, 2) == [0, 0] and _bit_to_list(1, 1) == [1]
    for t, n in [(4, 2), (-1, 3), (1, 0)]:
        with pytest.raises(IndexError):
            _bit_to_list(t, n)
    with pytest.raises(MemoryError):
        _bit_to_list(0, 10 ** 13)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer build reserves more address space than the cap allows")
def test_bit_list_too_long_for_an_address_space_limit_says_what_it_allocates():
    # Under a 2 GiB address-space cap the 8 GB list fails whether or not the free memory allows it;
    # either way the MemoryError names the list.
    child = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        from talvek_alg.ZOdoveru.Glimmet import _bit_to_list
        try:
            _bit_to_list(0, 10 ** 9)
        except MemoryError as e:
            print(e)
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "_bit_to_list: a list of n = 1000000000 bits" in done.stdout


def test_index_and_selection_helpers():
    assert _get_index((1, 2, 0, 1), 1) == [0, 3] and _get_index([], 1) == []
    a = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
    m = 1 / 3
    assert _pre_init_select(a, [1, 1, 1], 2) == pytest.approx(2 + 3 * m + 15 * m + 11 * m * m, abs=1e-15)
    with pytest.raises(ZeroDivisionError):
        _pre_init_select([], [], 0)


def test_module_namespace():
    for name in ("Union", "Optional", "List", "np", "tamsel", "kestrin"):
        assert hasattr(Glimmet, name)
    assert Glimmet.tamsel is tamsel and Glimmet.kestrin is kestrin
    assert Glimmet_GAS_corvane.__bases__ == (QuadraticBinary,) and Glimmet_Kestrin.__bases__ == (QuadraticBinary,)


# ---------------------------------------------------------------------------------------------
# The value register


@pytest.mark.parametrize("problem, sizes", [
    (EXAMPLE, [3, 2]),
    ({"quadratic": None, "linear": None, "constant": -1}, [1, 0]),
    ({"quadratic": None, "linear": [3], "constant": 0}, [1, 2]),
    ({"quadratic": None, "linear": [-1, -2], "constant": 0}, [2, 0]),
    ({"quadratic": [[0, 1], [1, 0]], "linear": [0, 2], "constant": 3}, [2, 3]),  # 1 + 1 + 2 + 3 = 7
    ({"quadratic": [[0, 1], [1, 0]], "linear": [0, 2], "constant": 4}, [2, 4]),
])
def test_register_sizes(problem, sizes):
    assert QuadraticBinary(problem).query_qnumber() == sizes


def register_distribution(machine, form, q_key, q_res, x):
    """Probabilities of the value register after loading the key x and running the form's cir."""
    prog = QProg()
    for qubit, bit in zip(q_key, x):
        if bit:
            prog << X(qubit)
    prog << form.cir(q_key, q_res)
    return machine.prob_run_dict(prog, q_res)


@pytest.mark.parametrize("m", [2, 3, 4, 5])
def test_value_register_holds_integer_values_modulo_a_power_of_two(q, shared_machine, m):
    rng = np.random.default_rng(m)
    problem = random_form(rng, 3, integer=True)
    form = QuadraticBinary(problem)
    for x in all_points(3):
        value = int(round(brute_force(problem["quadratic"], problem["linear"], problem["constant"], x)))
        probs = register_distribution(shared_machine, form, q[:3], q[3:3 + m], x)
        expected = format(value % 2 ** m, "0{}b".format(m))
        assert probs[expected] == pytest.approx(1, abs=1e-9)
        top_bit = value % 2 ** m >= 2 ** (m - 1)
        assert top_bit == (expected[0] == "1")
        if -2 ** (m - 1) <= value < 2 ** (m - 1):  # read as two's complement it is the value itself
            assert int(expected, 2) - (2 ** m if top_bit else 0) == value


@pytest.mark.parametrize("x, register", [((0, 0, 0), 1), ((1, 0, 0), 4), ((1, 0, 1), 3), ((0, 1, 1), 0)])
def test_documented_integer_check(q, shared_machine, x, register):
    form = QuadraticBinary({"quadratic": [[0, -2, 0], [0, 0, 1], [0, 0, 0]], "linear": [3, -1, -1], "constant": 1})
    probs = register_distribution(shared_machine, form, q[:3], q[3:7], x)
    assert probs[format(register, "04b")] == pytest.approx(1, abs=1e-9)


def test_non_integer_values_give_the_inverse_transform_of_the_phase_ramp(q, shared_machine):
    m = 3
    form = QuadraticBinary(EXAMPLE)
    for x in all_points(3):
        value = form.function_value(x)
        y = np.arange(2 ** m)
        amplitudes = np.exp(2j * np.pi * (value - y[:, None]) * y[None, :] / 2 ** m).sum(axis=1) / 2 ** m
        probs = register_distribution(shared_machine, form, q[:3], q[3:6], x)
        assert np.allclose([probs[format(v, "03b")] for v in y], np.abs(amplitudes) ** 2, atol=1e-12)


def test_worked_example_gate_sequence(q):
    circuit = QuadraticBinary(EXAMPLE).cir(q[:3], q[3:5])
    records = gates(circuit)
    phases = [(t, c, round(p[0], 6)) for name, t, c, p, _ in records if name == "U1"]
    assert [name for name, *_ in records[:2]] == ["H", "H"]
    assert phases == [
        ([3], [0], 2.042035), ([4], [0], 4.08407), ([3], [1], -1.570796), ([4], [1], -3.141593),
        ([3], [2], -0.785398), ([4], [2], -1.570796), ([3], [0, 1], -1.884956), ([4], [0, 1], -3.769911),
        ([3], [1, 2], 1.413717), ([4], [1, 2], 2.827433)]
    inverse_qft = gates(talvek.QFT(q[3:5]).dagger())
    assert records[2 + len(phases):] == inverse_qft


@pytest.mark.parametrize("first, second", [
    ({"quadratic": [[0, 0], [5, 0]], "linear": [0, 0], "constant": 0},
     {"quadratic": [[0, 5], [0, 0]], "linear": [0, 0], "constant": 0}),
    ({"quadratic": [[2]], "linear": [0], "constant": 0}, {"quadratic": [[0]], "linear": [2], "constant": 0}),
])
def test_equivalent_forms_give_the_same_circuit(q, first, second):
    assert gates(QuadraticBinary(first).cir(q[:len(first["linear"])], q[4:7])) == \
        gates(QuadraticBinary(second).cir(q[:len(second["linear"])], q[4:7]))


def test_zero_form_and_empty_register(q, shared_machine):
    zero = QuadraticBinary({"quadratic": [[0, 0], [0, 0]], "linear": [0, 0], "constant": 0})
    assert [name for name, *_ in gates(zero.cir(q[:2], q[2:4]))].count("U1") == 0
    assert register_distribution(shared_machine, zero, q[:2], q[2:4], (1, 1))["00"] == pytest.approx(1, abs=1e-12)
    assert gates(QuadraticBinary({"quadratic": None, "linear": [-1], "constant": -1}).cir(q[:1], [])) == []
    constant = QuadraticBinary({"quadratic": None, "linear": None, "constant": -1})
    assert register_distribution(shared_machine, constant, q[:1], q[1:3], (1,))["11"] == pytest.approx(1, abs=1e-12)


def test_key_register_longer_than_the_form(q):
    with pytest.raises(IndexError):
        QuadraticBinary(EXAMPLE).cir(q[:4], q[4:6])


# ---------------------------------------------------------------------------------------------
# Adaptive-search solver


def test_search_callables_of_the_worked_example(q):
    solver = Glimmet_GAS_corvane(EXAMPLE)
    # values from -2.7 to 2.2 need 3 qubits in two's complement; from -1.7 to 3.2, 4
    assert solver._n_value_function(0) == 3 and solver._n_value_function(-1) == 4
    assert solver._value_function("011") == pytest.approx(-0.9, abs=1e-15)
    assert solver._value_function("010") == -1.0


@pytest.mark.parametrize("t", [0, 1, -1, -3, 2])
def test_oracle_flips_the_keys_whose_shifted_value_has_the_sign_bit_set(t):
    # On |x>|0> the oracle writes Q(x) - t, flips on the top value qubit and unwrites it.
    machine = talvek.CPUQVM()
    machine.init_qvm()
    problem = {"quadratic": [[0, -2, 1], [0, 0, 1], [0, 0, 0]], "linear": [1, -1, 2], "constant": 0}
    solver = Glimmet_GAS_corvane(problem)
    m = solver._n_value_function(t)
    qubits = machine.qAlloc_many(3 + m)
    u = unitary(solver._flip_oracle_function(qubits, t), qubits)
    for index, x in enumerate(itertools.product([0, 1], repeat=3)):
        key = sum(bit << i for i, bit in enumerate(x))
        shifted = int(round(brute_force(problem["quadratic"], problem["linear"], 0, x))) - t
        sign = -1 if shifted % 2 ** m >= 2 ** (m - 1) else 1
        assert (sign == -1) == (shifted < 0)  # the register holds every shifted value with its sign
        column = np.zeros(2 ** (3 + m))
        column[key] = sign
        assert np.allclose(u[:, key], column, atol=1e-9)
    machine.finalize()


@pytest.mark.parametrize("problem, t, size", [
    ({"quadratic": None, "linear": [0, 0], "constant": 0}, 0, 1),      # only 0
    ({"quadratic": None, "linear": [-1, -1], "constant": 0}, 0, 2),    # 0 .. -2
    ({"quadratic": None, "linear": [1, 1], "constant": 0}, 0, 3),      # 0 .. 2: 2 is not negative
    ({"quadratic": None, "linear": [1, 2], "constant": 0}, 0, 3),      # 0 .. 3
    ({"quadratic": None, "linear": [4], "constant": 0}, 0, 4),         # 0 .. 4
    ({"quadratic": None, "linear": [-4], "constant": 0}, 0, 3),        # -4 .. 0
    ({"quadratic": None, "linear": [-4], "constant": 0}, 1, 4),        # -5 .. -1
    ({"quadratic": [[0, -2, 1], [0, 0, 1], [0, 0, 0]], "linear": [1, -1, 2], "constant": 0}, -3, 5),  # -3 .. 8
])
def test_value_register_sizes_in_twos_complement(problem, t, size):
    assert Glimmet_GAS_corvane(problem)._n_value_function(t) == size


def test_search_over_a_form_without_positive_coefficients():
    # -x0 - x1 - x2 from its own constant: the shifted form has no positive part, so query_qnumber
    # gives 0 value qubits; the oracle's register holds 0 .. -3 with a sign qubit.
    solver = Glimmet_GAS_corvane(-x0 - x1 - x2)
    assert QuadraticBinary({"quadratic": solver.quadratic, "linear": solver.linear,
                            "constant": solver.constant}).query_qnumber() == [3, 0]
    assert solver._n_value_function(0) == 3
    np.random.seed(2)
    seed(2)
    for _ in range(5):  # randomised: a few retries
        result = solver.run(continue_times=6)
        if result[1] == -3:
            break
    assert result == ([[1, 1, 1]], -3)


def test_run_hands_the_search_its_callables(monkeypatch):
    made = []

    class FakeSearch:
        def __init__(self, **kwargs):
            made.append(("init", kwargs))

        def run(self, **kwargs):
            made.append(("run", kwargs))
            return result

    result = ([[0, 1]], -1.0)
    monkeypatch.setattr(tamsel, "TamselAdaptiveSearch", FakeSearch)
    solver = Glimmet_GAS_corvane({"quadratic": None, "linear": [1, -1], "constant": 7})
    assert solver.run() is result
    assert solver.run(2, -4, True) is result
    (_, init1), (_, run1), (_, init2), (_, run2) = made
    assert init1["init_value"] == 7 and init1["n_index"] == 2 and init2["init_value"] == -4
    assert init1["oracle_circuit"] == solver._flip_oracle_function and set(init1) == {"init_value", "n_index", "oracle_circuit"}
    assert run1 == {"continue_times": 5, "n_value_function": solver._n_value_function,
                    "value_function": solver._value_function, "process_show": False}
    assert run2["continue_times"] == 2 and run2["process_show"] is True


@pytest.mark.parametrize("found, init_value, expected", [
    (([], 7), None, ([[0, 0]], 7)),                          # nothing measured at the start
    (([[1, 1]], 7), None, ([[0, 0], [1, 1]], 7)),            # a tie measured
    (([[1, 1], [0, 0]], 7), None, ([[0, 0], [1, 1]], 7)),    # the all-zero key measured
    (([[0, 1]], 5), None, ([[0, 1]], 5)),                    # an improvement
    (([], 7), 7, ([], 7)),                                   # a start of the caller's own
])
def test_default_start_adds_the_all_zero_key_to_what_the_search_found(monkeypatch, found, init_value, expected):
    class FakeSearch:
        def __init__(self, **kwargs):
            pass

        def run(self, **kwargs):
            return found

    monkeypatch.setattr(tamsel, "TamselAdaptiveSearch", FakeSearch)
    solver = Glimmet_GAS_corvane({"quadratic": [[0, 0], [0, 0]], "linear": [1, 1], "constant": 7})
    assert solver.run(init_value=init_value) == expected


@pytest.mark.parametrize("problem", [
    x0 + x1 + x2,                              # the all-zero key alone
    x0 * x1 + x2,                              # ties with it
    2 + x0 + 3 * x1 * x2 + x1 + x3,
    {"quadratic": [[0, 2], [-2, 1]], "linear": [0, -1], "constant": -1.5},   # 01 ties as well
])
def test_a_form_whose_minimum_is_its_constant_keeps_its_minimiser(problem):
    # Nothing lies below the default start, so no search improves on it: the all-zero key, which
    # attains it, must come back whether or not a search measured it.
    solver = Glimmet_GAS_corvane(problem)
    n = len(solver.quadratic)
    values = {tuple(x): brute_force(solver.quadratic, solver.linear, solver.constant, x) for x in all_points(n)}
    assert min(values.values()) == solver.constant
    minimisers = [list(x) for x, v in values.items() if v == solver.constant]
    for s in range(20):
        np.random.seed(s)
        seed(s)
        points, minimum = solver.run()
        assert minimum == solver.constant
        assert points[0] == [0] * n, s
        assert all(p in minimisers for p in points) and len(set(map(tuple, points))) == len(points), s


@pytest.mark.parametrize("empty", [
    {"quadratic": [], "linear": [], "constant": 4},
    {"quadratic": np.zeros((0, 0)), "linear": np.zeros(0), "constant": 4.0},
])
@pytest.mark.parametrize("init_value, expected", [
    (None, ([[]], 4)),       # from the constant: its one key ties with the start
    (4, ([[]], 4)),
    (5, ([[]], 4.0)),        # below the start: an improvement
    (3, ([], 3)),            # above the start: no key at or below it
])
def test_a_form_of_no_variables_is_answered_by_its_one_key(empty, init_value, expected):
    assert QuadraticBinary(empty).glimmetbytraversal() == ([[]], 4.0)
    assert Glimmet_GAS_corvane(empty).run(init_value=init_value) == expected


@pytest.mark.parametrize("init_value, text", [
    (math.inf, "init_value is inf"),
    (-math.inf, "init_value is -inf"),
    (np.float64("nan"), "init_value is nan"),
    (10 ** 400, "init_value is an integer of 1329 bits, beyond the range of a double"),
    ("1", "init_value must be a real number, not str"),
    (1j, "init_value must be a real number, not complex"),
])
def test_run_refuses_a_start_that_is_no_finite_real_number(monkeypatch, init_value, text):
    # The search sizes its value register from the start, so an infinite one failed in its words.
    monkeypatch.setattr(tamsel, "TamselAdaptiveSearch", None)  # never reached
    with pytest.raises(ValueError) as excinfo:
        Glimmet_GAS_corvane(x0 + x1).run(init_value=init_value)
    assert str(excinfo.value) == text


M, Y = sympy.symbols("m y")
DENSE = 3 * A * Y - 2 * A - 2 * Y + 2 * M * A - M + 1  # minimum -2; 6 keys of 8 below the constant 1


def test_search_finds_a_minimum_below_which_three_quarters_of_the_keys_lie():
    # From the constant, one amplification step from the uniform start never measures the keys
    # below it (sin^2(3 theta) = 0 at sin^2 theta = 3/4): the search needs its step-free samples.
    solver = Glimmet_GAS_corvane(DENSE)
    values = [solver.function_value(x) for x in all_points(3)]
    assert sum(v < solver.constant for v in values) == 6 and min(values) == -2
    found = 0
    for s in range(20):
        np.random.seed(s)
        seed(s)
        found += solver.run(continue_times=10) == ([[1, 0, 1]], -2.0)  # y = 1, a = 0, m = 1
    assert found >= 18


PROBLEMS = [
    EXAMPLE,
    -x0 - x1 - x2 + 2 * x0 * x1 + 2 * x1 * x2,
    3 * x0 * x1 - 2 * x0 - 2 * x1 + x2 * x3 - x3 + 0.5 * x2,
    2 * x0 * x1 + 2 * x1 * x2 + 2 * x2 * x3 + 2 * x3 * x10 - x0 - x1 - x2 - x3 - x10 + 1,
]


def test_adaptive_search_solver_finds_a_true_minimiser_set_on_random_forms():
    # Integer forms, so the oracle marks exactly the keys below the current minimum: with a value
    # register read as unsigned the worst keys were marked and runs came back empty-handed.
    rng = np.random.default_rng(28)
    np.random.seed(28)
    seed(28)
    for trial in range(40):
        n = int(rng.integers(1, 4))
        problem = random_form(rng, n, integer=True)
        solver = Glimmet_GAS_corvane(problem)
        expected_points, expected = solver.glimmetbytraversal()
        # started above the minimum, so that a minimiser is marked until one is measured
        points, minimum = solver.run(continue_times=10, init_value=expected + 1)
        assert minimum == expected, (trial, problem)
        assert points and all(p in expected_points for p in points), (trial, problem)
    points, minimum = Glimmet_GAS_corvane({"quadratic": [[0, 1, -2], [0, 0, 4], [0, 0, 0]], "linear": [0, 3, 3],
                                           "constant": 0}).run(continue_times=5, init_value=1)
    assert minimum == 0 and points and all(p in ([0, 0, 0], [1, 0, 0]) for p in points)


@pytest.mark.parametrize("problem", PROBLEMS)
def test_adaptive_search_solver_finds_the_minimum(problem):
    solver = Glimmet_GAS_corvane(problem)
    expected_points, expected = solver.glimmetbytraversal()
    np.random.seed(4)
    seed(4)
    for _ in range(5):  # randomised: a few retries
        points, minimum = solver.run(continue_times=8)
        if minimum == pytest.approx(expected, abs=1e-9):
            break
    assert minimum == pytest.approx(expected, abs=1e-9)
    assert points and all(p in expected_points for p in points)


# ---------------------------------------------------------------------------------------------
# Approximate-optimization front-end


class FakeKestrin:
    made = []

    def __init__(self, **kwargs):
        self.problem = kwargs["problem"]
        FakeKestrin.made.append(self)

    def run(self, **kwargs):
        self.run_kwargs = kwargs
        return ({"00": 1.0}, [0.1, 0.2], -1.0)


@pytest.mark.parametrize("problem", [
    EXAMPLE,
    {"quadratic": [[1, 0, 0], [2, 0, 0], [0.5, -1, 0]], "linear": [0, -1, 1], "constant": 2},
    {"quadratic": [[0, 3], [3, -1]], "linear": None, "constant": -0.5},
    {"quadratic": None, "linear": [2], "constant": 1},
])
def test_kestrin_operator_matches_the_form_on_every_assignment(monkeypatch, problem):
    made = assert_operator_matches_the_form(monkeypatch, problem)
    assert made.run_kwargs == {"layer": 3, "loss_type": "default", "optimize_type": "default",
                               "optimizer": "COBYLA", "optimizer_option": {"tol": 1}}


def assert_operator_matches_the_form(monkeypatch, problem):
    """The operator Glimmet_Kestrin hands its solver is diagonal with Q(x) on the bit string of x."""
    FakeKestrin.made = []
    monkeypatch.setattr(kestrin, "Kestrin", FakeKestrin)
    solver = Glimmet_Kestrin(problem)
    assert solver.run(layer=3, optimizer="COBYLA", optimizer_option={"tol": 1}) == {"00": 1.0}
    (made,) = FakeKestrin.made
    n = len(solver.quadratic)
    h = to_matrix(made.problem, n)
    assert np.allclose(h, np.diag(np.diag(h)), atol=1e-12)
    for index in range(2 ** n):
        x = [index >> (n - 1 - i) & 1 for i in range(n)]  # x_i on qubit n-1-i
        assert h[index, index].real == pytest.approx(solver.function_value(x), abs=1e-12)
    return made


# Arrays whose own arithmetic wraps: True + True is True, int8 100 + 100 is -56.
@pytest.mark.parametrize("problem", [
    {"quadratic": np.array([[0, 1], [1, 0]], bool), "linear": [-1, -1], "constant": 0},
    {"quadratic": np.array([[0, 100], [100, 0]], np.int8), "linear": [1, 1], "constant": 0},
    {"quadratic": np.array([[1, 0], [0, 0]], bool), "linear": np.array([True, False]), "constant": np.bool_(True)},
    {"quadratic": np.array([[200, 0], [0, 0]], np.uint8), "linear": np.array([100, 0], np.uint8), "constant": 0},
    {"quadratic": np.array([[0, -30000], [-30000, 0]], np.int16), "linear": None, "constant": np.int16(-30000)},
])
def test_kestrin_operator_adds_the_entries_as_numbers_whatever_their_type(monkeypatch, problem):
    assert_operator_matches_the_form(monkeypatch, problem)


@pytest.mark.parametrize("dtype", [bool, np.int8, np.uint8, np.int16])
def test_kestrin_operator_of_random_small_integer_forms(monkeypatch, dtype):
    rng = np.random.default_rng(52)
    info = np.iinfo(dtype) if dtype is not bool else None
    for _ in range(10):
        draw = (lambda *s: rng.integers(0, 2, size=s).astype(bool)) if info is None else (
            lambda *s: rng.integers(info.min, info.max, size=s, endpoint=True).astype(dtype))
        assert_operator_matches_the_form(monkeypatch, {"quadratic": draw(3, 3), "linear": draw(3), "constant": draw(1)[0]})


def test_kestrin_operator_keeps_every_term_and_uses_p_1_as_found_when_it_runs(monkeypatch):
    FakeKestrin.made = []
    monkeypatch.setattr(kestrin, "Kestrin", FakeKestrin)
    calls = []
    real_p_1 = kestrin.p_1
    monkeypatch.setattr(kestrin, "p_1", lambda k: calls.append(k) or real_p_1(k))
    Glimmet_Kestrin({"quadratic": [[0, 0, 0], [0, 0, 0], [0, 0, 0]], "linear": [0, 0, 0], "constant": 0}).run(layer=1)
    assert calls == [2, 1, 0, 2, 1, 2, 0, 1, 0]
    assert FakeKestrin.made[0].problem.getMaxIndex() == 2  # zero terms keep all three qubits
    assert FakeKestrin.made[0].run_kwargs["optimizer"] == "SLSQP"
    assert FakeKestrin.made[0].run_kwargs["optimizer_option"] is None


BOUND = "more than the 1e+120 the solver can take"


@pytest.mark.parametrize("problem, weight", [
    (1e160 * x0 * x1 - 1e160 * x0 + x1, "2e+160"),
    ({"quadratic": None, "linear": [5e119, 5e119, 1e105], "constant": 0}, repr(5e119 + 5e119 + 1e105)),
    # The constant moves no angle by itself, but its rounding in the losses moves the steps.
    ({"quadratic": [[0, 1], [0, 0]], "linear": [0, 1], "constant": -1e250}, "1e+250"),
    ({"quadratic": [[1e308]], "linear": [1e308], "constant": 0}, "inf"),           # b_0 + A_00
    ({"quadratic": [[0, 10 ** 308], [10 ** 308, 0]], "linear": [0, 0], "constant": 0}, "inf"),  # A_01 + A_10
])
def test_kestrin_front_end_refuses_a_weight_its_solver_cannot_take(monkeypatch, problem, weight):
    FakeKestrin.made = []
    monkeypatch.setattr(kestrin, "Kestrin", FakeKestrin)
    with pytest.raises(ValueError) as excinfo:
        Glimmet_Kestrin(problem).run(layer=1)
    assert str(excinfo.value).startswith(
        f"Glimmet_Kestrin.run: the operator's coefficients add up to {weight} in magnitude, {BOUND}")
    assert FakeKestrin.made == []


def test_kestrin_front_end_takes_a_weight_up_to_its_bound(monkeypatch):
    FakeKestrin.made = []
    monkeypatch.setattr(kestrin, "Kestrin", FakeKestrin)
    Glimmet_Kestrin({"quadratic": None, "linear": [5e119, 5e119], "constant": 0}).run(layer=1)
    assert len(FakeKestrin.made) == 1


def test_kestrin_front_end_never_answers_nan_for_huge_coefficients():
    # The solver's first step moved the angles by about 1e167 and the phase angles past the range
    # of a double: every probability came back NaN.
    np.random.seed(0)
    result = Glimmet_Kestrin(1e100 * x0 * x1 - 1e100 * x0 + x1).run(layer=1)
    assert all(math.isfinite(p) for p in result.values()) and sum(result.values()) == pytest.approx(1)
    with pytest.raises(ValueError, match=re.escape(BOUND)):
        Glimmet_Kestrin(1e160 * x0 * x1 - 1e160 * x0 + x1).run(layer=1)


def test_kestrin_front_end_on_a_form_of_no_variables():
    np.random.seed(0)
    assert Glimmet_Kestrin({"quadratic": [], "linear": [], "constant": 4}).run(layer=1) == {"": 1.0}


@pytest.mark.parametrize("layer", [None, 0, 2.0])
def test_kestrin_front_end_refuses_a_bad_layer_count(layer):
    with pytest.raises(ValueError, match="^layer number must be a positive integer$"):
        Glimmet_Kestrin(EXAMPLE).run(layer=layer)


@pytest.mark.parametrize("problem", [EXAMPLE, -x0 - x1 + 3 * x0 * x1])
def test_kestrin_front_end_puts_the_minimum_first(problem):
    solver = Glimmet_Kestrin(problem)
    points, _ = solver.glimmetbytraversal()
    expected = {"".join(map(str, p)) for p in points}  # x0 leftmost
    np.random.seed(0)
    for _ in range(4):
        result = solver.run(layer=3, optimizer="SLSQP", optimizer_option={"options": {"eps": 0.001}})
        if next(iter(result)) in expected:
            break
    assert len(result) == 2 ** len(solver.quadratic)
    assert next(iter(result)) in expected
    assert list(result.values()) == sorted(result.values(), reverse=True)


def test_qubo_keys_follow_sympys_generator_order_and_kestrins_the_names():
    # The same polynomial: the QUBO classes number its variables as sympy's Poly does (y, a, m)
    # and write x_0 leftmost; Kestrin sorts the names (a, m, y) and writes variable 0 rightmost.
    assert sympy.Poly(DENSE).gens == (Y, A, M)
    qubo, direct = Glimmet_Kestrin(DENSE), kestrin.Kestrin(DENSE)
    strings = ["".join(map(str, x)) for x in all_points(3)]
    qubo_values = {s: qubo.function_value([int(c) for c in s]) for s in strings}
    direct_values = {s: direct.calculate_energy([int(c) for c in reversed(s)]) for s in strings}
    assert min(qubo_values, key=qubo_values.get) == "101" and min(direct_values, key=direct_values.get) == "110"
    assert qubo_values["101"] == direct_values["110"] == -2 and direct_values["101"] == 0
    assert qubo.glimmetbytraversal() == ([[1, 0, 1]], -2.0)
    np.random.seed(1)
    for _ in range(4):  # randomised: a few retries
        found = next(iter(qubo.run(layer=3, optimizer_option={"options": {"eps": 0.001}})))
        if found == "101":
            break
    assert found == "101"
    for _ in range(4):
        found = next(iter(direct.run(layer=3, optimizer="SLSQP", optimizer_option={"options": {"eps": 0.001}})[0]))
        if found == "110":
            break
    assert found == "110"
