
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from talvek_alg.Kestrin import davrin
from talvek_alg.Kestrin.davrin import davrin_minimize


def sum_of_squares(p):
    return float(np.sum(np.square(p)))


class Objective:
    """An objective that keeps every point it is called at and the extra arguments it gets."""

    def __init__(self, value=sum_of_squares):
        self.value = value
        self.points = []
        self.extras = []

    def __call__(self, p, *extra):
        self.points.append(np.array(p, dtype=float))
        self.extras.append(extra)
        return self.value(p)


@pytest.fixture
def fixed_direction(monkeypatch):
    """Make every perturbation draw return one given direction; returns the list of draw calls."""

    def fix(delta):
        calls = []

        def choice(*args, **kwargs):
            calls.append((args, kwargs))
            return np.array(delta)

        monkeypatch.setattr(np.random, "choice", choice)
        return calls

    return fix


@pytest.mark.parametrize(
    "x0", [[1, 2], (1.0, 2.0), np.array([1.0, 2.0]), np.array([1, 2])], ids=repr
)
def test_one_step_worked_through(fixed_direction, x0):
    draws = fixed_direction([1, -1])
    before = np.array(x0, copy=True)
    f = Objective()
    x = davrin_minimize(f, x0, maxiter=1)
    assert draws == [(([-1, 1],), {"size": 2})]
    np.testing.assert_array_equal(f.points, [[2, 1], [0, 3]])  # xp first, then xm
    np.testing.assert_allclose(x, [1.472184, 1.527816], atol=1e-6)
    assert type(x) is np.ndarray and x.dtype == np.float64 and x is not x0
    np.testing.assert_array_equal(x0, before)


# n = 1, objective p -> p[0], direction always +1: the estimate is exactly 1, so the evaluated
# points show ck and successive points show ak at every iteration k.
@pytest.mark.parametrize(
    "options, ak, ck",
    [
        ({}, (0.236092, 0.224044, 0.059031), (1.0, 0.932386, 0.628058)),
        (
            {"a": 2, "c": 0.5, "alpha": 1, "gamma": 0.5, "A": 3.0},
            (0.5, 0.4, 2 / 103),
            (0.5, 0.5 / np.sqrt(2), 0.05),
        ),
    ],
)
def test_gain_sequences(fixed_direction, options, ak, ck):
    fixed_direction([1])
    f = Objective(lambda p: float(p[0]))
    path = [np.array([0.0])]
    davrin_minimize(f, path[0], callback=path.append, **options)
    steps = -np.diff(np.ravel(path))
    widths = (np.ravel(f.points[0::2]) - np.ravel(f.points[1::2])) / 2
    assert len(steps) == len(widths) == 100
    np.testing.assert_allclose(steps[[0, 1, 99]], ak, atol=1e-6)
    np.testing.assert_allclose(widths[[0, 1, 99]], ck, atol=1e-6)


@pytest.mark.parametrize(
    "value, n, options, iterations",
    [
        (sum_of_squares, 3, {}, 100),
        (sum_of_squares, 3, {"maxiter": 5}, 5),
        (sum_of_squares, 3, {"maxiter": 0}, 1),
        (sum_of_squares, 3, {"maxiter": -4}, 1),
        (lambda p: 7.0, 3, {"tol": 1e-3}, 1),  # first estimate already below tol
        # The estimate of p -> p[0] is always 1: tol is never met, maxiter ends the run.
        (lambda p: float(p[0]), 1, {"tol": 0.5}, 100),
        (lambda p: float(p[0]), 1, {"tol": 0.5, "maxiter": 7}, 7),
    ],
)
def test_two_calls_per_iteration_and_stop(value, n, options, iterations):
    f = Objective(value)
    seen = []
    np.random.seed(0)
    davrin_minimize(f, np.ones(n), callback=lambda x: seen.append(len(f.points)), **options)
    assert seen == list(range(2, 2 * iterations + 1, 2))


