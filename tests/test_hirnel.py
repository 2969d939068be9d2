"""Modular squaring against x^2 mod N (odd N) on every basis input, with the accumulator's
documented doubling of a value it enters with, and every work qubit checked back in 0."""
import pytest
from talvek import CNOT
from talvek.testing import gates

from talvek_alg.QTollin import Hirnel as hirnel_module
from talvek_alg.QTollin.Hirnel import Hirnel

from basis_maps import address, assert_basis_map, assert_reads, grid, register_size, run_on_basis
from horner_steps import substitute_horner_steps


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(11)


def registers(q, N):
    n = register_size(N)
    return q[:n], q[n:2 * n], q[2 * n], q[2 * n + 1:2 * n + 2], q[2 * n + 2]


@pytest.mark.parametrize("N", [3, 5, 7, 11, 13])
def test_squares_every_value_into_any_accumulator(shared_machine, q, N):
    qvec1, qvec2, auxadd, aux, auxsqr = registers(q, N)
    n = len(qvec1)
    regs = [qvec1, qvec2, [auxadd], aux, [auxsqr]]
    inputs = grid(range(N), range(N), [0], [0], [0])
    circuit = Hirnel(qvec1, qvec2, auxadd, aux, auxsqr, N)
    assert_basis_map(shared_machine, circuit, regs, inputs,
                     lambda x, c, *work: (x, (2 ** (n - 1) * c + x * x) % N, 0, 0, 0))
    assert_basis_map(shared_machine, circuit.dagger(), regs, [(x, x * x % N, 0, 0, 0) for x in range(N)],
                     lambda x, c, *work: (x, 0, 0, 0, 0))


@pytest.mark.parametrize("x, c, key", [(7, 0, "0101"), (0, 0, "0000"), (1, 0, "0001"), (3, 0, "1001"),
                                       (4, 0, "0101"), (10, 0, "0001"), (7, 1, "0010")])
def test_worked_squares(shared_machine, q, x, c, key):
    qvec1, qvec2, auxadd, aux, auxsqr = registers(q, 11)
    circuit = Hirnel(qvec1, qvec2, auxadd, aux, auxsqr, 11)
    assert_reads(shared_machine, [(x, qvec1), (c, qvec2)], circuit, qvec2, key)


def test_worked_inverse(shared_machine, q):
    qvec1, qvec2, auxadd, aux, auxsqr = registers(q, 11)
    inverse = Hirnel(qvec1, qvec2, auxadd, aux, auxsqr, 11).dagger()
    assert run_on_basis(shared_machine, inverse, [qvec1, qvec2, [auxadd], aux, [auxsqr]], [7, 5, 0, 0, 0])[0] == \
        (7, 0, 0, 0, 0)


def test_rounds_copy_add_double_uncopy_looked_up_when_called(q, monkeypatch):
    qvec1, qvec2, auxadd, aux, auxsqr = registers(q, 11)
    calls = substitute_horner_steps(monkeypatch, hirnel_module)
    circuit = Hirnel(qvec1, qvec2, auxadd, aux, auxsqr, 11)
    add = ("Jaspel", list(qvec2), list(qvec1), auxadd, list(aux), 11)
    double = ("Neppel", list(qvec2), list(aux), 11)
    assert calls == [add, double] * 3 + [add]
    expected = []
    for i in (3, 2, 1, 0):
        expected += gates(CNOT(qvec1[i], auxsqr))
        expected += [("X", [address(qvec2[0])], [address(auxsqr)], (), False)]
        expected += [("X", [address(qvec2[1])], [], (), False)] if i > 0 else []
        expected += gates(CNOT(qvec1[i], auxsqr))
    assert gates(circuit) == expected
