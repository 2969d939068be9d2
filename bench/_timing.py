"""What the benchmark scripts share: the best wall time of a few runs of one call. Importing it
also makes the script print each figure as soon as it is measured, into a pipe or a file too."""
import sys
import time

sys.stdout.reconfigure(line_buffering=True)


def best_of(repeat, f):
    """The shortest wall time, in seconds, of `repeat` calls of f()."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best
