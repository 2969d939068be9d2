"""The linear-solver engine: restarted Krylov-subspace solutions checked against numpy's."""
import numpy as np
import pytest

from talvek_alg.Pindle._pindle import _iter_sparse_mixed_subspace_solver as engine
from talvek_alg.Pindle.pindle import iter_sparse_mixed_subspace_solver

numpy_matrix = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


@numpy_matrix
def test_docstring_example():
    A = np.matrix([[1, 0, 0, 0], [0, 2, 0, 0], [0, 0, 2, 0], [0, 0, 0, 4]])
    b = np.array([1, 1, 1, 1])
    x = iter_sparse_mixed_subspace_solver(A, b, 2, 1e-8)
    assert type(x) is list and all(type(v) is float for v in x)
    np.testing.assert_allclose(x, [1, 0.5, 0.5, 0.25], atol=1e-7)


def spd(rng, n, condition):
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    return q @ np.diag(np.geomspace(1, condition, n)) @ q.T


def cases():
    rng = np.random.default_rng(3)
    yield "spd, small subspace", spd(rng, 30, 50), rng.normal(size=30), 5
    yield "spd, subspace of one", spd(rng, 12, 5), rng.normal(size=12), 1
    yield "non-symmetric", np.eye(20) * 6 + rng.normal(size=(20, 20)), rng.normal(size=20), 4
    yield "subspace above the size", rng.normal(size=(8, 8)) + 4 * np.eye(8), rng.normal(size=8), 50
    yield "indefinite, full subspace", np.diag([3.0, -1.0, 2.0, -5.0]) + 0.1, [1, 2, 3, 4], 4
    yield "nested lists", [[4, 1], [1, 3]], [1, 2], 2
    yield "tuple right-hand side", np.array([[2.0, 1.0], [0.0, 3.0]]), (1.0, -1.0), 1
    yield "one unknown", [[5]], [10], 3


CASES = list(cases())


@pytest.mark.parametrize("A, b, maxdim", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
@pytest.mark.parametrize("tolerance", [1e-6, 1e-10])
def test_solution_within_the_residual_bound(A, b, maxdim, tolerance):
    A_ = np.asarray(A, dtype=float)
    b_ = np.asarray(b, dtype=float)
    x = np.array(engine(A, b, maxdim, tolerance))
    assert x.shape == b_.shape
    assert np.linalg.norm(A_ @ x - b_) <= tolerance * np.linalg.norm(b_)
    expected = np.linalg.solve(A_, b_)
    assert np.linalg.norm(x - expected) <= 10 * np.linalg.cond(A_) * tolerance * np.linalg.norm(expected)


def test_zero_right_hand_side_gives_zero():
    assert engine(np.eye(3), np.zeros(3), 2, 1e-8) == [0.0, 0.0, 0.0]


@numpy_matrix
def test_numpy_matrix_right_hand_side():
    x = engine(np.matrix([[2.0, 0], [0, 4]]), np.matrix([[2.0], [2.0]]), 2, 1e-10)
    np.testing.assert_allclose(x, [1.0, 0.5])


def test_inputs_left_unchanged():
    A, b = np.array([[4.0, 1.0], [1.0, 3.0]]), np.array([1.0, 2.0])
    A0, b0 = A.copy(), b.copy()
    engine(A, b, 1, 1e-12)
    np.testing.assert_array_equal(A, A0)
    np.testing.assert_array_equal(b, b0)


@pytest.mark.parametrize("A, b, maxdim, tolerance, error, message", [
    (np.ones((2, 3)), [1, 1], 2, 1e-8, ValueError, "square"),
    (np.ones(4), [1, 1], 2, 1e-8, ValueError, "square"),
    (np.zeros((0, 0)), [], 2, 1e-8, ValueError, "empty"),
    (np.eye(3), [1, 1], 2, 1e-8, ValueError, "3"),
    (np.eye(2), [[1, 1], [1, 1]], 2, 1e-8, ValueError, "b"),
    (np.eye(2) * 1j, [1, 1], 2, 1e-8, ValueError, "real"),
    (np.eye(2), ["a", "b"], 2, 1e-8, ValueError, "real"),
    (np.array([[1, np.inf], [0, 1]]), [1, 1], 2, 1e-8, ValueError, r"finite numbers, but A\[0, 1\] is inf"),
    (np.eye(2), [np.nan, 1], 2, 1e-8, ValueError, r"finite numbers, but b\[0\] is nan"),
    (np.eye(2), [1, 1], 0, 1e-8, ValueError, "maxdim"),
    (np.eye(2), [1, 1], -3, 1e-8, ValueError, "maxdim"),
    (np.eye(2), [1, 1], 2.0, 1e-8, TypeError, "maxdim"),
    (np.eye(2), [1, 1], 2, 0.0, ValueError, "iter_Kyrlov_subspace_pre"),
    (np.eye(2), [1, 1], 2, -1e-8, ValueError, "iter_Kyrlov_subspace_pre"),
    (np.eye(2), [1, 1], 2, float("nan"), ValueError, "iter_Kyrlov_subspace_pre"),
    (np.eye(2), [1, 1], 2, "small", TypeError, "iter_Kyrlov_subspace_pre"),
])
def test_bad_input(A, b, maxdim, tolerance, error, message):
    with pytest.raises(error, match=message):
        engine(A, b, maxdim, tolerance)


@pytest.mark.parametrize("A, maxdim", [
    # A rotation by a right angle: A b is orthogonal to b, so a one-dimensional subspace never
    # improves on the start.
    (np.array([[0.0, 1.0], [-1.0, 0.0]]), 1),
    (np.zeros((2, 2)), 2),  # singular: no solution
    (np.array([[1.0, 1.0], [1.0, 1.0]]), 2),  # singular, b outside its range
])
def test_no_progress_raises(A, maxdim):
    with pytest.raises(RuntimeError, match="residual"):
        engine(A, [1.0, 0.0], maxdim, 1e-8)
