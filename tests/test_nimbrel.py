import copy
from decimal import Decimal
from fractions import Fraction
import subprocess
import sys
import itertools
import warnings

import numpy as np
import pytest
import sympy

import talvek
from talvek_alg.QKmeans import Nimbrel as nimbrel
from talvek_alg.QKmeans.Nimbrel import Nimbrel, _NimbrelCircuit, _point_centroid_distances

SHOTS = 1024
MESSAGE = "CALCULATE ERROR!RECALCULATE!"


def angle(v):
    return ((v + 1) * np.pi) / 2


def bloch_state(theta, phi):
    """U3(theta, phi, 0)|0>."""
    return np.array([np.cos(theta / 2), np.exp(1j * phi) * np.sin(theta / 2)])


def swap_test_one(theta0, phi0, theta, phi):
    """Probability of the ancilla's 1: (1 - |<a|b>|^2) / 2."""
    return (1 - abs(np.vdot(bloch_state(theta0, phi0), bloch_state(theta, phi))) ** 2) / 2


def assert_sampled(count, p, shots=SHOTS):
    assert abs(count / shots - p) <= 6 * np.sqrt(p * (1 - p) / shots) + 1 / shots


# ---------------------------------------------------------------------------------------------
# Swap test

@pytest.mark.parametrize("angles", [
    (0.3, 1.1, 2.0, -0.4),
    (np.pi / 2, 0.0, np.pi / 2, np.pi),  # opposite states: 512 expected
    (1.0, 0.5, 1.0, 2.5),
    (0.0, 2.0, np.pi, 0.0),
])
def test_swap_test_samples_the_distance(angles):
    p = swap_test_one(*angles)
    pooled = 0
    for _ in range(10):
        counts = _NimbrelCircuit(*angles)
        assert set(counts) <= {"0", "1"} and sum(counts.values()) == SHOTS
        assert all(count > 0 for count in counts.values())
        pooled += counts.get("1", 0)
    assert_sampled(pooled, p, 10 * SHOTS)


def test_swap_test_of_equal_states_never_answers_one():
    assert _NimbrelCircuit(1.3, -0.7, 1.3, -0.7) == {"0": SHOTS}
    assert _NimbrelCircuit(theta0=0.0, phi0=1.0, theta=0.0, phi=-2.0) == {"0": SHOTS}  # both |0>
    with pytest.raises(TypeError):
        _NimbrelCircuit(0.1, 0.2, 0.3)
    with pytest.raises(TypeError):
        _NimbrelCircuit(0.1, 0.2, 0.3, phi=0.4, theta=0.5)


# ---------------------------------------------------------------------------------------------
# Distances of a point to the centres

