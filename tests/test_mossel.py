"""Modular multiplication of two registers against x y mod N (odd N) on every basis input, every
work qubit checked back in 0; a superposition through the circuit and its inverse comes back
exactly."""
import numpy as np
import pytest
from talvek import H, QCircuit, QProg, RY
from talvek.testing import gates, state

from talvek_alg.QTollin import Mossel as mossel_module
from talvek_alg.QTollin.Mossel import Mossel

from basis_maps import address, assert_basis_map, assert_reads, grid, register_size, run_on_basis
from horner_steps import substitute_horner_steps


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(14)


def registers(q, N, t=None):
    n = register_size(N)
    t = n if t is None else t
    return q[:t], q[t:t + n], q[t + n:t + 2 * n], q[t + 2 * n], q[t + 2 * n + 1:t + 2 * n + 2]


def all_registers(qvec1, qvec2, qvec3, auxadd, aux):
    return [qvec1, qvec2, qvec3, [auxadd], aux]


@pytest.mark.parametrize("N, accumulators", [(3, None), (5, None), (7, None), (11, [0]), (13, [0])])
def test_multiplies_every_pair(shared_machine, q, N, accumulators):
    # x runs over every value of its register, also above N; an accumulator z < N that is not 0
    # is doubled along with the partial sums: it ends as 2^(t-1) z + x y.
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, N)
    t = len(qvec1)
    zs = range(N) if accumulators is None else accumulators
    regs = all_registers(qvec1, qvec2, qvec3, auxadd, aux)
    circuit = Mossel(qvec1, qvec2, qvec3, auxadd, aux, N)
    assert_basis_map(shared_machine, circuit, regs, grid(range(2 ** t), range(N), zs, [0], [0]),
                     lambda x, y, z, w, s: (x, y, (2 ** (t - 1) * z + x * y) % N, 0, 0))


def test_inverse_clears_the_product(shared_machine, q):
    N = 11
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, N)
    inverse = Mossel(qvec1, qvec2, qvec3, auxadd, aux, N).dagger()
    assert_basis_map(shared_machine, inverse, all_registers(qvec1, qvec2, qvec3, auxadd, aux),
                     [(x, y, x * y % N, 0, 0) for x in range(16) for y in range(N)],
                     lambda x, y, p, w, s: (x, y, 0, 0, 0))


def test_superposition_through_the_circuit_and_its_inverse_comes_back(shared_machine, q):
    N = 5
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, N)
    regs = all_registers(qvec1, qvec2, qvec3, auxadd, aux)
    qubits = [qubit for register in regs for qubit in register]
    prepare = QCircuit()
    for i, qubit in enumerate(qvec1):
        prepare << RY(qubit, 0.3 + 0.4 * i)
    prepare << H(qvec2[0]) << RY(qvec2[1], 1.1)  # y in {0, 1, 2, 3}
    circuit = Mossel(qvec1, qvec2, qvec3, auxadd, aux, N)
    start = state(QProg() << prepare, qubits, shared_machine)
    there_and_back = state(QProg() << prepare << circuit << circuit.dagger(), qubits, shared_machine)
    assert np.allclose(there_and_back, start, atol=1e-9)
    # Every branch carries its product, with the weight it had.
    forward = state(QProg() << prepare << circuit, qubits, shared_machine)
    t, n = len(qvec1), len(qvec2)
    for index in np.flatnonzero(np.abs(start) > 1e-12):
        x, y = index & (2 ** t - 1), (index >> t) & (2 ** n - 1)
        out = index | (x * y % N) << (t + n)
        assert abs(forward[out]) == pytest.approx(abs(start[index]), abs=1e-9)


@pytest.mark.parametrize("x, y, key", [(7, 5, "0010"), (13, 5, "1010"), (0, 5, "0000"), (7, 0, "0000")])
def test_worked_products(shared_machine, q, x, y, key):
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, 11)
    circuit = Mossel(qvec1, qvec2, qvec3, auxadd, aux, 11)
    assert_reads(shared_machine, [(x, qvec1), (y, qvec2)], circuit, qvec3, key)


def test_one_bit_multiplier_is_a_single_controlled_addition(shared_machine, q):
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, 11, t=1)
    assert_basis_map(shared_machine, Mossel(qvec1, qvec2, qvec3, auxadd, aux, 11),
                     all_registers(qvec1, qvec2, qvec3, auxadd, aux), grid(range(2), range(11), [0], [0], [0]),
                     lambda x, y, z, w, s: (x, y, x * y, 0, 0))


def test_nonzero_accumulator_worked_value(shared_machine, q):
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, 11)
    out = run_on_basis(shared_machine, Mossel(qvec1, qvec2, qvec3, auxadd, aux, 11),
                       all_registers(qvec1, qvec2, qvec3, auxadd, aux), [0, 0, 1, 0, 0])[0]
    assert out == (0, 0, 8, 0, 0)


def test_horner_order_looked_up_when_called(q, monkeypatch):
    qvec1, qvec2, qvec3, auxadd, aux = registers(q, 11)
    calls = substitute_horner_steps(monkeypatch, mossel_module)
    circuit = Mossel(qvec1, qvec2, qvec3, auxadd, aux, 11)
    add = ("Jaspel", list(qvec3), list(qvec2), auxadd, list(aux), 11)
    double = ("Neppel", list(qvec3), list(aux), 11)
    assert calls == [add, double] * 3 + [add]
    controlled_add = lambda i: ("X", [address(qvec3[0])], [address(qvec1[i])], (), False)
    plain_double = ("X", [address(qvec3[1])], [], (), False)
    assert gates(circuit) == [controlled_add(3), plain_double, controlled_add(2), plain_double,
                              controlled_add(1), plain_double, controlled_add(0)]