# p -> sum(p) with direction (1, 1, 1, -1) estimates (2, 2, 2, -2): norm 4, divided by n is 1
# (by the square root of n it would be 2).
@pytest.mark.parametrize("tol, iterations", [(1.5, 1), (1.0, 3), (0.9, 3)])
def test_tolerance_is_norm_over_n(fixed_direction, tol, iterations):
    fixed_direction([1, 1, 1, -1])
    seen = []
    davrin_minimize(lambda p: float(np.sum(p)), np.zeros(4), tol=tol, maxiter=3,
                    callback=seen.append)
    assert len(seen) == iterations


def test_seeded_runs_replay_numpy_draws():
    def run():
        np.random.seed(11)
        f = Objective()
        return davrin_minimize(f, [0.3, -0.7, 1.1], maxiter=6), np.array(f.points)

    x, points = run()
    x_again, points_again = run()
    np.testing.assert_array_equal(x, x_again)
    np.testing.assert_array_equal(points, points_again)
    np.random.seed(11)
    expected = [np.random.choice([-1, 1], size=3) for _ in range(6)]
    np.testing.assert_array_equal(np.sign(points[0::2] - points[1::2]), expected)


TARGET = np.array([0.5, -1.2, 2.0])


@pytest.mark.parametrize(
    "bounds, minimum",
    [
        (None, TARGET),
        ([(-np.inf, np.inf)], TARGET),
        ([(-2, 3)], TARGET),
        ([(-1, 2), (-3, 0), (1, 4)], TARGET),  # starts on one bound, another clips it
    ],
)
@pytest.mark.parametrize("seed", [0, 1, 2, 3, 4])
def test_converges_on_a_quadratic(bounds, minimum, seed):
    np.random.seed(seed)
    x = davrin_minimize(lambda p: float(np.sum((p - TARGET) ** 2)), np.zeros(3), bounds=bounds,
                        maxiter=300)
    np.testing.assert_allclose(x, minimum, atol=1e-3)


@pytest.mark.parametrize(
    "bounds, lows, highs",
    [
        ([(0, 1)], [0] * 4, [1] * 4),
        ([(-1, 0.5), (0, 2), (0.25, 0.75), (-3, -2)], [-1, 0, 0.25, -3], [0.5, 2, 0.75, -2]),
    ],
)
def test_every_point_stays_inside_the_bounds(bounds, lows, highs):
    np.random.seed(5)
    f = Objective(lambda p: float(np.sum((p - 4.0) ** 2 * [1, -1, 1, -1])))
    path = []
    x = davrin_minimize(f, [0.5, -5.0, 9.0, 0.0], bounds=bounds, callback=path.append,
                        maxiter=30)
    points = np.array(f.points + path + [x])
    assert np.all(points >= lows) and np.all(points <= highs)
    assert np.any(points == lows) and np.any(points == highs)


# p -> p[0] + 2 p[1] with a = 0.1 (ak = 0.0236092) and c as given: coordinates that start on a
# bound, or whose box is narrower than ck, are evaluated at clipped points and divide by the
# clipped difference.
@pytest.mark.parametrize(
    "x0, bounds, c, xp, xm, x",
    [
        # both on their highs: quotients 1.25 / 0.25 and 1.25 / 0.5
        ([1.0, 0.5], [(0, 1), (0, 1)], 0.25, [1.0, 0.75], [0.75, 0.25], [0.881954, 0.440977]),
        # second box narrower than ck = 1: evaluated at its high and low, 3 / 2 and 3 / 0.5
        ([1.0, 0.25], [(-5, 5), (0, 0.5)], 1.0, [2.0, 0.5], [0.0, 0.0], [0.964586, 0.108345]),
    ],
)
def test_one_sided_quotient_at_a_bound(fixed_direction, x0, bounds, c, xp, xm, x):
    fixed_direction([1, 1])
    f = Objective(lambda p: float(p[0] + 2 * p[1]))
    result = davrin_minimize(f, x0, bounds=bounds, a=0.1, c=c, maxiter=1)
    np.testing.assert_array_equal(f.points, [xp, xm])
    np.testing.assert_allclose(result, x, atol=1e-6)


