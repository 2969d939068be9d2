"""Build time and gate count of prepare_dicke_state (default n = 20, k = 10)."""
import argparse
import timeit

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
from talvek import CPUQVM
from talvek.testing import gates

from talvek_alg.Kestrin.halvory import prepare_dicke_state


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-n", type=int, default=20, help="number of qubits")
    parser.add_argument("-k", type=int, default=10, help="Hamming weight")
    parser.add_argument("--repeat", type=int, default=200, help="builds per timing")
    args = parser.parse_args()

    machine = CPUQVM()
    machine.init_qvm()
    qubits = machine.qAlloc_many(args.n)
    for compress in (True, False):
        build = lambda: prepare_dicke_state(qubits, args.k, compress)  # noqa: E731
        seconds = min(timeit.repeat(build, number=args.repeat, repeat=5)) / args.repeat
        count = len(gates(build()))
        print(f"n={args.n} k={args.k} compress={compress}: {count} gates, build {seconds * 1e6:.1f} us "
              f"({seconds * 1e6 * 100 / count:.1f} us per 100 gates)")
    machine.finalize()


if __name__ == "__main__":
    main()
