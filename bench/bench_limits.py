"""Seconds for work whose cost used to grow faster than its input: the unitarity check of a dense
oracle (now dim^2) and the text picture of a wide brickwork circuit (now linear in its size)."""
import time

import numpy as np
from talvek import CNOT, CPUQVM, QCircuit, QOracle, draw_qprog


def seconds(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def main():
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(32000)
    rng = np.random.default_rng(0)
    for n in (10, 11, 12):
        u = np.linalg.qr(rng.normal(size=(2 ** n, 2 ** (n + 1))).view(complex))[0]
        print("QOracle check, %2d qubits: %.2f s" % (n, seconds(lambda: QOracle(q[:n], u))))
    for width in (4000, 16000, 32000):
        c = QCircuit()
        for start in (0, 1):
            for i in range(start, width - 1, 2):
                c << CNOT(q[i], q[i + 1])
        print("picture of a %5d-qubit brickwork: %.2f s" % (width, seconds(lambda: draw_qprog(c))))
    machine.finalize()


if __name__ == "__main__":
    main()
