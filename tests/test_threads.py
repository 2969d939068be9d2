"""The thread pool: results identical at every thread count, kernels with per-thread scratch
against numpy (the team forced on, so that a busy machine does not send the passes to one
thread), the default thread count (environment, affinity, cgroup quota, a later OpenMP limit),
the team sized by the system's count of busy cores, the fallback to one thread fed made-up
measurements, and thread counts the system cannot give under an address-space cap."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import talvek
from talvek import CNOT, CPUQVM, H, QCircuit, QOracle, QProg, RX, RZ, I
from talvek.Talvek import _testing
from talvek.testing import force_backend, force_team, largest_team, load_source, state
from numpy_reference import PAULI_X, apply_gate, rotation

CPUS = os.cpu_count()


@pytest.fixture
def thread_count():
    """Sets the thread count for the test; every pass its work would share runs on the team."""
    before = talvek.get_num_threads()
    with force_team(True):
        yield talvek.set_num_threads
    talvek.set_num_threads(before)


def _random_unitary(rng, dim):
    z = rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def _permutation_matrix(order):
    m = np.zeros((len(order), len(order)), dtype=complex)
    m[order, np.arange(len(order))] = 1
    return m


CNOT_LOW_CONTROL = _permutation_matrix([0, 3, 2, 1])  # element 0 of its qubits the control


def _mixed_circuit(q, rng):
    """Rotations and CNOTs with a permutation oracle on 3 qubits and dense oracles on 5 and 6
    qubits (the kernels that gather groups into per-thread scratch), and its numpy state."""
    n = len(q)
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1
    prog = QProg() << I(q)
    steps = []
    for j in range(n):
        angle = float(rng.uniform(-3, 3))
        prog << RX(q[j], angle)
        steps.append((rotation(PAULI_X, angle), [j]))
    for targets, u in [([2, 9, 15], _permutation_matrix(rng.permutation(8))),
                       ([0, 3, 7, 12, 16], _random_unitary(rng, 32)),
                       ([1, 4, 5, 10, 13, 14], _random_unitary(rng, 64)),
                       ([16, 0, 8], _permutation_matrix(rng.permutation(8)))]:
        prog << QOracle([q[t] for t in targets], u) << CNOT(q[targets[0]], q[6])
        steps += [(u, targets), (CNOT_LOW_CONTROL, [targets[0], 6])]
    for u, targets in steps:
        psi = apply_gate(psi, u, [q[t] for t in targets], list(q))
    return prog, psi


def test_scratch_kernels_give_the_exact_state_at_every_thread_count(machine, thread_count):
    q = machine.qAlloc_many(17)
    prog, expected = _mixed_circuit(q, np.random.default_rng(4))
    states = []
    for threads in (1, 2, 8):
        thread_count(threads)
        states.append(state(prog, q, machine))
        assert np.allclose(states[-1], expected, atol=1e-10), threads
    assert all(np.array_equal(states[0], s) for s in states[1:])


@pytest.mark.parametrize("targets, control", [
    ([0, 3, 7, 12, 17], None),
    ([1, 4, 5, 10, 13, 16], 2),
    ([6, 0, 1, 2, 3, 4, 5], None),  # the lowest qubits, listed out of order
])
def test_a_dense_gate_wider_than_the_fixed_kernels_is_exact_on_every_team(machine, thread_count, targets, control):
    # Each thread gathers a group of amplitudes and its product into scratch of its own: threads
    # whose buffers overlapped would corrupt each other's groups.
    q = machine.qAlloc_many(18)
    rng = np.random.default_rng(len(targets))
    u = _random_unitary(rng, 2 ** len(targets))
    oracle = QOracle([q[t] for t in targets], u)
    prog = QProg() << I(q)
    psi = np.zeros(1 << len(q), dtype=complex)
    psi[0] = 1
    for qubit in q:
        angle = float(rng.uniform(-3, 3))
        prog << RX(qubit, angle)
        psi = apply_gate(psi, rotation(PAULI_X, angle), [qubit], list(q))
    if control is None:
        prog << oracle
        psi = apply_gate(psi, u, [q[t] for t in targets], list(q))
    else:
        prog << oracle.control([q[control]])
        controlled = np.eye(2 * len(u), dtype=complex)
        controlled[len(u):, len(u):] = u  # the control the highest bit
        psi = apply_gate(psi, controlled, [q[t] for t in targets] + [q[control]], list(q))
    for threads in (2, 3, CPUS):
        thread_count(threads)
        largest_team()
        assert np.allclose(state(prog, q, machine), psi, atol=1e-10), threads
        assert largest_team() == min(threads, CPUS, 16)  # 2^18 amplitudes give 16 threads work


def _layered(q, rng, layers=4):
    """Layers of random rotations on every qubit and a brick of CNOTs: every amplitude nonzero."""
    c = QCircuit()
    for layer in range(layers):
        for qubit in q:
            c << RX(qubit, float(rng.uniform(-3, 3))) << RZ(qubit, float(rng.uniform(-3, 3)))
        for j in range(layer % 2, len(q) - 1, 2):
            c << CNOT(q[j], q[j + 1])
    return c


def test_probabilities_are_identical_however_pieces_are_shared(machine, thread_count):
    # Many outcomes (each piece owns a block of them), few (fixed groups of rows) and one
    # measured qubit (fixed chunks of a sum), each run again at several counts: the pieces go to
    # whichever thread claims them first, so only a fixed order of additions gives equal results.
    q = machine.qAlloc_many(18)
    prog = QProg() << I(q) << _layered(q, np.random.default_rng(8))
    listed = [q[:14], q[3:12], q[17:]]
    results = []
    for threads in (1, 3, 8, 8, 8):
        thread_count(threads)
        results.append([machine.prob_run_dict(prog, register) for register in listed])
    assert all(r == results[0] for r in results[1:])


@pytest.mark.parametrize("off_by, accepted", [(0.0, True), (1e-6, False)])
def test_a_large_oracle_is_judged_the_same_at_every_thread_count(machine, thread_count, off_by, accepted):
    q = machine.qAlloc_many(9)  # 512 x 512: checked by probes, in parallel
    u = np.fft.fft(np.eye(512)) / np.sqrt(512)  # dense and unitary, and cheap to make
    u[100, 7] += off_by
    for threads in (1, 8):
        thread_count(threads)
        if accepted:
            QOracle(q, u)
        else:
            with pytest.raises(ValueError):
                QOracle(q, u)


@pytest.mark.parametrize("measurements, decisions", [
    # Passes that gain keep the team.
    ([(1, 2)] * 3, "TTT"),
    # A pass a little slower than its one-thread estimate: four passes alone, then a probe that gains.
    ([(2.2, 2), (1, 2), (1, 2)], "TSSSSTT"),
    # Probes that keep losing double the wait; a gain halves it.
    ([(2.2, 2)] * 3 + [(1, 2), (2.2, 2), (1, 2)], "T" + "S" * 4 + "T" + "S" * 8 + "T" + "S" * 16 + "TT" + "S" * 16 + "T"),
    # A single pass ten times slower than alone, among gains: a thread held up once costs the backoff.
    ([(20, 2), (1, 2)], "T" + "S" * 4 + "T"),
    ([(1, 2), (20, 2), (1, 2)], "TT" + "S" * 4 + "T"),
    # When the probe loses too, enough passes alone that its loss is a tenth of theirs.
    ([(20, 2), (20, 2), (1, 2)], "T" + "S" * 4 + "T" + "S" * 90 + "T"),
    # A gain between two losses makes the second a single one again.
    ([(20, 2), (1, 2), (20, 2), (1, 2)], "T" + "S" * 4 + "TT" + "S" * 4 + "T"),
    # A tie counts as a gain.
    ([(2, 2), (2, 2)], "TT"),
    # A pass that started or woke threads is not judged however slow: the next one is.
    ([(200, 2, True), (1, 2), (1, 2)], "TTT"),
    ([(200, 2, True), (2.2, 2), (1, 2)], "TT" + "S" * 4 + "T"),
    # Nor does it end a wait: after a loss the passes run alone, then a woken probe, then the judged one.
    ([(2.2, 2), (9, 1, True), (1, 2)], "T" + "S" * 4 + "TT"),
])
def test_the_team_falls_back_to_one_thread_while_it_loses(measurements, decisions):
    assert "".join("T" if d else "S" for d in _testing.team_decisions(measurements)) == decisions


@pytest.mark.parametrize("loss, first_gaps", [((2.2, 2), [4, 8, 16]), ((1e9, 1), [4, 1024, 1024]), ((1, 0), [4, 1024, 1024])])
def test_the_wait_between_probes_is_bounded(loss, first_gaps):
    decisions = _testing.team_decisions([loss] * 20)
    gaps = np.diff(np.flatnonzero(decisions)) - 1
    assert gaps.max() == 1024 and list(gaps[:3]) == first_gaps


@pytest.mark.parametrize("loadavg, own, others", [
    ("0.52 0.58 0.59 3/812 4321\n", 1, 2),
    ("0.52 0.58 0.59 3/812 4321\n", 3, 0),
    ("7.90 7.95 8.01 9/812 4321\n", 1, 8),
    ("7.90 7.95 8.01 9/812 4321\n", 8, 1),
    ("130.20 71.00 40.10 131/900 17\n", 0, 131),
    ("0.00 0.00 0.00 1/90 1", 5, 0),
    ("", 1, -1),
    ("0.52 0.58 0.59\n", 1, -1),
    ("0.52 0.58 0.59 x/812 4321\n", 1, -1),
    ("0.52 0.58 0.59 900/812 4321\n", 1, -1),
])
def test_the_threads_running_elsewhere_are_read_from_the_load_report(loadavg, own, others):
    assert _testing.runnable_elsewhere(loadavg, own) == others


def _cpu_times(*busy):
    """A per-CPU times report in which CPU i was busy busy[i] ticks (split over the fields that
    count: user, nice, system, irq, softirq, steal), beside fields that must not count."""
    lines = ["cpu  9 9 9 9 9 9 9 9 0 0"]
    lines += [f"cpu{i} {b - 6} 1 2 9999 77 1 1 1 40 0" for i, b in enumerate(busy)]
    return "\n".join(lines + ["intr 1 2 3", "ctxt 4"]) + "\n"


@pytest.mark.parametrize("after, cpus, own, cores", [
    # 100 ticks a second, over one second: a CPU busy throughout gained 100 ticks.
    ((100, 100, 100, 100), [0, 1], 0.0, 0),
    ((200, 200, 100, 100), [0, 1], 0.0, 2),
    ((200, 200, 100, 100), [2, 3], 0.0, 0),  # the busy cores are outside the mask
    ((200, 200, 100, 100), [0, 1], 1.0, 1),  # one of them was our own threads'
    ((200, 200, 100, 100), [0, 1], 3.0, 0),
    ((160, 130, 190, 100), [0, 1, 2], 0.0, 2),  # 1.8 cores, rounded
    ((140, 100, 100, 100), [0], 0.0, 0),  # under half a core
    ((100, 100, 100), [1, 3], 0.0, -1),  # a CPU the report lacks
])
def test_the_busy_cores_of_a_mask_are_read_from_the_per_cpu_times(after, cpus, own, cores):
    before = _cpu_times(100, 100, 100, 100)
    assert _testing.busy_cores_elsewhere(before, _cpu_times(*after), cpus, 1.0, own, 100) == cores
    if cores > 0:  # the same ticks over twice the time are half the cores
        assert _testing.busy_cores_elsewhere(before, _cpu_times(*after), cpus, 2.0, own / 2, 100) == round(cores / 2 + 1e-9)


@pytest.mark.parametrize("before, after", [("", _cpu_times(1, 1)), ("garbage\n", _cpu_times(1, 1))])
def test_unreadable_per_cpu_times_give_no_count(before, after):
    assert _testing.busy_cores_elsewhere(before, after, [0, 1], 1.0, 0.0, 100) == -1


MASKED_CORES = """
import os, time
from talvek import CPUQVM, QProg, I, RX
from talvek.testing import cpu_times_source, largest_team, load_source
from test_threads import _growing_cpu_times

