"""Point doubling against the textbook tangent rule: every point of small curves, with both work
registers and the ancillas read back at the end; points of order 3, horizontal tangents and
points whose y is 0; the twenty-three steps in their order and the registers after each; the
report lines; a and the coordinates reduced modulo p; every error."""
import re

import numpy as np
import pytest
from talvek import QProg, bind_nonnegative_data

from talvek_alg.QTollin import marlith as marlith_module
from talvek_alg.QTollin.marlith import marlith

from basis_maps import read_registers
from curve_support import (CannedRunsQVM, as_reported, curve_points, described_calls, ec_add, needs_sparse_backend,
                           printed_lines, record_steps, register_size, run_watched)

REGISTERS = ["qvec1", "qvec2", "vx1", "vy1", "aux1", "aux", "fzadd"]
ROUTINES = ["Mossel", "Flenkor", "Brellow", "Lurrow", "Hirnel", "Gorstan"]
INFINITY_LINE = "For this case, the infinity point is (0,0)"


def tangent_slope(p, a, x, y):
    return (3 * x * x + a) * pow(2 * y, -1, p) % p


def slope_left_over(p, a, P):
    """qvec2 at the end: 0, except for a point of order 3 (x3 = x), where the inverted
    multiplication that clears the slope finds a product of 0 and leaves slope * 2^-(n-1) mod p."""
    slope = tangent_slope(p, a, *P)
    x3 = (slope * slope - 2 * P[0]) % p
    return slope * pow(2, -(register_size(p) - 1), p) % p if x3 == P[0] else 0


def assert_doubles(monkeypatch, p, a, b, P):
    """The program the routine composes leaves the textbook double in the x and y registers, the
    work registers as documented and the ancillas at 0. Its final state is read once; the
    routine's own runs and read-out are the frame's, tested on their own."""
    _, _, machine = run_watched(monkeypatch, marlith_module, (p, a, b, list(P)), CannedRunsQVM)
    double = as_reported(ec_add(p, a, P, P))
    assert machine.final_values() == (0, slope_left_over(p, a, P), double[0], double[1], 0, 0, 0), P


@pytest.mark.parametrize("p, a, b, count", [
    (5, 1, 1, 8),
    (5, 0, 3, 4),    # (2, 1) and (2, 4) have order 3: 2P = -P
    (7, 3, 4, 8),
])
def test_every_point_doubles_by_the_tangent_rule(monkeypatch, p, a, b, count):
    points = curve_points(p, a, b)
    assert len(points) == count
    for P in points:
        assert_doubles(monkeypatch, p, a, b, P)


def test_horizontal_tangent(monkeypatch):
    # 3x^2 + a = 0 at x = 1: slope 0, so 2P = (-2x, -y).
    assert (1, 3) in curve_points(7, 4, 4) and ec_add(7, 4, (1, 3), (1, 3)) == (5, 4)
    assert_doubles(monkeypatch, 7, 4, 4, (1, 3))


def test_order_three_point_leaves_the_documented_slope_register(monkeypatch):
    result, _, machine = run_watched(monkeypatch, marlith_module, (5, 0, 3, [2, 1]))
    assert result == [2, 4] and machine.final_values() == (0, 4, 2, 4, 0, 0, 0)


