"""What circuits and runs hold in memory is priced before it is allocated, against the free memory,
the memory cgroup and the address-space limit alike. Each case runs in a child process under an
address-space limit, so a regression fails the test instead of exhausting the machine."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from talvek import Measure, QOracle, QProg, X

# The child raises its limit to what it already maps plus this budget, after its imports.
BUDGET_MIB = 1024

_PRELUDE = """
import resource
import talvek
from talvek import CPUQVM, QCircuit, QProg, X, H, CNOT, RZ
from talvek.testing import gates

def qubits(n):
    machine = CPUQVM()
    machine.init_qvm()
    return machine, machine.qAlloc_many(n)

# `count` layers of H, CNOT, RZ and X over the three qubits q, in one circuit.
def four_gate_layers(q, count):
    layer = QCircuit()
    for i in range(count):
        layer << H(q[i % 3]) << CNOT(q[i % 3], q[(i + 1) % 3]) << RZ(q[(i + 2) % 3], 0.1) << X(q[i % 3])
    return layer

def limit_memory(budget_mib):
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    limit = mapped + budget_mib * 2 ** 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""


def run_child(body):
    code = _PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def test_flattening_prices_the_controls_each_gate_would_copy():
    # 100,000 gates under 100,000 controls: 160 GB of control lists once flattened. Controlling is
    # O(1); flattening must refuse before it copies anything.
    out = run_child(f"""
        machine, q = qubits(100_001)
        body = QCircuit()
        for _ in range(100_000):
            body << X(q[0])
        controlled = body.control(q[1:])
        limit_memory({BUDGET_MIB})
        try:
            gates(controlled)
        except MemoryError as error:
            print("refused:", error)
        small = QCircuit() << X(q[0]) << H(q[0])
        print("small:", [len(g[2]) for g in gates(small.control(q[1:1001]))])
    """)
    assert "refused: a circuit of 100000 gates needs" in out
    assert "small: [1000, 1000]" in out


def test_a_run_holds_no_flattened_copy_of_a_long_program():
    # 2^22 gates by nesting: the program itself is small, and a run lowers it gate by gate into
    # fused operations instead of holding flattened copies and every lowered gate (about 2 GB).
    out = run_child(f"""
        machine, q = qubits(3)
        layer = four_gate_layers(q, 1024)
        prog = QProg()
        for _ in range(1024):
            prog << layer
        limit_memory({BUDGET_MIB})
        probabilities = machine.prob_run_dict(prog, q)
        print("total:", round(sum(probabilities.values()), 9))
        huge = QProg()
        for _ in range(1024):
            huge << prog
        try:
            machine.prob_run_dict(huge, q)
        except MemoryError as error:
            print("refused:", error)
    """)
    assert "total: 1.0" in out
    assert "refused: running a circuit of 4294967296 gates needs" in out


def test_long_programs_run_exactly_in_bounded_memory():
    # 2^22 gates by nesting, 2^25 by nesting again: too long to keep lowered (about 1 GB and
    # 8 GB), so each run lowers them as it goes. Each result is the layer's exact unitary raised
    # to the count.
    out = run_child(f"""
        import numpy as np
        from talvek.Talvek import _testing
        machine, q = qubits(3)
        layer = four_gate_layers(q, 1024)
        u = _testing.unitary(layer, q)
        prog = QProg()
        for _ in range(1024):
            prog << layer
        huge = QProg()
        for _ in range(8):
            huge << prog
        limit_memory({BUDGET_MIB})
        for name, p, count in (("prog", prog, 1024), ("huge", huge, 8 * 1024)):
            expected = np.abs(np.linalg.matrix_power(u, count)[:, 0]) ** 2
            probabilities = machine.prob_run_dict(p, q)
            got = [probabilities[format(v, "03b")] for v in range(8)]
            print(name, "error:", float(np.max(np.abs(np.array(got) - expected))) < 1e-9)
    """)
    assert "prog error: True" in out
    assert "huge error: True" in out


def test_a_run_of_many_copies_of_one_circuit_holds_its_qubits_once():
    # 2^20 copies of one circuit on 20 qubits: a small program (a record per copy), whose run
    # must not list the circuit's qubits once per copy (320 MB) to find the qubits it touches.
    out = run_child("""
        machine, q = qubits(20)
        sub = QCircuit()
        for j in range(20):
            sub << X(q[j])
        prog = QProg()
        for _ in range(1 << 20):
            prog << sub
        limit_memory(160)
        probabilities = machine.prob_run_dict(prog, q[:2])
        print("probabilities:", probabilities)
    """)
    assert "probabilities: {'00': 1.0, '01': 0.0, '10': 0.0, '11': 0.0}" in out