@pytest.mark.parametrize("x0", [[0.3, 2.0], [4.0, 2.0]])
def test_pinned_coordinate_stays_at_its_bound(x0):
    np.random.seed(2)
    f = Objective()
    path = []
    x = davrin_minimize(f, x0, bounds=[(0.3, 0.3), (-5, 5)], callback=path.append, maxiter=50)
    pinned = np.array(f.points + path)[:, 0]
    assert np.all(pinned == 0.3) and x[0] == 0.3
    assert abs(x[1]) < 0.05


def test_empty_bounds_warn_and_run_unbounded(capsys):
    np.random.seed(8)
    x = davrin_minimize(sum_of_squares, [3.0, -2.0], bounds=[], maxiter=20)
    assert capsys.readouterr().out == "Warning: empty bounds are treated as no bounds.\n"
    np.random.seed(8)
    np.testing.assert_array_equal(x, davrin_minimize(sum_of_squares, [3.0, -2.0], maxiter=20))


NAN = float("nan")


def unexpected_call(point):
    raise AssertionError(f"the objective was called at {point}")


TOO_SMALL = "Parameter is too small or is less than 0: "
REACH = "maxiter must be a number of iterations the run can reach, not "
COMPLEX = "maxiter must be a real number of iterations, not the complex number "