class RecordedSwapTests:
    def __init__(self, answers):
        self.answers, self.calls = iter(answers), []

    def __call__(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(args)
        return next(self.answers)


def test_distances_run_one_swap_test_per_centre_in_order(monkeypatch):
    swap_tests = RecordedSwapTests([{"0": 1000, "1": 24}, {"0": SHOTS}, {"1": SHOTS}])
    monkeypatch.setattr(nimbrel, "_NimbrelCircuit", swap_tests)
    point = np.array([0.2, -0.3, 7.0])
    centroids = np.array([[0.1, 0.5, 1.0], [-0.6, 0.0, 2.0], [0.9, 0.9, 3.0], [5.0, 5.0, 5.0]])
    assert _point_centroid_distances(point, centroids, 3) == [24, 0, SHOTS]
    assert swap_tests.calls == [(angle(point[1]), angle(point[0]), angle(c[1]), angle(c[0])) for c in centroids[:3]]


def test_distances_from_real_swap_tests():
    point = [-1.0, 0.0]
    centroids = [[-1.0, 0.0], [1.0, 0.0], [0.4, -1.0], [-0.9, -1.0, 8.0]]
    result = _point_centroid_distances(point, centroids, 4)
    assert len(result) == 4 and all(type(d) is int for d in result)
    assert result[0] == 0
    assert_sampled(result[1], 0.5)                    # opposite states: 512 expected
    assert_sampled(result[2], swap_test_one(np.pi / 2, 0.0, 0.0, angle(0.4)))
    # a second coordinate of -1 gives |0> whatever the first
    assert _point_centroid_distances([0.3, -1.0], [[-0.8, -1.0], [0.9, -1.0]], 2) == [0, 0]


def test_distances_edge_cases(monkeypatch):
    swap_tests = RecordedSwapTests([])
    monkeypatch.setattr(nimbrel, "_NimbrelCircuit", swap_tests)
    assert _point_centroid_distances([0.1, 0.2], [[0.3, 0.4]], 0) == []
    assert _point_centroid_distances(point=(0.1, 0.2), centroids=[], k=-2) == []
    assert swap_tests.calls == []
    with pytest.raises(IndexError):
        _point_centroid_distances([0.1], [[0.3, 0.4]], 0)  # the second coordinate is still read
    with pytest.raises(IndexError):
        _point_centroid_distances([0.1, 0.2], [[0.3, 0.4]], 2)
    with pytest.raises(IndexError):
        _point_centroid_distances(np.array([0.1, 0.2]), np.array([[0.3]]), 1)
    with pytest.raises(TypeError):
        _point_centroid_distances([0.1, 0.2], [[0.3, 0.4]], 1.0)
    with pytest.raises(TypeError):
        _point_centroid_distances(["a", 0.2], [[0.3, 0.4]], 1)
    with pytest.raises(TypeError):
        _point_centroid_distances([0.1, 0.2], [[0.3, 0.4]])
    assert swap_tests.calls == []


# ---------------------------------------------------------------------------------------------
# Clustering loop, against a plain implementation of its steps with the same distances

def reference_fit(k, tol, data, distances):
    c = data.shape[1]
    mean, std = np.mean(data, axis=0), np.std(data, axis=0)
    centers_new = np.random.randn(k, c) * std + mean
    centers_old = np.zeros((k, c))
    error = np.linalg.norm(centers_new - centers_old)
    upper_error, clusters = error + 1, None
    while abs(error - upper_error) > tol:
        table = np.array([distances(x, centers_new, k) for x in data])
        clusters = np.argmin(table, axis=1)
        if len(np.unique(clusters)) != k:
            print(MESSAGE)
            centers_new = np.random.randn(k, c) * std + mean
            continue
        centers_old = copy.deepcopy(centers_new)
        for i in range(k):
            centers_new[i] = np.mean(data[clusters == i], axis=0)
        upper_error, error = error, np.linalg.norm(centers_new - centers_old)
        if error < tol:
            break
    return centers_new, clusters


class ClassicalDistances:
    """Squared planar distances in thousandths; the first `empty_passes` passes send every point
    to centre 0, which forces a redraw each."""

    def __init__(self, points, empty_passes=0):
        self.points, self.calls, self.empty_calls = points, 0, empty_passes * points

    def __call__(self, point, centroids, k):
        self.calls += 1
        if self.calls <= self.empty_calls:
            return [0] + [1] * (k - 1)
        return [int(1000 * ((point[0] - centroids[i][0]) ** 2 + (point[1] - centroids[i][1]) ** 2)) for i in range(k)]


def blobs(rng, per_blob, centres, spread=0.04):
    centres = np.asarray(centres)
    labels = np.repeat(np.arange(len(centres)), per_blob)
    return centres[labels] + rng.normal(scale=spread, size=(len(labels), centres.shape[1])), labels


@pytest.mark.filterwarnings("ignore:data column:UserWarning")  # some blobs spill a little past [-1, 1]
@pytest.mark.parametrize("seed, k, tol, empty_passes", [(1, 2, 0.01, 0), (2, 3, 0.01, 2), (3, 3, 1e-9, 0), (4, 4, 0.05, 1)])
def test_fit_follows_the_clustering_steps(monkeypatch, capsys, seed, k, tol, empty_passes):
    rng = np.random.default_rng(seed)
    data, _ = blobs(rng, 6, rng.uniform(-1, 1, size=(k, 3)), spread=0.1)
    np.random.seed(seed)
    expected_centres, expected_labels = reference_fit(k, tol, data, ClassicalDistances(len(data), empty_passes))
    expected_out = capsys.readouterr().out
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", ClassicalDistances(len(data), empty_passes))
    np.random.seed(seed)
    centres, labels = Nimbrel(k, tol).fit(data)
    assert capsys.readouterr().out == expected_out
    assert expected_out.count(MESSAGE + "\n") >= empty_passes
    assert np.array_equal(centres, expected_centres) and centres.dtype == np.float64
    assert np.array_equal(labels, expected_labels)


def test_fit_on_well_separated_blobs():
    rng = np.random.default_rng(11)
    data, truth = blobs(rng, 8, [[-0.7, 0.0], [0.7, 0.0], [0.0, 0.8]])
    for attempt in range(5):  # a random start may end in a poor local optimum; retries allowed
        centres, labels = Nimbrel(k=3).fit(data)
        assert centres.shape == (3, 2) and labels.shape == (len(data),)
        assert set(labels.tolist()) == {0, 1, 2}
        for i in range(3):
            assert np.allclose(centres[i], data[labels == i].mean(axis=0))
        if any(np.array_equal(np.array(p)[labels], truth) for p in itertools.permutations(range(3))):
            return
    pytest.fail("five fits never separated three well-separated blobs")


def test_one_cluster_gives_the_column_means():
    rng = np.random.default_rng(12)
    data = rng.uniform(-1, 1, size=(7, 3))
    centres, labels = Nimbrel(k=1).fit(data)
    assert np.allclose(centres, [data.mean(axis=0)], atol=1e-15)
    assert labels.tolist() == [0] * 7


def test_tolerance_above_one_returns_the_starting_centres(monkeypatch, capsys):
    def no_distances(*args):
        raise AssertionError("no distance pass expected")

    monkeypatch.setattr(nimbrel, "_point_centroid_distances", no_distances)
    data = np.random.default_rng(13).uniform(-1, 1, size=(5, 3))
    np.random.seed(5)
    centres, labels = Nimbrel(3, 1.5).fit(data=data)
    np.random.seed(5)
    assert np.array_equal(centres, np.random.randn(3, 3) * data.std(axis=0) + data.mean(axis=0))
    assert labels is None
    assert capsys.readouterr().out == ""


def test_ties_go_to_the_lower_centre(monkeypatch):
    rows = {0.1: [5, 3, 3], 0.3: [3, 3, 4], 0.5: [4, 4, 2], 0.7: [2, 9, 2]}
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", lambda point, centroids, k: rows[point[0]])
    data = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6], [0.7, 0.8]])
    centres, labels = Nimbrel(k=3).fit(data)
    assert labels.tolist() == [1, 0, 2, 0]
    assert np.allclose(centres, [[0.5, 0.6], [0.1, 0.2], [0.5, 0.6]])


