"""Constant modular exponentiation against a^x mod N on every exponent value, with the exponent
register unchanged and the work register and the overflow qubit checked back in 0."""
import pytest
from talvek import QCircuit, X
from talvek.testing import gates

from talvek_alg.QTollin import Crostin as crostin_module
from talvek_alg.QTollin.Crostin import Crostin

from basis_maps import address, assert_basis_map, assert_reads, grid, register_size, run_on_basis

NO_INVERSE = "Waring: Modulo inverse is not exist."


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(16)


def registers(q, N, m=None):
    n = register_size(N)
    m = n if m is None else m
    return q[:m], q[m:m + n], q[m + n:m + 2 * n], q[m + 2 * n:m + 2 * n + 1]


@pytest.mark.parametrize("N, m, bases", [
    (5, 3, [2, 3, -1]),
    (7, 3, [3, 6, 10]),
    (11, 4, [2, -2]),
    (13, 4, [2, 5]),
    (8, 3, [3, 5]),
])
def test_raises_a_to_every_exponent(shared_machine, q, N, m, bases):
    qvec1, qvec2, qvec3, auxadd = registers(q, N, m)
    regs = [qvec1, qvec2, qvec3, auxadd]
    for a in bases:
        circuit = Crostin(a, N, qvec1, qvec2, qvec3, auxadd)
        assert_basis_map(shared_machine, circuit, regs, grid(range(2 ** m), [0], [0], [0]),
                         lambda x, w, r, aux: (x, 0, pow(a, x, N), 0))


def test_inverse_returns_the_result_register_to_0(shared_machine, q):
    N, a = 11, 2
    qvec1, qvec2, qvec3, auxadd = registers(q, N, 3)
    inverse = Crostin(a, N, qvec1, qvec2, qvec3, auxadd).dagger()
    assert_basis_map(shared_machine, inverse, [qvec1, qvec2, qvec3, auxadd],
                     [(x, 0, pow(a, x, N), 0) for x in range(8)], lambda x, w, r, aux: (x, 0, 0, 0))


@pytest.mark.parametrize("x, n, m, key", [(4, 4, 4, "0101"), (4, 5, 4, "00101"), (0, 4, 4, "0001"), (7, 4, 3, "0111")])
def test_worked_examples(shared_machine, q, x, n, m, key):
    qvec1, qvec2, qvec3, auxadd = q[:m], q[m:m + n], q[m + n:m + 2 * n], q[m + 2 * n:m + 2 * n + 1]
    assert_reads(shared_machine, [(x, qvec1)], Crostin(2, 11, qvec1, qvec2, qvec3, auxadd), qvec3, key)
    assert run_on_basis(shared_machine, Crostin(2, 11, qvec1, qvec2, qvec3, auxadd), [qvec1, qvec2, qvec3, auxadd],
                        [x, 0, 0, 0])[0] == (x, 0, int(key, 2), 0)


@pytest.mark.parametrize("a, N, constants", [
    (2, 11, [2, 4, 5, 3]),
    (13, 11, [2, 4, 5, 3]),
    (-2, 11, [9, 4, 5, 3]),
    (3, 11, [3, 9, 4, 5]),
])
def test_step_constants_are_the_repeated_squares(q, monkeypatch, a, N, constants):
    qvec1, qvec2, qvec3, auxadd = registers(q, N)
    calls = []

    def gorstan(c, modulus, operand, work, aux):
        calls.append((c, modulus, list(operand), list(work), list(aux)))
        circuit = QCircuit()
        circuit << X(operand[0])
        return circuit

    monkeypatch.setattr(crostin_module, "Gorstan", gorstan)
    circuit = Crostin(a, N, qvec1, qvec2, qvec3, auxadd)
    assert calls == [(c, N, list(qvec3), list(qvec2), list(auxadd)) for c in constants]
    records = gates(circuit)
    assert records[0][:3] == ("X", [address(qvec3[0])], [])
    assert [r[2] for r in records[1:]] == [[address(qvec1[i])] for i in range(4)]


def test_long_exponent_register_never_forms_the_full_power(q, monkeypatch):
    # The last constant of 300 exponent qubits is a^(2^299) mod N: the full power would need
    # 2^299 bits, so only repeated squaring modulo N can give it.
    constants = []
    monkeypatch.setattr(crostin_module, "Gorstan", lambda c, *rest: constants.append(c) or QCircuit())
    N = 2 ** 127 - 1
    Crostin(3, N, [q[15]] * 300, q[:1], q[1:2], q[2:3])
    assert constants == [pow(3, 2 ** i, N) for i in range(300)]


def test_base_without_an_inverse_raises_at_the_first_step(q):
    qvec1, qvec2, qvec3, auxadd = registers(q, 9)
    with pytest.raises(Exception) as raised:
        Crostin(3, 9, qvec1, qvec2, qvec3, auxadd)
    assert type(raised.value) is Exception and raised.value.args == (NO_INVERSE,)
    circuit = Crostin(3, 9, [], qvec2, qvec3, auxadd)
    assert [r[:3] for r in gates(circuit)] == [("X", [address(qvec3[0])], [])]
