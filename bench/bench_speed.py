"""Simulator speed figures: kernels by target qubit, fused against unfused circuits, and the cost
of a long program.

    python bench/bench_speed.py [kernels|circuits|program|threads|loaded|fresh|pinned ...] [--sizes 20,24] [--processes 6]

kernels   time per gate of H, RZ, CNOT, iSWAP and a dense 3-qubit oracle on each target qubit,
          at every size, with one thread and with every core (separate processes), against a
          parallel copy of the state timed in the same process.
circuits  a random layered circuit (a random rotation per qubit and a CNOT brick layer, 10
          layers), a QFT and a QAOA circuit (3-regular MaxCut, p = 2): passes over the state
          and time per gate, fused against unfused, at every size and every core.
program   a program of 10^6 gates on 4 qubits: peak memory of the process, time per run, and the
          time of lowering it with and without fusing (through the passes hook).
threads   the default thread setting against one thread, side by side in one process: a warm
          QAOA loss (3-regular MaxCut, p = 2) at 16 and 20 qubits and the layered circuit at 20.
loaded    the same comparison while one spinning process per core keeps every core busy, as on a
          shared machine (the spinners are ended by pid afterwards).
fresh     the first five runs of fresh processes, as a user's program meets the simulator: the
          layered circuit (probabilities of two qubits) at 20, 22 and 24 qubits (or --sizes), a
          process with the default thread setting and one with OMP_NUM_THREADS=1 on each of
          --processes circuits (6 by default): each pair's speed-up, their median, and each
          process's slowest run over its fastest.
pinned    a process bound to the first half of the cores (as a job scheduler binds a job) runs the
          layered circuit at 21 qubits (or the first of --sizes), first with nothing else running,
          then beside two spinning processes bound to each core of the other half: each run's time
          and team, with the default thread setting and with one thread.

Each figure is the median of a few measurements in one process, so a ratio compares runs made
under the same load. Kernel times are unfused gates (the fuser would merge a repeated gate); a
gate whose time does not stand out of the run's own noise is shown as "noise", not as a figure.
Lines are printed as the measurements are made; the tables follow at the end of each part.
"""
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

CORES = os.cpu_count()
WIDTHS = (1, 2, 3, 4, 5)  # 1: unfused


def _testing():
    from talvek.Talvek import _testing
    return _testing


# The fuser's default width, read before any part of the bench changes it.
DEFAULT_WIDTH = _testing().fusion_width()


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
        count = 16 if n >= 24 else 64  # enough gates that the base run is small beside them
        repeat = 3 if n >= 24 else 5
        base = QProg()
        base << I(q)
        run = lambda prog: machine.prob_run_dict(prog, q[:1])
        run(base)  # the first run pays for touching the state's pages
        t_base = _median_time(lambda: run(base), repeat)
        t_copy = statistics.median(_testing().copy_seconds(n, 1) for _ in range(5))
        print(f"copy {n} - {t_copy:.6e}", flush=True)
        targets = sorted({0, 1, 2, 3, 4, 8, 12, 16, n - 4, n - 1})
        for name, make in gates.items():
            for t in targets:
                prog = QProg()
                prog << I(q)
                for _ in range(count):
                    prog << make(t)
                run(prog)
                seconds = (_median_time(lambda: run(prog), repeat) - t_base) / count
                print(f"{name} {n} {t} {seconds:.6e}" if seconds > 0 else f"{name} {n} {t} noise", flush=True)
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


def _regular_graph(n, rng):
    """The edges of a random 3-regular graph on n vertices."""
    while True:
        stubs = rng.permutation(np.repeat(np.arange(n), 3))
        edges = {tuple(sorted(pair)) for pair in stubs.reshape(-1, 2).tolist()}
        if len(edges) == 3 * n // 2 and all(a != b for a, b in edges):
            return sorted(edges)


def _qaoa_circuit(q, edges, gammas, betas):
    from talvek import QCircuit, H, RX, RZ, CNOT

    c = QCircuit()
    for qubit in q:
        c << H(qubit)
    for gamma, beta in zip(gammas, betas):
        for a, b in edges:
            c << CNOT(q[a], q[b]) << RZ(q[b], float(gamma)) << CNOT(q[a], q[b])
        for qubit in q:
            c << RX(qubit, float(beta))
    return c


def _qaoa(q, n, rng, p=2):
    return _qaoa_circuit(q, _regular_graph(n, rng), [0.4 + layer for layer in range(p)],
                         [0.3 + layer for layer in range(p)])


