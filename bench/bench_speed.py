"""Simulator speed figures: kernels by target qubit, fused against unfused circuits, and the cost
of a long program.

    python bench/bench_speed.py [kernels|circuits|program ...] [--sizes 20,24]

kernels   time per gate of H, RZ, CNOT, iSWAP and a dense 3-qubit oracle on each target qubit,
          at every size, with one thread and with every core (separate processes), against a
          parallel copy of the state timed in the same process.
circuits  a random layered circuit (a random rotation per qubit and a CNOT brick layer, 10
          layers), a QFT and a QAOA circuit (3-regular MaxCut, p = 2): passes over the state
          and time per gate, fused against unfused, at every size and every core.
program   a program of 10^6 gates on 4 qubits: peak memory of the process, time per run, and the
          time of lowering it with and without fusing (through the passes hook).

Each figure is the median of five measurements in one process, so a ratio compares runs made
under the same load. Kernel times are unfused gates (the fuser would merge a repeated gate).
"""
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

CORES = os.cpu_count()
DEFAULT_WIDTH = 3  # the fuser's default
WIDTHS = (1, 2, 3, 4, 5)  # 1: unfused


def _testing():
    from talvek.Talvek import _testing
    return _testing


def force_dense():
    """Every run on the dense state (runs from a basis state on many qubits would start sparse)."""
    t = _testing()
    if hasattr(t, "force_backend"):
        t.force_backend("dense")


def set_fusion(width):
    """Fusion width (1: off); False where the build has no fuser."""
    t = _testing()
    if not hasattr(t, "fusion_width"):
        return False
    t.fusion_width(width)
    return True


def _median_time(f, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def _random_unitary(dim, rng):
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def _kernel_gates(q, n, rng):
    from talvek import H, RZ, CNOT, iSWAP, QOracle

    dense3 = _random_unitary(8, rng)
    return {
        "H": lambda t: H(q[t]),
        "RZ": lambda t: RZ(q[t], 0.3),
        "CNOT": lambda t: CNOT(q[(t + 1) % n], q[t]),
        "iSWAP": lambda t: iSWAP(q[t], q[(t + 1) % n], 0.7),
        "dense3": lambda t: QOracle([q[t], q[(t + 1) % n], q[(t + 2) % n]], dense3),
    }


def kernels_child(sizes):
    from talvek import CPUQVM, QProg, I

    set_fusion(1)
    force_dense()
    rng = np.random.default_rng(7)
    for n in sizes:
        machine = CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(n)
        gates = _kernel_gates(q, n, rng)
        count = 4 if n >= 24 else 64  # enough gates that the base run is small beside them
        base = QProg()
        base << I(q)
        run = lambda prog: machine.prob_run_dict(prog, q[:1])
        run(base)  # the first run pays for touching the state's pages
        t_base = _median_time(lambda: run(base))
        t_copy = statistics.median(_testing().copy_seconds(n, 1) for _ in range(5))
        print(f"copy {n} - {t_copy:.6e}")
        targets = sorted({0, 1, 2, 3, 4, 8, 12, 16, n - 4, n - 1})
        for name, make in gates.items():
            for t in targets:
                prog = QProg()
                prog << I(q)
                for _ in range(count):
                    prog << make(t)
                run(prog)
                seconds = (_median_time(lambda: run(prog)) - t_base) / count
                print(f"{name} {n} {t} {seconds:.6e}")
        machine.finalize()
        sys.stdout.flush()


def _layered(q, n, rng, layers=10):
    from talvek import QCircuit, RX, RY, RZ, CNOT

    rotations = (RX, RY, RZ)
    c = QCircuit()
    for layer in range(layers):
        for j in range(n):
            c << rotations[rng.integers(3)](q[j], float(rng.uniform(-3, 3)))
        for j in range(layer % 2, n - 1, 2):
            c << CNOT(q[j], q[j + 1])
    return c


def _qaoa(q, n, rng, p=2):
    from talvek import QCircuit, H, RX, RZ, CNOT

    while True:
        stubs = rng.permutation(np.repeat(np.arange(n), 3))
        edges = {tuple(sorted(pair)) for pair in stubs.reshape(-1, 2).tolist()}
        if len(edges) == 3 * n // 2 and all(a != b for a, b in edges):
            break
    c = QCircuit()
    for j in range(n):
        c << H(q[j])
    for layer in range(p):
        for a, b in sorted(edges):
            c << CNOT(q[a], q[b]) << RZ(q[b], 0.4 + layer) << CNOT(q[a], q[b])
        for j in range(n):
            c << RX(q[j], 0.3 + layer)
    return c


def circuits_child(sizes):
    from talvek import CPUQVM, QProg, QFT, I

    rng = np.random.default_rng(11)
    t = _testing()
    force_dense()
    for n in sizes:
        machine = CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(n)
        circuits = {"layered": _layered(q, n, rng), "QFT": QFT(q), "QAOA": _qaoa(q, n, rng)}
        for name, circuit in circuits.items():
            prog = QProg()
            prog << I(q) << circuit
            gates = len(t.gates(circuit))
            run = lambda: machine.prob_run_dict(prog, q[:1])
            for width in WIDTHS:
                has_fuser = set_fusion(width)
                passes = t.passes(prog) if has_fuser else gates
                run()
                seconds = _median_time(run, 3 if n >= 24 else 5)
                print(f"{name} {n} {width} {gates} {passes} {seconds:.6e}")
                if not has_fuser:
                    break
            set_fusion(DEFAULT_WIDTH)
        machine.finalize()
        sys.stdout.flush()


def program_child():
    from talvek import CPUQVM, QProg, H, RZ, CNOT, RX

    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(4)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    prog = QProg()
    kinds = (lambda i: H(q[i % 4]), lambda i: RZ(q[i % 4], 0.1), lambda i: CNOT(q[i % 4], q[(i + 1) % 4]),
             lambda i: RX(q[(i + 2) % 4], 0.2))
    for i in range(10 ** 6):
        prog << kinds[i % 4](i)
    built = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    times = []
    for _ in range(3):
        t = time.perf_counter()
        machine.prob_run_dict(prog, q)
        times.append(time.perf_counter() - t)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"program built {(built - before) / 1024:.1f} MiB, peak over the build "
          f"{(peak - before) / 1024:.1f} MiB, first run {times[0]:.3f} s, "
          f"later runs {statistics.median(times[1:]):.3f} s")
    if set_fusion(1):
        t = _testing()
        lowered = _median_time(lambda: t.passes(prog))
        set_fusion(DEFAULT_WIDTH)
        fused = _median_time(lambda: t.passes(prog))
        print(f"   through the test hook: flattened and lowered {lowered:.3f} s, and fused {fused:.3f} s "
              f"(the fuser alone: {fused - lowered:.3f} s)")


