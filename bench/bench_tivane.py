"""Amplitude-estimation figures on the two-qubit operator RY(pi/3) on q0, X on q1 controlled by q0
(probability 1/4 of q1 reading 1).

    python bench/bench_tivane.py

Prints the wall time of Tivane.run at epsilon 0.01, 0.001 and 0.0001 (7, 10 and 14 evaluation
qubits: 127, 1023 and 16383 controlled operators) and of ITivane.run at epsilon 0.01 and 0.001
(mean over fresh objects, with the mean number of rounds and shots and the largest error).
"""
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import numpy as np
from talvek import QCircuit, RY, X

from talvek_alg.ZOdoveru.Tivane import ITivane, Tivane


def operator(q):
    return QCircuit() << RY(q[0], np.pi / 3) << X(q[1]).control(q[0])


def best_seconds(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - t)
    return best, result


def phase_estimation():
    for epsilon, repeat in ((0.01, 5), (0.001, 5), (0.0001, 2)):
        estimator = Tivane(operator, 2, -1, epsilon)
        seconds, estimate = best_seconds(estimator.run, repeat)
        print(f"Tivane  epsilon {epsilon:<7} {estimator.n_anc:2d} evaluation qubits: "
              f"{seconds * 1e3:8.1f} ms  estimate {estimate:.6f}")


def iterative(runs=50):
    for epsilon in (0.01, 0.001):
        seconds, shots, rounds, worst = 0.0, 0, 0, 0.0
        for _ in range(runs):
            estimator = ITivane(operator, 2, -1, epsilon)
            calls = []
            measure = estimator._measure
            estimator._measure = lambda k, n: calls.append(n) or measure(k, n)
            t = time.perf_counter()
            estimate = estimator.run()
            seconds += time.perf_counter() - t
            shots += estimator.n_sum
            rounds += len(calls)
            worst = max(worst, abs(estimate - 0.25))
        print(f"ITivane epsilon {epsilon:<7} {seconds / runs * 1e3:8.2f} ms a run, {rounds / runs:.1f} rounds, "
              f"{shots / runs:.0f} shots, largest error {worst:.4f} over {runs} runs")


if __name__ == "__main__":
    phase_estimation()
    iterative()