# The twenty-three calls for p = 11, a = 7, P = (5, 2): routine, arguments, inverted.
DOUBLING_STEPS = [
    ("Hirnel", ("vx1", "qvec1", "fzadd", "aux", "aux1", 11), False),
    ("Gorstan", (3, 11, "qvec1", "qvec2", "aux"), False),
    ("Brellow", (7, 11, "qvec1", "aux"), False),
    ("Gorstan", (2, 11, "vy1", "qvec2", "aux"), False),
    ("Flenkor", ("vy1", 11), False),
    ("Mossel", ("vy1", "qvec1", "qvec2", "fzadd", "aux", 11), False),
    ("Brellow", (5, 11, "vx1", "aux"), True),
    ("Brellow", (7, 11, "qvec1", "aux"), True),
    ("Gorstan", (3, 11, "qvec1", "vx1", "aux"), True),
    ("Brellow", (5, 11, "vx1", "aux"), False),
    ("Hirnel", ("vx1", "qvec1", "fzadd", "aux", "aux1", 11), True),
    ("Flenkor", ("vy1", 11), False),
    ("Brellow", (4, 11, "vy1", "aux"), True),
    ("Brellow", (5, 11, "vx1", "aux"), True),
    ("Hirnel", ("qvec2", "vx1", "fzadd", "aux", "aux1", 11), False),
    ("Brellow", (4, 11, "vx1", "aux"), True),
    ("Mossel", ("vx1", "qvec2", "vy1", "fzadd", "aux", 11), False),
    ("Flenkor", ("vx1", 11), False),
    ("Mossel", ("vx1", "vy1", "qvec2", "fzadd", "aux", 11), True),
    ("Flenkor", ("vx1", 11), False),
    ("Lurrow", ("vy1", 11), False),
    ("Brellow", (5, 11, "vx1", "aux"), False),
    ("Brellow", (2, 11, "vy1", "aux"), True),
]


def test_twenty_three_steps_looked_up_when_called(monkeypatch):
    calls = record_steps(monkeypatch, marlith_module, ROUTINES)
    _, _, machine = run_watched(monkeypatch, marlith_module, (11, 7, 9, [5, 2]), CannedRunsQVM)
    assert described_calls(calls, machine, REGISTERS) == DOUBLING_STEPS


def doubling_rows(p, a, x, y):
    """(vx1, vy1, qvec1, qvec2) at the start and after each step, for y != 0 and x3 != x."""
    def inverse(v):
        return pow(v, -1, p)
    u = (3 * x * x + a) % p
    slope = u * inverse(2 * y) % p
    x3 = (slope * slope - 2 * x) % p
    d = (x3 - x) % p
    return [(v % p, w % p, s % p, t % p) for v, w, s, t in [
        (x, y, 0, 0), (x, y, x * x, 0), (x, y, 3 * x * x, 0), (x, y, u, 0), (x, 2 * y, u, 0),
        (x, inverse(2 * y), u, 0), (x, inverse(2 * y), u, slope), (0, inverse(2 * y), u, slope),
        (0, inverse(2 * y), 3 * x * x, slope), (0, inverse(2 * y), x * x, slope), (x, inverse(2 * y), x * x, slope),
        (x, inverse(2 * y), 0, slope), (x, 2 * y, 0, slope), (x, 0, 0, slope), (0, 0, 0, slope),
        (slope * slope, 0, 0, slope), (d, 0, 0, slope), (d, slope * d, 0, slope), (inverse(d), slope * d, 0, slope),
        (inverse(d), slope * d, 0, 0), (d, slope * d, 0, 0), (d, -slope * d, 0, 0), (x3, -slope * d, 0, 0),
        (x3, -slope * d - y, 0, 0)]]


def test_register_table_of_the_worked_example():
    written = "5/2/0/0 5/2/3/0 5/2/9/0 5/2/5/0 5/4/5/0 5/3/5/0 5/3/5/4 0/3/5/4 0/3/9/4 0/3/3/4 5/3/3/4 5/3/0/4 " \
              "5/4/0/4 5/0/0/4 0/0/0/4 5/0/0/4 1/0/0/4 1/4/0/4 1/4/0/4 1/4/0/0 1/4/0/0 1/7/0/0 6/7/0/0 6/5/0/0"
    assert doubling_rows(11, 7, 5, 2) == [tuple(int(v) for v in row.split("/")) for row in written.split()]


def assert_register_trace(monkeypatch, p, a, b, P):
    calls = record_steps(monkeypatch, marlith_module, ROUTINES)
    _, _, machine = run_watched(monkeypatch, marlith_module, (p, a, b, list(P)), CannedRunsQVM)
    qvec1, qvec2, vx1, vy1 = machine.registers[:4]
    for done, expected in enumerate(doubling_rows(p, a, *P)):
        prog = QProg() << bind_nonnegative_data(P[0], vx1) << bind_nonnegative_data(P[1], vy1)
        for call in calls[:done]:
            prog << (call["circuit"].dagger() if call["inverted"] else call["circuit"])
        values = read_registers(machine, prog, machine.registers)[0]
        assert (values[2], values[3], values[0], values[1]) == expected and values[4:] == (0, 0, 0), f"after {done}"


