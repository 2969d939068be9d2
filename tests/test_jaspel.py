"""Modular addition of two registers against (x + y) mod N on every basis input, with the adder's
work qubit and the sign qubit checked back in 0, and its inverse against (x - y) mod N."""
import pytest
from talvek import QAdder, QCircuit

from talvek_alg.QTollin import Jaspel as jaspel_module
from talvek_alg.QTollin.Jaspel import Jaspel

from basis_maps import assert_basis_map, assert_reads, grid, register_size, run_on_basis


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(11)


def registers(q, N):
    n = register_size(N)
    return q[:n], q[n:2 * n], q[2 * n], q[2 * n + 1:2 * n + 2]


@pytest.mark.parametrize("N", [5, 7, 11, 13, 8, 15])
def test_adds_and_subtracts_every_pair_modulo_N(shared_machine, q, N):
    qvec1, qvec2, auxadd, aux = registers(q, N)
    regs = [qvec1, qvec2, [auxadd], aux]
    inputs = grid(range(N), range(N), [0], [0])
    circuit = Jaspel(qvec1, qvec2, auxadd, aux, N)
    assert_basis_map(shared_machine, circuit, regs, inputs, lambda x, y, w, s: ((x + y) % N, y, 0, 0))
    assert_basis_map(shared_machine, circuit.dagger(), regs, inputs, lambda x, y, w, s: ((x - y) % N, y, 0, 0))


def test_controlled_adds_only_where_the_control_is_1(shared_machine, q):
    N = 11
    qvec1, qvec2, auxadd, aux = registers(q, N)
    control = q[10]
    circuit = Jaspel(qvec1, qvec2, auxadd, aux, N).control(control)
    assert_basis_map(shared_machine, circuit, [qvec1, qvec2, [auxadd], aux, [control]],
                     grid(range(N), range(N), [0], [0], [0, 1]),
                     lambda x, y, w, s, c: ((x + c * y) % N, y, 0, 0, c))


@pytest.mark.parametrize("x, y, key", [(7, 9, "0101"), (4, 7, "0000"), (3, 7, "1010"), (0, 0, "0000")])
def test_worked_sums(shared_machine, q, x, y, key):
    qvec1, qvec2, auxadd, aux = registers(q, 11)
    assert_reads(shared_machine, [(x, qvec1), (y, qvec2)], Jaspel(qvec1, qvec2, auxadd, aux, 11), qvec1, key)


def test_worked_difference(shared_machine, q):
    qvec1, qvec2, auxadd, aux = registers(q, 11)
    inverse = Jaspel(qvec1, qvec2, auxadd, aux, 11).dagger()
    assert run_on_basis(shared_machine, inverse, [qvec1, qvec2, [auxadd], aux], [7, 9, 0, 0])[0] == (9, 9, 0, 0)


def test_adders_looked_up_when_called(q, monkeypatch):
    qvec1, qvec2, auxadd, aux = registers(q, 11)
    calls = []

    def adder(constant, register):
        calls.append(("Ashward", constant, list(register)))
        return QCircuit()

    def qadder(a, b, work, carry):
        calls.append(("QAdder", list(a), list(b), work, carry))
        return QAdder(a, b, work, carry)

    monkeypatch.setattr(jaspel_module, "Ashward", adder)
    monkeypatch.setattr(jaspel_module, "QAdder", qadder)
    Jaspel(qvec1, qvec2, auxadd, aux, 11)
    joined = list(qvec1) + list(aux)
    assert calls == [("QAdder", list(qvec1), list(qvec2), auxadd, aux[0]), ("Ashward", 11, joined),
                     ("Ashward", 11, list(qvec1)), ("QAdder", list(qvec1), list(qvec2), auxadd, aux[0])]


@pytest.mark.parametrize("aux, kind", [("qubit", "Qubit"), (None, "NoneType"), (3, "int")])
def test_an_aux_that_is_no_list_is_refused_by_name(q, monkeypatch, aux, kind):
    """aux is joined to qvec1 and indexed: a single qubit must come in a list, and nothing is built."""
    qvec1, qvec2, auxadd, sign = registers(q, 11)
    monkeypatch.setattr(jaspel_module, "QCircuit", lambda: pytest.fail("nothing may be built"))
    with pytest.raises(TypeError, match=rf"^aux must be a list holding one qubit, such as \[q\], not {kind}$"):
        Jaspel(qvec1, qvec2, auxadd, sign[0] if aux == "qubit" else aux, 11)
