"""What the benchmark scripts share: the best wall time of a few runs of one call."""
import time


def best_of(repeat, f):
    """The shortest wall time, in seconds, of `repeat` calls of f()."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best