def test_object_and_module():
    model = Nimbrel()
    assert (model.K, model.tol) == (2, 0.01) and type(model.K) is int
    model = Nimbrel(tol="any", k="thing")  # stored unchanged
    assert (model.K, model.tol) == ("thing", "any")
    assert Nimbrel.__bases__ == (object,)
    assert "Classify the input data." in Nimbrel.fit.__doc__
    assert nimbrel.np is np and nimbrel.deepcopy is copy.deepcopy and nimbrel.pi == np.pi
    assert nimbrel.CPUQVM is talvek.CPUQVM and nimbrel.Measure is talvek.Measure


# ---------------------------------------------------------------------------------------------
# Requests that cannot end, and bad input

FEW_POINTS = np.array([[0.1, 0.2], [0.5, 0.6], [0.9, -0.3]])


def assert_refused_before_any_draw(monkeypatch, model, data, error, text):
    """The fit raises `error` matching `text` before any distance, random draw or warning."""
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", lambda *args: pytest.fail("nothing may run"))
    np.random.seed(3)
    state = np.random.get_state()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(error, match=text):
            model.fit(data)
    after = np.random.get_state()
    assert after[0] == state[0] and np.array_equal(after[1], state[1]) and after[2:] == state[2:]

@pytest.mark.parametrize("k, data", [
    (3, [[0.1, 0.2], [0.3, 0.4]]),                                # more clusters than points
    (2, [[0.1, 0.2], [0.1, 0.2], [0.1, 0.2]]),                    # every point the same
    (2, [[0.1, 0.2, 0.5], [0.1, 0.2, -0.5], [0.1, 0.2, 0.0]]),    # the same where distances look
    (3, [[0.1, 0.2], [0.5, 0.6], [0.1, 0.2], [0.5, 0.6]]),        # two distinct points
])
def test_more_clusters_than_distinct_points_are_refused(monkeypatch, k, data):
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", lambda *args: pytest.fail("nothing may run"))
    with pytest.raises(ValueError, match="distinct points"):
        Nimbrel(k=k).fit(np.array(data))


