"""Adaptive minimum searches under load: several processes at once, each running many searches
of random quadratic forms whose large integer coefficients give value registers of 11 to 14
qubits (16 to 20 qubits in all), so that passes of every size follow each other on the pool's
team while the machine is busy with the other processes.

    python bench/bench_search_load.py [--processes 3] [--minutes 4] [--variables 5,6]

Each process checks every search: the returned keys must attain the returned minimum. Prints,
per process, the searches run, the wrong answers and how it ended (a crash is a signal), and
in all the searches per minute.
"""
import argparse
import subprocess
import sys
import time

CHILD = """
import sys, time
import numpy as np
import sympy
from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane, QuadraticBinary

seed, seconds, sizes = int(sys.argv[1]), float(sys.argv[2]), [int(s) for s in sys.argv[3].split(",")]
rng = np.random.default_rng(seed)
end, runs, wrong = time.monotonic() + seconds, 0, 0
while time.monotonic() < end:
    n = int(rng.choice(sizes))
    x = sympy.symbols([f"x{i}" for i in range(n)])
    # Coefficients near +-1000: value registers of 11 to 14 qubits.
    coefficient = lambda: int(rng.choice([-1, 1]) * rng.integers(500, 1001))
    form = sum(coefficient() * x[i] * x[j] for i in range(n) for j in range(i + 1, n) if rng.random() < 0.6)
    form += sum(coefficient() * x[i] for i in range(n))
    np.random.seed(runs + 1000 * seed)
    keys, minimum = Glimmet_GAS_corvane(form).run(continue_times=10)
    exact = QuadraticBinary(form)
    wrong += any(exact.function_value(list(map(int, key))) != minimum for key in keys)
    runs += 1
print(runs, wrong)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--minutes", type=float, default=4)
    parser.add_argument("--variables", default="5,6")
    args = parser.parse_args()
    print(f"{args.processes} processes of adaptive searches on forms of {args.variables} variables, "
          f"{args.minutes} minutes each", flush=True)
    start = time.monotonic()
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(seed), str(args.minutes * 60), args.variables],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for seed in range(args.processes)]
    total = 0
    for seed, child in enumerate(children):
        out, err = child.communicate()
        if child.returncode:
            ending = f"died ({'signal ' + str(-child.returncode) if child.returncode < 0 else 'status ' + str(child.returncode)})"
            print(f"process {seed}: {ending}; {err.strip().splitlines()[-1] if err.strip() else ''}", flush=True)
            continue
        runs, wrong = map(int, out.split())
        total += runs
        print(f"process {seed}: {runs} searches, {wrong} returned a key that does not attain the minimum", flush=True)
    print(f"{total / ((time.monotonic() - start) / 60):.1f} searches a minute in all")


if __name__ == "__main__":
    main()
