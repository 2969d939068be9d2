"""Amplitude-estimation figures on the two-qubit operator RY(pi/3) on q0, X on q1 controlled by q0
(probability 1/4 of q1 reading 1).

    python bench/bench_tivane.py
    python bench/bench_tivane.py oracle-calls

Prints the wall time of Tivane.run at epsilon 0.01, 0.001 and 0.0001 (7, 10 and 14 evaluation
qubits: 127, 1023 and 16383 controlled operators) and of ITivane.run at epsilon 0.01 and 0.001
(mean over fresh objects, with the mean number of rounds and shots and the largest error).

With ``oracle-calls``: the oracle calls of ITivane.run at epsilon 0.005 (alpha 0.05), the shots
times 2k + 1 of its rounds summed, over 40 seeded runs at each of 50 probabilities from 0.01 to
0.99 (a one-qubit RY preparation): median, range and the 1st and 99th percentiles, with the
rounds and the share of runs whose interval holds p.
"""
import sys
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


def oracle_calls(epsilon=0.005, runs=40):
    from talvek.testing import seed

    calls, rounds, covered = [], [], 0
    for i, p in enumerate(np.linspace(0.01, 0.99, 50)):
        angle = 2 * np.arcsin(np.sqrt(p))
        for run in range(runs):
            seed(1000 * i + run)
            estimator = ITivane(lambda q: QCircuit() << RY(q[0], angle), 1, -1, epsilon)
            measured = []
            measure = estimator._measure
            estimator._measure = lambda k, n: measured.append(n * (2 * k + 1)) or measure(k, n)
            estimator.run()
            calls.append(sum(measured))
            rounds.append(len(measured))
            covered += estimator.a_l <= p <= estimator.a_u
    low, median, high = np.percentile(calls, [1, 50, 99])
    print(f"ITivane epsilon {epsilon}, {len(calls)} runs over p in [0.01, 0.99]: oracle calls median {median:.0f}, "
          f"range {min(calls)}-{max(calls)}, 1st-99th percentile {low:.0f}-{high:.0f}; rounds median "
          f"{np.median(rounds):.0f}, range {min(rounds)}-{max(rounds)}; interval holds p in "
          f"{covered / len(calls):.2%}")


if __name__ == "__main__":
    if sys.argv[1:] == ["oracle-calls"]:
        oracle_calls()
    else:
        phase_estimation()
        iterative()
