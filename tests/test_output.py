import math
import os

import numpy as np
import pytest

from talvek import (CNOT, CPUQVM, CR, H, QCircuit, QOracle, QProg, RX, RY, RZ, SWAP, U3, Measure, Toffoli, X,
                    convert_qprog_to_corvaneir, draw_qprog, iSWAP, measure_all)
from talvek.testing import gates

WIRE, CROSSING = "─", "┼"


def wires(picture):
    """Wire name -> the labels on that wire, in order, across every block of the picture."""
    out = {}
    for line in picture.splitlines():
        if line.startswith("q["):
            name, _, rest = line.partition(": ")
            out.setdefault(name.strip(), []).extend(t for t in rest.split(WIRE) if t and t != CROSSING)
    return out


def small_program(q, c):
    prog = QProg()
    prog << H(q[0]) << CNOT(q[0], q[2]) << RZ(q[1], 0.5).control(q[3]) << RZ(q[1], 0.5).dagger()
    prog << H(q[0]).dagger() << SWAP(q[0], q[1]) << Measure(q[2], c[1])
    return prog


def test_picture_has_one_wire_per_used_qubit_with_gates_in_order(machine):
    q, c = machine.qAlloc_many(5), machine.cAlloc_many(2)
    picture = draw_qprog(small_program(q, c))
    assert wires(picture) == {
        "q[0]": ["H", "●", "H", "×"],
        "q[1]": ["RZ(0.5)", "RZ(0.5)†", "×"],
        "q[2]": ["⊕", "M→c[1]"],
        "q[3]": ["●"],
    }


def test_controls_are_joined_to_their_targets(machine):
    q, c = machine.qAlloc_many(5), machine.cAlloc_many(2)
    lines = draw_qprog(small_program(q, c)).splitlines()
    row = {line.partition(":")[0]: i for i, line in enumerate(lines) if line.startswith("q[")}
    column = lines[row["q[0]"]].index("●")
    assert lines[row["q[2]"]][column] == "⊕"
    assert lines[row["q[1]"]][column] == CROSSING
    between = [lines[i][column] for i in range(row["q[0]"] + 1, row["q[2]"]) if i != row["q[1]"]]
    assert between == ["│", "│"]


def test_str_of_programs_and_circuits_is_the_picture(machine):
    q = machine.qAlloc_many(3)
    circuit = QCircuit() << H(q[0]) << CR(q[0], q[2], 0.25) << RY(q[1], 2.0)
    prog = QProg() << circuit
    assert str(prog) == draw_qprog(prog) == str(circuit) == draw_qprog(circuit)
    assert wires(str(circuit))["q[2]"] == ["CR(0.25)"]
    assert draw_qprog(QProg()) == ""


def test_long_pictures_wrap_at_the_line_length(machine):
    q = machine.qAlloc_many(3)
    prog = QProg()
    angles = [0.1 * k for k in range(1, 31)]
    for k, angle in enumerate(angles):
        prog << RX(q[k % 3], angle) << CNOT(q[k % 3], q[(k + 1) % 3])
    picture = draw_qprog(prog, None, 60)
    assert max(len(line) for line in picture.splitlines()) <= 60
    assert sum(line.startswith("q[0]") for line in picture.splitlines()) > 3
    on_q0 = [label for label in wires(picture)["q[0]"] if label.startswith("RX")]
    assert on_q0 == ["RX(%.4g)" % a for a in angles[0::3]]
    assert max(len(line) for line in draw_qprog(prog).splitlines()) <= 100


def test_picture_is_written_to_the_named_file(machine, tmp_path):
    q, c = machine.qAlloc_many(4), machine.cAlloc_many(2)
    prog = small_program(q, c)
    path = tmp_path / "pic.txt"
    text = draw_qprog(prog, filename=str(path), line_length=100)
    assert path.read_text(encoding="utf-8") == text
    assert draw_qprog(prog, tmp_path / "again.txt", 30) == (tmp_path / "again.txt").read_text(encoding="utf-8")


@pytest.mark.parametrize("line_length, error", [(0, ValueError), (-5, ValueError), (80.0, TypeError)])
def test_picture_refuses_a_bad_line_length(machine, line_length, error):
    q = machine.qAlloc_many(1)
    with pytest.raises(error):
        draw_qprog(QProg() << H(q[0]), line_length=line_length)


@pytest.mark.parametrize("draw", [str, lambda prog: draw_qprog(prog, None, 1)], ids=["str", "draw_qprog"])
def test_a_picture_larger_than_memory_is_refused_before_drawing(machine, draw):
    # 20000 wires crossing 20000 columns of long labels: about 100 GB of text
    q = machine.qAlloc_many(20000)
    prog = QProg() << H(q)
    for _ in range(20000):
        prog << U3(q[0], 0.123456, 0.123456, 0.123456)
    with pytest.raises(MemoryError, match="picture"):
        draw(prog)


