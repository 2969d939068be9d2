"""The framework's refusals and texts where a caller asks for too much or passes text, numbers or
arrays it cannot take: memory-bound cases run in a child process under an address-space limit, so
a refusal that failed would end there and not in the test runner."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from talvek import QCircuit, QOracle, X, PauliOperator, Zederi, draw_qprog, convert_qprog_to_corvaneir
from talvek.Talvek import _testing
from talvek.testing import unitary

LIMIT = 3 << 30  # address space of a child process


def run_limited(code):
    """Runs `code` in a child Python whose address space is limited to LIMIT bytes."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("a sanitizer build reserves more address space than the limit")
    prologue = "import resource; resource.setrlimit(resource.RLIMIT_AS, (%d, %d))\n" % (LIMIT, LIMIT)
    done = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_corvaneir_text_of_a_reused_dense_oracle_is_refused_before_it_is_written():
    out = run_limited("""
        import numpy as np
        from talvek import CPUQVM, QCircuit, QOracle, convert_qprog_to_corvaneir
        from talvek.Talvek import _testing
        m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(6)
        c = QCircuit() << QOracle(q, np.fft.fft(np.eye(64)) / 8)   # dense: 4096 entries
        needed = 2 * 50 * 4096                                     # bytes of text per use, at least
        while needed < 4 * _testing.available_memory():
            c = QCircuit() << c << c
            needed *= 2
        try:
            convert_qprog_to_corvaneir(c, m)
        except MemoryError as e:
            print(e)
    """)
    assert "the CorvaneIR text of" in out and "instructions needs" in out


def test_circuit_beyond_2_64_gates_is_refused_with_its_count(qubits):
    c = X(qubits[0])
    for _ in range(65):
        c = QCircuit() << c << c
    assert repr(c).startswith("<QCircuit: 3.6893488147419103e+19 gates")
    with pytest.raises(MemoryError, match=r"a circuit of 3\.6893488147419103e\+19 gates needs"):
        draw_qprog(c)


def test_measured_frequencies_walk_the_measurements_instead_of_flattening_the_program():
    # 2^20 copies of a measured flip: 2^21 gates, over 100 MB once flattened, a few bytes walked.
    out = run_limited("""
        import resource
        from talvek import QProg, X, Measure, Zederi
        cloud = Zederi(); cloud.init_qvm("key"); q = cloud.qAlloc_many(1); c = cloud.cAlloc_many(2)
        prog = QProg() << X(q[0]) << Measure(q[0], c[1])
        for _ in range(20):
            prog = QProg() << prog << prog
        cloud.full_amplitude_measure(QProg() << X(q[0]) << Measure(q[0], c[0]), 2)  # threads started
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * resource.getpagesize() + (96 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(cloud.full_amplitude_measure(prog, 2))
    """)
    assert out.strip() == "{'0': 1.0}"  # the last copy measures q[0] back in 0, into c[1]


def test_failed_allocation_is_a_memory_error_that_says_so():
    out = run_limited("""
        from talvek import CPUQVM, QProg, hadamard_circuit
        m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(28)          # 4 GiB of amplitudes
        try:
            m.prob_run_dict(QProg() << hadamard_circuit(q), q[:1])
        except MemoryError as e:
            print(e)
    """)
    assert out.strip() and "bad_alloc" not in out


# ---------------------------------------------------------------------------------------------
# Memory cgroups


def write_tree(root, files):
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


