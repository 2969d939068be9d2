"""Modular doubling against 2x mod N for odd N on every basis input, the sign qubit checked back in
0, and its inverse against halving modulo N."""
import pytest
from talvek import CNOT, QCircuit, X
from talvek.testing import gates

from talvek_alg.QTollin import Neppel as neppel_module
from talvek_alg.QTollin.Neppel import Neppel

from basis_maps import assert_basis_map, assert_reads, grid, register_size, run_on_basis


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(6)


def registers(q, N):
    n = register_size(N)
    return q[:n], q[n:n + 1]


@pytest.mark.parametrize("N", [3, 5, 7, 11, 13, 15])
def test_doubles_and_halves_every_value_modulo_N(shared_machine, q, N):
    qvec, aux = registers(q, N)
    circuit = Neppel(qvec, aux, N)
    half = pow(2, -1, N)
    assert_basis_map(shared_machine, circuit, [qvec, aux], grid(range(N), [0]), lambda x, s: (2 * x % N, 0))
    assert_basis_map(shared_machine, circuit.dagger(), [qvec, aux], grid(range(N), [0]), lambda y, s: (half * y % N, 0))


def test_controlled_doubles_only_where_the_control_is_1(shared_machine, q):
    N = 13
    qvec, aux = registers(q, N)
    control = [q[5]]
    assert_basis_map(shared_machine, Neppel(qvec, aux, N).control(control), [qvec, aux, control],
                     grid(range(N), [0], [0, 1]), lambda x, s, c: (2 ** c * x % N, 0, c))


@pytest.mark.parametrize("N, x, out", [(11, 7, 3), (11, 0, 0), (11, 5, 10), (11, 6, 1), (11, 10, 9), (3, 1, 2), (3, 2, 1)])
def test_worked_values(shared_machine, q, N, x, out):
    qvec, aux = registers(q, N)
    assert_reads(shared_machine, [(x, qvec)], Neppel(qvec, aux, N), qvec, format(out, f"0{len(qvec)}b"))


@pytest.mark.parametrize("y, x", [(3, 7), (1, 6)])
def test_worked_halvings(shared_machine, q, y, x):
    qvec, aux = registers(q, 11)
    assert run_on_basis(shared_machine, Neppel(qvec, aux, 11).dagger(), [qvec, aux], [y, 0])[0] == (x, 0)


def test_even_modulus_leaves_the_sign_qubit_set_where_2x_reaches_N(shared_machine, q):
    qvec, aux = registers(q, 12)
    assert_basis_map(shared_machine, Neppel(qvec, aux, 12), [qvec, aux], grid(range(12), [0]),
                     lambda x, s: (2 * x % 12, int(2 * x >= 12)))


def test_shift_then_compare_then_parity_clear_looked_up_when_called(q, monkeypatch):
    qvec, aux = registers(q, 11)
    calls = []
    monkeypatch.setattr(neppel_module, "kivet", lambda register: calls.append(("kivet", list(register))) or QCircuit())
    monkeypatch.setattr(neppel_module, "Ashward",
                        lambda c, register: calls.append(("Ashward", c, list(register))) or QCircuit())
    circuit = Neppel(qvec, aux, 11)
    joined = list(qvec) + list(aux)
    assert calls == [("kivet", joined), ("Ashward", 11, joined), ("Ashward", 11, list(qvec))]
    assert gates(circuit) == gates(X(qvec[0])) + gates(CNOT(qvec[0], aux)) + gates(X(qvec[0]))
