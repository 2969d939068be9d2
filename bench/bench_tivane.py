"""Amplitude-estimation figures on the two-qubit operator RY(pi/3) on q0, X on q1 controlled by q0
(probability 1/4 of q1 reading 1).

    python bench/bench_tivane.py
    python bench/bench_tivane.py oracle-calls
    python bench/bench_tivane.py limits [epsilon ...]

Prints the wall time of Tivane.run at epsilon 0.01, 0.001 and 0.0001 (7, 10 and 14 evaluation
qubits: 127, 1023 and 16383 controlled operators) and of ITivane.run at epsilon 0.01 and 0.001
(mean over fresh objects, with the mean number of rounds and shots and the largest error).

With ``oracle-calls``: the oracle calls of ITivane.run at epsilon 0.005 (alpha 0.05), the shots
times 2k + 1 of its rounds summed, over 40 seeded runs at each of 50 probabilities from 0.01 to
0.99 (a one-qubit RY preparation): median, range and the 1st and 99th percentiles, with the
rounds and the share of runs whose interval holds p.

With ``limits`` (optionally followed by epsilons, default 0.05 and 0.01): ITivane.run at ratio 2
and 100 with alpha 0.01, 0.5 and 0.99, 300 seeded runs each over the same 50 probabilities: the
runs refused with RuntimeError, the oracle calls (median and largest) against the run's work limit,
the runs that would have passed the earlier limit 50 / epsilon * max(1, ln((2 / alpha)
log2(pi / (4 epsilon)))), the share whose interval holds p and the mean wall time of a run.
"""
import math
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


def recorded_rounds(estimator):
    """The (k, n_round) of every measurement the estimator makes from now on."""
    rounds = []
    measure = estimator._measure
    estimator._measure = lambda k, n: rounds.append((k, n)) or measure(k, n)
    return rounds


def oracle_calls_of(rounds):
    return sum(n * (2 * k + 1) for k, n in rounds)


def prepared(p):
    """A one-qubit preparation that reads 1 with probability p."""
    angle = 2 * np.arcsin(np.sqrt(p))
    return lambda q: QCircuit() << RY(q[0], angle)


def iterative(runs=50):
    for epsilon in (0.01, 0.001):
        seconds, shots, rounds, worst = 0.0, 0, 0, 0.0
        for _ in range(runs):
            estimator = ITivane(operator, 2, -1, epsilon)
            calls = recorded_rounds(estimator)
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
        for run in range(runs):
            seed(1000 * i + run)
            estimator = ITivane(prepared(p), 1, -1, epsilon)
            measured = recorded_rounds(estimator)
            estimator.run()
            calls.append(oracle_calls_of(measured))
            rounds.append(len(measured))
            covered += estimator.a_l <= p <= estimator.a_u
    low, median, high = np.percentile(calls, [1, 50, 99])
    print(f"ITivane epsilon {epsilon}, {len(calls)} runs over p in [0.01, 0.99]: oracle calls median {median:.0f}, "
          f"range {min(calls)}-{max(calls)}, 1st-99th percentile {low:.0f}-{high:.0f}; rounds median "
          f"{np.median(rounds):.0f}, range {min(rounds)}-{max(rounds)}; interval holds p in "
          f"{covered / len(calls):.2%}")


def work_limit(epsilon, alpha, ratio, cap):
    """The run's limit of oracle calls, as its docstring gives it."""
    rounds_m = max(1, int(math.log(math.pi / 8 / epsilon) / math.log(ratio)) + 1)
    first = 7 * 1.2020569031595942 * math.pi ** 4 / 1024 * math.log(2 * rounds_m / alpha) / epsilon ** 4
    return first + 2 * max(1, int(cap)) * (math.pi / (8 * epsilon) + 0.5) ** 2


def earlier_limit(epsilon, alpha):
    return 50 / epsilon * max(1, math.log(2 / alpha * math.log2(math.pi / (4 * epsilon))))


def limits(epsilons=(0.05, 0.01), runs=300):
    from talvek.testing import seed

    grid = np.linspace(0.01, 0.99, 50)
    for epsilon in epsilons:
        for ratio in (2.0, 100.0):
            for alpha in (0.01, 0.5, 0.99):
                calls, refused, covered, share, seconds = [], 0, 0, 0.0, 0.0
                for run in range(runs):
                    p = grid[run % len(grid)]
                    seed(run)
                    estimator = ITivane(prepared(p), 1, -1, epsilon)
                    estimator.alpha, estimator.ratio = alpha, ratio
                    measured = recorded_rounds(estimator)
                    t = time.perf_counter()
                    try:
                        estimator.run()
                    except RuntimeError:
                        refused += 1
                        continue
                    finally:
                        seconds += time.perf_counter() - t
                    calls.append(oracle_calls_of(measured))
                    share = max(share, calls[-1] / work_limit(epsilon, alpha, ratio, estimator.N_max))
                    covered += estimator.a_l <= p <= estimator.a_u
                past = sum(c > earlier_limit(epsilon, alpha) for c in calls)
                print(f"ITivane epsilon {epsilon} ratio {ratio:5.1f} alpha {alpha:4}: {runs} runs, {refused} refused; "
                      f"oracle calls median {np.median(calls):.0f}, largest {max(calls)} = {share:.2g} of the limit; "
                      f"{past} past the earlier limit; interval holds p in {covered / len(calls):.1%}; "
                      f"{seconds / runs * 1e3:.1f} ms a run")


if __name__ == "__main__":
    if sys.argv[1:] == ["oracle-calls"]:
        oracle_calls()
    elif sys.argv[1:2] == ["limits"]:
        limits(tuple(float(e) for e in sys.argv[2:]) or (0.05, 0.01))
    else:
        phase_estimation()
        iterative()