def _qaoa_loss(machine, q, edges):
    """loss(angles): minus the expected cut of the QAOA state (p = 2), built and run afresh on
    every call, as an optimiser calls it."""
    from talvek import QProg

    index = np.arange(2 ** len(q))
    cut = sum(((index >> a) ^ (index >> b)) & 1 for a, b in edges)

    def loss(angles):
        amplitudes = _testing().state(QProg() << _qaoa_circuit(q, edges, angles[:2], angles[2:]), q, machine)
        return -float(np.abs(amplitudes) ** 2 @ cut)
    return loss


def threads_child():
    import talvek
    from talvek import CPUQVM, QProg, I

    force_dense()
    default = talvek.get_num_threads()
    rng = np.random.default_rng(5)
    cases = []
    for n in (16, 20):
        machine = CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(n)
        loss, angles = _qaoa_loss(machine, q, _regular_graph(n, rng)), rng.uniform(0, np.pi, 4)
        cases.append((f"QAOA loss, {n} qubits", lambda loss=loss, angles=angles: loss(angles)))
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(20)
    prog = QProg() << I(q) << _layered(q, 20, rng)
    cases.append(("layered, 20 qubits", lambda: machine.prob_run_dict(prog, q[:1])))
    print(f"{'':>22} {str(default) + ' threads (default)':>22} {'1 thread':>12} {'ratio':>7}", flush=True)
    for name, run in cases:
        run()  # warm: the state's pages touched, the pool started
        times = {default: [], 1: []}
        for _ in range(5):
            for threads in times:  # alternated, so that both see the same load
                talvek.set_num_threads(threads)
                t = time.perf_counter()
                run()
                times[threads].append(time.perf_counter() - t)
        many, one = statistics.median(times[default]), statistics.median(times[1])
        print(f"{name:>22} {many * 1e3:19.2f} ms {one * 1e3:9.2f} ms {many / one:7.2f}", flush=True)


def threads():
    print("\n== the default thread setting against one thread (median of 5 each, alternated)")
    _child(["threads"])


def loaded():
    print(f"\n== the same with one spinning process per core ({CORES})")
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(CORES)]
    try:
        time.sleep(1)
        _child(["threads"])
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def pinned_child(n):
    """Runs of the layered circuit on n qubits, bound to the CPUs given in the environment: each
    run's seconds and largest team, four with the default thread setting, then four on one thread."""
    import talvek
    from talvek import CPUQVM, QProg, I
    from talvek.testing import largest_team

    force_dense()
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(n)
    prog = QProg() << I(q) << _layered(q, n, np.random.default_rng(3))
    for threads in (talvek.get_num_threads(), 1):
        talvek.set_num_threads(threads)
        largest_team()
        runs = []
        for _ in range(4):
            t = time.perf_counter()
            machine.prob_run_dict(prog, q[:2])
            runs.append((time.perf_counter() - t, largest_team()))
        print(f"{threads:>2} thread(s): runs " + " ".join(f"{s:6.3f} s" for s, _ in runs) +
              f"; teams {[team for _, team in runs]}; best {min(s for s, _ in runs):.3f} s", flush=True)


def pinned(n):
    cpus = sorted(os.sched_getaffinity(0))
    ours, theirs = cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]
    if not theirs:
        print("\n== pinned: needs two cores or more")
        return
    spin = "import os, sys; os.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True: pass"
    for spinning in (0, 2):
        print(f"\n== bound to cores {ours}, {spinning} spinning processes on each of cores {theirs}")
        spinners = [subprocess.Popen([sys.executable, "-c", spin, str(cpu)]) for cpu in theirs for _ in range(spinning)]
        try:
            time.sleep(1 if spinners else 0)
            _child(["pinned", str(n), ",".join(map(str, ours))])
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()


FRESH_RUNS = 5


def fresh_child(n, seed):
    """The seconds of each of the first runs of this process: the layered circuit on n qubits
    made from `seed`, probabilities of two qubits, the back end chosen as for any program."""
    from talvek import CPUQVM, QProg, I

    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(n)
    prog = QProg() << I(q) << _layered(q, n, np.random.default_rng(seed))
    for _ in range(FRESH_RUNS):
        t = time.perf_counter()
        machine.prob_run_dict(prog, q[:2])
        print(f"{time.perf_counter() - t:.6e}", flush=True)