machine = CPUQVM()
machine.init_qvm()
q = machine.qAlloc_many(20)
prog = QProg() << I(q)
for qubit in q:
    prog << RX(qubit, 0.3)
with load_source(LOADAVG), cpu_times_source(_growing_cpu_times(BUSY)):
    machine.prob_run_dict(prog, q[:2])  # opens the first window; the load report alone leaves one core
    largest_team()
    time.sleep(0.06)  # the window closes at the next pass, which sizes its team by it
    machine.prob_run_dict(prog, q[:2])
    print(largest_team())
"""


_AFFINITY = sorted(os.sched_getaffinity(0))
REPORTED_CPUS = range(max(CPUS, _AFFINITY[-1] + 1))
OURS = _AFFINITY[:max(2, len(_AFFINITY) // 2)]
THEIRS = [cpu for cpu in REPORTED_CPUS if cpu not in OURS]


def _growing_cpu_times(busy, readings=1000):
    """Per-CPU times reports, one a reading, in which the busy CPUs gain 10^9 ticks from one
    reading to the next (busy throughout, however long the window) and the others none."""
    return [_cpu_times(*(100 + 10 ** 9 * r * (cpu in busy) for cpu in REPORTED_CPUS)) for r in range(readings)]


@pytest.mark.skipif(len(_AFFINITY) < 2 or not THEIRS, reason="needs a mask of two CPUs that leaves some out")
@pytest.mark.parametrize("busy, team", [
    (THEIRS, len(OURS)),  # programs that cannot run on our cores do not size our team
    (OURS, 1),
    (OURS + THEIRS, 1),
    ([], len(OURS)),
], ids=["their cores busy", "our cores busy", "every core busy", "no core busy"])
def test_under_a_narrowed_mask_the_team_is_sized_by_the_masks_busy_cores(tmp_path, busy, team):
    # The load report counts two runnable threads for every CPU of the machine, so that only the
    # per-CPU times of the mask's own cores can leave room for a team. The child binds itself to
    # our cores before it loads the library, whose thread count then follows the mask.
    loadavg = tmp_path / "loadavg"
    loadavg.write_text(f"{CPUS}.00 {CPUS}.00 {CPUS}.00 {2 * CPUS + 1}/700 4242\n")
    settings = f"LOADAVG, BUSY = {str(loadavg)!r}, {busy}\n"
    assert int(_child(settings + textwrap.dedent(MASKED_CORES), preamble=f"import os; os.sched_setaffinity(0, {OURS})")) == team


@pytest.mark.parametrize("listed", [2, 14, 18])
def test_passes_run_alone_while_the_system_counts_every_core_busy(machine, tmp_path, listed):
    # The runnable threads of other programs cap the team from the first pass on, with nothing
    # timed: one for every core, beside as many of the pool's own as the machine has cores (the
    # report counts those too), leaves the calling thread alone.
    report = tmp_path / "loadavg"
    report.write_text(f"{CPUS}.00 {CPUS}.00 {CPUS}.00 {2 * CPUS}/700 4242\n")
    q = machine.qAlloc_many(18)
    prog = QProg() << I(q) << _layered(q, np.random.default_rng(2))
    with force_backend("dense"):
        expected = machine.prob_run_dict(prog, q[:listed])
        with load_source(str(report)):
            largest_team()
            assert machine.prob_run_dict(prog, q[:listed]) == expected
            assert largest_team() == 1
            with force_team(True):
                machine.prob_run_dict(prog, q[:listed])
                assert largest_team() == min(talvek.get_num_threads(), 16)


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize("self_cgroup, files, cpus", [
    ("0::/a/b\n", {}, 0),
    ("0::/a/b\n", {"a/b/cpu.max": "max 100000\n"}, 0),
    ("0::/a/b\n", {"a/b/cpu.max": "250000 100000\n"}, 3),
    ("0::/a/b\n", {"a/b/cpu.max": "400000 100000\n", "a/cpu.max": "150000 100000\n"}, 2),
    ("0::/\n", {"cpu.max": "100000 100000\n"}, 1),
    ("4:cpu,cpuacct:/job\n", {"cpu/job/cpu.cfs_quota_us": "-1\n", "cpu/job/cpu.cfs_period_us": "100000\n"}, 0),
    ("4:cpu,cpuacct:/job\n", {"cpu/job/cpu.cfs_quota_us": "50000\n", "cpu/job/cpu.cfs_period_us": "100000\n"}, 1),
    ("4:cpuacct:/job\n", {"cpu/job/cpu.cfs_quota_us": "50000\n", "cpu/job/cpu.cfs_period_us": "100000\n"}, 0),
    ("3:memory:/job\n0::/c\n", {"c/cpu.max": "600000 200000\n"}, 3),
    ("0::/c\n", {"c/cpu.max": "garbage\n"}, 0),
])
def test_the_cgroup_cpu_quota_is_read_from_either_hierarchy(tmp_path, self_cgroup, files, cpus):
    for name, text in files.items():
        _write(tmp_path / "root" / name, text)
    _write(tmp_path / "self", self_cgroup)
    assert _testing.cgroup_cpu_limit(str(tmp_path / "self"), str(tmp_path / "root")) == cpus


def _child(code, env_changes=None, preamble=""):
    """The stripped output of a fresh interpreter running `preamble` before importing talvek,
    then `code`; its exit status must be 0."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    env.update(env_changes or {})
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    script = textwrap.dedent(preamble) + "\nimport talvek\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


