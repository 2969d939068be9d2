"""Point addition against the textbook chord rule: every pair of points of small curves, with the
slope register and the ancillas read back at the end; the points at infinity, opposite points and
P = -2Q; the seventeen steps in their order with the registers after each on the worked example;
the report lines; the coordinates reduced and compared by value; every error."""
import re

import numpy as np
import pytest
from talvek import QProg, bind_nonnegative_data

from talvek_alg.QTollin import corlith as corlith_module
from talvek_alg.QTollin.corlith import corlith

from basis_maps import read_registers
from curve_support import (CannedRunsQVM, as_reported, curve_points, described_calls, ec_add, needs_sparse_backend,
                           printed_lines, record_steps, register_size, run_watched)

REGISTERS = ["qvec1", "vx1", "vy1", "aux1", "auxadd", "aux"]
ROUTINES = ["Jaspel", "Mossel", "Flenkor", "Hirnel", "Brellow", "Lurrow"]
CURVE_LINE_7_9 = "The elliptic curve\uff1ay^{2}=x^{3}+7x+9"


def slope_left_over(p, P, Q):
    """qvec1 at the end: 0, except for P = -2Q (x3 = x2), where the inverted multiplication that
    clears the slope finds a product of 0 and leaves slope * 2^-(n-1) mod p."""
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2 or P[1] == 0 or Q[1] == 0:
        return 0
    slope = (y1 - y2) * pow(x1 - x2, -1, p) % p
    x3 = (slope * slope - x1 - x2) % p
    return slope * pow(2, -(register_size(p) - 1), p) % p if x3 == x2 else 0


def assert_adds(monkeypatch, p, a, b, P, Q):
    """The program the routine composes leaves the textbook sum in the x and y registers, the
    slope register as documented and the ancillas at 0. Its final state is read once; the
    routine's own runs and read-out are the frame's, tested on their own."""
    _, _, machine = run_watched(monkeypatch, corlith_module, (p, a, b, list(P), list(Q)), CannedRunsQVM)
    sum_ = as_reported(ec_add(p, a, P, Q))
    assert machine.final_values() == (slope_left_over(p, P, Q), sum_[0], sum_[1], 0, 0, 0), (P, Q)


@pytest.mark.parametrize("p, a, b", [(5, 1, 1), (7, 3, 4)])
def test_every_pair_of_different_points_adds_by_the_chord_rule(monkeypatch, p, a, b):
    points = curve_points(p, a, b)
    assert len(points) == 8
    for P in points:
        for Q in points:
            if P != Q:
                assert_adds(monkeypatch, p, a, b, P, Q)


@pytest.mark.parametrize("p, a, b, pairs", [
    (11, 7, 9, [((0, 3), (6, 5)), ((6, 5), (0, 3)), ((5, 2), (0, 8)), ((0, 3), (8, 4))]),
    (13, 1, 1, [((0, 1), (1, 4)), ((4, 2), (11, 11)), ((12, 8), (0, 12))]),
])
def test_sums_at_eleven_and_thirteen(monkeypatch, p, a, b, pairs):
    for P, Q in pairs:
        assert (P in curve_points(p, a, b)) and (Q in curve_points(p, a, b))
        assert_adds(monkeypatch, p, a, b, P, Q)


@pytest.mark.parametrize("P, Q, keys, result, slope", [
    ([0, 0], [6, 5], ("0110", "0101"), [6, 5], 0),   # P at infinity: Q loaded, nothing composed
    ([6, 5], [2, 0], ("0110", "0101"), [6, 5], 0),   # Q at infinity: P loaded
    ([3, 0], [5, 0], ("0101", "0000"), [5, 0], 0),   # both at infinity: Q loaded as it is
    ([0, 3], [0, 8], ("0000", "0000"), [0, 0], 0),   # Q = -P
    ([0, 3], [8, 4], ("1000", "0111"), [8, 7], 5),   # P = -2Q: the sum is right, qvec1 keeps 7 * 2^-3
])
def test_special_cases(monkeypatch, P, Q, keys, result, slope):
    got, lines, machine = run_watched(monkeypatch, corlith_module, (11, 7, 9, P, Q))
    assert got == result
    assert [line.split(" :")[0] for line in lines[3:5]] == list(keys)
    assert machine.final_values() == (slope, result[0], result[1], 0, 0, 0)