def _fresh_times(n, seed, threads):
    """The run times of a fresh process (fresh_child); `threads` sets OMP_NUM_THREADS (None: the
    default setting, whatever the environment held)."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    done = subprocess.run([sys.executable, __file__, "--child", "fresh", str(n), str(seed)], env=env,
                          stdout=subprocess.PIPE, text=True, check=True)
    return [float(line) for line in done.stdout.split()]


def fresh(sizes, processes):
    print(f"\n== the first {FRESH_RUNS} runs of fresh processes: the layered circuit (10 layers), probabilities of two "
          f"qubits; for each of {processes} random circuits a process with the default thread setting and one with "
          f"OMP_NUM_THREADS=1, one after the other (which goes first alternates)")
    print("   speed-up: the one-thread process's total over the default one's; spread: a process's slowest run over its "
          "fastest")
    for n in sizes:
        print(f"-- {n} qubits, load average {os.getloadavg()[0]:.1f} before")
        print(f"{'circuit':>8} {'default: runs (ms)':>40} {'spread':>7} {'one thread: runs (ms)':>46} {'spread':>7} "
              f"{'speed-up':>8}", flush=True)
        speedups, spreads = [], []
        for seed in range(processes):
            order = (None, 1) if seed % 2 == 0 else (1, None)
            times = {threads: _fresh_times(n, seed, threads) for threads in order}
            many, one = times[None], times[1]
            speedups.append(sum(one) / sum(many))
            spreads.append(max(many) / min(many))
            cells = [" ".join(f"{t * 1e3:7.1f}" for t in runs) + f" {max(runs) / min(runs):7.2f}" for runs in (many, one)]
            print(f"{seed:>8} {cells[0]:>48} {cells[1]:>54} {speedups[-1]:8.2f}", flush=True)
        print(f"   {n} qubits: median speed-up {statistics.median(speedups):.2f}x (from {min(speedups):.2f} to "
              f"{max(speedups):.2f}); spread of the default processes at most {max(spreads):.2f}; load average "
              f"{os.getloadavg()[0]:.1f} after", flush=True)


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
                print(f"{name} {n} {width} {gates} {passes} {seconds:.6e}", flush=True)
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


def _child(args, threads=None):
    """The lines a child run of this script prints, echoed as they arrive; `threads` sets
    OMP_NUM_THREADS (None: the default setting)."""
    env = dict(os.environ)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    lines = []
    with subprocess.Popen([sys.executable, "-u", __file__, "--child", *args], env=env, stdout=subprocess.PIPE,
                          text=True) as child:
        for line in child.stdout:
            print(f"   [{threads or 'default'} thread(s)] {line.rstrip()}", flush=True)
            lines.append(line)
    if child.returncode:
        raise subprocess.CalledProcessError(child.returncode, child.args)
    return "".join(lines)


def kernels(sizes):
    rows = {}
    for threads in (1, CORES):
        for line in _child(["kernels", ",".join(map(str, sizes))], threads).splitlines():
            name, n, target, seconds = line.split()
            rows[threads, name, int(n), target] = float("nan") if seconds == "noise" else float(seconds)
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
                    cells.append(f"{s * 1e3:8.2f} ({copy / s:4.2f})" if s == s else f"{'noise':>15}")
                print(f"{t:>6} " + " ".join(cells))
        print(f"-- speed-up of {CORES} threads over 1 (median over targets; copy "
              f"{rows[1, 'copy', n, '-'] / rows[CORES, 'copy', n, '-']:.2f})")
        for name in names:
            ratios = [rows[1, name, n, str(t)] / rows[CORES, name, n, str(t)] for t in targets]
            ratios = [r for r in ratios if r == r]  # figures lost in noise are left out
            if ratios:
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
        if what in ("program", "threads"):
            {"program": program_child, "threads": threads_child}[what]()
        elif what == "fresh":
            fresh_child(int(args[2]), int(args[3]))
        elif what == "pinned":
            os.sched_setaffinity(0, [int(cpu) for cpu in args[3].split(",")])
            pinned_child(int(args[2]))
        else:
            {"kernels": kernels_child, "circuits": circuits_child}[what]([int(s) for s in args[2].split(",")])
        return
    sizes, fresh_sizes, processes = [20, 24], [20, 22, 24], 6
    if "--sizes" in args:
        i = args.index("--sizes")
        sizes = fresh_sizes = [int(s) for s in args[i + 1].split(",")]
        del args[i:i + 2]
    if "--processes" in args:
        i = args.index("--processes")
        processes = int(args[i + 1])
        del args[i:i + 2]
    parts = args or ["kernels", "circuits", "program", "threads", "loaded", "fresh"]
    print(f"load average before: {os.getloadavg()[0]:.1f} on {CORES} cores")
    if "kernels" in parts:
        kernels(sizes)
    if "circuits" in parts:
        circuits(sizes)
    if "program" in parts:
        print("\n== a program of 10^6 gates on 4 qubits")
        _child(["program"], CORES)
    if "threads" in parts:
        threads()
    if "loaded" in parts:
        loaded()
    if "fresh" in parts:
        fresh(fresh_sizes, processes)
    if "pinned" in parts:
        pinned(sizes[0] if "--sizes" in sys.argv else 21)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