TWO_CPUS = sorted(os.sched_getaffinity(0))[:2]
QUOTA = _testing.cgroup_cpu_limit("/proc/self/cgroup", "/sys/fs/cgroup")
BUDGET = min(CPUS, len(os.sched_getaffinity(0)), QUOTA or CPUS)


@pytest.mark.parametrize("env, preamble, code, expected", [
    ({}, "", "print(talvek.get_num_threads())", BUDGET),
    ({"OMP_NUM_THREADS": "3"}, "", "print(talvek.get_num_threads())", min(3, CPUS)),
    ({}, f"import os; os.sched_setaffinity(0, {TWO_CPUS})", "print(talvek.get_num_threads())",
     min(len(TWO_CPUS), BUDGET)),
    # A limit given to the OpenMP runtime later, as thread-pool limiters do, binds the next run.
    ({}, "", """
        import ctypes
        print(talvek.get_num_threads(), end=" ")
        ctypes.CDLL("libgomp.so.1").omp_set_num_threads(1)
        print(talvek.get_num_threads())
        """, f"{BUDGET} 1"),
    # set_num_threads wins over all, up to the machine's CPUs.
    ({"OMP_NUM_THREADS": "1"}, "", "talvek.set_num_threads(2); print(talvek.get_num_threads())", min(2, CPUS)),
    ({}, "", "talvek.set_num_threads(4096); print(talvek.get_num_threads())", CPUS),
])
def test_the_default_thread_count_respects_what_the_process_may_use(env, preamble, code, expected):
    assert _child(code, env, preamble) == str(expected)


