"""Permutation-table inversion: the table handed to the framework's oracle, and the circuit's
action on every basis value, against the modular inverse of each unit."""
import math

import numpy as np
import pytest

from talvek_alg.QTollin import Flenkor as flenkor_module
from talvek_alg.QTollin.Flenkor import Flenkor

from basis_maps import register_size, run_on_basis
from substitutes import NumpyWith
from permutation_tables import (ZEROS_STAND_INS, assert_pairing_circuit, assert_pairing_table,
                                assert_zeros_stand_in_checked, captured_table, pairs_of)

MODULI = [1, 2, 3, 11, 12, 16, 17]


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(5)


def inversion(x, N):
    return pow(x, -1, N) if 0 < x < N and math.gcd(x, N) == 1 else x


@pytest.mark.parametrize("N", MODULI)
def test_table_pairs_each_unit_with_its_inverse(q, monkeypatch, N):
    s = register_size(N - 1)
    assert_pairing_table(monkeypatch, flenkor_module, lambda: Flenkor(q[:s], N), s, lambda x: inversion(x, N))


def test_worked_tables(q, monkeypatch):
    eleven = pairs_of(captured_table(monkeypatch, flenkor_module, lambda: Flenkor(q[:4], 11)))
    assert [eleven[x] for x in range(16)] == [0, 1, 6, 4, 3, 9, 2, 8, 7, 5, 10, 11, 12, 13, 14, 15]
    sixteen = pairs_of(captured_table(monkeypatch, flenkor_module, lambda: Flenkor(q[:4], 16)))
    assert {x: y for x, y in sixteen.items() if x != y} == {3: 11, 11: 3, 5: 13, 13: 5}
    twelve = captured_table(monkeypatch, flenkor_module, lambda: Flenkor(q[:4], 12))
    assert np.array_equal(twelve, np.eye(16))


@pytest.mark.parametrize("N", MODULI[1:])
def test_inverts_every_unit_and_is_its_own_inverse(shared_machine, q, N):
    s = register_size(N - 1)
    assert_pairing_circuit(shared_machine, Flenkor(q[:s], N), q[:s], lambda x: inversion(x, N))


def test_worked_value(shared_machine, q):
    assert run_on_basis(shared_machine, Flenkor(q[:4], 11), [q[:4]], [7])[0] == (8,)


def test_inverse_only_asked_for_units(q, monkeypatch):
    asked = []
    real = flenkor_module.modinv
    monkeypatch.setattr(flenkor_module, "modinv", lambda a, N: asked.append(a) or real(a, N))
    Flenkor(q[:4], 12)
    assert asked == [1, 5, 7, 11]


@pytest.mark.parametrize("N", [0, -3])
def test_modulus_below_one_is_a_domain_error(q, N):
    with pytest.raises(ValueError, match="math domain error"):
        Flenkor(q[:1], N)


@pytest.mark.parametrize("stand_in, error", ZEROS_STAND_INS)
def test_table_from_a_substituted_zeros_is_checked_before_it_is_written(q, monkeypatch, stand_in, error):
    assert_zeros_stand_in_checked(monkeypatch, flenkor_module, lambda: Flenkor(q[:4], 11), stand_in, error)


def test_table_reshaped_by_a_substituted_egcd_is_refused(q, monkeypatch):
    """The partners run the caller's Python after the table exists; a table it shrinks in place
    is found out before any entry is written."""
    tables = []
    real_egcd = flenkor_module.egcd

    def zeros(shape):
        tables.append(np.zeros(shape))
        return tables[-1]

    def shrinking_egcd(a, N):
        if tables[0].shape != (2, 2):
            tables[0].resize((2, 2), refcheck=False)
        return real_egcd(a, N)

    monkeypatch.setattr(flenkor_module, "np", NumpyWith(zeros=zeros))
    monkeypatch.setattr(flenkor_module, "egcd", shrinking_egcd)
    with pytest.raises(ValueError, match=r"has the shape \(2, 2\), not \(16, 16\)"):
        Flenkor(q[:4], 11)
