import numpy as np
import pytest

from talvek import (QAdder, QAdderIgnoreCarry, QFT, QOracle, QProg, bind_nonnegative_data,
                    convert_qprog_to_corvaneir)
from talvek.testing import gates, state, unitary


def dft(m):
    """The +sign DFT on m qubits: column x holds sum_y e^(2 pi i x y / 2^m) |y> / sqrt(2^m)."""
    n = 2 ** m
    x, y = np.meshgrid(np.arange(n), np.arange(n))
    return np.exp(2j * np.pi * x * y / n) / np.sqrt(n)


def controlled(u, controls=1):
    """block diag(I, ..., I, U) with the controls as the high bits of the index."""
    out = np.eye(u.shape[0] * 2 ** controls, dtype=complex)
    out[-u.shape[0]:, -u.shape[0]:] = u
    return out


def embed(u, positions, n):
    """u acting on the qubits at `positions` (bit j of u's index is qubit positions[j]) of n."""
    full = np.zeros((2 ** n, 2 ** n), dtype=complex)
    mask = sum(1 << p for p in positions)
    for x in range(2 ** n):
        v = sum(((x >> p) & 1) << j for j, p in enumerate(positions))
        for r in range(u.shape[0]):
            out = (x & ~mask) | sum(((r >> j) & 1) << p for j, p in enumerate(positions))
            full[out, x] += u[r, v]
    return full