# The seventeen calls for P = (0, 3), Q = (6, 5), p = 11: routine, arguments, inverted.
ADDITION_STEPS = [
    ("Brellow", (6, 11, "vx1", "aux"), True),
    ("Brellow", (5, 11, "vy1", "aux"), True),
    ("Flenkor", ("vx1", 11), False),
    ("Mossel", ("vy1", "vx1", "qvec1", "auxadd", "aux", 11), False),
    ("Flenkor", ("vx1", 11), False),
    ("Mossel", ("qvec1", "vx1", "vy1", "auxadd", "aux", 11), True),
    ("Hirnel", ("qvec1", "vy1", "auxadd", "aux", "aux1", 11), False),
    ("Jaspel", ("vx1", "vy1", "auxadd", "aux", 11), True),
    ("Brellow", (7, 11, "vx1", "aux"), False),
    ("Hirnel", ("qvec1", "vy1", "auxadd", "aux", "aux1", 11), True),
    ("Mossel", ("qvec1", "vx1", "vy1", "auxadd", "aux", 11), False),
    ("Flenkor", ("vx1", 11), False),
    ("Mossel", ("vx1", "vy1", "qvec1", "auxadd", "aux", 11), True),
    ("Flenkor", ("vx1", 11), False),
    ("Lurrow", ("vx1", 11), False),
    ("Brellow", (5, 11, "vy1", "aux"), True),
    ("Brellow", (6, 11, "vx1", "aux"), False),
]

# (vx1, vy1, qvec1) after loading P and after each step.
WORKED_EXAMPLE = [(0, 3, 0), (5, 3, 0), (5, 9, 0), (9, 9, 0), (9, 9, 4), (5, 9, 4), (5, 0, 4), (5, 5, 4), (0, 5, 4),
                  (7, 5, 4), (7, 0, 4), (7, 6, 4), (8, 6, 4), (8, 6, 0), (7, 6, 0), (4, 6, 0), (4, 1, 0), (10, 1, 0)]


def test_seventeen_steps_looked_up_when_called_with_the_registers_of_the_worked_example(monkeypatch):
    calls = record_steps(monkeypatch, corlith_module, ROUTINES)
    result, _, machine = run_watched(monkeypatch, corlith_module, (11, 7, 9, [0, 3], [6, 5]))
    assert result == [10, 1]
    assert described_calls(calls, machine, REGISTERS) == ADDITION_STEPS
    vx1, vy1 = machine.registers[1:3]
    for done, expected in enumerate(WORKED_EXAMPLE):
        prog = QProg() << bind_nonnegative_data(0, vx1) << bind_nonnegative_data(3, vy1)   # P = (0, 3)
        for call in calls[:done]:
            prog << (call["circuit"].dagger() if call["inverted"] else call["circuit"])
        qvec1, x, y, *ancillas = read_registers(machine, prog, machine.registers)[0]
        assert (x, y, qvec1) == expected and ancillas == [0, 0, 0], f"after step {done}"


def test_opposite_points_append_two_constant_additions_to_the_program(monkeypatch):
    calls = record_steps(monkeypatch, corlith_module, ROUTINES)
    _, _, machine = run_watched(monkeypatch, corlith_module, (11, 7, 9, [0, 3], [0, 8]))
    assert described_calls(calls, machine, REGISTERS) == [("Brellow", (0, 11, "vx1", "aux"), True),
                                                          ("Brellow", (8, 11, "vy1", "aux"), False)]


# ---------------------------------------------------------------------------------------------
# The report

def outcome(line):
    """(key, probability text) of an outcome line; the probability is Python's own float text."""
    key, probability = re.fullmatch(r"([01]+) :(\S+)", line).groups()
    assert repr(float(probability)) == probability and float(probability) == pytest.approx(1, abs=1e-9)
    return key