def test_registers_after_every_step(monkeypatch):
    assert_register_trace(monkeypatch, 7, 3, 4, (2, 2))


@needs_sparse_backend
def test_registers_after_every_step_of_the_worked_example(monkeypatch):
    assert_register_trace(monkeypatch, 11, 7, 9, (5, 2))


@pytest.mark.parametrize("x", range(7))
def test_a_point_whose_y_is_0_doubles_to_infinity(monkeypatch, x):
    calls = record_steps(monkeypatch, marlith_module, ROUTINES)
    result, lines, machine = run_watched(monkeypatch, marlith_module, (7, 3, 4, [x, 0]))
    assert result == [0, 0] and machine.final_values() == (0,) * 7
    assert described_calls(calls, machine, REGISTERS) == [("Brellow", (x, 7, "vx1", "aux"), True),
                                                          ("Brellow", (0, 7, "vy1", "aux"), True)]
    assert lines[1:3] == [f"P=({x},0)", INFINITY_LINE]
    assert [line.split(" :")[0] for line in lines[3:5]] == ["000", "000"] and lines[5:] == ["2P=(0,0)"]


# ---------------------------------------------------------------------------------------------
# The report

def test_report():
    # The documented example at p = 11 (19 qubits) runs as the docstring's example; p = 7 is cheaper.
    result, lines = printed_lines(marlith, 7, 3, 4, [2, 2])
    assert result == [0, 2] == as_reported(ec_add(7, 3, (2, 2), (2, 2)))
    assert type(result[0]) is int and type(result[1]) is int
    assert lines[:2] == ["The elliptic curve\uff1ay^{2}=x^{3}+3x+4", "P=(2,2)"]
    for line, key in zip(lines[2:4], ["000", "010"]):
        got, probability = re.fullmatch(r"([01]+) :(\S+)", line).groups()
        assert got == key and repr(float(probability)) == probability
        assert float(probability) == pytest.approx(1, abs=1e-9)
    assert lines[4:] == ["2P=(0,2)"]


@pytest.mark.parametrize("call", [
    lambda: marlith(P=(2, 2), b=4, a=3, p=7),
    lambda: marlith(7, 3, 4, np.array([2, 2])),
    lambda: marlith(np.int64(7), 3, 4, [9, -5]),
    lambda: marlith(7.0, 3.0, 4, [2.0, np.float64(2)]),     # integral floats are the integers
    lambda: marlith(np.float64(7), np.float32(3), 4.0, [9.0, -5]),
])
def test_call_forms_give_the_same_report(call):
    expected = printed_lines(marlith, 7, 3, 4, [2, 2])
    result, lines = printed_lines(call)
    assert result == expected[0] == as_reported(ec_add(7, 3, (2, 2), (2, 2)))
    assert lines[0] == expected[1][0] and lines[2:] == expected[1][2:]


@pytest.mark.parametrize("a, b, curve_line", [
    (0, 0, None),
    (2, 3, "The elliptic curve\uff1ay^{2}=x^{3}+2x+3"),    # 275 = 25 * 11: singular mod 11, not 0
    (-3, -1, "The elliptic curve\uff1ay^{2}=x^{3}+-3x+-1"),
    (7.9, 9, "The elliptic curve\uff1ay^{2}=x^{3}+7x+9"),
])
def test_curve_line(a, b, curve_line):
    result, lines = printed_lines(marlith, 11, a, b, [1, 0])
    assert result == [0, 0]
    assert lines[:-3] == ([curve_line] if curve_line else []) + ["P=(1,0)", INFINITY_LINE]


@pytest.mark.parametrize("p, n", [(3, 2), (5, 3), (11, 4), (17, 5), (127, 7)])
def test_registers_take_4n_plus_3_qubits(monkeypatch, p, n):
    _, _, machine = run_watched(monkeypatch, marlith_module, (p, 1, 1, [1, 0]), CannedRunsQVM)
    assert [len(register) for register in machine.registers] == [n, n, n, n, 1, 1, 1]
    assert machine.single == [False, False, False, False, True, False, True]
    vx1, vy1 = machine.registers[2:4]
    assert [(qubits, select) for _, qubits, select in machine.runs] == [(vx1, 1), (vy1, 1)]