@pytest.mark.parametrize("self_cgroup, files, headroom", [
    # v2: the group's own limit, less what it uses beyond its inactive file cache
    ("0::/box/job\n", {"box/job/memory.max": "3221225472\n", "box/job/memory.current": "1073741824\n",
                       "box/job/memory.stat": "anon 1\ninactive_file 536870912\n"}, (3 << 30) - (1 << 29)),
    # v2: a tighter limit on an ancestor binds; "max" is no limit
    ("0::/box/job\n", {"box/job/memory.max": "max\n", "box/memory.max": "1073741824\n",
                       "box/memory.current": "0\n"}, 1 << 30),
    # v1 in a hybrid layout: the memory controller's hierarchy; the unlimited value is ignored
    ("4:memory:/box\n0::/\n", {"memory/box/memory.limit_in_bytes": "2147483648\n",
                               "memory/box/memory.usage_in_bytes": "1073741824\n",
                               "memory/memory.limit_in_bytes": "9223372036854771712\n"}, 1 << 30),
    # no limit anywhere
    ("4:memory:/box\n", {"memory/box/memory.limit_in_bytes": "9223372036854771712\n"}, 2 ** 64 - 1),
    # usage above the limit leaves nothing
    ("0::/\n", {"memory.max": "100\n", "memory.current": "200\n"}, 0),
])
def test_cgroup_limits_bound_the_memory_checks(tmp_path, self_cgroup, files, headroom):
    write_tree(tmp_path, files)
    (tmp_path / "self").write_text(self_cgroup)
    assert _testing.cgroup_headroom(str(tmp_path / "self"), str(tmp_path)) == headroom


def test_this_process_cgroup_limit_bounds_available_memory():
    headroom = _testing.cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup")
    if headroom == 2 ** 64 - 1:
        pytest.skip("this process has no memory cgroup limit")
    assert _testing.available_memory() <= headroom


# ---------------------------------------------------------------------------------------------
# Oracles


@pytest.fixture(scope="module")
def wide_unitary():
    """A dense 2^9 x 2^9 unitary: large enough for the check by probes."""
    a = np.random.default_rng(7).normal(size=(512, 1024)).view(complex)
    return np.linalg.qr(a)[0]


def test_large_oracle_check_accepts_unitaries_and_refuses_small_deviations(shared_machine, wide_unitary):
    q = shared_machine.qAlloc_many(9)
    gate = QOracle(q, wide_unitary)
    assert np.allclose(unitary(gate, q), wide_unitary)
    for row, col, delta in [(5, 7, 2e-9), (0, 0, 1e-6), (511, 3, 5e-9j)]:
        bad = wide_unitary.copy()
        bad[row, col] += delta
        with pytest.raises(ValueError, match="not unitary"):
            QOracle(q, bad)
    bad = wide_unitary.copy()
    bad[100, 200] = np.nan
    with pytest.raises(ValueError, match="not unitary"):
        QOracle(q, bad)


def test_oracle_keeps_the_matrix_it_checked_while_another_thread_changes_the_array(shared_machine, wide_unitary):
    q = shared_machine.qAlloc_many(9)
    array = wide_unitary.copy()
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            array[0, 0] = 2.0
            array[0, 0] = wide_unitary[0, 0]

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        kept = []
        for _ in range(20):
            try:
                kept.append(QOracle(q, array))
            except ValueError:
                pass
    finally:
        stop.set()
        flipper.join()
    for gate in kept:
        assert np.allclose(unitary(gate, q), wide_unitary)


# ---------------------------------------------------------------------------------------------
# Texts and numbers


@pytest.mark.parametrize("call", [
    lambda: PauliOperator("Z0\ud800"),
    lambda: PauliOperator("\ud800", 2.0),
    lambda: Zederi().set_zederi_api("http://\ud800"),
    lambda: Zederi().init_qvm("\ud800"),
])
def test_text_that_is_not_valid_utf8_is_a_value_error(call):
    with pytest.raises(ValueError, match="not valid text"):
        call()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters read the sub-interpreter slot from 3.12 on")
@pytest.mark.parametrize("module", ["talvek.Talvek", "talvek_alg.Kestrin.kestrin"])
def test_modules_refuse_to_load_into_a_sub_interpreter(module):
    # Their state is process-wide; the refusal comes from the interpreter, in a child process.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        child = interpreters.create()
        try:
            failure = interpreters.run_string(child, "import {module}")
        except Exception as error:
            failure = error
        print(failure, getattr(failure, "msg", ""))
    """)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "does not support loading in subinterpreters" in done.stdout
