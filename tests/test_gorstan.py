"""Constant modular multiplication against a x mod N on every basis input, with the work register
and the overflow qubit checked back in 0, and its inverse against multiplication by a^-1."""
import math

import pytest
from talvek import QCircuit, SWAP, bind_nonnegative_data
from talvek.testing import gates

from talvek_alg.QTollin import Gorstan as gorstan_module
from talvek_alg.QTollin.Gorstan import Gorstan

from basis_maps import assert_basis_map, assert_reads, grid, register_size, run_on_basis

NO_INVERSE = "Waring: Modulo inverse is not exist."


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(12)


def registers(q, N):
    n = register_size(N)
    return q[:n], q[n:2 * n], q[2 * n:2 * n + 1]


def units(N):
    return [a for a in range(1, N) if math.gcd(a, N) == 1]


@pytest.mark.parametrize("N", [5, 7, 11, 13, 8, 16])
def test_multiplies_by_every_unit_and_divides_with_the_inverse(shared_machine, q, N):
    qvec1, qvec2, auxadd = registers(q, N)
    regs = [qvec1, qvec2, auxadd]
    inputs = grid(range(N), [0], [0])
    for a in units(N):
        circuit = Gorstan(a, N, qvec1, qvec2, auxadd)
        assert_basis_map(shared_machine, circuit, regs, inputs, lambda x, w, aux: (a * x % N, 0, 0))
        assert_basis_map(shared_machine, circuit.dagger(), regs, inputs,
                         lambda y, w, aux: (pow(a, -1, N) * y % N, 0, 0))


def test_controlled_multiplies_only_where_the_control_is_1(shared_machine, q):
    N, a = 11, 7
    qvec1, qvec2, auxadd = registers(q, N)
    control = [q[9]]
    circuit = Gorstan(a, N, qvec1, qvec2, auxadd).control(control)
    assert_basis_map(shared_machine, circuit, [qvec1, qvec2, auxadd, control], grid(range(N), [0], [0], [0, 1]),
                     lambda x, w, aux, c: (a ** c * x % N, 0, 0, c))


def test_worked_example(shared_machine, q):
    qvec1, qvec2, auxadd = registers(q, 11)
    assert_reads(shared_machine, [(8, qvec1)], Gorstan(2, 11, qvec1, qvec2, auxadd), qvec1, "0101")
    inverse = Gorstan(2, 11, qvec1, qvec2, auxadd).dagger()
    assert run_on_basis(shared_machine, inverse, [qvec1, qvec2, auxadd], [5, 0, 0])[0] == (8, 0, 0)


def test_congruent_constants_give_the_same_map(shared_machine, q):
    qvec1, qvec2, auxadd = registers(q, 11)
    assert_basis_map(shared_machine, Gorstan(13, 11, qvec1, qvec2, auxadd), [qvec1, qvec2, auxadd],
                     grid(range(11), [0], [0]), lambda x, w, aux: (2 * x % 11, 0, 0))


@pytest.mark.parametrize("a, N", [(4, 12), (0, 11), (11, 11), (-2, 11), (3, 9)])
def test_constant_without_an_inverse_raises_before_building(q, monkeypatch, a, N):
    qvec1, qvec2, auxadd = registers(q, N)
    built = []
    monkeypatch.setattr(gorstan_module, "Drimble", lambda *args: built.append(args) or QCircuit())
    with pytest.raises(Exception) as raised:
        Gorstan(a, N, qvec1, qvec2, auxadd)
    assert type(raised.value) is Exception and raised.value.args == (NO_INVERSE,)
    assert built == []


def test_compute_swap_uncompute_looked_up_when_called(q, monkeypatch):
    qvec1, qvec2, auxadd = registers(q, 11)
    calls = []

    def drimble(c, N, x, acc, aux):
        calls.append(("Drimble", c, N, list(x), list(acc), list(aux)))
        circuit = QCircuit()
        circuit << bind_nonnegative_data(c, acc)
        return circuit

    def swap(first, second):
        calls.append(("SWAP", list(first), list(second)))
        return SWAP(first, second)

    monkeypatch.setattr(gorstan_module, "Drimble", drimble)
    monkeypatch.setattr(gorstan_module, "SWAP", swap)
    monkeypatch.setattr(gorstan_module, "modinv", lambda a, N: calls.append(("modinv", a, N)) or 9)
    circuit = Gorstan(2, 11, qvec1, qvec2, auxadd)
    x, acc, aux = list(qvec1), list(qvec2), list(auxadd)
    assert calls == [("modinv", 2, 11), ("Drimble", 2, 11, x, acc, aux), ("SWAP", acc, x),
                     ("Drimble", 9, 11, x, acc, aux)]
    expected = gates(bind_nonnegative_data(2, qvec2)) + gates(SWAP(qvec2, qvec1)) + \
        gates(bind_nonnegative_data(9, qvec2).dagger())
    assert gates(circuit) == expected
