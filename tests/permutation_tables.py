"""Permutation tables handed to the framework's matrix oracle, captured and read as pairings."""
import numpy as np
import pytest
from talvek import QCircuit, QOracle

from basis_maps import assert_basis_map
from substitutes import NumpyWith, read_only_zeros


def captured_table(monkeypatch, module, build):
    """The table `build()` hands to `module.QOracle` (the real oracle still builds the gate)."""
    tables = []

    def oracle(qvec, table):
        tables.append(np.array(table, copy=True))
        return QOracle(qvec, table)

    with monkeypatch.context() as patch:
        patch.setattr(module, "QOracle", oracle)
        build()
    assert len(tables) == 1
    return tables[0]


def pairs_of(table):
    """{a: b} for every entry table[a][b] = 1."""
    return {int(a): int(b) for a, b in zip(*np.nonzero(table))}


def assert_pairing_table(monkeypatch, module, build, s, partner):
    """The table `build()` hands to the oracle is a symmetric 2^s x 2^s permutation of float 0s
    and 1s pairing every x with partner(x)."""
    table = captured_table(monkeypatch, module, build)
    assert table.dtype == np.float64 and table.shape == (2 ** s, 2 ** s)
    assert set(np.unique(table)) <= {0.0, 1.0} and (table.sum(axis=1) == 1).all()
    assert np.array_equal(table, table.T)
    assert pairs_of(table) == {x: partner(x) for x in range(2 ** s)}


def assert_pairing_circuit(machine, circuit, qvec, partner):
    """Every basis value x of qvec goes to partner(x), through the circuit and through its dagger
    alike, and the circuit applied twice is the identity."""
    values = [(x,) for x in range(2 ** len(qvec))]
    assert_basis_map(machine, circuit, [qvec], values, lambda x: (partner(x),))
    assert_basis_map(machine, circuit.dagger(), [qvec], values, lambda x: (partner(x),))
    assert_basis_map(machine, QCircuit() << circuit << circuit, [qvec], values, lambda x: (x,))


# What a substituted np.zeros hands back for a table of shape (d, d), and the error it must give:
# None where any array of numbers of that shape serves (it is converted, then filled).
ZEROS_STAND_INS = [
    (lambda shape: np.zeros((shape[0] + 2, shape[1] + 1)), ValueError),
    (lambda shape: np.zeros((shape[0] - 1, shape[1])), ValueError),
    (lambda shape: np.zeros(shape[0] * shape[1]), ValueError),
    (lambda shape: np.zeros(shape + (1,)), ValueError),
    (lambda shape: np.zeros((2 * shape[0], 2 * shape[1]))[::2, ::2], None),  # a strided view
    (read_only_zeros, ValueError),
    (lambda shape: None, ValueError),           # numpy reads it as a 0-d array
    (lambda shape: "table", TypeError),
    (lambda shape: np.zeros(shape, dtype=int), None),
    (lambda shape: np.zeros(shape, order="F"), None),
    (lambda shape: [[0] * shape[1] for _ in range(shape[0])], None),
]


def assert_zeros_stand_in_checked(monkeypatch, module, build, stand_in, error):
    """With `module.np.zeros` replaced by stand_in, build() refuses a table of the wrong shape
    with `error`, and builds the same circuit as with numpy's zeros from any other."""
    expected = captured_table(monkeypatch, module, build)
    monkeypatch.setattr(module, "np", NumpyWith(zeros=stand_in))
    if error is not None:
        with pytest.raises(error, match="np.zeros"):
            build()
        return
    assert np.array_equal(captured_table(monkeypatch, module, build), expected)