@pytest.mark.parametrize("k, data, cause", [
    (2, FEW_POINTS, ""),
    (3, [[-1.0, 1.0, 7.0], [1.0, -1.0, -9.0], [0.0, 0.5, 3.0]], ""),  # the bounds, and a column only the centres use
    (2, [[0, 0], [10, 10], [0, 0]], ", or columns 0 and 1 of data, not scaled to [-1, 1], wrap around in the angles "
                                    "so that the distances hardly tell the points apart"),
], ids=["inside", "at the bounds", "unscaled"])
def test_endless_redraws_are_cut_off_naming_a_cause_true_of_the_data(monkeypatch, capsys, k, data, cause):
    """Scaling is blamed only where columns 0 and 1 leave [-1, 1]."""
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", lambda point, centroids, k: [0] + [1] * (k - 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError) as refused:
            Nimbrel(k=k).fit(np.array(data))
    assert str(refused.value) == ("a cluster stayed empty after 1000 redraws of the centres in a row: the points are "
                                  f"too few or too alike for the swap-test distances to fill {k} clusters" + cause)
    assert ("scale" in str(refused.value)) == bool(cause)
    assert capsys.readouterr().out == (MESSAGE + "\n") * 1000


@pytest.mark.parametrize("form", [lambda a: a.tolist(), lambda a: tuple(map(tuple, a.tolist()))],
                         ids=["lists", "tuples"])
def test_data_may_be_any_array_like(monkeypatch, form):
    """Taken as numpy.asarray takes it: the same fit, every distance pass handed array rows."""
    data = np.random.default_rng(14).uniform(-1, 1, size=(6, 3))
    results = []
    for given in (data, form(data)):
        distances, row_types = ClassicalDistances(len(data)), set()

        def recording(point, centroids, k):
            row_types.add(type(point))
            return distances(point, centroids, k)
        monkeypatch.setattr(nimbrel, "_point_centroid_distances", recording)
        np.random.seed(14)
        results.append(Nimbrel(k=2).fit(given))
        assert row_types == {np.ndarray}
    (centres, labels), (array_like_centres, array_like_labels) = results
    assert np.array_equal(centres, array_like_centres) and np.array_equal(labels, array_like_labels)


@pytest.mark.parametrize("data, text", [
    (np.array([0.1, 0.2, 0.3]),
     r"^data must be a two-dimensional array, one sample per row, not an array of shape \(3,\)$"),
    ([0.1, 0.2, 0.3], r"two-dimensional .* shape \(3,\)"),
    (np.zeros((2, 2, 2)), r"two-dimensional .* shape \(2, 2, 2\)"),
    (0.5, r"two-dimensional .* shape \(\)"),
    ([], r"two-dimensional .* shape \(0,\)"),
    (np.zeros((0, 2)), r"data holds no samples \(its shape is \(0, 2\)\)"),
    (np.array([[0.1], [0.3], [0.5]]), "data must have at least two columns, the coordinates the distances read, not 1"),
    ([[0.1, 0.2], [0.3]], "inhomogeneous"),  # numpy's own refusal of a ragged list
    # complex points would be clustered as their real parts into complex centres
    (FEW_POINTS + 0j, r"^data must hold real numbers, not complex128$"),
    ([[0.1, 0.2j], [0.5, 0.6]], r"^data must hold real numbers, not complex128$"),
    (FEW_POINTS.astype(np.complex64), r"^data must hold real numbers, not complex64$"),
    (np.array([["0.1", "0.2"], ["0.5", "0.6"]]), r"^data must hold real numbers, not <U3$"),
    (FEW_POINTS.astype(object), r"^data must hold real numbers, not object$"),
])
def test_data_of_another_shape_or_type_is_refused_before_any_draw(monkeypatch, data, text):
    assert_refused_before_any_draw(monkeypatch, Nimbrel(k=2), data, ValueError, text)


@pytest.mark.parametrize("data, text", [
    (np.array([[0.1, 0.2], [0.5, np.nan], [-0.6, 0.4]]), r"data\[1, 1\] is nan$"),
    ([[np.inf, 0.2], [0.5, 0.6]], r"data\[0, 0\] is inf$"),                        # nested lists
    (np.array([[0.1, 0.2, 0.3], [0.5, 0.6, -np.inf]], dtype=np.float32), r"data\[1, 2\] is -inf$"),  # a column only the centres use
    (np.array([[-1.0, 1.0], [0.0, 0.5], [0.3, -0.3], [np.nan, np.inf]]), r"data\[3, 0\] is nan$"),   # the first of several
])
def test_data_that_is_not_finite_is_refused_before_any_draw(monkeypatch, data, text):
    """NaN or infinity would give NaN centres and no labels, as if the data had been clustered."""
    assert_refused_before_any_draw(monkeypatch, Nimbrel(k=2), data, ValueError,
                                   "^data must hold finite numbers, but " + text)