@pytest.mark.parametrize("call", [
    lambda: corlith(11, 7, 9, [0, 3], [6, 5]),
    lambda: corlith(Q=(6, 5), P=(0, 3), b=9, a=7, p=11),
    lambda: corlith(11.0, 7.0, 9, [0.0, 3], (6, np.float64(5))),  # integral floats are the integers
])
def test_report_of_the_demonstration(call):
    result, lines = printed_lines(call)
    assert result == [10, 1] and type(result[0]) is int and type(result[1]) is int
    assert lines[:3] == [CURVE_LINE_7_9, "P=(0,3)", "Q=(6,5)"]
    assert [outcome(line) for line in lines[3:5]] == ["1010", "0001"]
    assert lines[5:] == ["P+Q=(10,1)"]


def test_each_call_returns_a_new_list():
    first, _ = printed_lines(corlith, 11, 7, 9, [0, 0], [6, 5])
    second, _ = printed_lines(corlith, 11, 7, 9, [0, 0], [6, 5])
    assert first == second == [6, 5] and first is not second


@pytest.mark.parametrize("p, a, b, curve_line", [
    (11, 0, 0, None),                                            # 4a^3 + 27b^2 = 0: no line
    (31, 1, 1, "The elliptic curve\uff1ay^{2}=x^{3}+1x+1"),      # 31 = 0 mod 31, but not 0
    (11, -3, 1, "The elliptic curve\uff1ay^{2}=x^{3}+-3x+1"),
    (11, 7.9, 9, CURVE_LINE_7_9),                                # truncated toward zero
    (11, np.int64(7), 9, CURVE_LINE_7_9),
])
def test_curve_line(p, a, b, curve_line):
    # P at infinity: Q is loaded, so the run is short even at 18 qubits.
    result, lines = printed_lines(corlith, p, a, b, [0, 0], [6, 5])
    assert result == [6, 5]
    assert lines[:-3] == ([curve_line] if curve_line else []) + ["P=(0,0)", "Q=(6,5)"]
    assert lines[-1] == "P+Q=(6,5)"


@pytest.mark.parametrize("p, n", [(2, 1), (11, 4), (31, 5), (251, 8)])
def test_registers_take_3n_plus_3_qubits(monkeypatch, p, n):
    monkeypatch.setattr(CannedRunsQVM, "answers", [{"0": 1.0}, {"1": 1.0}])
    _, _, machine = run_watched(monkeypatch, corlith_module, (p, 1, 1, [0, 0], [1, 1]), CannedRunsQVM)
    assert [len(register) for register in machine.registers] == [n, n, n, 1, 1, 1]
    assert machine.single == [False, False, False, True, True, False]
    vx1, vy1 = machine.registers[1:3]
    assert [(qubits, select) for _, qubits, select in machine.runs] == [(vx1, 1), (vy1, 1)]


def test_every_outcome_is_printed_and_the_last_one_read(monkeypatch):
    monkeypatch.setattr(CannedRunsQVM, "answers", [{"0001": 0.25, "0011": 0.75}, {"0010": 0.1 + 0.2}])
    result, lines, _ = run_watched(monkeypatch, corlith_module, (11, 7, 9, [0, 0], [6, 5]), CannedRunsQVM)
    assert lines[3:] == ["0001 :0.25", "0011 :0.75", "0010 :0.30000000000000004", "P+Q=(3,2)"]
    assert result == [3, 2]


def test_a_run_without_outcomes_leaves_the_value_unset(monkeypatch):
    monkeypatch.setattr(CannedRunsQVM, "answers", [{}, {"0010": 1.0}])
    with pytest.raises(UnboundLocalError):
        run_watched(monkeypatch, corlith_module, (11, 7, 9, [0, 0], [6, 5]), CannedRunsQVM)


# ---------------------------------------------------------------------------------------------
# Values as the caller gives them

@pytest.mark.parametrize("P, Q, point_lines", [
    ([11, 14], [17, -6], ["P=(11,14)", "Q=(17,-6)"]),    # reduced modulo p; printed as given
    (np.array([0, 3]), np.array([6, 5]), ["P=(0,3)", "Q=(6,5)"]),
    ((0, 3), [6, 5], ["P=(0,3)", "Q=(6,5)"]),
])
def test_coordinates_are_reduced_modulo_p(P, Q, point_lines):
    result, lines = printed_lines(corlith, 11, 7, 9, P, Q)
    assert result == [10, 1] and lines[1:3] == point_lines


