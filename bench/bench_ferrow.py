"""Quantum-kernel figures: the cost of a kernel matrix, one fresh machine, circuit and 1024-shot
run per entry, on one thread.

    python bench/bench_ferrow.py

Prints the wall time of a symmetric 100 x 100 kernel (4,950 runs; target below 0.5 s), of a
50 x 100 kernel between two sets (5,000 runs), the time per entry, and for comparison the time of
one entry through the module's Python-level _run_circuit (machine, circuit and counts dict as
Python objects).
"""
import os

os.environ["OMP_NUM_THREADS"] = "1"  # one thread, before the framework loads

import numpy as np  # noqa: E402

from talvek_alg.QSVM import ferrow  # noqa: E402

from _timing import best_of  # noqa: E402


def main():
    rng = np.random.default_rng(2024)
    train, test = rng.uniform(-np.pi, np.pi, size=(100, 2)), rng.uniform(-np.pi, np.pi, size=(50, 2))
    kernel = ferrow.QuantumKernel_nembra(n_qbits=2)

    symmetric = best_of(5, lambda: kernel.evaluate(train))
    runs = 100 * 99 // 2
    print(f"symmetric 100 x 100 kernel ({runs} runs of 1024 shots): {symmetric:.3f} s "
          f"({symmetric / runs * 1e6:.1f} us per entry; target 0.5 s)")

    between = best_of(5, lambda: kernel.evaluate(test, train))
    print(f"50 x 100 kernel between two sets (5000 runs): {between:.3f} s ({between / 5000 * 1e6:.1f} us per entry)")

    count = 2000
    x, y = train[0], train[1]
    python_level = best_of(3, lambda: [ferrow._run_circuit(2, x, y) for _ in range(count)]) / count
    print(f"one entry through _run_circuit called from Python: {python_level * 1e6:.1f} us")


if __name__ == "__main__":
    main()