RUN_LAYERED = """
    import numpy as np
    from talvek import CPUQVM, QProg, I, RX, CNOT
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(18)
    prog = QProg() << I(q)
    for layer in range(3):
        for j, qubit in enumerate(q):
            prog << RX(qubit, 0.1 * j + layer)
        for j in range(layer % 2, 17, 2):
            prog << CNOT(q[j], q[j + 1])
    print(sorted(machine.prob_run_dict(prog, q[:3]).items()))
"""


@pytest.mark.parametrize("room_mib", [12, 160])
def test_thread_counts_the_system_refuses_under_an_address_space_cap_run_on_fewer(room_mib):
    # Every thread reserves address space for its stack: under a cap the system refuses threads
    # (after a few, or none), and the run goes on with the threads it has.
    cap = f"""
        import resource
        import numpy, talvek
        # Room for the state (4 MiB) and one or two stacks of 2 MiB, or for every thread.
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (used + {room_mib} * 2 ** 20, resource.RLIM_INFINITY))
    """
    expected = _child(RUN_LAYERED, {"OMP_NUM_THREADS": "1"})
    assert _child("talvek.set_num_threads(4096)\n" + textwrap.dedent(RUN_LAYERED), preamble=cap) == expected


MANY_SHORT_RUNS = """
import threading
import numpy as np
import talvek
from talvek import CPUQVM, QProg, I
from talvek.testing import force_team, state
from test_threads import _layered

SIZES = (15, 16, 17, 18, 15, 17)  # teams of 2, 4, 8 and 16 threads' work, piece counts changing each run


def states(runs):
    m = CPUQVM()
    m.init_qvm()
    q = m.qAlloc_many(max(SIZES))
    progs = {n: QProg() << I(q[:n]) << _layered(q[:n], np.random.default_rng(n), layers=3) for n in set(SIZES)}
    return [state(progs[n], q[:n], m) for n in (SIZES[r % len(SIZES)] for r in range(runs))]


talvek.set_num_threads(1)
expected = states(len(SIZES))
talvek.set_num_threads(THREADS)
force_team(True)
wrong = []


def runs():
    for r, amplitudes in enumerate(states(RUNS)):
        if not np.array_equal(amplitudes, expected[r % len(SIZES)]):
            wrong.append(r)


workers = [threading.Thread(target=runs) for _ in range(CALLERS)]
for w in workers:
    w.start()
for w in workers:
    w.join()
print(len(wrong))
"""


def test_short_runs_of_changing_sizes_from_many_callers_are_exact():
    # Runs of different sizes hand the pool passes of different piece counts in quick succession,
    # from whichever caller holds it; a piece of one pass run under another's fields, or a caller
    # let go before its pieces finish, changes amplitudes silently or crashes (in a child, so that
    # a crash is a failure). Each amplitude must equal the one-thread run's exactly.
    settings = f"THREADS, RUNS, CALLERS = {max(2, min(CPUS, 8))}, 60, 4\n"
    assert _child(settings + textwrap.dedent(MANY_SHORT_RUNS)) == "0"