@pytest.mark.parametrize(
    "x0, options, error, text",
    [
        (np.zeros(4), {"a": 0}, ValueError, TOO_SMALL + "0"),
        (np.zeros(4), {"c": -1.5}, ValueError, TOO_SMALL + "-1.5"),
        (np.zeros(4), {"A": -1, "alpha": 0}, ValueError, TOO_SMALL + "-1"),  # A before alpha
        (np.zeros(4), {"alpha": 0, "gamma": -2}, ValueError, TOO_SMALL + "0"),
        (np.zeros(4), {"gamma": 1e-9}, ValueError, TOO_SMALL + "1e-09"),
        (5, {"a": -3}, ValueError, TOO_SMALL + "-3"),  # before x0 is looked at
        (np.zeros(4), {"a": "1"}, TypeError, None),
        # counts no iteration reaches would never end the run
        (np.zeros(4), {"maxiter": float("nan")}, ValueError, REACH + "nan"),
        (np.zeros(4), {"maxiter": np.inf, "tol": 1e-3}, ValueError, REACH + "inf"),
        (np.zeros(4), {"maxiter": np.float32("nan")}, ValueError, REACH + "nan"),
        (np.zeros(4), {"maxiter": np.array(np.inf)}, ValueError, REACH + "inf"),
        # numpy orders complex numbers: one of NaN real part is never reached either
        (np.zeros(4), {"maxiter": np.complex128(complex("nan"))}, ValueError, COMPLEX + "(nan+0j)"),
        (np.zeros(4), {"maxiter": np.complex64(3)}, ValueError, COMPLEX + "(3+0j)"),
        (np.zeros(4), {"maxiter": np.array(2 + 1j)}, ValueError, COMPLEX + "(2+1j)"),
        (np.zeros(4), {"maxiter": 5 + 0j}, ValueError, COMPLEX + "(5+0j)"),
        (np.zeros(4), {"bounds": [(0, 1), (2, 1)] * 2}, ValueError,
         "One of the lower bounds is greater than an upper bound."),
        (np.zeros(4), {"bounds": [(2, 1)] * 3}, ValueError,
         "One of the lower bounds is greater than an upper bound."),
        (np.zeros(4), {"bounds": [(0, 1)] * 3}, IndexError,
         "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
        (np.zeros(4), {"bounds": (0, 1)}, IndexError, None),  # not a sequence of pairs
        # NaN passes the range test and an infinity steps to infinity: refused by name, after it
        (np.zeros(4), {"a": NAN}, ValueError, "a is nan"),
        (np.zeros(4), {"c": np.inf}, ValueError, "c is inf"),
        (np.zeros(4), {"A": np.float32("nan")}, ValueError, "A is nan"),
        (np.zeros(4), {"alpha": np.array(np.inf)}, ValueError, "alpha is inf"),
        (np.zeros(4), {"gamma": NAN}, ValueError, "gamma is nan"),
        (np.zeros(4), {"a": NAN, "c": -1}, ValueError, TOO_SMALL + "-1"),
        (np.zeros(4), {"A": -np.inf}, ValueError, TOO_SMALL + "-inf"),
        ([0.0, NAN, 0.0, 0.0], {}, ValueError, "x0 must hold finite numbers, but x0[1] is nan"),
        (np.array([0, 0, 0, -np.inf]), {"bounds": [(0, 1)]}, ValueError,
         "x0 must hold finite numbers, but x0[3] is -inf"),
        ([0, 0, None, 0], {}, ValueError, "x0 must hold finite numbers, but x0[2] is nan"),
        (np.zeros(4), {"bounds": [(NAN, 1)]}, ValueError, "bounds[0][0] is nan"),
        (np.zeros(4), {"bounds": [(0, 1), (0, 1), (-1, NAN), (0, 1)]}, ValueError,
         "bounds[2][1] is nan"),
        (np.zeros(4), {"bounds": [(np.inf, np.inf)]}, ValueError,
         "bounds[0][0] is inf, which leaves its coordinate no finite value"),
        (np.zeros(4), {"bounds": [(0, 1)] * 3 + [(-np.inf, -np.inf)]}, ValueError,
         "bounds[3][1] is -inf, which leaves its coordinate no finite value"),
        # the checks on the bounds' order and count come first, and a flat pair fails as before
        (np.zeros(4), {"bounds": [(NAN, 1), (2, 1)] * 2}, ValueError,
         "One of the lower bounds is greater than an upper bound."),
        (np.zeros(4), {"bounds": [(NAN, 1)] * 3}, IndexError,
         "Dimension of ``bounds`` does not match the dimension of variable ``x``."),
        (np.zeros(4), {"bounds": (NAN, 1)}, IndexError, None),
    ],
)
def test_errors_come_before_any_objective_call(x0, options, error, text):
    # An objective call fails the test at once: a run that a check missed ends there, not never.
    f = Objective(value=unexpected_call)
    with pytest.raises(error) as raised:
        davrin_minimize(f, x0, **options)
    if text is not None:
        assert str(raised.value) == text
    assert f.points == []


def test_smallest_gains_and_unknown_options_are_accepted():
    f = Objective()
    np.random.seed(0)
    small = dict.fromkeys(["a", "c", "A", "alpha", "gamma"], 1e-8)
    x = davrin_minimize(f, [1.0, 2.0], maxiter=1, unknown="ignored", **small)
    assert len(f.points) == 2 and np.all(np.isfinite(x))


@pytest.mark.parametrize("args", [(5,), [5], (5, "five")])
def test_args_follow_the_point_in_every_call(args):
    f = Objective()
    np.random.seed(0)
    davrin_minimize(f, [1.0, 2.0], args, None, None, None, maxiter=3)
    assert f.extras == [tuple(args)] * 6


def test_check_bounds_and_jail_inside():
    np.testing.assert_array_equal(davrin._check_bounds(3, [(0, 1)]), [[0, 1]] * 3)
    np.testing.assert_array_equal(davrin._check_bounds(2, [(0, 1), (2, 3)]), [[0, 1], [2, 3]])
    x = np.array([5.0, -5.0])
    assert davrin._jail_inside(x, None) is x
    np.testing.assert_array_equal(davrin._jail_inside(x, np.array([[0, 1], [-1, 2]])), [1, -1])


def test_helpers_are_looked_up_on_the_module(monkeypatch):
    jail = davrin._jail_inside
    calls = []

    def recording_jail(x, bounds):
        calls.append(bounds)
        return jail(x, bounds)

    monkeypatch.setattr(davrin, "_jail_inside", recording_jail)
    np.random.seed(0)
    davrin_minimize(sum_of_squares, [1.0, 2.0], bounds=[(0, 1)], maxiter=4)
    assert len(calls) == 1 + 3 * 4 and all(b.shape == (2, 2) for b in calls)



# Values recorded from the minimiser before it refused non-finite input: finite runs must keep
# their points bit for bit.
def bowl(p):
    return float(np.sum((p - [1.0, -2.0, 0.5]) ** 2) + np.sin(3 * p[0]) * p[1])


@pytest.mark.parametrize(
    "seed, x0, options, iterations, expected",
    [
        (11, [0.3, -0.7, 1.1], {"maxiter": 25}, 25,
         [0.6459705044163595, -1.7287236273534952, 0.49650801708553044]),
        (4, [0.0, 0.0, 0.0],
         {"bounds": [(-1, 2), (-3, 0), (0.25, 0.75)], "a": 0.5, "c": 0.3, "alpha": 0.7,
          "gamma": 0.2, "A": 3, "tol": 1e-3, "maxiter": 60}, 40,
         [0.5706227570868944, -2.4175850567018236, 0.4673972529124893]),
    ],
)
def test_seeded_finite_runs_keep_their_points(seed, x0, options, iterations, expected):
    np.random.seed(seed)
    path = []
    x = davrin_minimize(bowl, x0, callback=path.append, **options)
    assert len(path) == iterations
    np.testing.assert_array_equal(x, expected)


# Gains the range test compares and float() reads are taken as before, whatever their type.
@pytest.mark.parametrize(
    "gains",
    [
        {"a": np.array(0.5), "c": np.float32(0.25)},
        {"a": Fraction(1, 2), "c": Decimal("0.25")},
        {"a": 0.5, "c": 0.25, "A": True},
    ],
    ids=["numpy", "fraction-decimal", "bool"],
)
def test_gains_of_any_number_type(gains):
    def run(options):
        np.random.seed(3)
        return davrin_minimize(bowl, [0.2, 0.4, 0.6], maxiter=5, **options)

    plain = {key: float(value) for key, value in gains.items()}
    np.testing.assert_array_equal(run(gains), run(plain))


# Direction (1, 1) from (0, 0) with c = 1: the objective is called at (1, 1), then at (-1, -1).
@pytest.mark.parametrize(
    "value, calls, text",
    [
        (lambda p: NAN if p[0] > 0 else 1.0, 1, "func returned nan at [1. 1.], not a finite number"),
        (lambda p: np.inf if p[0] < 0 else 1.0, 2,
         "func returned inf at [-1. -1.], not a finite number"),
        (lambda p: -np.inf, 1, "func returned -inf at [1. 1.], not a finite number"),
        (lambda p: np.float64(NAN), 1, "func returned nan at [1. 1.], not a finite number"),
        (lambda p: np.array(NAN), 1, "func returned nan at [1. 1.], not a finite number"),
    ],
)
def test_a_value_that_is_not_finite_stops_the_run(fixed_direction, value, calls, text):
    fixed_direction([1, 1])
    f = Objective(value)
    path = []
    with pytest.raises(ValueError) as raised:
        davrin_minimize(f, [0.0, 0.0], callback=path.append)
    assert str(raised.value) == text
    assert len(f.points) == calls and path == []


def test_an_objective_undefined_beyond_a_line_names_the_point_reached():
    np.random.seed(0)
    f = Objective(lambda p: float(np.sum((p - 1.0) ** 2)) if p[0] < 0.5 else NAN)
    path = []
    with pytest.raises(ValueError) as raised:
        davrin_minimize(f, [0.0, 0.0], callback=path.append, c=0.1)
    last = f.points[-1]
    assert str(raised.value) == f"func returned nan at {last}, not a finite number"
    assert last[0] >= 0.5 and np.all(np.array(f.points[:-1])[:, 0] < 0.5)
    assert len(path) == (len(f.points) - 1) // 2 > 0


# Values of +-1.14e308 differ by more than a double holds: the estimate, and the step, overflow.
def test_a_step_that_overflows_stops_the_run(fixed_direction):
    fixed_direction([1])
    path = []
    with pytest.raises(ValueError) as raised, np.errstate(over="ignore"):
        davrin_minimize(lambda p: 1.5e308 * np.tanh(p[0]), [0.0], callback=path.append)
    assert str(raised.value) == "the step from [0.] overflows to [-inf]"
    assert path == []


def test_infinite_bounds_on_their_open_sides_are_no_bounds():
    def run(bounds):
        np.random.seed(6)
        return davrin_minimize(bowl, [0.2, 0.4, 0.6], bounds=bounds, maxiter=10)

    np.testing.assert_array_equal(run([(-np.inf, np.inf), (-np.inf, 5), (-5, np.inf)]),
                                  run([(-5, 5)] * 3))