def random_unitary(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def phased_permutation(dim, rng, phased):
    m = np.zeros((dim, dim), dtype=complex)
    phases = np.exp(2j * np.pi * rng.random(dim)) if phased else np.ones(dim)
    m[rng.permutation(dim), np.arange(dim)] = phases
    return m


# --- QFT ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("m", range(7))
def test_qft_is_the_plus_sign_dft_also_daggered_and_controlled(machine, m):
    q = machine.qAlloc_many(m)
    c = machine.qAlloc()
    f = dft(m)
    assert np.allclose(unitary(QFT(q), q), f, atol=1e-12)
    assert np.allclose(unitary(QFT(q).dagger(), q), f.conj().T, atol=1e-12)
    assert np.allclose(unitary(QFT(q).control(c), q + [c]), controlled(f), atol=1e-12)


def test_qft_follows_the_list_order_not_the_addresses(machine):
    q = machine.qAlloc_many(4)
    order = [q[2], q[0], q[3], q[1]]
    assert np.allclose(unitary(QFT(order), order), dft(4), atol=1e-12)


def test_qft_refuses_a_repeated_qubit(machine):
    q = machine.qAlloc_many(2)
    with pytest.raises(ValueError):
        QFT([q[0], q[1], q[0]])


def test_qft_of_more_gates_than_memory_holds_is_refused_before_building(machine):
    with pytest.raises(MemoryError, match="gates"):
        QFT(machine.qAlloc_many(200000))


# --- adders ------------------------------------------------------------------------------------

def adder_table(n, with_carry, subtract):
    """Expected map of basis values over a + b + [work, carry] (or a + b + [work])."""
    size = 2 * n + (2 if with_carry else 1)
    table = np.zeros((2 ** size, 2 ** size))
    mod = 2 ** n
    for index in range(2 ** size):
        a, b = index % mod, (index >> n) % mod
        rest = index >> (2 * n)  # work bit, then carry bit
        if subtract:
            a_out, carry_flip = (a - b) % mod, int(a < b)
        else:
            a_out, carry_flip = (a + b) % mod, int(a + b >= mod)
        if with_carry:
            rest ^= carry_flip << 1
        table[a_out | b << n | rest << (2 * n), index] = 1
    return table


@pytest.mark.parametrize("n", range(0, 5))
@pytest.mark.parametrize("with_carry", [True, False])
def test_adders_on_every_basis_input_and_their_daggers_subtract(machine, n, with_carry):
    a, b = machine.qAlloc_many(n), machine.qAlloc_many(n)
    work, carry = machine.qAlloc(), machine.qAlloc()
    qubits = a + b + [work, carry] if with_carry else a + b + [work]
    adder = QAdder(a, b, work, carry) if with_carry else QAdderIgnoreCarry(a, b, work)
    assert np.array_equal(np.round(unitary(adder, qubits), 12), adder_table(n, with_carry, False))
    assert np.array_equal(np.round(unitary(adder.dagger(), qubits), 12), adder_table(n, with_carry, True))


def test_adder_is_built_from_cnot_and_toffoli_and_takes_one_element_lists(machine):
    a, b = machine.qAlloc_many(3), machine.qAlloc_many(3)
    work, carry = machine.qAlloc_many(2)
    adder = QAdder(a, b, [work], [carry])
    assert {g[0] for g in gates(adder)} == {"CNOT", "Toffoli"}
    assert np.array_equal(np.round(unitary(adder, a + b + [work, carry]), 12), adder_table(3, True, False))


def test_controlled_adder_adds_only_when_the_control_is_one(machine):
    a, b = machine.qAlloc_many(2), machine.qAlloc_many(2)
    work, carry, control = machine.qAlloc_many(3)
    qubits = a + b + [work, carry]
    u = unitary(QAdder(a, b, work, carry).control(control), qubits + [control])
    assert np.allclose(u, controlled(adder_table(2, True, False)), atol=1e-12)


@pytest.mark.parametrize("build", [
    lambda a, b, w, c: QAdder(a, b[:1], w, c),
    lambda a, b, w, c: QAdder(a, b, a[0], c),
    lambda a, b, w, c: QAdder(a, b, w, w),
    lambda a, b, w, c: QAdderIgnoreCarry(a, a, w),
    lambda a, b, w, c: QAdderIgnoreCarry(a, b[:1], w),
])
def test_adder_refuses_unequal_registers_and_shared_qubits(machine, build):
    a, b = machine.qAlloc_many(2), machine.qAlloc_many(2)
    w, c = machine.qAlloc_many(2)
    with pytest.raises(ValueError):
        build(a, b, w, c)


# --- QOracle -----------------------------------------------------------------------------------

ORDERS = {0: [], 1: [3], 2: [4, 1], 3: [2, 0, 4], 4: [1, 4, 0, 3]}


@pytest.mark.parametrize("s", sorted(ORDERS))
@pytest.mark.parametrize("kind", ["unitary", "permutation", "phased permutation"])
def test_oracle_applies_its_matrix_by_register_value(machine, s, kind):
    rng = np.random.default_rng(10 * s + len(kind))
    q = machine.qAlloc_many(5)
    c = machine.qAlloc()
    dim = 2 ** s
    m = random_unitary(dim, rng) if kind == "unitary" else phased_permutation(dim, rng, kind != "permutation")
    targets = [q[i] for i in ORDERS[s]]
    gate = QOracle(targets, m)
    expected = embed(m, ORDERS[s], 5)
    assert np.allclose(unitary(gate, q), expected, atol=1e-12)
    assert np.allclose(unitary(gate.dagger(), q), expected.conj().T, atol=1e-12)
    assert np.allclose(unitary(gate.control(c), q + [c]), controlled(expected), atol=1e-12)


def test_oracle_permutation_matches_the_dense_path_on_a_random_state(machine):
    rng = np.random.default_rng(3)
    q = machine.qAlloc_many(6)
    m = phased_permutation(8, rng, True)
    start = rng.normal(size=64) + 1j * rng.normal(size=64)
    start /= np.linalg.norm(start)
    machine.init_state(start, q)
    targets = [q[5], q[1], q[3]]
    prog = QProg()
    prog << QOracle(targets, m) << QOracle(targets, m).dagger() << QOracle(targets, m)
    assert np.allclose(state(prog, q, machine), embed(m, [5, 1, 3], 6) @ start, atol=1e-12)


def test_oracle_recognises_permutations(machine):
    q = machine.qAlloc_many(2)
    swap = np.eye(4)[[0, 2, 1, 3]]
    assert "PERMUTATION" in convert_qprog_to_corvaneir(QProg() << QOracle(q, swap), machine)
    hadamards = np.kron(*[np.array([[1, 1], [1, -1]]) / np.sqrt(2)] * 2)
    assert "MATRIX" in convert_qprog_to_corvaneir(QProg() << QOracle(q, hadamards), machine)


def test_oracle_accepts_lists_real_arrays_and_rounding_within_tolerance(machine):
    q = machine.qAlloc_many(1)
    assert np.allclose(unitary(QOracle(q, [[0, 1], [1, 0]]), q), [[0, 1], [1, 0]])
    nearly = np.array([[1, 1e-12], [0, 1]])
    assert np.allclose(unitary(QOracle(q, nearly), q), nearly, atol=1e-15)


def test_zero_qubit_oracle_is_a_phase_that_control_makes_relative(machine):
    c = machine.qAlloc()
    phase = np.exp(0.3j)
    assert np.allclose(unitary(QOracle([], [[phase]]).control(c), [c]), np.diag([1, phase]))


@pytest.mark.parametrize("s, matrix", [
    (1, np.eye(4)),
    (2, np.eye(2)),
    (2, np.eye(4)[:3]),
    (1, np.ones(2)),
    (1, np.eye(2).reshape(1, 2, 2)),
    (0, np.eye(2)),
    (1, 2 * np.eye(2)),
    (1, np.array([[1, 1], [1, 1]])),
    (1, np.array([[1, 1e-6], [0, 1]])),
    (1, np.zeros((2, 2))),
    (1, np.array([[0, 2], [1, 0]])),
    (1, np.array([[np.nan, 0], [0, 1]])),
    (2, np.eye(4)[[0, 1, 1, 3]]),
    # large and far from unitary: refused after a few rows of the check
    (11, np.broadcast_to(np.complex128(1), (2 ** 11, 2 ** 11))),
    (11, np.eye(2 ** 11)[::-1] + np.diag(np.full(2 ** 11, 1e-3))),
])
def test_oracle_refuses_wrong_sizes_and_non_unitary_matrices(machine, s, matrix):
    q = machine.qAlloc_many(s)
    with pytest.raises(ValueError):
        QOracle(q, matrix)


def test_oracle_checks_the_size_before_anything_else(machine):
    q = machine.qAlloc_many(40)
    with pytest.raises(ValueError, match="40 qubits"):
        QOracle(q, np.eye(2))


def test_oracle_refuses_non_numbers_and_repeated_qubits(machine):
    q = machine.qAlloc_many(1)
    with pytest.raises(TypeError):
        QOracle(q, [["a", "b"], ["c", "d"]])
    with pytest.raises(ValueError):
        QOracle([q[0], q[0]], np.eye(4))


# --- bind_nonnegative_data ---------------------------------------------------------------------

def test_bind_nonnegative_data_loads_every_value(machine):
    q = machine.qAlloc_many(3)
    for v in range(8):
        expected = np.zeros(8)
        expected[v] = 1
        assert np.allclose(state(QProg() << bind_nonnegative_data(v, q), q, machine), expected)
    assert gates(bind_nonnegative_data(0, q)) == []
    assert gates(bind_nonnegative_data(np.int64(5), q)) == [("X", [0], [], (), False), ("X", [2], [], (), False)]


def test_bind_nonnegative_data_takes_values_beyond_64_bits(machine):
    q = machine.qAlloc_many(70)
    assert gates(bind_nonnegative_data(2 ** 69 + 1, q)) == [("X", [0], [], (), False), ("X", [69], [], (), False)]


@pytest.mark.parametrize("value, error", [(-1, ValueError), (8, ValueError), (2 ** 200, ValueError),
                                          (1.0, TypeError), ("3", TypeError)])
def test_bind_nonnegative_data_refuses_bad_values(machine, value, error):
    q = machine.qAlloc_many(3)
    with pytest.raises(error):
        bind_nonnegative_data(value, q)
