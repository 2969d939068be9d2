import inspect
import itertools
import math
import os
import pathlib
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
import sympy

import talvek
from talvek import CPUQVM, QProg, H, X, convert_qprog_to_corvaneir, draw_qprog
from talvek.testing import gates, unitary
from talvek_alg.Orvell import orvell
from talvek_alg.Orvell.orvell import QuantumAssociationRulesMining as Mining

from numpy_reference import HADAMARD, PAULI_X, embed

SHOP = [["milk", "bread"], ["bread", "beer"], ["milk"]]
SHOP_RULES = {"bread->milk": 0.5, "milk->bread": 0.5, "bread->beer": 0.5, "beer->bread": 1.0}
# 'a' sits in 3 of the 16 cells: seven steps overshoot, and the most probable cells are those
# that do not hold it.
OVERSHOOT = [["a", "b"], ["a", "c"], ["b", "c"], ["a"]]
# 'a' in 8 of 32 cells: after five steps every cell has probability 1/32, a rounding boundary.
BOUNDARY = [["a"], ["a", "b"], ["a"], ["a", "c"], ["a"], ["a"], ["a", "b", "c"], ["a"]]
KEY, URL = "sk-test-0000", "https://compute.example.invalid"


def prepared(mining):
    """A CPU machine on the object, as run sets it up: (qlist, clist)."""
    machine = CPUQVM()
    machine.init_qvm()
    mining.machine = machine
    return machine.qAlloc_many(mining.number_qubits), machine.cAlloc_many(mining.number_qubits)


def marked(mining, code):
    """Cell values (transaction index high, item index low) whose entry is `code`."""
    iq, cells = mining.items_qubit_number, 1 << mining.index_qubit_number
    out = np.zeros(cells, dtype=bool)
    for v in range(cells):
        n, m = v >> iq, v & ((1 << iq) - 1)
        out[v] = n < mining.transaction_number and m < mining.items_length and mining.transaction_matrix[n][m] == code
    return out


def coin_probabilities(mask, steps):
    """The coin register after `steps` search steps: each step marks the index register's state,
    reflects the coin register's about the uniform state, and swaps the two."""
    size = len(mask)
    coin, index = np.eye(size)[0], np.full(size, size ** -0.5)
    for _ in range(steps):
        coin, index = np.where(mask, -index, index), coin - 2 * coin.mean()
    return np.abs(coin) ** 2


def search_program(mining, qlist, code, steps):
    """The whole search program for `code`, built as a caller would from the object's step circuit."""
    I, D = mining.index_qubit_number, mining.digit_qubit_number
    prog = QProg()
    for i in range(I):
        prog << H(qlist[I + i])
    prog << X(qlist[2 * I + D]) << H(qlist[2 * I + D]) << X(qlist[2 * I + D + 1])
    step = mining._gk_cir(qlist, 0, code)
    for _ in range(steps):
        prog << step
    return prog


def classical_rules(data, min_support, min_conf):
    """Apriori on exact supports: levels joined on their common prefix in first-appearance order,
    rules with one-item effects, confidence rounded to two decimals."""
    names = sorted(set(itertools.chain(*data)))
    total = len(data)

    def support(itemset):
        return sum(all(names[c - 1] in t for c in itemset) for t in data) / total

    c1 = []
    for t in data:
        for c in sorted(names.index(x) + 1 for x in set(t)):
            if (c,) not in c1:
                c1.append((c,))
    supports, levels, level, k = {}, [], [s for s in c1 if support(s) >= min_support], 2
    while level:
        levels.append(level)
        supports.update((s, support(s)) for s in level)
        joined = [tuple(sorted(set(a) | set(b))) for a, b in itertools.combinations(level, 2) if a[:k - 2] == b[:k - 2]]
        level, k = [s for s in joined if support(s) >= min_support], k + 1
    rules = {}
    for lower, upper in zip(levels, levels[1:]):
        for y in upper:
            for x in lower:
                if set(x) <= set(y) and supports[x] > 0:
                    confidence = round(supports[y] / supports[x], 2)
                    if confidence >= min_conf:
                        effect = (set(y) - set(x)).pop()
                        rules[",".join(names[c - 1] for c in x) + "->" + names[effect - 1]] = confidence
    return rules


def no_rule_message(min_support, min_conf):
    return ("The data in the file could not mine any rules to satisfy\n"
            f"the conditions of supporting greater than the min_support {min_support}\n"
            f"and confidence greater than the min_conf {min_conf}!\n"
            "You can change the data in the file or decrease the min_support and the min_conf,\n"
            "then try again!")


