"""Seconds for work whose cost used to grow faster than its input: the unitarity check of a dense
oracle (now dim^2) and the text picture of a wide brickwork circuit (now linear in its size); and
sampling, whose cost grows with the distinct outcomes and not with the shots (a draw or two per
outcome), up to the largest shot count a 64-bit integer holds.

    python bench/bench_limits.py

The oracle is the discrete Fourier transform, dense and unitary, which numpy builds in a fraction
of the time the check takes (a random unitary's QR would take minutes at 12 qubits).
"""
import time

import numpy as np
from _timing import best_of
from talvek import CNOT, CPUQVM, H, QCircuit, QOracle, QProg, draw_qprog, measure_all


def fourier_matrix(n):
    """The 2^n x 2^n unitary discrete Fourier transform."""
    return np.fft.fft(np.eye(2 ** n), norm="ortho")


def main():
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(32000)
    for n in (10, 11, 12):
        start = time.perf_counter()
        u = fourier_matrix(n)
        built = time.perf_counter() - start
        print("QOracle check, %2d qubits: %.2f s (the matrix took %.2f s to build)"
              % (n, best_of(1, lambda: QOracle(q[:n], u)), built))
    for width in (4000, 16000, 32000):
        c = QCircuit()
        for start in (0, 1):
            for i in range(start, width - 1, 2):
                c << CNOT(q[i], q[i + 1])
        print("picture of a %5d-qubit brickwork: %.2f s" % (width, best_of(1, lambda: draw_qprog(c))))
    for qubits in (1, 22):
        bits = machine.cAlloc_many(qubits)
        prog = QProg() << H(q[:qubits]) << measure_all(q[:qubits], bits)
        for shots in (10 ** 6, 10 ** 9, 2 ** 62):
            print("%-4s shots over %2d qubits: %.2f s"
                  % ("10^%d" % round(np.log10(shots)) if shots < 2 ** 40 else "2^62", qubits,
                     best_of(1, lambda: machine.run_with_configuration(prog, bits, shots))))
    machine.finalize()


if __name__ == "__main__":
    main()
