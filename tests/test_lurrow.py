"""Permutation-table negation: the table handed to the framework's oracle, and the circuit's
action on every basis value, against (N - x) mod N."""
import pytest
from talvek import QOracle

from talvek_alg.QTollin import Lurrow as lurrow_module
from talvek_alg.QTollin.Lurrow import Lurrow

from basis_maps import register_size, run_on_basis
from permutation_tables import (ZEROS_STAND_INS, assert_pairing_circuit, assert_pairing_table,
                                assert_zeros_stand_in_checked)

MODULI = [1, 2, 3, 11, 12, 16, 17]


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(5)


def negation(x, N):
    return (N - x) % N if x < N else x


@pytest.mark.parametrize("N", MODULI)
def test_table_pairs_each_value_with_its_negative(q, monkeypatch, N):
    s = register_size(N - 1)
    assert_pairing_table(monkeypatch, lurrow_module, lambda: Lurrow(q[:s], N), s, lambda x: negation(x, N))


@pytest.mark.parametrize("N", MODULI[1:])
def test_negates_every_value_and_is_its_own_inverse(shared_machine, q, N):
    s = register_size(N - 1)
    assert_pairing_circuit(shared_machine, Lurrow(q[:s], N), q[:s], lambda x: negation(x, N))


def test_worked_value(shared_machine, q):
    assert run_on_basis(shared_machine, Lurrow(q[:4], 11), [q[:4]], [7])[0] == (4,)


def test_register_of_another_length_is_refused(q):
    with pytest.raises(ValueError):
        Lurrow(q[:3], 11)


def test_table_too_large_for_memory_is_refused_before_it_is_allocated(q):
    with pytest.raises(MemoryError):
        Lurrow(q[:1], 2 ** 40)


@pytest.mark.parametrize("N", [0, -5])
def test_modulus_below_one_is_a_domain_error(q, N):
    with pytest.raises(ValueError, match="math domain error"):
        Lurrow(q[:1], N)


def test_oracle_looked_up_when_called(q, monkeypatch):
    seen = []
    monkeypatch.setattr(lurrow_module, "QOracle", lambda qvec, table: seen.append(qvec) or QOracle(qvec, table))
    register = q[:2]
    Lurrow(register, 3)
    assert seen[0] is register


@pytest.mark.parametrize("stand_in, error", ZEROS_STAND_INS)
def test_table_from_a_substituted_zeros_is_checked_before_it_is_written(q, monkeypatch, stand_in, error):
    assert_zeros_stand_in_checked(monkeypatch, lurrow_module, lambda: Lurrow(q[:4], 11), stand_in, error)
