"""Elliptic-curve point routines at the primes they are meant for: point addition (corlith) at
p = 251, 27 qubits, and point doubling (marlith) at p = 61 and p = 127, 27 and 31 qubits. The
target is each call in under 5 s.

    python bench/bench_curves.py
    python bench/bench_curves.py --add 11 31 --double 11 13 --repeat 1

A call creates its machine, composes the circuit (P loaded, the other point as constants) and
runs the whole program twice, once per register read. The script prints, per prime and point,
the qubits, the whole call's time, the time of composing alone (the same call on a machine whose
runs answer without simulating) and the result, checked against the textbook chord and tangent
rules on y^2 = x^3 + 2x + 3.

The programs keep the state at a basis state except inside the Fourier adders, which is what the
sparse back end runs fast. A dense state vector of 27 qubits takes 2 GiB and hours, one of 31
qubits 32 GiB: without the sparse back end (probed as talvek.testing.force_backend) the script
skips every size above --dense-limit qubits and says so.
"""
import argparse
import contextlib
import io
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import talvek.testing
from talvek import CPUQVM

from talvek_alg.QTollin import corlith as corlith_module
from talvek_alg.QTollin import marlith as marlith_module

A, B = 2, 3


def curve_points(p):
    return [(x, y) for x in range(p) for y in range(1, p) if (y * y - x ** 3 - A * x - B) % p == 0]


def ec_add(p, P, Q):
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2 and (y1 + y2) % p == 0:
        return [0, 0]
    if P == Q:
        slope = (3 * x1 * x1 + A) * pow(2 * y1, -1, p) % p
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (slope * slope - x1 - x2) % p
    return [x3, (slope * (x1 - x3) - y1) % p]


class ComposeOnly(CPUQVM):
    """A machine whose runs answer at once: the call then costs its composition alone."""

    def prob_run_dict(self, prog, qubits, select=-1):
        return {"0" * len(qubits): 1.0}


def seconds(call, repeat):
    best = float("inf")
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            result = call()
            best = min(best, time.perf_counter() - start)
    return best, result


def compose_seconds(module, call, repeat):
    real = module.CPUQVM
    module.CPUQVM = ComposeOnly
    try:
        return seconds(call, repeat)[0]
    finally:
        module.CPUQVM = real


def measure(module, routine, p, operands, qubits, repeat):
    call = lambda: routine(p, A, B, *[list(point) for point in operands])
    total, result = seconds(call, repeat)
    compose = compose_seconds(module, call, repeat)
    expected = ec_add(p, operands[0], operands[-1])
    verdict = "ok" if result == expected else f"WRONG, expected {expected}"
    name = "P+Q" if len(operands) == 2 else "2P"
    points = ", ".join(f"({x}, {y})" for x, y in operands)
    print(f"{routine.__name__} p={p} {points}: {qubits} qubits, {total:.3f} s "
          f"(composing {compose:.3f} s); {name}=({result[0]}, {result[1]}) {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--add", type=int, nargs="*", default=[251], help="primes for point addition")
    parser.add_argument("--double", type=int, nargs="*", default=[61, 127], help="primes for point doubling")
    parser.add_argument("--repeat", type=int, default=3, help="calls per timing (the best is shown)")
    parser.add_argument("--dense-limit", type=int, default=21,
                        help="without the sparse back end, the most qubits to try (default 21, some 16 s a call)")
    args = parser.parse_args()
    sparse = hasattr(talvek.testing, "force_backend")
    print(f"back end: {'sparse available' if sparse else 'dense only (no talvek.testing.force_backend)'}")
    cases = [(corlith_module, corlith_module.corlith, p, 3, True) for p in args.add]
    cases += [(marlith_module, marlith_module.marlith, p, 4, False) for p in args.double]
    for module, routine, p, registers, adds in cases:
        qubits = registers * p.bit_length() + 3
        if not sparse and qubits > args.dense_limit:
            print(f"{routine.__name__} p={p}: {qubits} qubits, skipped: a dense state needs "
                  f"{2 ** qubits * 16 / 2 ** 30:g} GiB and the sparse back end is missing")
            continue
        points = curve_points(p)
        operand_sets = [(points[0], points[len(points) // 2])] if adds else [(points[0],), (points[-1],)]
        for operands in operand_sets:
            measure(module, routine, p, operands, qubits, args.repeat)


if __name__ == "__main__":
    main()
