"""State-vector kernel figures: time per gate, bandwidth against a plain copy, and the cost of
one small kernel entry.

    python bench/bench_simulator.py [max_qubits]

Each gate class is timed at 16, 20, 24 and 26 qubits (up to max_qubits, default 24: 26 takes
several minutes), once with one thread and once with every core (separate processes,
OMP_NUM_THREADS), on the dense state vector (forced: a program that stays near a basis state
would otherwise run on the sparse state, and the figures would not be the kernels'). Rows are
printed as each child measures them. Bandwidth counts the whole state read and written once per
gate (2 * 16 * 2^n bytes), so gates that touch only part of the state (diagonal and controlled
ones) show above the copy rate, as do states small enough to stay in cache.
Gates are not fused into blocks here (fusion would merge a run of RZ into one pass), so each time
is one kernel pass.
The copy is a parallel copy of a buffer of the same size, timed in the same process. A time too
small to tell from the timer's noise is reported as such, not as a figure.
"""
import os
import subprocess
import sys
import time

from _timing import best_of

DEFAULT_MAX_QUBITS = 24

SIZES = (16, 20, 24, 26)


def _gate_programs(n, counts):
    from talvek import CPUQVM, QProg, H, RZ, CNOT, Toffoli, RY, I

    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(n)
    builders = {
        "H": lambda i: H(q[i % n]),
        "RZ": lambda i: RZ(q[i % n], 0.1 + i),
        "CNOT": lambda i: CNOT(q[i % n], q[(i + 1) % n]),
        "Toffoli": lambda i: Toffoli(q[i % n], q[(i + 1) % n], q[(i + 2) % n]),
        "CRY": lambda i: RY(q[i % n], 0.2 + i).control(q[(i + 3) % n]),
    }
    programs = {}
    for name, make in builders.items():
        for count in counts:
            prog = QProg()
            prog << I(q)
            for i in range(count):
                prog << make(i)
            programs[name, count] = prog
    return machine, q, programs


def measure_sizes(max_qubits):
    """Runs in a child process: prints one line per (size, gate) plus the copy figure."""
    from talvek.Talvek import _testing
    from talvek.testing import force_backend

    force_backend("dense")
    _testing.fusion_width(1)
    for n in SIZES:
        if n > max_qubits:
            break
        # The time per gate is the difference between a short and a long program of the same
        # gates over the difference in gate count, so allocation and read-out cancel.
        short, long_ = (10, 30) if n >= 24 else (20, 100)
        repeat = 5 if n <= 20 else 2
        machine, q, programs = _gate_programs(n, (short, long_))
        t_copy = _testing.copy_seconds(n, repeat)
        bytes_per_gate = 2 * 16 * 2 ** n
        print(f"{n} copy {t_copy:.6e} {bytes_per_gate / t_copy:.4e}")
        for name in ("H", "RZ", "CNOT", "Toffoli", "CRY"):
            run = lambda prog: best_of(repeat, lambda: machine.prob_run_dict(prog, q[:1]))
            t = (run(programs[name, long_]) - run(programs[name, short])) / (long_ - short)
            print(f"{n} {name} {t:.6e} {bytes_per_gate / t if t > 0 else 0:.4e}")
        machine.finalize()


def kernel_entry_us(repeat=2000):
    from talvek import CPUQVM, QCircuit, QProg, U1, U2, CNOT, measure_all

    def entry():
        machine = CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(2)
        c = machine.cAlloc_many(2)
        circ = QCircuit()
        for i in range(8):
            circ << U2(q[i % 2], 0.1 * i, 0.2) << U1(q[(i + 1) % 2], 0.3 * i) << CNOT(q[i % 2], q[(i + 1) % 2])
        circ << U2(q[0], 0.0, 3.14159) << U2(q[1], 0.0, 3.14159)
        prog = QProg()
        prog << circ << measure_all(q, c)
        machine.run_with_configuration(prog, c, 1024)
        machine.finalize()

    for _ in range(50):
        entry()
    t = time.perf_counter()
    for _ in range(repeat):
        entry()
    return (time.perf_counter() - t) / repeat * 1e6


def print_row(n, name, seconds, bandwidth, copy_bandwidth):
    if seconds <= 0:
        print(f"{n:>6} {name:>8} {'below the timer noise':>30}")
    else:
        print(f"{n:>6} {name:>8} {seconds * 1e3:>10.3f}ms {bandwidth / 1e9:>8.2f} {bandwidth / copy_bandwidth:>8.2f}")


def measure_threads(label, threads, max_qubits):
    """Runs the child with `threads` threads, printing its rows as they come."""
    print(f"\n== {label}")
    print(f"{'qubits':>6} {'gate':>8} {'time/gate':>12} {'GB/s':>8} {'vs copy':>8}")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    copy_bandwidth = {}
    with subprocess.Popen([sys.executable, __file__, "--child", str(max_qubits)], env=env,
                          stdout=subprocess.PIPE, text=True) as child:
        for line in child.stdout:
            n, name, seconds, bandwidth = line.split()
            if name == "copy":
                copy_bandwidth[n] = float(bandwidth)
            print_row(n, name, float(seconds), float(bandwidth), copy_bandwidth[n])
    if child.returncode:
        raise SystemExit(f"the {label} measurement failed (exit status {child.returncode})")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        measure_sizes(int(sys.argv[2]))
        return
    max_qubits = int(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_MAX_QUBITS
    cores = os.cpu_count()
    for label, threads in (("1 thread", 1), (f"{cores} threads", cores)):
        measure_threads(label, threads, max_qubits)
    print(f"\nkernel entry (machine, 2 qubits, 26 gates, 1024 shots, finalize): {kernel_entry_us():.1f} us")


if __name__ == "__main__":
    main()
