"""Build and simulation time of Crostin, the constant modular exponentiation, on the CPU machine.

The default is the demonstration: a = 2, N = 11, x = 4, three registers of ceil(log2 N) qubits
and the overflow qubit (13 qubits). Larger moduli show how the dense simulation grows: the
circuit keeps the state a basis state except inside its Fourier-space adders.
"""
import argparse
import math
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
from talvek import CPUQVM, QProg, bind_nonnegative_data
from talvek.testing import gates

from talvek_alg.QTollin.Crostin import Crostin


def best_of(repeat, run):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def measure(a, N, x, repeat):
    n = math.ceil(math.log(N, 2)) + (N & (N - 1) == 0)
    machine = CPUQVM()
    machine.init_qvm()
    qvec1, qvec2, qvec3 = machine.qAlloc_many(n), machine.qAlloc_many(n), machine.qAlloc_many(n)
    auxadd = machine.qAlloc_many(1)
    build_seconds, circuit = best_of(repeat, lambda: Crostin(a, N, qvec1, qvec2, qvec3, auxadd))
    prog = QProg() << bind_nonnegative_data(x, qvec1) << circuit
    run_seconds, result = best_of(repeat, lambda: machine.prob_run_dict(prog, qvec3, 1))
    value = int(next(iter(result)), 2)
    assert value == pow(a, x, N), (value, pow(a, x, N))
    print(f"a={a} N={N} x={x}: {3 * n + 1} qubits, {len(gates(circuit))} gates; "
          f"build {build_seconds * 1e3:.1f} ms, simulate {run_seconds * 1e3:.1f} ms "
          f"(result {value} = {a}**{x} mod {N})")
    machine.finalize()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--moduli", type=int, nargs="*", default=[11, 13, 29, 59],
                        help="moduli to run (base 2, exponent 4 for N = 11, else N - 2)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing (the best is shown)")
    args = parser.parse_args()
    for N in args.moduli:
        measure(2, N, 4 if N == 11 else N - 2, args.repeat)


if __name__ == "__main__":
    main()