def test_runs_past_the_address_space_limit_are_refused_before_they_allocate():
    # The machine may have far more free memory than the limit leaves: each run must be refused
    # at once, by its price, with no growth of the process first.
    out = run_child(f"""
        import re
        import numpy as np
        from talvek import QOracle, hadamard_circuit, measure_all
        from talvek.Talvek import _testing
        machine, q = qubits(28)
        c = machine.cAlloc_many(28)
        spread = {{n: QProg() << hadamard_circuit(q[:n]) for n in (26, 28)}}
        reals = np.eye(2 ** 13)  # 512 MiB; 1 GiB more once converted to complex numbers
        limit_memory({BUDGET_MIB})
        print("room within the limit:", _testing.available_memory() <= {BUDGET_MIB} * 2 ** 20)
        cases = {{
            "probabilities": lambda: machine.prob_run_dict(spread[26], q[:26]),
            "most probable": lambda: machine.prob_run_dict(spread[26], q[:26], 3),
            "one of 28": lambda: machine.prob_run_dict(spread[28], q[:1]),
            "samples": lambda: machine.run_with_configuration(spread[28] << measure_all(q, c), c, 1),
            "oracle": lambda: QOracle(q[:13], reals),
        }}
        for name, run in cases.items():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            try:
                run()
                print(name, "ran")
            except MemoryError as error:
                grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
                print(name, "refused:", error, "| grew", "little" if grown < 64 * 1024 else f"{{grown}} KiB")
    """)
    assert "room within the limit: True" in out
    expected = {
        "probabilities": "the probabilities of every value of 26 qubits",
        "most probable": "26 qubits",
        "one of 28": "28 qubits",
        "samples": "28 qubits",
        "oracle": "the matrix of a 13-qubit oracle",
    }
    for name, need in expected.items():
        line = next(line for line in out.splitlines() if line.startswith(name + " "))
        assert re.fullmatch(rf"{name} refused: .*{need}.* needs [\d.]+ GiB, but at most [\d.]+ GiB may be used "
                            r"\(90% of the [\d.]+ GiB of memory available\) \| grew little", line), line


class ComplexFails:
    """An entry whose conversion to a complex number fails as an allocation would."""

    def __complex__(self):
        raise MemoryError()


@pytest.mark.parametrize("entry, error, text", [
    (ComplexFails(), MemoryError, "not enough memory to convert the matrix of a 1-qubit oracle to complex numbers"),
    ("a", TypeError, "QOracle: the matrix must hold numbers"),
], ids=["allocation fails", "not a number"])
def test_an_oracle_matrix_that_cannot_be_converted_says_why(shared_machine, entry, error, text):
    q = shared_machine.qAlloc_many(1)
    with pytest.raises(error, match=f"^{re.escape(text)}$"):
        QOracle(q, np.array([[entry, 0], [0, 1]], dtype=object))


@pytest.mark.parametrize("width", [64, 65])
def test_sampling_measured_qubits_beyond_64_is_refused(shared_machine, width):
    q, c = shared_machine.qAlloc_many(width), shared_machine.cAlloc_many(width)
    prog = QProg() << X(q[3])
    for qubit, bit in zip(q, c):
        prog << Measure(qubit, bit)
    listed = c[::-1]  # the key then reads c[0] leftmost
    if width > 64:
        with pytest.raises(MemoryError, match="^a run on more than 64 qubits cannot be simulated$"):
            shared_machine.run_with_configuration(prog, listed, 1)
    else:
        assert shared_machine.run_with_configuration(prog, listed, 2) == {"0001" + "0" * 60: 2}


def test_bits_measured_from_a_qubit_acted_on_after_read_their_own_values(shared_machine):
    # One qubit measured into 300 bits and flipped after each: bit i holds i % 2, in any listed order.
    q, c = shared_machine.qAlloc_many(1), shared_machine.cAlloc_many(300)
    prog = QProg()
    for bit in c:
        prog << Measure(q[0], bit) << X(q[0])
    order = np.random.default_rng(5).permutation(300)
    key = "".join(str(i % 2) for i in order[::-1])
    assert shared_machine.run_with_configuration(prog, [c[i] for i in order], 3) == {key: 3}