# --- CorvaneIR ---------------------------------------------------------------------------------

def address(word):
    return int(word[2:-1])


def complex_entry(word):
    re, im = word.split(",")
    return complex(float(re), float(im))


def parse_ir(text):
    """Header counts, gate records like talvek.testing.gates(), measured bits, oracle matrices."""
    lines = text.splitlines()
    assert lines[0] == "CORVANEIR 1" and lines[1].startswith("QUBITS ") and lines[2].startswith("CBITS ")
    records, cbits, matrices = [], [], []
    for line in lines[3:]:
        words = line.split(" ")
        if words[0] == "MEASURE":
            records.append(("MEASURE", [address(words[1])], [], (), False))
            cbits.append(address(words[2]))
            continue
        controls = []
        if words[0].startswith("CTRL("):
            controls = [address(w) for w in words.pop(0)[5:-1].split(",")]
        dagger = words[0] == "DAG"
        if dagger:
            words.pop(0)
        name, _, params = words[0].partition("(")
        params = tuple(float(p) for p in params[:-1].split(",")) if params else ()
        qubits = [address(w) for w in words[1:] if w.startswith("q[")]
        data = words[1 + len(qubits):]
        if data and data[0] == "MATRIX":
            dim = 2 ** len(qubits)
            matrices.append(np.array([complex_entry(w) for w in data[1:]]).reshape(dim, dim))
        elif data and data[0] == "PERMUTATION":
            m = np.zeros((len(data) - 1,) * 2, dtype=complex)
            for column, word in enumerate(data[1:]):
                row, _, phase = word.partition(":")
                m[int(row), column] = complex_entry(phase)
            matrices.append(m)
        records.append((name, qubits, controls, params, dagger))
    return int(lines[1].split()[1]), int(lines[2].split()[1]), records, cbits, matrices


def test_corvaneir_round_trips_gates_angles_controls_daggers_and_measurements(machine):
    q, c = machine.qAlloc_many(6), machine.cAlloc_many(3)
    dense = np.array([[1, 1j], [1j, 1]]) / math.sqrt(2)
    permutation = np.eye(4)[:, [2, 0, 3, 1]] * np.array([1, -1, 1j, 1])
    inner = QCircuit() << RY(q[1], 1e-17) << iSWAP(q[1], q[2], 0.7) << Toffoli(q[0], q[1], q[3])
    prog = QProg()
    prog << H(q[0]) << RX(q[1], 0.1) << U3(q[2], 1 / 3, 2 / 7, -5 / 9).dagger() << CR(q[0], q[1], math.pi / 3)
    prog << inner.control([q[4], q[5]]).dagger() << QOracle([q[3]], dense).control(q[0])
    prog << QOracle([q[3], q[0]], permutation).dagger() << Measure(q[0], c[2]) << measure_all(q[1:3], c[:2])
    qubits, bits, records, cbits, matrices = parse_ir(convert_qprog_to_corvaneir(prog, machine))
    assert (qubits, bits) == (6, 3)
    assert records == gates(prog)
    assert cbits == [2, 0, 1]
    assert np.array_equal(matrices[0], dense) and np.array_equal(matrices[1], permutation)


def test_corvaneir_refuses_qubits_of_another_machine_and_writes_nothing(machine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    other = CPUQVM()
    other.init_qvm()
    prog = QProg() << H(other.qAlloc_many(1)[0])
    with pytest.raises(ValueError):
        convert_qprog_to_corvaneir(prog, machine)
    assert convert_qprog_to_corvaneir(prog, other).splitlines()[3] == "H q[0]"
    other.finalize()
    with pytest.raises(RuntimeError):
        convert_qprog_to_corvaneir(prog, other)
    assert os.listdir(tmp_path) == []


def test_picture_of_several_connected_gates_in_one_column(qubits):
    picture = draw_qprog(QCircuit() << X(qubits[1]) << X(qubits[3]) << CNOT(qubits[0], qubits[2])
                         << CNOT(qubits[3], qubits[4]))
    lines = picture.split("\n")
    wire = {int(line[2]): line for line in lines if line.startswith("q[")}
    column = wire[2].index("⊕")
    assert wire[1][column] == "┼" and wire[2][column] == "⊕" and wire[3][column] == "●" and wire[4][column] == "⊕"
    gaps = [line for line in lines if not line.startswith("q[")]
    assert [len(g) > column and g[column] == "│" for g in gaps] == [True, True, False, True]