# ---------------------------------------------------------------------------------------------
# Object and transaction coding

def test_worked_example_coding():
    data = [list(t) for t in SHOP]
    mining = Mining(data)
    assert mining.transaction_data is data
    assert list(vars(mining)) == [
        "transaction_data", "information", "transaction_number", "items_length", "items", "items_dict",
        "transaction_matrix", "items_qubit_number", "transaction_qubit_number", "index_qubit_number",
        "digit_qubit_number", "number_qubits", "min_support", "min_conf"]
    matrix = [[0, 2, 3], [1, 2, 0], [0, 0, 3]]
    items_dict = {1: "beer", 2: "bread", 3: "milk"}
    assert mining.information == (3, 3, (1, 2, 3), items_dict, matrix)
    assert (mining.transaction_number, mining.items_length, mining.items) == (3, 3, (1, 2, 3))
    assert list(mining.items_dict.items()) == list(items_dict.items())
    assert mining.transaction_matrix == matrix
    assert (mining.items_qubit_number, mining.transaction_qubit_number, mining.index_qubit_number,
            mining.digit_qubit_number, mining.number_qubits) == (2, 2, 4, 2, 12)
    assert (mining.min_support, mining.min_conf) == (0.2, 0.3)
    assert mining._create_c1(matrix) == [(2,), (3,), (1,)]
    assert not hasattr(mining, "machine")
    data.append(["tea"])
    assert mining.transaction_data[-1] == ["tea"] and mining.transaction_number == 3


@pytest.mark.parametrize("transactions, items, iq, tq, digits", [
    (2, 2, 1, 1, 2), (3, 3, 2, 2, 2), (4, 4, 2, 2, 3), (5, 5, 3, 3, 3), (8, 7, 3, 3, 3),
    (9, 8, 3, 4, 4), (16, 9, 4, 4, 4), (2, 15, 4, 1, 4)])
def test_register_sizes(transactions, items, iq, tq, digits):
    names = [f"i{k:02d}" for k in range(items)]
    data = [names] + [[names[0]] for _ in range(transactions - 1)]
    mining = Mining(data)
    assert (mining.items_qubit_number, mining.transaction_qubit_number, mining.digit_qubit_number) == (iq, tq, digits)
    assert mining.index_qubit_number == iq + tq and mining.number_qubits == 2 * (iq + tq) + digits + 2


@pytest.mark.parametrize("data, items_dict, matrix", [
    ([["a", "B"], ["a"]], {1: "B", 2: "a"}, [[1, 2], [0, 2]]),
    ([["9", "10"], ["9"]], {1: "10", 2: "9"}, [[1, 2], [0, 2]]),
    # a name listed twice is simply present; an empty transaction is a row of zeros and counts
    ([["x", "y", "x"], [], ["y"]], {1: "x", 2: "y"}, [[1, 2], [0, 0], [0, 2]]),
    ([("p", "q"), ("q",)], {1: "p", 2: "q"}, [[1, 2], [0, 2]]),
])
def test_item_codes_follow_the_names_order(data, items_dict, matrix):
    mining = Mining(data)
    assert mining.items_dict == items_dict and mining.transaction_matrix == matrix
    assert mining.transaction_number == len(data)


def test_create_c1_and_qubit_number():
    mining = Mining(SHOP)
    assert mining._create_c1([[1, 0, 3], [0, 2, 3]]) == [(1,), (3,), (2,)]
    assert mining._create_c1(data_set=[[0, 0], [0, 2], [1, 2]]) == [(2,), (1,)]
    assert [mining._get_qubit_number(n) for n in (1, 2, 3, 4, 7, 8, 15, 16)] == [1, 2, 2, 3, 3, 4, 4, 5]
    for bad in (0, -1, "3", None):
        with pytest.raises(ValueError, match="^The data in the file is out of format, please change the data and then try again!$"):
            mining._get_qubit_number(bad)


NAN = float("nan")


