"""Constant multiply-and-add against (b + a x) mod N on every basis input, the multiplier register
and the overflow qubit checked unchanged."""
import pytest
from talvek import QCircuit, bind_nonnegative_data
from talvek.testing import gates

from talvek_alg.QTollin import Drimble as drimble_module
from talvek_alg.QTollin.Drimble import Drimble

from basis_maps import address, assert_basis_map, assert_reads, grid, register_size, run_on_basis


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(12)


def registers(q, N, m=None):
    n = register_size(N)
    m = n if m is None else m
    return q[:m], q[m:m + n], q[m + n:m + n + 1]


@pytest.mark.parametrize("N, multipliers", [
    (5, [0, 1, 3, -1, 7]),
    (7, [2, 6, 9]),
    (11, [2, 10, -3]),
    (13, [5, 12, 27]),
    (8, [3, 5]),
])
def test_accumulates_a_times_x_for_every_basis_input(shared_machine, q, N, multipliers):
    qvec1, qvec2, auxadd = registers(q, N)
    inputs = grid(range(2 ** len(qvec1)), range(N), [0])  # x need not be below N
    for a in multipliers:
        circuit = Drimble(a, N, qvec1, qvec2, auxadd)
        regs = [qvec1, qvec2, auxadd]
        assert_basis_map(shared_machine, circuit, regs, inputs, lambda x, b, aux: (x, (b + a * x) % N, 0))
        assert_basis_map(shared_machine, circuit.dagger(), regs, inputs, lambda x, b, aux: (x, (b - a * x) % N, 0))


def test_controlled_accumulates_only_where_the_control_is_1(shared_machine, q):
    N, a = 7, 3
    qvec1, qvec2, auxadd = registers(q, N)
    control = [q[9]]
    circuit = Drimble(a, N, qvec1, qvec2, auxadd).control(control)
    assert_basis_map(shared_machine, circuit, [qvec1, qvec2, auxadd, control], grid(range(8), range(N), [0], [0, 1]),
                     lambda x, b, aux, c: (x, (b + c * a * x) % N, 0, c))


@pytest.mark.parametrize("m", [1, 2, 5])
def test_multiplier_register_of_any_length(shared_machine, q, m):
    N, a = 11, 4
    qvec1, qvec2, auxadd = registers(q, N, m)
    assert_basis_map(shared_machine, Drimble(a, N, qvec1, qvec2, auxadd), [qvec1, qvec2, auxadd],
                     grid(range(2 ** m), [0, 6], [0]), lambda x, b, aux: (x, (b + a * x) % N, 0))


def test_worked_example(shared_machine, q):
    qvec1, qvec2, auxadd = registers(q, 11)
    assert_reads(shared_machine, [(8, qvec1), (10, qvec2)], Drimble(2, 11, qvec1, qvec2, auxadd), qvec2, "0100")
    inverse = Drimble(2, 11, qvec1, qvec2, auxadd).dagger()
    assert run_on_basis(shared_machine, inverse, [qvec1, qvec2, auxadd], [8, 4, 0])[0] == (8, 10, 0)
    assert run_on_basis(shared_machine, inverse, [qvec1, qvec2, auxadd], [8, 10, 0])[0] == (8, 5, 0)


@pytest.mark.parametrize("a, N, m, constants", [
    (2, 11, 4, [2, 4, 8, 5]),
    (-1, 11, 2, [10, 9]),
    (13, 11, 3, [2, 4, 8]),
    (0, 11, 3, [0, 0, 0]),
    (3, 7, 0, []),
])
def test_one_controlled_constant_addition_per_multiplier_bit(q, monkeypatch, a, N, m, constants):
    qvec1, qvec2, auxadd = registers(q, N, m)
    calls = []

    def recording_adder(c, modulus, qvec, aux):
        calls.append((c, modulus, list(qvec), list(aux)))
        circuit = QCircuit()
        circuit << bind_nonnegative_data(1, qvec)  # one marker gate, to see the control it gets
        return circuit

    monkeypatch.setattr(drimble_module, "Brellow", recording_adder)
    circuit = Drimble(a, N, qvec1, qvec2, auxadd)
    assert calls == [(c, N, list(qvec2), list(auxadd)) for c in constants]
    assert [g[2] for g in gates(circuit)] == [[address(qvec1[i])] for i in range(m)]


def test_empty_multiplier_register_gives_an_empty_circuit(q):
    _, qvec2, auxadd = registers(q, 11)
    assert gates(Drimble(5, 11, [], qvec2, auxadd)) == []