@pytest.mark.parametrize("k, error, text", [
    (0, ValueError, "^k must be a positive integer, not 0$"),    # was numpy's argmin of an empty row
    (-1, ValueError, "^k must be a positive integer, not -1$"),  # was numpy's negative dimensions
    (np.int64(-2), ValueError, "^k must be a positive integer, not -2$"),
    (None, TypeError, "^k must be an integer, not NoneType$"),   # was a failed comparison with the points
    (2.5, TypeError, "^k must be an integer, not float$"),
    (np.float64(2.0), TypeError, "^k must be an integer, not float64$"),
    ("2", TypeError, "^k must be an integer, not str$"),
    (True, TypeError, "^k must be an integer, not bool$"),       # was numpy's "an integer is required"
])
def test_bad_cluster_counts(monkeypatch, k, error, text):
    assert_refused_before_any_draw(monkeypatch, Nimbrel(k=k), FEW_POINTS, error, text)


@pytest.mark.parametrize("k", [np.int64(2), np.uint8(3), np.int32(1)])
def test_cluster_counts_of_other_integer_types_are_taken(monkeypatch, k):
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", ClassicalDistances(len(FEW_POINTS)))
    centres, labels = Nimbrel(k=k).fit(FEW_POINTS)
    assert centres.shape == (int(k), 2) and sorted(set(labels.tolist())) == list(range(int(k)))


def test_fit_and_constructor_take_their_documented_arguments():
    with pytest.raises(TypeError):
        Nimbrel().fit()
    with pytest.raises(TypeError):
        Nimbrel(2, 0.01, 3)


@pytest.mark.parametrize("tol, text", [
    # no shift is below a negative tolerance and no two shifts are closer: the loop would never end
    (-1, "^tol must not be negative"),
    (-0.5, "^tol must not be negative"),
    (np.float64(-1e-12), "^tol must not be negative"),
    (-np.inf, "^tol must not be negative"),
    # a NaN compares false with every shift: the random start would come back unlabelled
    (np.nan, "^tol is nan$"),
    (np.float32(np.nan), "^tol is nan$"),
    (np.inf, "^tol is inf$"),
    (10 ** 400, "^tol is an integer of 1329 bits, beyond the range of a double$"),
    # other kinds of real number, read as their floats
    (Decimal("-0.5"), "^tol must not be negative"),
    (-10 ** 400, "^tol must not be negative"),
    (Decimal("NaN"), "^tol is nan$"),
    (sympy.oo, "^tol is inf$"),
    (np.array(np.inf), "^tol is inf$"),
    (Decimal("1e400"), r"^tol is 1E\+400, beyond the range of a double$"),
])
def test_a_tolerance_below_zero_or_not_finite_is_refused_before_any_draw(monkeypatch, tol, text):
    assert_refused_before_any_draw(monkeypatch, Nimbrel(k=2, tol=tol), FEW_POINTS, ValueError, text)


@pytest.mark.parametrize("tol, kind", [
    (None, "NoneType"), ("0.01", "str"), ([0.01], "list"), (1j, "complex"),
    (np.array([0.01]), "ndarray"), (np.complex128(0.01), "complex128"), (sympy.Symbol("t"), "Symbol"),
])
def test_a_tolerance_that_is_no_number_is_refused_before_any_draw(monkeypatch, tol, kind):
    assert_refused_before_any_draw(monkeypatch, Nimbrel(k=2, tol=tol), FEW_POINTS, TypeError,
                                   f"^tol must be a number, not {kind}$")


@pytest.mark.parametrize("tol", [Decimal("0.01"), Fraction(1, 100), np.array(0.01), np.float32(0.01),
                                 sympy.Rational(1, 100), sympy.Float(0.01)])
