"""Doubling by shifting: a cyclic rotation of the register one place up, checked on every basis
value against the integer formula."""
import pytest
from talvek import SWAP
from talvek.testing import gates

from talvek_alg.QTollin.kivet import kivet

from basis_maps import assert_basis_map, assert_reads, grid, run_on_basis


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(6)


def rotate_up(x, n):
    return (2 * x) % 2 ** n + x // 2 ** (n - 1)


def rotate_down(x, n):
    return x // 2 + (x % 2) * 2 ** (n - 1)


@pytest.mark.parametrize("n", range(1, 7))
def test_rotates_every_value_one_place_up_and_back(shared_machine, q, n):
    circuit = kivet(q[:n])
    assert_basis_map(shared_machine, circuit, [q[:n]], grid(range(2 ** n)), lambda x: (rotate_up(x, n),))
    assert_basis_map(shared_machine, circuit.dagger(), [q[:n]], grid(range(2 ** n)), lambda x: (rotate_down(x, n),))


@pytest.mark.parametrize("n", range(0, 6))
def test_swaps_from_the_top_pair_down(q, n):
    expected = [g for i in range(n - 1, 0, -1) for g in gates(SWAP(q[i], q[i - 1]))]
    assert gates(kivet(q[:n])) == expected


@pytest.mark.parametrize("x, n, out", [(13, 5, 26), (5, 3, 3), (8, 4, 1), (8, 5, 16)])
def test_worked_values(shared_machine, q, x, n, out):
    assert run_on_basis(shared_machine, kivet(q[:n]), [q[:n]], [x])[0] == (out,)


def test_demonstration_key(shared_machine, q):
    assert_reads(shared_machine, [(13, q[:5])], kivet(q[:5]), q[:5], "11010")
