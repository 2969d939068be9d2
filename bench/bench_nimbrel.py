"""Passes of Nimbrel fits, the figures behind fit's bound on passes where columns 0 and 1 of the
data leave [-1, 1].

    python bench/bench_nimbrel.py [fits per case, default 40]

Every distance pass is counted, full passes and redraws alike (a wrapper around the module's
_point_centroid_distances, called once per point and pass), with the real swap tests.

1. Fits of data just outside [-1, 1] that converge: points uniform in [-1, 1] scaled so that the
   largest coordinate is 1.2 in size, or in [-1, 1] but for one coordinate of one point slightly
   past 1, from one point per cluster up to four, k from 2 to 8, each fit seeded, run in a pool of
   worker processes (the counts do not depend on the timing). Each case prints the fits answered,
   those refused by either bound, and the median and largest passes and redraws of the answered
   ones: the bound in all must lie above the largest and refuse none (those refused in a row had
   a cluster stay empty through 1000 redraws, as data inside [-1, 1] of one point per cluster
   sometimes has too). With 1000 fits per case, about ten minutes on 8 cores.
2. Fits of data outside [-1, 1] that never settle, ended by the bound: six points one of which is
   [-0.9, 65504.0] (full passes whose centres jump by thousands), and five points of which one is
   [10, 10] (the same swap-test state as [0, 0], so nearly every pass leaves a cluster empty).
   Each prints, per seed, how the fit ended, its passes and its wall time.
3. Tight data inside [-1, 1], every point within 0.05 of the origin, which no bound in all
   applies to: a fit that needs tens of thousands of redraws (about half a minute).
"""
import contextlib
import io
import multiprocessing
import sys
import time
import warnings

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import numpy as np

import talvek.testing
from talvek_alg.QKmeans import Nimbrel as nimbrel
from talvek_alg.QKmeans.Nimbrel import Nimbrel

SWAP_TEST_DISTANCES = nimbrel._point_centroid_distances
OUTLIER = np.array([[-0.37, -0.55], [-0.64, 0.72], [0.72, -0.79], [-0.42, 0.32], [0.4, -0.12], [-0.9, 65504.0]])
WRAPPED = np.array([[0.0, 0.0], [10.0, 10.0], [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]])


class CountedDistances:
    """The module's swap-test distances, each call counted."""

    def __init__(self):
        self.calls = 0

    def __call__(self, point, centroids, k):
        self.calls += 1
        return SWAP_TEST_DISTANCES(point, centroids, k)


def counted_fit(k, tol, data, seed):
    """Fit with numpy and the swap tests seeded: (outcome, passes, redraws, seconds), the outcome
    "answered", "refused in a row" or "refused in all"."""
    distances = CountedDistances()
    nimbrel._point_centroid_distances = distances
    np.random.seed(seed)
    talvek.testing.seed(seed)
    printed = io.StringIO()
    start = time.perf_counter()
    try:
        with contextlib.redirect_stdout(printed), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            Nimbrel(k, tol).fit(data)
        outcome = "answered"
    except RuntimeError as error:
        outcome = "refused in a row" if "in a row" in str(error) else "refused in all"
    finally:
        nimbrel._point_centroid_distances = SWAP_TEST_DISTANCES
    return outcome, distances.calls // len(data), printed.getvalue().count("\n"), time.perf_counter() - start


def scaled_wide(rng, points):
    data = rng.uniform(-1, 1, size=(points, 2))
    return data * (1.2 / np.abs(data).max())


def one_x_past_one(rng, points):
    data = rng.uniform(-1, 1, size=(points, 2))
    data[0, 0] = 1.02
    return data


def one_y_past_one(rng, points):
    data = rng.uniform(-1, 1, size=(points, 3))
    data[0, 1] = 1.05
    return data


CONVERGING = [("scaled to [-1.2, 1.2]", scaled_wide), ("[-1, 1], one x at 1.02", one_x_past_one),
              ("[-1, 1], one y at 1.05", one_y_past_one)]
CASES = [(name, make, k, per_cluster) for name, make in CONVERGING for k in range(2, 9) for per_cluster in (1, 2, 4)]


def converging_fit(make, k, per_cluster, seed):
    return counted_fit(k, 1e-3, make(np.random.default_rng(seed), per_cluster * k), seed)


def refused(results, bound):
    return sum(outcome == "refused " + bound for outcome, *_ in results)


def converging_fits(fits):
    print(f"Fits of data just outside [-1, 1], tol 1e-3, seeds 0 to {fits - 1}: fits refused by the bound in a row "
          "and in all, and passes (full and redraw) of the answered ones")
    print(f"{'data':<24} {'k':>2} {'points':>6} {'answered':>9} {'in a row':>9} {'in all':>7} {'median':>7} "
          f"{'max':>6} {'max redraws':>12}")
    largest, total = 0, 0
    with multiprocessing.Pool() as pool:
        for name, make, k, per_cluster in CASES:
            results = pool.starmap(converging_fit, [(make, k, per_cluster, seed) for seed in range(fits)])
            answered = [r for r in results if r[0] == "answered"]
            passes = [r[1] for r in answered] or [0]
            largest, total = max(largest, *passes), total + len(answered)
            print(f"{name:<24} {k:>2} {per_cluster * k:>6} {len(answered):>9} {refused(results, 'in a row'):>9} "
                  f"{refused(results, 'in all'):>7} {int(np.median(passes)):>7} {max(passes):>6} "
                  f"{max([r[2] for r in answered] or [0]):>12}")
    print(f"largest passes of the {total} answered fits: {largest}\n")


def never_settling_fits():
    print("Fits of data outside [-1, 1] that never settle, ended by the bound")
    for name, k, tol, data in [("six points, one [-0.9, 65504]", 2, 1e-3, OUTLIER),
                               ("five points, one [10, 10]", 2, 1e-4, WRAPPED)]:
        for seed in range(3):
            outcome, passes, redraws, seconds = counted_fit(k, tol, data, seed)
            print(f"{name}, seed {seed}: {outcome} after {passes} passes ({redraws} redraws), {seconds:.2f} s")
    print()


def tight_fit():
    rng = np.random.default_rng(40052)
    rng.integers(0, 13)
    data = rng.uniform(-0.05, 0.05, size=(12, 4))
    outcome, passes, redraws, seconds = counted_fit(6, 1e-4, data, 52)
    print(f"12 points within 0.05 of the origin, k 6, seed 52: {outcome} after {passes} passes "
          f"({redraws} redraws), {seconds:.1f} s")


def main():
    fits = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    converging_fits(fits)
    never_settling_fits()
    tight_fit()


if __name__ == "__main__":
    main()