# ---------------------------------------------------------------------------------------------
# Values as the caller gives them

def test_a_negative_coefficient_means_its_residue(monkeypatch):
    # y^2 = x^3 - 3x + 1 over F_7 holds (0, 1).
    expected = as_reported(ec_add(7, -3, (0, 1), (0, 1)))
    assert expected == as_reported(ec_add(7, 4, (0, 1), (0, 1)))
    assert printed_lines(marlith, 7, -3, 1, [0, 1])[0] == expected
    assert printed_lines(marlith, 7, 4, 1, [0, 1])[0] == expected


@pytest.mark.parametrize("args, error, message, lines_before", [
    ((11, 7, 9), TypeError, None, 0),
    ((0, 7, 9, [5, 2]), ValueError, "math domain error", 0),
    ((-7, 7, 9, [5, 2]), ValueError, "math domain error", 0),
    ((11, "7", 9, [5, 2]), TypeError, None, 0),
    ((11, 7, 9, [5]), IndexError, None, 0),
    ((11, 7, 9, ["5", "2"]), TypeError, "^an integer is required$", 0),
    ((11, 7, 9, [5, None]), TypeError, "^an integer is required$", 0),
    ((11, 7, 9, [5, 2.5]), ValueError, "^a coordinate must be an integer, not 2.5$", 0),
    ((11, 7.5, 9, [5, 2]), ValueError, "^a must be an integer, not 7.5$", 0),
    ((11.5, 7, 9, [5, 2]), ValueError, "^p must be an integer, not 11.5$", 0),
    ((float("nan"), 7, 9, [5, 2]), ValueError, "cannot convert float NaN to integer", 0),
    ((float("inf"), 7, 9, [5, 2]), OverflowError, "cannot convert float infinity to integer", 0),
    ((11, 7, 9, [5, float("nan")]), ValueError, "cannot convert float NaN to integer", 0),
    ((3, 1, 1, [0, 1]), Exception, "^Waring: Modulo inverse is not exist.$", 2),
    ((2, 1, 1, [1, 1]), Exception, "^Waring: Modulo inverse is not exist.$", 2),
])
def test_errors(args, error, message, lines_before, capsys):
    with pytest.raises(error, match=message):
        marlith(*args)
    assert len(capsys.readouterr().out.splitlines()) == lines_before


def test_p_three_composes_the_infinity_case():
    assert printed_lines(marlith, 3, 1, 1, [2, 0])[0] == [0, 0]


# ---------------------------------------------------------------------------------------------
# From p = 11 up: 19 to 31 qubits

@needs_sparse_backend
@pytest.mark.parametrize("p, a, b", [(13, 1, 1), (31, 2, 3), (61, 2, 3), (127, 2, 3)])
def test_doubles_at_large_primes(p, a, b):
    points = curve_points(p, a, b)
    for P in (points[0], points[len(points) // 2], points[-1]):
        assert printed_lines(marlith, p, a, b, list(P))[0] == as_reported(ec_add(p, a, P, P))


# ---------------------------------------------------------------------------------------------
# Moduli too large for any machine

@pytest.mark.parametrize("p, P", [
    (10 ** 400, [1, 2]),             # 1329-qubit registers: tables of 4^1329 entries
    (10 ** 400, [1, 0]),             # the infinity case still spreads a 1330-qubit adder
    (2 ** 31 - 1, [1, 2]),           # 31-qubit registers: five tables of 2^62 entries
    (float(2 ** 70), [3, 4]),        # an integral float is priced as its integer
])
def test_huge_moduli_are_refused_before_anything_is_built(monkeypatch, capsys, p, P):
    def no_machine():
        raise AssertionError("a machine was made before the work was priced")

    monkeypatch.setattr(marlith_module, "CPUQVM", no_machine)
    monkeypatch.setattr(marlith_module, "Hirnel", no_machine)
    with pytest.raises(MemoryError, match=f"doubling a point over F_p, p = {int(p)}, on registers of "):
        marlith(p, 1, 1, P)
    assert capsys.readouterr().out == ""
