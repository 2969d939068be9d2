"""Approximate-optimization solver figures on MaxCut of random 3-regular graphs.

    python bench/bench_kestrin.py

Prints the time of one loss evaluation (simulation, result dictionary and energy expectation)
with a warm energy memo at n = 8, 12, 16, 20 variables and p = 2 layers, the time of the first
(cold) evaluation that fills the memo, and the wall time of a full run with SLSQP at n = 12.
"""
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import numpy as np
import sympy

from talvek_alg.Kestrin.kestrin import Kestrin


def random_3_regular(n, rng):
    """Edges of a random simple 3-regular graph on n vertices (pairing model, retried)."""
    while True:
        stubs = rng.permutation(np.repeat(np.arange(n), 3))
        edges = {tuple(sorted(pair)) for pair in stubs.reshape(-1, 2).tolist()}
        if len(edges) == 3 * n // 2 and all(a != b for a, b in edges):
            return sorted(edges)


def maxcut_problem(n, rng):
    x = sympy.symbols(f"x0:{n}")
    return sum(2 * x[i] * x[j] - x[i] - x[j] for i, j in random_3_regular(n, rng))


def loss_evaluation_ms(n, rng, repeat=5):
    solver = Kestrin(maxcut_problem(n, rng))
    solver.layer, solver.shots, solver.loss_type = 2, -1, "default"
    angles = rng.random(4) * np.pi
    t = time.perf_counter()
    solver._loss_function(angles)
    cold = time.perf_counter() - t
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        solver._loss_function(angles)
        best = min(best, time.perf_counter() - t)
    return cold * 1e3, best * 1e3


def main():
    rng = np.random.default_rng(2024)
    print(f"{'n':>3} {'cold eval':>12} {'warm eval':>12}")
    for n in (8, 12, 16, 20):
        cold, warm = loss_evaluation_ms(n, rng)
        print(f"{n:>3} {cold:>10.2f}ms {warm:>10.2f}ms")
    np.random.seed(1)
    solver = Kestrin(maxcut_problem(12, rng))
    t = time.perf_counter()
    result, angles, loss = solver.run(layer=2, optimizer="SLSQP")
    print(f"\nfull run, n = 12, p = 2, SLSQP: {time.perf_counter() - t:.2f} s "
          f"({solver.iter} loss evaluations, final loss {loss:.4f})")


if __name__ == "__main__":
    main()