def test_a_tolerance_of_any_kind_of_real_number_clusters_as_its_float(monkeypatch, capsys, tol):
    rng = np.random.default_rng(5)
    data, _ = blobs(rng, 5, [[-0.6, 0.1], [0.5, -0.4], [0.1, 0.7]], spread=0.1)
    fits = []
    for t in (float(tol), tol):
        monkeypatch.setattr(nimbrel, "_point_centroid_distances", ClassicalDistances(len(data), 1))
        np.random.seed(5)
        fits.append(Nimbrel(3, t).fit(data))
    (centres, labels), (expected_centres, expected_labels) = fits[1], fits[0]
    assert np.array_equal(centres, expected_centres) and np.array_equal(labels, expected_labels)


# ---------------------------------------------------------------------------------------------
# Data outside [-1, 1] in the columns the distances read

@pytest.mark.parametrize("data, warned", [
    ([[0, 0], [10, 10], [0, 0], [0, 0], [0, 0]], {0: "from 0 to 10", 1: "from 0 to 10"}),
    ([[-1.5, 0.2], [0.3, 0.4], [0.5, -1.0]], {0: "from -1.5 to 0.5"}),
    ([[0.1, 0.2], [0.3, 1.25], [0.5, -0.5]], {1: "from -0.5 to 1.25"}),
    ([[-1.0, 1.0, 7.0], [1.0, -1.0, -9.0], [0.0, 0.5, 3.0]], {}),  # the bounds, and a column only the centres use
])
def test_unscaled_columns_are_clustered_with_a_warning(monkeypatch, capsys, data, warned):
    data = np.array(data)
    np.random.seed(8)
    expected_centres, expected_labels = reference_fit(2, 0.01, data, ClassicalDistances(len(data)))
    capsys.readouterr()
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", ClassicalDistances(len(data)))
    np.random.seed(8)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        centres, labels = Nimbrel(2, 0.01).fit(data)
    assert [(w.category, w.filename) for w in caught] == [(UserWarning, __file__)] * len(warned)
    for w, (column, values) in zip(caught, warned.items()):
        assert str(w.message) == (f"data column {column} holds values {values}, outside [-1, 1], where the swap "
                                  "test's angles wrap around and its distances mean little: scale columns 0 and 1 "
                                  "to [-1, 1]")
    assert np.array_equal(centres, expected_centres) and np.array_equal(labels, expected_labels)


class ScriptedPasses:
    """Distances that give pass n (from 0) the clusters `clusters(n)` names, one per point, or send
    every point to centre 0 where it names None, which leaves a cluster empty and forces a redraw.
    It gives up after `most` passes, so a fit that never ends fails the test instead of stalling."""

    def __init__(self, points, clusters, most):
        self.points, self.clusters, self.most, self.calls = points, clusters, most, 0

    @property
    def passes(self):
        return self.calls // self.points

    def __call__(self, point, centroids, k):
        done, index = divmod(self.calls, self.points)
        self.calls += 1
        if done >= self.most:
            pytest.fail(f"the fit went on past {self.most} passes")
        named = self.clusters(done)
        cluster = 0 if named is None else named[index]
        return [int(i != cluster) for i in range(k)]


@pytest.mark.parametrize("data", [
    [[0.1, 0.2], [0.5, 0.6]],
    [[-1.0, 1.0, 7.0], [1.0, -1.0, -9.0]],  # the bounds, and a column only the centres use
], ids=["inside", "at the bounds"])
def test_data_inside_the_range_is_not_refused_for_its_redraws_in_all(monkeypatch, capsys, data):
    """Tight data inside [-1, 1] may rightly need tens of thousands of redraws: here runs of 999
    passes that leave a cluster empty, each ended by one that fills both, for 60000 passes (more
    than data outside [-1, 1] may take), after which the fit settles."""
    scripted = ScriptedPasses(2, lambda n: [0, 1] if n >= 60000 or n % 1000 == 999 else None, most=60010)
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", scripted)
    np.random.seed(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        centres, labels = Nimbrel(2, 1e-4).fit(data)
    assert labels.tolist() == [0, 1] and np.array_equal(centres, data)
    assert scripted.passes == 60001
    assert capsys.readouterr().out == (MESSAGE + "\n") * 59940


# A point alone in cluster 1, each of the first three in turn: the centres go round three
# placements whose shifts differ, so full passes never settle.
ROUND_OF_THREE = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]


