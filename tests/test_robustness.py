"""Callers that change their own arguments while a routine reads them: lists that make their items
on access, lengths that change between reads, callbacks that mutate what is being iterated."""
import math
from fractions import Fraction

import numpy as np
import pytest
from talvek import QFT, QProg, X, hadamard_circuit
from talvek.testing import gates, unitary

from talvek_alg.Kestrin import halvory, kestrin, presko


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(6)


class HandOver:
    """A sequence that gives each item away as it is read: the list keeps no reference, so the
    item lives only as long as the reader holds it (a register view making items on access)."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        item = self.items[i]
        if isinstance(i, int):
            self.items[i] = None
        return item


class Shrinking:
    """A sequence whose length is `first` on the first len() and 0 afterwards."""

    def __init__(self, items, first):
        self.items, self.first, self.asked = list(items), first, False

    def __len__(self):
        if self.asked:
            return 0
        self.asked = True
        return self.first

    def __getitem__(self, i):
        if i >= len(self):
            raise IndexError(i)
        return self.items[i]


class Overstated:
    """A sequence that claims far more items than it has: reading past its real items fails."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 1 << 40

    def __getitem__(self, i):
        return self.items[i]


def test_a_claimed_length_is_not_allocated_before_the_items_are_read(q):
    # Sizing the converted list by the claim alone would ask for 8 TiB and fail with MemoryError
    # (or abort a sanitizer build) before the first item was read.
    with pytest.raises(IndexError):
        QFT(Overstated(q[:2]))


@pytest.mark.parametrize("build", [QFT, hadamard_circuit, lambda r: halvory.linear_w_state(r),
                                   lambda r: presko.complete_xy_mixer(r, 0.3)])
def test_items_made_on_access_are_held_while_converted(q, build):
    expected = unitary(build(q[:4]), q[:4])
    assert np.allclose(unitary(build(HandOver(q[:4])), q[:4]), expected)


def test_w_state_takes_its_size_from_the_converted_list(q):
    with pytest.raises(ValueError, match="Apply on at least one qubit."):
        halvory.linear_w_state(Shrinking(q[:3], 3))


def test_dicke_state_takes_its_size_from_the_converted_list(q):
    class ShrinkOnIndex:
        def __index__(self):
            del register[1:]
            return 2

    register = list(q[:4])
    with pytest.raises(ValueError, match="k > n"):
        halvory.prepare_dicke_state(register, ShrinkOnIndex())


@pytest.mark.parametrize("mixer", [presko.parity_partition_xy_mixer, presko.complete_xy_mixer])
def test_mixers_convert_the_list_before_the_angle_changes_it(q, mixer):
    class ShrinkingAngle:
        def __float__(self):
            del register[1:]
            return 0.3

    register = list(q[:4])
    expected = unitary(mixer(q[:4], 0.3), q[:4])
    assert np.allclose(unitary(mixer(register, ShrinkingAngle()), q[:4]), expected)


@pytest.mark.parametrize("name, hook, args", [
    ("parity_partition_xy_mixer", lambda d: presko.xy_mixer(d, "PXY"), (0.4,)),
    ("linear_w_state", lambda d: presko.init_d_state(d, 1), ()),
])
def test_hooks_survive_a_builder_that_empties_the_domain_list(q, monkeypatch, name, hook, args):
    domains = [[0, 1], [2, 3], [4, 5]]
    original = getattr(presko, name)

    def clearing(*a):
        domains.clear()
        return original(*a)

    build = hook(domains)
    expected = gates(build(q, *args))
    domains[:] = [[0, 1], [2, 3], [4, 5]]
    monkeypatch.setattr(presko, name, clearing)
    assert gates(build(q, *args)) == expected


def test_phase_separator_copies_the_keys_it_iterates(q):
    keys = [0, 1, 2]

    class Term(dict):
        def keys(self):
            return keys

    class Register(list):
        def __getitem__(self, i):
            keys.clear()
            return list.__getitem__(self, i)

    circuit, constant = kestrin.pauli_z_operator_to_circuit([(Term(), 1.0)], Register(q[:3]), 0.5)
    assert [g[0] for g in gates(circuit)] == ["CNOT", "CNOT", "RZ", "CNOT", "CNOT", "I", "I", "I"]


def exact_angles(n, m, nl):
    """The weight-distribution angles from exact integer binomials."""
    pw = [math.comb(m, nl - i) * math.comb(n - m, i) for i in range(min(n - m, nl) + 1)]
    return [math.acos(float(2 * Fraction(pw[i], sum(pw[i:])) - 1)) for i in range(len(pw) - 1)]


@pytest.mark.parametrize("n, m, nl", [(40, 20, 10), (1100, 550, 550), (1100, 560, 300), (2000, 1000, 7)])
def test_dicke_angles_match_exact_binomials_beyond_double_range(n, m, nl):
    assert np.allclose(halvory._generate_ry_angles(n, m, nl), exact_angles(n, m, nl), rtol=0, atol=1e-9)


def test_wide_dicke_state_has_no_nan_angle(q):
    from talvek import CPUQVM
    machine = CPUQVM()
    machine.init_qvm()
    register = machine.qAlloc_many(1040)
    angles = [p for g in gates(halvory.prepare_dicke_state(register, 520)) for p in g[3]]
    machine.finalize()
    assert angles and not any(math.isnan(a) for a in angles)


def test_weights_without_an_angle_are_refused(monkeypatch):
    monkeypatch.setattr(halvory, "comb", lambda a, b: 0.0)  # 0 / 0 where the weights are divided
    with pytest.raises(ValueError, match="not finite"):
        halvory._generate_ry_angles(6, 3, 2)