@pytest.mark.parametrize("P, Q", [([0, 3], (0, 3)), (np.array([0, 3]), [0, 3]), ([0, 3], [11, 14]), ([6, 5], [6, 5])])
def test_the_same_point_twice_is_refused_whatever_its_container(P, Q):
    with pytest.raises(ValueError, match=r"^P and Q are the same point: double it with marlith\(p, a, b, P\)$"):
        printed_lines(corlith, 11, 7, 9, P, Q)


def test_same_points_at_infinity_follow_the_infinity_case():
    assert printed_lines(corlith, 11, 7, 9, [4, 0], [4, 0])[0] == [4, 0]


@pytest.mark.parametrize("args, error, message, lines_before", [
    ((11, 7, 9, [0, 3]), TypeError, None, 0),
    ((11, 7, 9, [0, 3], [6, 5], [1, 1]), TypeError, None, 0),
    ((0, 7, 9, [0, 3], [6, 5]), ValueError, "math domain error", 0),
    ((-11, 7, 9, [0, 3], [6, 5]), ValueError, "math domain error", 0),
    ((11, "7", 9, [0, 3], [6, 5]), TypeError, None, 0),
    ((11, 7, 9, [0], [6, 5]), IndexError, None, 0),
    ((11, 7, 9, ["0", "3"], [6, 5]), TypeError, "^an integer is required$", 0),
    ((11, 7, 9, [0, 3], [None, 5]), TypeError, "^an integer is required$", 0),
    ((11, 7, 9, [0, 3], [float("nan"), 5]), ValueError, "cannot convert float NaN to integer", 0),
    ((11, 7, 9, [0, 3], [0, 3]), ValueError, "same point", 0),
    ((11, 7, 9, [0, 3], [6.5, 5]), ValueError, "^a coordinate must be an integer, not 6.5$", 0),
    ((11.5, 7, 9, [0, 3], [6, 5]), ValueError, "^p must be an integer, not 11.5$", 0),
])
def test_errors(args, error, message, lines_before, capsys):
    with pytest.raises(error, match=message):
        corlith(*args)
    assert len(capsys.readouterr().out.splitlines()) == lines_before


# ---------------------------------------------------------------------------------------------
# Large primes: 18 to 27 qubits

@needs_sparse_backend
@pytest.mark.parametrize("p, a, b", [(31, 2, 3), (61, 2, 3), (127, 2, 3), (251, 2, 3)])
def test_sums_at_large_primes(p, a, b):
    points = curve_points(p, a, b)
    for P, Q in [(points[0], points[1]), (points[2], points[-1]), (points[len(points) // 2], points[3])]:
        assert printed_lines(corlith, p, a, b, list(P), list(Q))[0] == as_reported(ec_add(p, a, P, Q))


# ---------------------------------------------------------------------------------------------
# Moduli too large for any machine

@pytest.mark.parametrize("p, P, Q", [
    (10 ** 400, [1, 2], [3, 4]),        # the chord case: tables of 4^1329 entries
    (10 ** 400, [0, 0], [3, 4]),        # loading alone still reads out 1329-qubit registers
    (10 ** 400, [3, 4], [3, 10 ** 400 - 4]),  # opposite points: two 1330-qubit adders
    (2 ** 31 - 1, [1, 2], [3, 4]),      # 31-qubit registers: five tables of 2^62 entries
])
def test_huge_moduli_are_refused_before_anything_is_built(monkeypatch, capsys, p, P, Q):
    def no_machine():
        raise AssertionError("a machine was made before the work was priced")

    monkeypatch.setattr(corlith_module, "CPUQVM", no_machine)
    monkeypatch.setattr(corlith_module, "Brellow", no_machine)
    with pytest.raises(MemoryError, match=f"adding two points over F_p, p = {p}, on registers of "):
        corlith(p, 1, 1, P, Q)
    assert capsys.readouterr().out == ""