@pytest.mark.parametrize("data, clusters, redraws", [
    # 0 and 10 give the same state: nearly every pass leaves a cluster empty, and one in 50 fills
    # both, which resets the count in a row; without a bound in all it redrew for minutes
    ([[0, 0], [10, 10]], lambda n: [0, 1] if n % 50 == 49 else None, 49000),
    # every pass fills both clusters and none settles, as with an outlier whose centre jumps by
    # thousands; without full passes counted it ran for minutes
    ([[0, 0], [3, 0], [0, 5], [9, 9]], lambda n: ROUND_OF_THREE[n % 3], 0),
    ([[-0.37, -0.55], [-0.64, 0.72], [0.4, -0.12], [-0.9, 65504.0]], lambda n: ROUND_OF_THREE[n % 3], 0),
    ([[-1.5, 0.2], [0.3, 0.4], [0.5, -1.0], [0.1, 0.9]], lambda n: ROUND_OF_THREE[n % 3], 0),
], ids=["redraws between full passes", "full passes", "column 1 only", "column 0 only"])
def test_unscaled_data_is_refused_after_50000_passes_in_all(monkeypatch, capsys, data, clusters, redraws):
    scripted = ScriptedPasses(len(data), clusters, most=50010)
    monkeypatch.setattr(nimbrel, "_point_centroid_distances", scripted)
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(RuntimeError) as refused:
            Nimbrel(2, 1e-4).fit(data)
    assert str(refused.value) == ("the centres did not settle in 50000 passes of this fit (full passes and redraws "
                                  "alike): columns 0 and 1 of data are not scaled to [-1, 1], where the swap test's "
                                  "angles wrap around and its distances hardly tell the points apart")
    assert scripted.passes == 50001
    assert capsys.readouterr().out == (MESSAGE + "\n") * redraws


FIT_UNTIL_INTERRUPTED = """
import io, os, signal, sys, threading
signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job's child starts with SIGINT ignored
import numpy as np
from talvek_alg.QKmeans import Nimbrel as nimbrel

class NumpyWith:
    def __init__(self, **overrides): self.__dict__.update(overrides)
    def __getattr__(self, name): return getattr(np, name)

shifts = iter(lambda: 1.0 + 2.0 * (next(flips) % 2), None)   # 1, 3, 1, 3, ...: never settles
flips = iter(range(10 ** 12))
nimbrel.np = NumpyWith(linalg=NumpyWith(norm=lambda difference: next(shifts)))
data = np.array([[-0.8, 0.0], [-0.7, 0.1], [0.7, 0.0], [0.8, -0.1]])
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
sys.stdout = io.StringIO()
try:
    nimbrel.Nimbrel(k=2, tol=0).fit(data)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
sys.stdout = sys.__stdout__
print(outcome)
"""


def test_a_fit_that_never_settles_answers_ctrl_c():
    done = subprocess.run([sys.executable, "-c", FIT_UNTIL_INTERRUPTED], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["interrupted"]


class RecordingNames:
    """talvek's framework names as the module's own, each call noted by name."""

    def __init__(self, monkeypatch, names):
        self.calls = []
        for name in names:
            monkeypatch.setattr(nimbrel, name, self.recording(name))

    def recording(self, name):
        real = getattr(talvek, name)

        def call(*args, **kwargs):
            self.calls.append(name)
            return real(*args, **kwargs)
        return call


SWAP_TEST_NAMES = {"CPUQVM": 1, "QProg": 1, "QCircuit": 1, "H": 2, "U3": 2, "SWAP": 1, "Measure": 1}


@pytest.mark.parametrize("name", SWAP_TEST_NAMES)
def test_swap_tests_use_the_module_framework_names_when_called(monkeypatch, name):
    names = RecordingNames(monkeypatch, [name])
    assert _NimbrelCircuit(1.3, -0.7, 1.3, -0.7) == {"0": SHOTS}
    assert names.calls == [name] * SWAP_TEST_NAMES[name]
    names.calls.clear()
    angles = (np.pi / 2, 0.0, np.pi / 2, np.pi)
    pooled = sum(_NimbrelCircuit(*angles).get("1", 0) for _ in range(10))
    assert_sampled(pooled, swap_test_one(*angles), 10 * SHOTS)
    names.calls.clear()
    assert _point_centroid_distances([0.2, -0.5], [[0.2, -0.5], [0.2, -0.5]], 2) == [0, 0]
    assert names.calls == [name] * (2 * SWAP_TEST_NAMES[name])