@pytest.mark.parametrize("min_support, min_conf, message", [
    (-0.01, 0.3, "min_support must be between 0 and 1"),
    (1.01, 0.3, "min_support must be between 0 and 1"),
    (2, 5, "min_support must be between 0 and 1"),
    (0.2, -1e-9, "min_conf must be between 0 and 1"),
    (0.2, 1.5, "min_conf must be between 0 and 1"),
    # NaN fails both bound comparisons and would mine nothing; infinities fail them as they are
    (NAN, 0.3, "min_support must be between 0 and 1"),
    (np.float64("nan"), 0.3, "min_support must be between 0 and 1"),
    (NAN, NAN, "min_support must be between 0 and 1"),
    (float("inf"), 0.3, "min_support must be between 0 and 1"),
    (0.2, NAN, "min_conf must be between 0 and 1"),
    (0.2, np.float32("nan"), "min_conf must be between 0 and 1"),
    (0.2, float("-inf"), "min_conf must be between 0 and 1"),
    # NaNs of other kinds, which raise in a comparison of their own
    (Decimal("NaN"), 0.3, "min_support must be between 0 and 1"),
    (0.2, sympy.nan, "min_conf must be between 0 and 1"),
    (np.array(np.nan), 0.3, "min_support must be between 0 and 1"),
])
def test_threshold_errors(min_support, min_conf, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Mining(SHOP, min_support, min_conf)


def test_threshold_bounds_and_unusual_values_are_kept_as_given():
    assert (Mining(SHOP, 0, 1).min_support, Mining(SHOP, 0, 1).min_conf) == (0, 1)
    assert Mining(SHOP, min_conf=1.0, min_support=1).min_conf == 1.0
    fifth, third = Fraction(1, 5), np.float64(0.3)  # numbers that are not floats pass the NaN test too
    mining = Mining(SHOP, fifth, third)
    assert mining.min_support is fifth and mining.min_conf is third
    for support, conf in [(Decimal("0.2"), np.array(0.3)), (sympy.Rational(1, 5), sympy.Float(0.3))]:
        mining = Mining(SHOP, support, conf)
        assert mining.min_support is support and mining.min_conf is conf
    with pytest.raises(TypeError):
        Mining(SHOP, "0.2")
    with pytest.raises(TypeError):
        Mining(SHOP, 0.2, 0.3, 0.4)
    with pytest.raises(TypeError):
        Mining(SHOP, support=0.2)
    with pytest.raises(TypeError):
        Mining()


@pytest.mark.parametrize("data", [[], [["a", "b"]], [["a"], ["a"]], [[], []]])
def test_tables_too_small_are_out_of_format(data):
    with pytest.raises(ValueError, match="^The data in the file is out of format, please change the data and then try again!$"):
        Mining(data)


@pytest.mark.parametrize("data, error", [(5, TypeError), ([["a", 1], ["b"]], TypeError), ([[["a"]], ["b"]], TypeError)])
def test_unusable_transactions_raise_the_interpreters_error(data, error):
    with pytest.raises(error):
        Mining(data)


def test_signatures():
    assert str(inspect.signature(Mining)) == "(transaction_data, min_support=0.2, min_conf=0.3)"
    assert str(inspect.signature(Mining.run)) == "(self, show=None, file_name='', machine_type='CPU', **kwargs)"
    assert str(inspect.signature(Mining(SHOP).run)) == "(show=None, file_name='', machine_type='CPU', **kwargs)"
    doc = Mining.__doc__
    assert "Apriori" in doc and "milk" in doc and "bread" in doc
    for name in ("transaction_data", "min_support", "min_conf"):
        assert name in doc
    for section in ("Parameters", "Returns", "Examples"):
        assert section in Mining.run.__doc__


# ---------------------------------------------------------------------------------------------
# Step circuits

def listed(circuit):
    return [(name, targets, controls, params) for name, targets, controls, params, _ in gates(circuit)]


def test_number_circuit_patterns(machine):
    q = machine.qAlloc_many(8)
    mining = Mining(SHOP)
    assert listed(mining._get_number_circuit(q, 3, 5, 4)) == [("X", [3], [], ()), ("X", [5], [], ())]
    assert listed(mining._get_number_circuit(q, 0, 6, 3)) == [("X", [1], [], ()), ("X", [2], [], ())]
    assert listed(mining._get_number_circuit(qlist=q, position=0, number=0, qubit_number=3)) == []
    # a number wider than the register keeps all its bits
    assert listed(mining._get_number_circuit(q, 1, 9, 2)) == [("X", [1], [], ()), ("X", [4], [], ())]
    with pytest.raises(IndexError):
        mining._get_number_circuit(q, 6, 4, 3)


def test_worked_example_step_gate_for_gate(machine):
    mining = Mining([["a", "b"], ["a"]])
    assert mining.transaction_matrix == [[1, 2], [1, 0]] and mining.number_qubits == 8
    q = machine.qAlloc_many(8)
    lookup = [("X", [2], []), ("X", [3], []), ("X", [4], [2, 3]), ("X", [3], []), ("X", [2], []),
              ("X", [3], []), ("X", [5], [2, 3]), ("X", [3], []),
              ("X", [2], []), ("X", [4], [2, 3]), ("X", [2], [])]
    test = [("X", [4], []), ("X", [6], [4, 5]), ("X", [4], [])]
    coin = [("H", [0], []), ("X", [0], []), ("H", [1], []), ("X", [1], []), ("U1", [7], [0, 1]),
            ("X", [0], []), ("H", [0], []), ("SWAP", [0, 2], []), ("X", [1], []), ("H", [1], []),
            ("SWAP", [1, 3], [])]

    def flagged(gate_list, dagger):
        return [(n, t, c, (math.pi,) if n == "U1" else (), dagger) for n, t, c in gate_list]

    expected = (flagged(lookup, False) + flagged(test, False) + flagged([("U1", [7], [6])], False)
                + flagged(test[::-1], True) + flagged(lookup[::-1], True) + flagged(coin, False))
    assert len(expected) == 40
    assert gates(mining._gk_cir(q, 0, 2)) == expected
    assert gates(mining._oracle_cir(q, 2, 2)) == expected[:29]
    assert gates(mining._coin_cir(q, 0)) == expected[29:]
    assert gates(mining._encode_circuit(q, 2, 2, 2, 2)) == expected[:11]
    assert gates(mining._query_circuit(q, 4, 2)) == expected[11:14]
    assert gates(mining._transfer_to_phase(q, 6)) == expected[14:15]


def step_matrix(mining, code):
    """The matrix of one search step over the program's qubits, from what each part does to a
    basis state: lookup, test, phase, test and lookup again, then the coin."""
    I, iq, D = mining.index_qubit_number, mining.items_qubit_number, mining.digit_qubit_number
    n = 2 * I + D + 2
    size = 1 << n
    index = np.arange(size)
    coin_bits, cell = index & ((1 << I) - 1), (index >> I) & ((1 << I) - 1)
    digit, flag, phase = (index >> 2 * I) & ((1 << D) - 1), (index >> (2 * I + D)) & 1, index >> (2 * I + D + 1)
    entry = np.zeros(1 << I, dtype=int)
    for v in range(1 << I):
        t, m = v >> iq, v & ((1 << iq) - 1)
        if t < mining.transaction_number and m < mining.items_length:
            entry[v] = mining.transaction_matrix[t][m]

    def permutation(target):
        p = np.zeros((size, size))
        p[target, index] = 1
        return p

    lookup = permutation(index ^ (entry[cell] << 2 * I))
    test = permutation(index ^ ((digit == code).astype(int) << (2 * I + D)))
    phase_flip = np.diag(np.where(flag & phase, -1.0, 1.0))
    oracle = lookup @ test @ phase_flip @ test @ lookup
    labels = list(range(n))
    hx = np.eye(size)
    for i in range(I):
        hx = embed(PAULI_X @ HADAMARD, [i], labels) @ hx
    reflect = np.diag(np.where((coin_bits == (1 << I) - 1) & (phase == 1), -1.0, 1.0))
    swapped = index & ~((1 << 2 * I) - 1) | coin_bits << I | cell
    coin = permutation(swapped) @ hx.conj().T @ reflect @ hx
    return coin @ oracle


@pytest.mark.parametrize("data, code", [
    ([["a", "b"], ["a"]], 2), ([["a", "b"], ["a"]], 1), ([["a", "b", "c"], ["c"]], 3), ([["a", "b", "c"], ["c"]], 2)])
def test_step_matrix_on_every_basis_input(machine, data, code):
    mining = Mining(data)
    q = machine.qAlloc_many(mining.number_qubits)
    assert np.allclose(unitary(mining._gk_cir(q, 0, code), q), step_matrix(mining, code), atol=1e-12)


def test_step_counts_of_the_worked_example(machine):
    mining = Mining([["a", "b"], ["a"]])
    q = machine.qAlloc_many(8)
    expected = {1: [0.25] * 4, 2: [0.25] * 4, 3: [0, 1, 0, 0], 4: [0.25] * 4, 5: [0.25] * 4, 6: [1, 0, 0, 0]}
    for steps, probabilities in expected.items():
        state = machine.prob_run_dict(search_program(mining, q, 2, steps), q)
        coin = [sum(p for k, p in state.items() if int(k, 2) & 3 == v) for v in range(4)]
        assert coin == pytest.approx(probabilities, abs=1e-12)
        # digit register 0, flag alternating, phase qubit 1
        assert sum(p for k, p in state.items() if int(k, 2) >> 4 & 3) == pytest.approx(0, abs=1e-12)
        assert sum(p for k, p in state.items() if int(k, 2) >> 7 == 1) == pytest.approx(1)
    flag = talvek.testing.state(search_program(mining, q, 2, 1), q, machine)
    # after one step the flag holds (|0> + |1>)/sqrt(2): the amplitudes of flag 0 and 1 agree
    assert np.allclose(flag.reshape(2, 2, -1)[1, 0], flag.reshape(2, 2, -1)[1, 1])


# ---------------------------------------------------------------------------------------------
# Search runs and decoding

@pytest.mark.parametrize("index_qubits, steps", [
    (0, 1), (1, 3), (2, 3), (3, 5), (4, 7), (5, 5), (6, 9), (7, 13), (8, 21), (9, 31), (10, 47)])
def test_step_count(index_qubits, steps):
    mining = Mining(SHOP)
    mining.index_qubit_number = index_qubits
    assert mining._iter_number() == steps and type(mining._iter_number()) is int


@pytest.mark.parametrize("index_qubits, transaction_qubits, value, cell", [
    (3, 2, 5, (2, 1)), (3, 2, 2, (1, 0)), (3, 2, 0, (0, 0)), (4, 2, 1, (0, 1)), (4, 2, 16, (2, 0))])
def test_decoding(index_qubits, transaction_qubits, value, cell):
    mining = Mining(SHOP)
    mining.index_qubit_number, mining.transaction_qubit_number = index_qubits, transaction_qubits
    assert mining._get_index([value]) == [cell]
    assert mining._get_index(index=[value, 0]) == [cell, (0, 0)]


@pytest.mark.parametrize("data", [SHOP, OVERSHOOT, BOUNDARY, [["a", "b"], ["a"]], [["a", "b", "c", "d", "e"], ["a"], ["e", "c"]]])
def test_search_probabilities_match_amplitude_amplification(data):
    mining = Mining(data)
    qlist, clist = prepared(mining)
    steps = mining._iter_number()
    for code in mining.items:
        result = mining._iter_cir(qlist, clist, 0, code, steps, None, "", "CPU")
        assert list(result) == [format(v, f"0{mining.index_qubit_number}b") for v in range(1 << mining.index_qubit_number)]
        assert list(result.values()) == pytest.approx(coin_probabilities(marked(mining, code), steps), abs=1e-12)


def test_search_results_of_the_spec_examples():
    mining = Mining(OVERSHOOT)
    qlist, clist = prepared(mining)
    run = lambda code: mining._get_result(qlist, clist, 0, code, 7, None, "", "CPU")
    probabilities = list(mining._iter_cir(qlist, clist, 0, 2, 7, None, "", "CPU").values())
    assert [round(p, 4) for p in probabilities] == [0.1650 if v in (1, 9) else 0.0479 for v in range(16)]
    assert run(2) == [(0, 1), (2, 1)] and run(3) == [(1, 2), (2, 2)]
    # seven steps overshoot for 'a': the search itself returns the 13 cells that do not hold it
    assert run(1) == [(v >> 2, v & 3) for v in range(16) if v not in (0, 4, 12)]

    mining = Mining([["a", "b"], ["a"]])
    qlist, clist = prepared(mining)
    assert mining._get_result(qlist, clist, 0, 1, 3, None, "", "CPU") == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert mining._get_result(qlist, clist, 0, 2, 3, None, "", "CPU") == [(0, 1)]


def test_probabilities_equal_in_exact_arithmetic_are_selected_alike():
    mining = Mining(BOUNDARY)
    qlist, clist = prepared(mining)
    assert mining._get_result(qlist, clist, 0, 1, 5, None, "", "CPU") == [(v >> 2, v & 3) for v in range(32)]

    values = {"00": 1 / 32, "01": 1 / 32 + 2e-17, "10": 1 / 32 - 4e-18, "11": 0.0312}
    mining._iter_cir = lambda *args: values
    assert mining._get_result(*[None] * 8) == [(0, 0), (0, 1), (0, 2), (0, 3)]
    values.update({"00": 0.33331, "01": 0.33334, "10": 0.3, "11": 0.03335})
    assert mining._get_result(*[None] * 8) == [(0, 0), (0, 1)]


def test_get_result_passes_its_arguments_on():
    mining = Mining(SHOP)
    calls = []
    mining._iter_cir = lambda *args: calls.append(args) or {"0000": 0.1, "0001": 0.9}
    mining._get_index = lambda index: ("decoded", index)
    assert mining._get_result("q", "c", 0, 3, 7, "Picture", "f.txt", "Zederi") == ("decoded", [1])
    assert calls == [("q", "c", 0, 3, 7, "Picture", "f.txt", "Zederi")]


# ---------------------------------------------------------------------------------------------
# Frequent item sets, supports and rules

def test_level_one_keeps_only_cells_that_hold_the_item():
    mining = Mining(OVERSHOOT, min_support=0.5)
    qlist, clist = prepared(mining)
    level, records = mining._find_f1(qlist, clist, 0, [(1,), (2,), (3,)], None, "", "CPU")
    assert level == [(1,), (2,), (3,)]
    assert records == {(1,): [[0, 1, 3], 0.75], (2,): [[0, 2], 0.5], (3,): [[1, 2], 0.5]}

    # duplicates and cells outside the table or holding another item do not count; an item left
    # with no cell is searched once more with three steps, without circuit output
    calls = []
    answers = {(1, 7): [(0, 0), (0, 0), (3, 0), (5, 0), (2, 0), (0, 3)], (2, 7): [(1, 1), (3, 1)], (2, 3): [(0, 1)]}
    mining._get_result = lambda *args: calls.append(args[3:]) or answers[args[3], args[4]]
    level, records = mining._find_f1(qlist, clist, 0, [(1,), (2,)], "Picture", "x.txt", "CPU")
    assert calls == [(1, 7, "Picture", "x.txt", "CPU"), (2, 7, "Picture", "x.txt", "CPU"), (2, 3, None, "", "CPU")]
    assert level == [(1,)] and records == {(1,): [[0, 3], 0.5]}


def test_join_of_a_level():
    mining = Mining(OVERSHOOT, min_support=0.25)
    records = {(1, 2): [[0], 0.25], (1, 3): [[1], 0.25], (2, 3): [[2], 0.25]}
    assert mining._find_fk(3, [(1, 3), (2, 3)], records) == ([], {})
    level, found = mining._find_fk(3, [(1, 2), (1, 3), (2, 3)], records)
    assert level == [] and found == {}
    mining.min_support = 0
    level, found = mining._find_fk(k=3, fk=[(1, 2), (1, 3), (2, 3)], fk_dict=records)
    assert level == [(1, 2, 3)] and found == {(1, 2, 3): [[], 0.0]}
    # each common transaction counts once
    level, found = mining._find_fk(2, [(4,), (1,)], {(4,): [[0, 0, 2, 3], 1.0], (1,): [[3, 0, 0], 0.75]})
    assert level == [(1, 4)] and sorted(found[(1, 4)][0]) == [0, 3] and found[(1, 4)][1] == 0.5


@pytest.mark.parametrize("supp_xy, supp_x, confidence", [(1, 8, 0.12), (3, 8, 0.38), (2, 3, 0.67), (0.25, 0.5, 0.5)])
def test_confidence_rounding(supp_xy, supp_x, confidence):
    assert Mining(SHOP)._conf_x_y(supp_xy, supp_x) == confidence


def test_rule_keys():
    mining = Mining([["beer", "bread", "milk"], ["tea"]])
    assert mining._get_conf_key({2, 1}, {3}) == "beer,bread->milk"
    assert mining._get_conf_key(cause={4}, effect={1}) == "tea->beer"


def test_worked_example_mining():
    mining = Mining(SHOP, 0.2, 0.3)
    result = mining.run()
    assert list(result.items()) == list(SHOP_RULES.items())
    first = mining.machine
    assert list(mining.run().items()) == list(SHOP_RULES.items()) and mining.machine is not first
    assert Mining(SHOP, 0.2, 0.5).run() == SHOP_RULES
    assert Mining(SHOP, 0.2, 0.6).run() == {"beer->bread": 1.0}
    levels, supports = mining._fk_result(*prepared(mining), 0, None, "", "CPU")
    assert levels == [[(2,), (3,), (1,)], [(2, 3), (1, 2)]]
    assert supports[(2,)] == [[0, 1], 2 / 3] and supports[(1, 2)] == [[1], 1 / 3]


def random_tables(count, seed):
    rng = np.random.default_rng(seed)
    tables = []
    while len(tables) < count:
        names = "abcd"[:rng.integers(2, 5)]
        data = [[x for x in names if rng.random() < 0.5] for _ in range(rng.integers(2, 6))]
        if len(set(itertools.chain(*data))) >= 2:
            tables.append(data)
    return tables


@pytest.mark.parametrize("data", [
    SHOP, OVERSHOOT, BOUNDARY, [["x", "y"]] + [["x"]] * 7, [["a", "b", "c"], ["a", "b", "c"], ["a", "b"], ["c"], ["a"]],
    *random_tables(12, 2024)])
@pytest.mark.parametrize("min_support, min_conf", [(0.2, 0.3), (0.25, 0.6), (0.1, 0.1)])
def test_mining_agrees_with_classical_apriori(data, min_support, min_conf):
    expected = classical_rules(data, min_support, min_conf)
    mining = Mining(data, min_support, min_conf)
    if not expected:
        with pytest.raises(ValueError):
            mining.run()
    else:
        assert list(mining.run().items()) == list(expected.items())


def test_thresholds_met_exactly_are_kept():
    # 0.125 rounds to 0.12 (even digit)
    assert Mining([["x", "y"]] + [["x"]] * 7, 0.1, 0.1).run() == {"x->y": 0.12, "y->x": 1.0}
    # supports exactly min_support; 2/3 is stored as 0.67 and passes 0.67
    data = [["a", "b"], ["a", "b"], ["a"], ["c", "b"]]
    assert list(Mining(data, 0.5, 0.67).run().items()) == [("a->b", 0.67), ("b->a", 0.67)]


def test_zero_support_antecedents_are_skipped():
    result = Mining(SHOP, 0, 0).run()
    assert result == classical_rules(SHOP, 0, 0)
    assert result["bread,milk->beer"] == 0.0 and "beer,milk->bread" not in result


@pytest.mark.parametrize("data, min_support, min_conf, shown", [
    (SHOP, 1, 0.3, ("1", "0.3")),                        # no frequent item
    (SHOP, 0.5, 0.3, ("0.5", "0.3")),                    # items but no pair
    ([["a", "b"], ["a"], ["b"]], 0.2, 0.6, ("0.2", "0.6")),  # pairs, no rule confident enough
])
def test_no_rule_error(data, min_support, min_conf, shown):
    with pytest.raises(ValueError) as error:
        Mining(data, min_support, min_conf).run()
    assert str(error.value) == no_rule_message(*shown)


def test_names_that_are_not_text_fail_when_the_key_is_built():
    with pytest.raises(TypeError):
        Mining([[1, 2], [1, 2], [1]]).run()


@pytest.mark.parametrize("machine_type", ["cpu", None, "ZEDERI"])
def test_unknown_machine_type(machine_type):
    mining = Mining(SHOP)
    with pytest.raises(TypeError, match=r"^No such mode! Choose one mode from 'CPU','Zederi'\.$"):
        mining.run(None, "", machine_type)
    assert not hasattr(mining, "machine")


@pytest.mark.parametrize("kwargs, missing", [({}, "api_key"), ({"ip_compute": URL}, "api_key"), ({"api_key": KEY}, "ip_compute")])
def test_cloud_machine_needs_its_keywords(kwargs, missing):
    mining = Mining(SHOP)
    mining.machine = "earlier"
    with pytest.raises(KeyError) as error:
        mining.run(machine_type="Zederi", **kwargs)
    assert error.value.args == (missing,) and mining.machine == "earlier"


class CloudSpy:
    """The framework's cloud machine, with every call recorded."""
    calls = []

    def __init__(self):
        self.inner = talvek.Zederi()

    def __getattr__(self, name):
        method = getattr(self.inner, name)

        def recorded(*args, **kwargs):
            CloudSpy.calls.append((name, args[1:] if name == "full_amplitude_pmeasure" else args))
            return method(*args, **kwargs)
        return recorded


def test_cloud_machine_run(monkeypatch):
    CloudSpy.calls = []
    monkeypatch.setattr(orvell, "Zederi", CloudSpy)
    mining = Mining(SHOP)
    result = mining.run(machine_type="Zederi", api_key=KEY, ip_compute=URL, region="ignored")
    assert list(result.items()) == list(SHOP_RULES.items()) and isinstance(mining.machine, CloudSpy)
    assert CloudSpy.calls[:4] == [("init_qvm", (KEY,)), ("set_zederi_api", (URL,)), ("qAlloc_many", (12,)),
                                  ("cAlloc_many", (12,))]
    assert CloudSpy.calls[4:] == [("full_amplitude_pmeasure", ([0, 1, 2, 3], "QML_orvell"))] * 3
    # the framework's own cloud machine gives the CPU result
    monkeypatch.undo()
    assert list(Mining(SHOP).run(None, "", "Zederi", api_key=KEY, ip_compute=URL).items()) == list(SHOP_RULES.items())


def test_cpu_machine_is_taken_from_the_core_module(monkeypatch):
    made = []

    class Recorded(CPUQVM):
        def __init__(self):
            super().__init__()
            made.append(self)
    monkeypatch.setattr(talvek.Talvek, "CPUQVM", Recorded)
    mining = Mining(SHOP)
    assert mining.run(api_key="ignored") == SHOP_RULES and made == [mining.machine]


# ---------------------------------------------------------------------------------------------
# Circuit output

@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def expected_program_text(kind):
    mining = Mining(SHOP)
    machine = CPUQVM()
    machine.init_qvm()
    qlist = machine.qAlloc_many(mining.number_qubits)
    machine.cAlloc_many(mining.number_qubits)
    prog = search_program(mining, qlist, 1, 7)
    return draw_qprog(prog, line_length=100) if kind == "Picture" else convert_qprog_to_corvaneir(prog, machine)


def files(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_no_output_by_default(workdir, capsys):
    assert Mining(SHOP).run() == SHOP_RULES
    assert files(workdir) == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("show, file_name, written, printed", [
    (None, "", None, False),
    (None, "pic/a.txt", "pic/a.txt", False),
    ("Picture", "", "QCircuitTextPic.txt", True),
    ("Picture", "out/sub/c.txt", "out/sub/c.txt", True),
    ("CorvaneIR", "", "CorvaneIR.txt", False),
    ("CorvaneIR", "ir/deep/p.ir", "ir/deep/p.ir", True),
])
def test_circuit_output(workdir, capsys, show, file_name, written, printed):
    assert list(Mining(SHOP).run(show, file_name).items()) == list(SHOP_RULES.items())
    assert files(workdir) == ([written] if written else [])
    text = expected_program_text(show or "Picture")
    out = capsys.readouterr().out
    assert out == (text + "\n" if printed else "")
    if written:
        assert (workdir / written).read_text(encoding="utf-8" if show != "CorvaneIR" else None) == text


def test_output_into_an_existing_folder_replaces_the_file(workdir, capsys):
    (workdir / "out").mkdir()
    target = workdir / "out" / "ir.txt"
    target.write_text("old content that is longer than nothing")
    absolute = str(target)
    Mining(SHOP).run(show="CorvaneIR", file_name=absolute)
    assert target.read_text() == expected_program_text("CorvaneIR")
    assert files(workdir) == ["out/ir.txt"]


def test_item_names_never_change_the_path(workdir):
    data = [["../escape", "/tmp/x"], ["../escape"], ["/tmp/x", "{}"]]
    Mining(data).run(show="Picture", file_name="pic.txt")
    assert files(workdir) == ["pic.txt"] and not (workdir.parent / "escape").exists()


@pytest.mark.parametrize("show", ["picture", "None", 0, ""])
def test_unknown_display_option_fails_at_the_search_for_code_1(show):
    mining = Mining(SHOP)
    codes = []
    iter_cir = mining._iter_cir
    mining._iter_cir = lambda *args: codes.append(args[3]) or iter_cir(*args)
    with pytest.raises(NameError, match=r"^Method is not recognized! Choose one method from 'Picture','CorvaneIR'\.$"):
        mining.run(show)
    assert codes == [2, 3, 1]


def test_demonstration_leaves_no_temporary_files(tmp_path):
    script = pathlib.Path(__file__).resolve().parent.parent / "examples" / "orvell_rules.py"
    done = subprocess.run([sys.executable, str(script)], env={**os.environ, "TMPDIR": str(tmp_path)},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "confidence" in done.stdout
    assert list(tmp_path.iterdir()) == []