def _child(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    return subprocess.run([sys.executable, __file__, "--child", *args], env=env, capture_output=True,
                          text=True, check=True).stdout


def kernels(sizes):
    rows = {}
    for threads in (1, CORES):
        for line in _child(["kernels", ",".join(map(str, sizes))], threads).splitlines():
            name, n, target, seconds = line.split()
            rows[threads, name, int(n), target] = float(seconds)
    for n in sizes:
        print(f"\n== kernels at {n} qubits: ms per gate (fraction of the copy rate); the gate reads "
              f"and writes the state once, a copy reads and writes it once")
        names = sorted({k[1] for k in rows if k[2] == n and k[1] != "copy"}, key=list(_KERNEL_ORDER).index)
        targets = sorted({int(k[3]) for k in rows if k[2] == n and k[1] != "copy"})
        for threads in (1, CORES):
            copy = rows[threads, "copy", n, "-"]
            print(f"-- {threads} thread(s), copy {copy * 1e3:.2f} ms")
            print(f"{'target':>6} " + " ".join(f"{name:>15}" for name in names))
            for t in targets:
                cells = []
                for name in names:
                    s = rows[threads, name, n, str(t)]
                    cells.append(f"{s * 1e3:8.2f} ({copy / s:4.2f})")
                print(f"{t:>6} " + " ".join(cells))
        print(f"-- speed-up of {CORES} threads over 1 (median over targets; copy "
              f"{rows[1, 'copy', n, '-'] / rows[CORES, 'copy', n, '-']:.2f})")
        for name in names:
            ratios = [rows[1, name, n, str(t)] / rows[CORES, name, n, str(t)] for t in targets]
            print(f"{name:>8} {statistics.median(ratios):5.2f}  (min {min(ratios):.2f})")


_KERNEL_ORDER = ("H", "RZ", "CNOT", "iSWAP", "dense3")


def circuits(sizes):
    rows = {}
    for line in _child(["circuits", ",".join(map(str, sizes))], CORES).splitlines():
        name, n, width, gates, passes, seconds = line.split()
        rows[name, int(n), int(width)] = (int(gates), int(passes), float(seconds))
    widths = sorted({k[2] for k in rows})
    print(f"\n== circuits, {CORES} threads: passes over the state and ms per gate by fusion width "
          f"(1: unfused); speed-up of width {DEFAULT_WIDTH} over unfused")
    print(f"{'circuit':>8} {'n':>3} {'gates':>6} " + " ".join(f"{'w' + str(w):>15}" for w in widths) + f" {'speed-up':>8}")
    for name in ("layered", "QFT", "QAOA"):
        for n in sizes:
            gates = rows[name, n, 1][0]
            cells = [f"{rows[name, n, w][1]:>5} {rows[name, n, w][2] / gates * 1e3:7.3f}ms" for w in widths]
            best = rows.get((name, n, DEFAULT_WIDTH), rows[name, n, 1])
            print(f"{name:>8} {n:>3} {gates:>6} " + " ".join(cells) + f" {rows[name, n, 1][2] / best[2]:>8.2f}")


def main():
    args = sys.argv[1:]
    if args[:1] == ["--child"]:
        what = args[1]
        if what == "program":
            program_child()
        else:
            {"kernels": kernels_child, "circuits": circuits_child}[what]([int(s) for s in args[2].split(",")])
        return
    sizes = [20, 24]
    if "--sizes" in args:
        i = args.index("--sizes")
        sizes = [int(s) for s in args[i + 1].split(",")]
        del args[i:i + 2]
    parts = args or ["kernels", "circuits", "program"]
    print(f"load average before: {os.getloadavg()[0]:.1f} on {CORES} cores")
    if "kernels" in parts:
        kernels(sizes)
    if "circuits" in parts:
        circuits(sizes)
    if "program" in parts:
        print("\n== " + _child(["program"], CORES).strip())
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
