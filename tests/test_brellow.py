"""Constant modular addition against (x + a) mod N on every basis input, with the overflow qubit
checked back in 0 and the phases the Fourier-space adders leave checked against their tables."""
import numpy as np
import pytest
from talvek import QCircuit

from talvek_alg.QTollin import Brellow as brellow_module
from talvek_alg.QTollin.Ashward import getAngles
from talvek_alg.QTollin.Brellow import Brellow

from basis_maps import assert_basis_map, assert_reads, grid, register_size, run_on_basis

MODULI = [5, 7, 11, 13, 8, 16]


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(7)


def registers(q, N):
    n = register_size(N)
    return q[:n], q[n:n + 1]


def phi(c, m):
    return getAngles(c, m).sum()


@pytest.mark.parametrize("N", MODULI)
def test_adds_and_subtracts_every_constant_modulo_N(shared_machine, q, N):
    qvec, auxadd = registers(q, N)
    n = len(qvec)
    for a in range(N):
        circuit = Brellow(a, N, qvec, auxadd)
        phases = assert_basis_map(shared_machine, circuit, [qvec, auxadd], grid(range(N), [0]),
                                  lambda x, aux: ((x + a) % N, 0))
        for (x, _), phase in phases.items():
            expected = np.exp(0.5j * (phi(N, n + 1) - phi(a, n)))
            if x + a < N:
                expected *= np.exp(-0.5j * phi(N, n))
            assert phase == pytest.approx(expected, abs=1e-9), (N, a, x)
        assert_basis_map(shared_machine, circuit.dagger(), [qvec, auxadd], grid(range(N), [0]),
                         lambda x, aux: ((x - a) % N, 0))


@pytest.mark.parametrize("N", [11, 8])
def test_controlled_adds_only_where_the_control_is_1(shared_machine, q, N):
    qvec, auxadd = registers(q, N)
    control = [q[len(qvec) + 1]]
    for a in (0, 3, N - 1):
        circuit = Brellow(a, N, qvec, auxadd).control(control)
        phases = assert_basis_map(shared_machine, circuit, [qvec, auxadd, control], grid(range(N), [0], [0, 1]),
                                  lambda x, aux, c: ((x + c * a) % N, 0, c))
        assert all(phase == pytest.approx(1, abs=1e-9) for (_, _, c), phase in phases.items() if c == 0)


def test_relative_phase_between_the_two_branches(shared_machine, q):
    qvec, auxadd = registers(q, 11)
    circuit = Brellow(3, 11, qvec, auxadd)
    _, below = run_on_basis(shared_machine, circuit, [qvec, auxadd], [7, 0])
    _, above = run_on_basis(shared_machine, circuit, [qvec, auxadd], [8, 0])
    assert below / above == pytest.approx(np.exp(1.6875j * np.pi), abs=1e-9)


@pytest.mark.parametrize("x, a, out", [(7, 9, 5), (9, 7, 5), (4, 7, 0), (0, 0, 0)])
def test_worked_sums_modulo_eleven(shared_machine, q, x, a, out):
    qvec, auxadd = registers(q, 11)
    assert_reads(shared_machine, [(x, qvec)], Brellow(a, 11, qvec, auxadd), qvec, format(out, "04b"))


def test_worked_difference_modulo_eleven(shared_machine, q):
    qvec, auxadd = registers(q, 11)
    assert run_on_basis(shared_machine, Brellow(7, 11, qvec, auxadd).dagger(), [qvec, auxadd], [9, 0])[0] == (2, 0)


@pytest.mark.parametrize("x, a, expected", [
    (12, 5, (6, 1)),   # operand at or above N: N subtracted once, the overflow qubit left set
    (10, 13, (12, 0)),  # constant at or above N: the result is not reduced
])
def test_inputs_outside_the_contract_give_what_the_steps_compute(shared_machine, q, x, a, expected):
    qvec, auxadd = registers(q, 11)
    assert run_on_basis(shared_machine, Brellow(a, 11, qvec, auxadd), [qvec, auxadd], [x, 0])[0] == expected


def test_five_adders_in_order_looked_up_when_called(q, monkeypatch):
    qvec, auxadd = registers(q, 11)
    calls = []

    def recording_adder(a, register):
        calls.append((a, list(register)))
        return QCircuit()

    monkeypatch.setattr(brellow_module, "Ashward", recording_adder)
    Brellow(3, 11, qvec, auxadd)
    joined = list(qvec) + list(auxadd)
    assert calls == [(3, joined), (11, joined), (11, list(qvec)), (3, joined), (3, list(qvec))]
