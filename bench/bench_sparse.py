"""Sparse against dense back end on reversible arithmetic, at 16, 24 and 32 qubits:
- Brellow: constant modular addition into each of several 7-bit registers (8 qubits with the
  overflow qubit), as the elliptic-curve circuits use it: each adder spreads its own register only;
- Brellow, whole run: one constant modular addition whose register is every qubit but one, so
  the Fourier adders spread the whole state (the dense back end's home ground);
- Gorstan: controlled constant modular multiplication (two registers, overflow and control);
and the 42-qubit sum of two 20-bit registers followed by a Fourier round trip on 12 qubits.

    python bench/bench_sparse.py [max_dense_qubits]

Each program loads a basis value, runs the circuit and reads the register's most probable value
(checked against the integer result). Dense runs above max_dense_qubits (default 24) and those
whose state does not fit in memory are left out.
"""
import sys
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
from talvek import CPUQVM, QAdder, QFT, QProg, X, bind_nonnegative_data
from talvek.testing import force_backend, last_backends
from talvek_alg.QTollin.Brellow import Brellow
from talvek_alg.QTollin.Gorstan import Gorstan

SIZES = (16, 24, 32)


def brellow_program(machine, qubits):
    """x_i + a_i mod N on qubits // 8 registers of 7 bits, each with its overflow qubit; the last
    register is read (a readout of every register would cost more than the run)."""
    N, registers = 127, qubits // 8
    q = machine.qAlloc_many(qubits)
    prog, sums = QProg(), []
    for i in range(registers):
        register, overflow = q[8 * i:8 * i + 7], q[8 * i + 7:8 * i + 8]
        x, a = (37 * i + 11) % N, (53 * i + 29) % N
        prog << bind_nonnegative_data(x, register) << Brellow(a, N, register, overflow)
        sums.append((x + a) % N)
    return prog, q[8 * registers - 8:8 * registers - 1], sums[-1]


def whole_brellow_program(machine, qubits):
    """x + a mod N on an n-bit register and its overflow qubit: n + 1 qubits."""
    n = qubits - 1
    N, a, x = 2 ** n - 1, 2 ** n // 3, 2 ** n // 2 + 5
    q = machine.qAlloc_many(qubits)
    prog = QProg() << bind_nonnegative_data(x, q[:n]) << Brellow(a, N, q[:n], q[n:])
    return prog, q[:n], (x + a) % N


def gorstan_program(machine, qubits):
    """a x mod N under a control qubit set to 1: two n-bit registers, overflow and control."""
    n = (qubits - 2) // 2
    N, a, x = 2 ** n - 1, 5, 2 ** n // 3
    q = machine.qAlloc_many(qubits)
    control = q[2 * n + 1]
    circuit = Gorstan(a, N, q[:n], q[n:2 * n], q[2 * n:2 * n + 1]).control([control])
    prog = QProg() << X(control) << bind_nonnegative_data(x, q[:n]) << circuit
    return prog, q[:n], a * x % N


def adder_program(machine, qubits):
    """Two 20-bit registers added with QAdder, then QFT and its dagger on 12 qubits of the sum."""
    a, b, work, carry = machine.qAlloc_many(20), machine.qAlloc_many(20), machine.qAlloc(), machine.qAlloc()
    x, y = 987654, 456789
    prog = QProg() << bind_nonnegative_data(x, a) << bind_nonnegative_data(y, b) << QAdder(a, b, work, carry)
    prog << QFT(a[4:16]) << QFT(a[4:16]).dagger()
    return prog, a + [carry], x + y


def timed_run(build, qubits, backend):
    machine = CPUQVM()
    machine.init_qvm()
    prog, register, expected = build(machine, qubits)
    with force_backend(backend):
        start = time.perf_counter()
        try:
            result = machine.prob_run_dict(prog, register, 1)
        except MemoryError:
            return None, "does not fit"
        seconds = time.perf_counter() - start
        used = last_backends()
    value = int(next(iter(result)), 2)
    assert value == expected, (build.__name__, qubits, backend, value, expected)
    machine.finalize()
    return seconds, "+".join(used)


def report(name, build, qubits, backends):
    for backend in backends:
        seconds, used = timed_run(build, qubits, backend)
        figure = "%10.4f s" % seconds if seconds is not None else "%12s" % "-"
        print("%-18s %3d qubits  %-7s %s  (%s)" % (name, qubits, backend, figure, used), flush=True)


def main():
    max_dense = int(sys.argv[1]) if len(sys.argv) > 1 else 24
    programs = (("Brellow", brellow_program), ("Brellow, whole run", whole_brellow_program),
                ("Gorstan", gorstan_program))
    for name, build in programs:
        for qubits in SIZES:
            backends = ["sparse", "dense", "auto"] if qubits <= max_dense else ["sparse", "auto"]
            report(name, build, qubits, backends)
    report("QAdder", adder_program, 42, ["sparse", "auto"])


if __name__ == "__main__":
    main()
