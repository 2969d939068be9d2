"""Amplitude amplification (operator, marking, search circuit, iteration counts) against exact
linear algebra, and the adaptive minimum search on scripted problems whose shots are certain."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

import talvek
from talvek import RY, Toffoli, X, Z
from talvek.testing import gates, seed, unitary
from talvek_alg.ZOdoveru import tamsel
from talvek_alg.ZOdoveru.tamsel import (
    Tamsel, TamselAdaptiveSearch, amp_operator, iter_analysis, iter_num, mark_data_reflection)

HADAMARD = np.array([[1, 1], [1, -1]]) / np.sqrt(2)


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(7)


def kron_all(factors):
    """Kronecker product with factors[0] on qubit 0 (the least significant bit)."""
    out = np.eye(1)
    for f in factors:
        out = np.kron(f, out)
    return out


def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])


def marked_index(text, n):
    """The basis index a mark text names: qubit j set where text[-(j+1)] is not "0"."""
    return sum(1 << j for j in range(n) if text[-(j + 1)] != "0")


def reflection(n, indexes):
    """I with -1 at each listed index (repeats cancel in pairs)."""
    d = np.ones(2 ** n)
    for i in indexes:
        d[i] *= -1
    return np.diag(d)


def zero_reflection(n):
    return reflection(n, [0])


def layout(circuit):
    """(name, targets, controls) of every gate, the dagger flag dropped."""
    return [(name, t, c) for name, t, c, _, _ in gates(circuit)]


def addresses(register):
    return [qubit.address for qubit in register]


def probabilities(machine, circuit, register):
    return machine.prob_run_dict(talvek.QProg() << circuit, register, -1)


class Recorder:
    """Operator callables that log their role and register, returning a fixed circuit."""

    def __init__(self):
        self.calls = []

    def make(self, role, build):
        def operator(register):
            self.calls.append((role, addresses(register)))
            return build(register)
        return operator


# ---------------------------------------------------------------------------------------------
# amp_operator


def ry_layer(angles):
    def build(register):
        circuit = talvek.QCircuit()
        for qubit, t in zip(register, angles):
            circuit << RY(qubit, t)
        return circuit
    return build


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_amp_operator_is_a_reflection_sequence_of_the_state_preparation(q, n):
    # F, then A^dagger, then the zero reflection, then A: the matrix A R A^dagger F, with F the
    # default Z on the last qubit and A a layer of RY rotations.
    angles = [0.3 + 0.7 * j for j in range(n)]
    a = kron_all([ry(t) for t in angles])
    f = kron_all([np.eye(2)] * (n - 1) + [np.diag([1, -1])])
    expected = a @ zero_reflection(n) @ a.T @ f
    got = unitary(amp_operator(q[:n], in_operator=ry_layer(angles)), q[:n])
    assert np.allclose(got, expected, atol=1e-12)


@pytest.mark.parametrize("n, texts", [(1, ["1"]), (2, ["01"]), (3, ["101", "010"]), (4, ["0000", "1111", "0110"])])
def test_default_amp_operator_is_minus_the_grover_iterate(q, n, texts):
    register = q[:n]
    s = np.full(2 ** n, 2 ** (-n / 2))
    oracle = reflection(n, [marked_index(t, n) for t in texts])
    grover = (2 * np.outer(s, s) - np.eye(2 ** n)) @ oracle
    circuit = amp_operator(register, register, flip_operator=lambda r: mark_data_reflection(r, texts))
    assert np.allclose(unitary(circuit, register), -grover, atol=1e-12)


def test_amp_operator_calls_in_flip_zero_once_each_and_orders_flip_inverse_reflection_preparation(q):
    rec = Recorder()
    prepare = rec.make("in", ry_layer([0.4, 0.9]))
    flip = rec.make("flip", lambda r: talvek.QCircuit() << Toffoli(q[0], q[1], q[2]) << Z(q[2]) << Toffoli(q[0], q[1], q[2]))
    zero = rec.make("zero", lambda r: talvek.QCircuit() << X(q[3]))
    circuit = amp_operator(q[:2], q[:3], [q[3]], prepare, flip, zero)
    assert rec.calls == [("in", [0, 1]), ("flip", [0, 1, 2]), ("zero", [3])]
    assert layout(circuit) == [("Toffoli", [0, 1, 2], []), ("Z", [2], []), ("Toffoli", [0, 1, 2], []),
                               ("RY", [1], []), ("RY", [0], []), ("X", [3], []), ("RY", [0], []), ("RY", [1], [])]
    assert [record[4] for record in gates(circuit)] == [False] * 3 + [True, True] + [False] * 3


def test_amp_operator_as_amplitude_estimation_calls_it(q):
    # Keywords only: Z on the given flip qubit, A^dagger, the zero reflection over the whole
    # register, A.
    circuit = amp_operator(in_operator=ry_layer([0.1, 0.2, 0.3]), q_input=q[:3], q_flip=[q[1]])
    assert layout(circuit) == [
        ("Z", [1], []), ("RY", [2], []), ("RY", [1], []), ("RY", [0], []),
        ("X", [0], []), ("X", [1], []), ("X", [2], []), ("Z", [2], [0, 1]), ("X", [0], []), ("X", [1], []), ("X", [2], []),
        ("RY", [0], []), ("RY", [1], []), ("RY", [2], [])]


def test_amp_operator_defaults_on_three_qubits(q):
    hs = [("H", [j], []) for j in range(3)]
    xs = [("X", [j], []) for j in range(3)]
    assert layout(amp_operator(q[:3])) == [("Z", [2], [])] + hs[::-1] + xs + [("Z", [2], [0, 1])] + xs + hs


@pytest.mark.parametrize("register", ["bare", "list", "tuple"])
def test_single_qubit_register(q, register):
    arg = {"bare": q[4], "list": [q[4]], "tuple": (q[4],)}[register]
    assert layout(amp_operator(arg)) == [("Z", [4], []), ("H", [4], []), ("X", [4], []), ("Z", [4], []),
                                         ("X", [4], []), ("H", [4], [])]
    circuit = Tamsel().cir(arg)
    assert layout(circuit)[:1] == [("H", [4], [])]
    assert layout(circuit)[1:] == layout(amp_operator(arg))


def test_empty_registers_raise_index_error(q):
    with pytest.raises(IndexError):
        amp_operator([])
    with pytest.raises(IndexError):
        amp_operator(q[:2], q_zero=[])
    # Nothing needs a last qubit when the roles are given.
    amp_operator([], q_flip=[q[0]], zero_flip=lambda r: talvek.QCircuit())


def test_amp_operator_passes_caller_errors_through(q):
    def broken(register):
        raise KeyError("mine")
    with pytest.raises(KeyError, match="mine"):
        amp_operator(q[:2], flip_operator=broken)


@pytest.mark.parametrize("built, name", [(1, "int"), (None, "NoneType"), ("H", "str")])
def test_a_state_preparation_that_builds_no_circuit_is_a_type_error(q, built, name):
    with pytest.raises(TypeError, match=f"^QCircuit cannot hold a {name}$"):
        amp_operator(q[:2], in_operator=lambda register: built)


# ---------------------------------------------------------------------------------------------
# mark_data_reflection


@pytest.mark.parametrize("n, texts", [
    (1, ["0"]), (1, ["1"]), (1, "1"), (2, ["00", "11"]), (2, "10"),
    (3, ["101", "001"]), (3, ["000", "111", "011"]), (3, ["1x1"]),  # any character but "0" is a 1
    (3, ["110", "110"]),                                             # a repeated text cancels itself
    (4, ["0101", "1010", "1111", "0000"]), (2, ["11110", "0001"]),    # only the last n characters count
])
def test_mark_data_reflection_negates_exactly_the_marked_basis_states(q, n, texts):
    listed = [texts] if isinstance(texts, str) else texts
    expected = reflection(n, [marked_index(t, n) for t in listed])
    assert np.allclose(unitary(mark_data_reflection(q[:n], texts), q[:n]), expected, atol=1e-12)


def test_mark_data_reflection_layout(q):
    layer = [("BARRIER", [0], []), ("X", [1], []), ("BARRIER", [2], [])]
    assert layout(mark_data_reflection(q[:3], "101")) == layer + [("Z", [2], [0, 1])] + layer
    assert layout(mark_data_reflection([q[5]], ["0", "1"])) == [
        ("X", [5], []), ("Z", [5], []), ("X", [5], []), ("BARRIER", [5], []), ("Z", [5], []), ("BARRIER", [5], [])]
    assert layout(mark_data_reflection(q[:3], [])) == []


@pytest.mark.parametrize("qubits, mark_data, error, text", [
    ("tuple", ["01"], TypeError, 'type of argument "qubits" must be a list; got tuple instead'),
    ("bare", ["1"], TypeError, 'type of argument "qubits" must be a list; got talvek.Talvek.Qubit instead'),
    ("list", None, TypeError, "'NoneType' object is not iterable"),
    ("list", ["1"], IndexError, "string index out of range"),
])
def test_mark_data_reflection_errors(q, qubits, mark_data, error, text):
    arg = {"tuple": (q[0], q[1]), "bare": q[0], "list": q[:2]}[qubits]
    with pytest.raises(error) as excinfo:
        mark_data_reflection(arg, mark_data)
    assert str(excinfo.value) == text


# ---------------------------------------------------------------------------------------------
# Tamsel and cir


def test_tamsel_attributes():
    t = Tamsel()
    assert t.in_operator is talvek.hadamard_circuit
    assert (t.flip_operator, t.u_s, t.amplify) == (None, None, None)
    flip, zero, amplify = object(), object(), object()
    t = Tamsel(in_operator=len, flip_operator=flip, zero_flip=zero, mark_data=["1"], amplify_operator=amplify)
    assert (t.in_operator, t.flip_operator, t.u_s, t.amplify) == (len, flip, zero, amplify)


def test_mark_data_closure_calls_mark_data_reflection_when_it_runs(q, monkeypatch):
    closure = Tamsel(mark_data=["01", "10"]).flip_operator
    assert closure.__name__ == "s_f"
    assert layout(closure(q[:2])) == layout(mark_data_reflection(q[:2], ["01", "10"]))
    seen = []
    monkeypatch.setattr(tamsel, "mark_data_reflection", lambda qubits, mark_data: seen.append(mark_data) or "made")
    assert closure(q[:2]) == "made" and seen == [["01", "10"]]


def test_cir_toffoli_flip_finds_the_marked_state(q, shared_machine):
    flip = lambda r: talvek.QCircuit() << Toffoli(q[0], q[1], q[2]) << Z(q[2]) << Toffoli(q[0], q[1], q[2])
    circuit = Tamsel(flip_operator=flip).cir(q[:2], q[:3], q[:2], 1)
    probs = probabilities(shared_machine, circuit, q[:2])
    assert probs["11"] == pytest.approx(1, abs=1e-12)
    assert layout(circuit) == [
        ("H", [0], []), ("H", [1], []), ("Toffoli", [0, 1, 2], []), ("Z", [2], []), ("Toffoli", [0, 1, 2], []),
        ("H", [1], []), ("H", [0], []), ("X", [0], []), ("X", [1], []), ("Z", [1], [0]), ("X", [0], []), ("X", [1], []),
        ("H", [0], []), ("H", [1], [])]
    # amp_operator with the same registers is the circuit without its head
    assert layout(amp_operator(q[:2], q[:3], q[:2], flip_operator=flip)) == layout(circuit)[2:]


@pytest.mark.parametrize("tamsel_object", [
    Tamsel(mark_data=["101", "001"]),
    Tamsel(flip_operator=lambda r: mark_data_reflection(r, ["101", "001"])),
    Tamsel(flip_operator=lambda r: mark_data_reflection(r, ["101", "001"]), mark_data=["111"]),  # the flip wins
])
def test_cir_with_marked_texts(q, shared_machine, tamsel_object):
    probs = probabilities(shared_machine, tamsel_object.cir(q[:3]), q[:3])
    for key, p in probs.items():
        assert p == pytest.approx(0.5 if key in ("001", "101") else 0, abs=1e-12)


@pytest.mark.parametrize("n", [3, 4, 5, 6])
@pytest.mark.parametrize("count", [1, 2, 3])
def test_grover_success_probability_matches_iter_analysis(q, shared_machine, n, count):
    keys = [format((5 * j + 3) % 2 ** n, "0{}b".format(n)) for j in range(count)]
    best = iter_num(n, count)
    for steps in sorted({1, best, best + 1}):
        probs = probabilities(shared_machine, Tamsel(mark_data=keys).cir(q[:n], iternum=steps), q[:n])
        prob, theta = iter_analysis(n, count, steps)
        assert sum(probs[k] for k in keys) == pytest.approx(prob, abs=1e-10)
        assert theta == pytest.approx(2 * math.asin(math.sqrt(count / 2 ** n)), abs=1e-15)


@pytest.mark.parametrize("iternum, steps", [(0, 0), (-2, 0), (1, 1), (3, 3), (2.5, 3), (float("nan"), 0)])
def test_cir_builds_the_step_once_and_appends_it_iternum_times(q, iternum, steps):
    rec = Recorder()
    t = Tamsel(in_operator=rec.make("in", ry_layer([0.5, 0.6])), flip_operator=rec.make("flip", lambda r: Z(r[0])),
               zero_flip=rec.make("zero", lambda r: X(r[1])))
    circuit = t.cir(q[:2], iternum=iternum)
    assert rec.calls == [("in", [0, 1]), ("flip", [0, 1]), ("zero", [0, 1]), ("in", [0, 1])]
    step = [("Z", [0], []), ("RY", [1], []), ("RY", [0], []), ("X", [1], []), ("RY", [0], []), ("RY", [1], [])]
    assert layout(circuit) == [("RY", [0], []), ("RY", [1], [])] + step * steps


def test_cir_refuses_a_step_count_beyond_memory(q):
    with pytest.raises(MemoryError):
        Tamsel().cir(q[:2], iternum=10 ** 15)
    with pytest.raises(OverflowError):
        Tamsel().cir(q[:2], iternum=float("inf"))


def test_cir_hands_amp_operator_its_registers_and_current_attributes_by_position(q, monkeypatch):
    seen = []

    def fake(*args):
        seen.append(args)
        return X(q[6])
    monkeypatch.setattr(tamsel, "amp_operator", fake)
    t = Tamsel()
    t.cir(q[0], iternum=2)
    t.in_operator, t.flip_operator, t.u_s = (lambda r: X(q[5])), "flip", "zero"
    circuit = t.cir(q[:2], q[:3])
    assert len(seen) == 2
    assert seen[0][:3] == ([q[0]], [q[0]], [q[0]]) and seen[0][3:] == (talvek.hadamard_circuit, None, None)
    assert seen[1][:3] == (q[:2], q[:3], q[:2]) and seen[1][4:] == ("flip", "zero")
    assert layout(circuit) == [("X", [5], []), ("X", [6], [])]


def test_cir_with_amplify_calls_only_amplify_and_the_head(q, monkeypatch):
    monkeypatch.setattr(tamsel, "amp_operator", lambda *args: pytest.fail("amp_operator called"))
    rec = Recorder()
    fail = lambda r: pytest.fail("flip or zero reflection called")
    t = Tamsel(in_operator=rec.make("in", lambda r: X(r[0])), flip_operator=fail, zero_flip=fail,
               amplify_operator=rec.make("amplify", lambda r: Z(r[-1])))
    circuit = t.cir(q[1:3], [q[0], q[2], q[4]], [q[2], q[3]], iternum=2)
    assert [role for role, _ in rec.calls] == ["amplify", "in"]
    assert sorted(rec.calls[0][1]) == [0, 1, 2, 3, 4]
    assert layout(circuit)[0] == ("X", [1], [])
    assert len(layout(circuit)) == 3


# ---------------------------------------------------------------------------------------------
# iter_num and iter_analysis


def test_iteration_counts_and_probabilities():
    assert iter_num(3, 2) == 1 and type(iter_num(3, 2)) is int
    for n, m in itertools.product(range(1, 12), range(1, 6)):
        assert iter_num(n, m) == math.floor(math.sqrt(2 ** n / m) * math.pi / 4)
    assert iter_num(2000, 2 ** 1999) == 1  # exact integer division, as Python does it
    prob, theta = iter_analysis(3, 2)
    assert prob == pytest.approx(1.0, abs=1e-15) and theta == pytest.approx(math.pi / 3, abs=1e-15)
    assert iter_analysis(3, 2, 2)[0] == pytest.approx(0.25, abs=1e-15)
    assert iter_analysis(3, 0, 5) == (0, 0)


def test_iteration_count_errors():
    with pytest.raises(ZeroDivisionError):
        iter_num(3, 0)
    with pytest.raises(OverflowError):
        iter_num(10 ** 12, 1)
    with pytest.raises(OverflowError):
        iter_num(10 ** 12, 1.5)
    assert iter_analysis(10 ** 12, 3) == (0, 0)  # the ratio underflows to 0, as Python's would
    with pytest.raises(OverflowError):
        iter_analysis(10 ** 12, 1.5)
    with pytest.warns(RuntimeWarning):
        prob, theta = iter_analysis(1, 3)
    assert math.isnan(prob) and math.isnan(theta)


# ---------------------------------------------------------------------------------------------
# TamselAdaptiveSearch: hooks


def test_adaptive_search_attributes_and_hooks(q):
    search = TamselAdaptiveSearch(4, 2)
    assert (search._current_min, search.n_index, search.n_value, search.init_circuit, search.oracle_circuit) == (
        4, 2, None, None, None)
    assert layout(search._init_circuit(q[:4])) == [("H", [0], []), ("H", [1], [])]
    assert layout(search._oracle_circuit(q[:4])) == [("Z", [3], [])]
    seen = []
    hooked = TamselAdaptiveSearch(7, 2, init_circuit=lambda r, t: seen.append(("init", len(r), t)) or X(r[0]),
                                  oracle_circuit=lambda r, t: seen.append(("oracle", len(r), t)) or Z(r[1]))
    hooked._current_min = -3
    assert layout(hooked._init_circuit(q[:3])) == [("X", [0], [])]
    assert layout(hooked._oracle_circuit(q[:3])) == [("Z", [1], [])]
    assert seen == [("init", 3, -3), ("oracle", 3, -3)]


@pytest.mark.parametrize("text, value", [("101", -3), ("001", 1), ("1", -1), ("0", 0), ("0111", 7), ("1" * 70, -1)])
def test_bin_to_int(text, value):
    assert TamselAdaptiveSearch._bin_to_int(text) == value


@pytest.mark.parametrize("text", ["", "102"])
def test_bin_to_int_refuses_non_binary_text(text):
    with pytest.raises(ValueError):
        TamselAdaptiveSearch._bin_to_int(text)


# ---------------------------------------------------------------------------------------------
# TamselAdaptiveSearch: scripted runs
#
# The state preparation loads one basis key with X gates; every amplification step maps that
# key back to itself up to a sign, so each single shot measures the scripted key for certain.


class Script:
    """The callables of a search that measures `keys` in turn, with values from `values`."""

    def __init__(self, keys, values, n_value=0):
        self.keys, self.values, self.n_value = list(keys), values, n_value
        self.search = -1
        self.log = []

    def n_value_function(self, current_min):
        self.search += 1
        self.log.append(("n_value", current_min))
        return self.n_value

    def init_circuit(self, qlist, current_min):
        self.log.append(("init", len(qlist), current_min))
        key = self.keys[self.search]
        circuit = talvek.QCircuit()
        for j, qubit in enumerate(qlist[:len(key)]):
            if key[-(j + 1)] == "1":
                circuit << X(qubit)
        return circuit

    def oracle_circuit(self, qlist, current_min):
        self.log.append(("oracle", len(qlist), current_min))
        return Z(qlist[-1])

    def value_function(self, key):
        self.log.append(("value", key))
        assert key == self.keys[self.search]
        return self.values[key]

    def searcher(self, init_value, n_index, **kwargs):
        return TamselAdaptiveSearch(init_value, n_index, init_circuit=self.init_circuit,
                                    oracle_circuit=self.oracle_circuit, **kwargs)

    def run(self, search, **kwargs):
        return search.run(n_value_function=self.n_value_function, value_function=self.value_function, **kwargs)


def test_printed_trace_of_a_scripted_run(capsys):
    script = Script(["00", "10", "10", "01", "11"], {"00": 0, "10": -1, "01": 5, "11": 2})
    result = script.run(script.searcher(0, 2), continue_times=3, process_show=True)
    assert result == ([[0, 1]], -1) and type(result) is tuple
    assert capsys.readouterr().out.splitlines() == [
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  00",
        "minimum Value No Change:  0",
        "======searching 2 ,rotation = 1 ======",
        "Current minimum Key:  10",
        "Current minimum Value:  -1",
        "======searching 1 ,rotation = 1 ======",
        "minimum Key Again:  10",
        "minimum Value No Change:  -1",
        "======searching 2 ,rotation = 1 ======",
        "======searching 3 ,rotation = 1 ======",
        "rotations:  5",
    ]


def test_nothing_is_printed_unless_asked(capsys):
    script = Script(["00", "10", "10", "01", "11"], {"00": 0, "10": -1, "01": 5, "11": 2})
    assert script.run(script.searcher(0, 2), continue_times=3) == ([[0, 1]], -1)
    assert capsys.readouterr().out == ""


def rotation_counts(output):
    return [int(line.split()[4]) for line in output.splitlines() if line.startswith("======searching")]


def test_increase_rule_step_counts(capsys):
    keys = [format(k, "06b") for k in range(1, 12)]
    script = Script(keys, {k: 10 for k in keys})
    script.run(script.searcher(0, 6), continue_times=11, rotation_change="increase", process_show=True)
    # m: 1, 1.34, 1.7956, 2.41, 3.22, 4.32, 5.79, 7.76, then the cap 2^3
    assert rotation_counts(capsys.readouterr().out) == [1, 1, 1, 2, 3, 4, 5, 7, 8, 8, 8]


def test_increase_rule_with_two_index_qubits_is_capped_at_two(capsys):
    script = Script(["01", "01", "01", "01", "01", "01"], {"01": 10})
    script.run(script.searcher(0, 2), continue_times=6, rotation_change="increase", process_show=True)
    assert rotation_counts(capsys.readouterr().out) == [1, 1, 1, 2, 2, 2]


def bounds(n_index, searches):
    """The rotation bound m of each search of a cycle without improvement."""
    m, out = 1, []
    for _ in range(searches):
        out.append(m)
        m = min(1.34 * m, 2 ** (n_index / 2))
    return out


def random_rule(m, draw):
    """The "random" rule's count under the bound m, `draw(low, high)` drawing as numpy's randint."""
    return 1 if m < 2 else draw(0 if m < 3 else 1, m)


@pytest.mark.parametrize("n_index", [3, 6])
def test_random_rule_draws_from_numpys_global_generator(capsys, n_index):
    # A caller who seeds numpy gets the same counts again: one randint per search from m = 2 on.
    keys = ["1" * n_index] * 12
    script = Script(keys, {keys[0]: 10})
    np.random.seed(11)
    script.run(script.searcher(0, n_index), continue_times=12, process_show=True)
    np.random.seed(11)
    expected = [random_rule(m, np.random.randint) for m in bounds(n_index, 12)]
    assert rotation_counts(capsys.readouterr().out) == expected
    assert 0 in expected if n_index == 3 else max(expected) > 2


class Draws:
    """numpy as the search finds it in the module: randint recorded and answered by a seeded
    generator of its own."""

    def __init__(self, seed):
        self.rng = np.random.RandomState(seed)
        self.random = self
        self.calls = []

    def randint(self, low, high):
        self.calls.append((low, high))
        return self.rng.randint(low, high)


@pytest.fixture
def cir_calls(monkeypatch):
    """Every search circuit the run builds, with the step count it was asked for."""
    made = []

    def recording_tamsel(**kwargs):
        search = Tamsel(**kwargs)
        real_cir = search.cir

        def cir(**arguments):
            circuit = real_cir(**arguments)
            made.append((arguments["iternum"], circuit, arguments["q_input"]))
            return circuit
        search.cir = cir
        return search
    monkeypatch.setattr(tamsel, "Tamsel", recording_tamsel)
    return made


@pytest.mark.parametrize("n_index", [1, 2, 3, 4, 6])
def test_random_rule_one_step_below_two_zero_or_one_below_three_then_one_to_floor_m_minus_one(
        monkeypatch, capsys, cir_calls, n_index):
    draws = Draws(n_index)
    monkeypatch.setattr(tamsel, "np", draws)
    keys = ["1" * n_index] * 14
    script = Script(keys, {keys[0]: 10}, n_value=1)
    script.run(script.searcher(0, n_index), continue_times=14, process_show=True)
    ms = bounds(n_index, 14)
    assert [low for low, _ in draws.calls] == [0 if m < 3 else 1 for m in ms if m >= 2]
    assert [high for _, high in draws.calls] == pytest.approx([m for m in ms if m >= 2], abs=1e-12)
    replay = np.random.RandomState(n_index)
    expected = [random_rule(m, replay.randint) for m in ms]
    assert rotation_counts(capsys.readouterr().out) == expected
    # What the circuit does: the oracle (Z on the value qubit) once per step, none for a count of
    # 0, which leaves the state preparation alone, a plain sample of it.
    assert [iternum for iternum, _, _ in cir_calls] == expected
    for iternum, circuit, qlist in cir_calls:
        assert layout(circuit).count(("Z", [qlist[-1].address], [])) == iternum
    if 2 ** (n_index / 2) > 2:
        assert 0 in expected  # 2 <= m < 3 is reached and its draw may be 0


def test_random_rule_draws_zero_and_one_with_equal_chance_at_a_bound_of_two(capsys):
    # Two index qubits: the bound stays at its cap 2 from the fourth search on.
    script = Script(["01"] * 403, {"01": 10})
    np.random.seed(8)
    script.run(script.searcher(0, 2), continue_times=403, process_show=True)
    counts = rotation_counts(capsys.readouterr().out)
    assert counts[:3] == [1, 1, 1] and set(counts[3:]) == {0, 1}
    assert 170 <= counts[3:].count(0) <= 230  # 400 fair draws: 200 +- 1.5 standard deviations


@pytest.mark.parametrize("continue_times", [10, math.inf, 2 ** 40])
def test_one_index_qubit_ends_once_both_keys_were_measured(capsys, continue_times):
    script = Script(["1", "1", "0", "1"], {"0": 3, "1": 4})
    assert script.run(script.searcher(2, 1), continue_times=continue_times, process_show=True) == ([], 2)
    assert capsys.readouterr().out.splitlines()[-1] == "rotations:  3"


# A NaN count is never reached; otherwise a run makes at least min(continue_times, 2 ** n_index)
# searches, refused past 2**20 before the first.
@pytest.mark.parametrize("continue_times, n_index, message", [
    (math.nan, 2, "NaN"),
    (np.float64("nan"), 30, "NaN"),
    (math.inf, 30, "1073741824 searches"),
    (2 ** 21, 30, "2097152 searches"),
    (10 ** 400, 21, "2097152 searches"),
])
def test_runs_that_cannot_end_in_sane_time_are_refused_before_any_search(continue_times, n_index, message):
    script = Script([], {})
    with pytest.raises(ValueError, match=message):
        script.run(script.searcher(0, n_index), continue_times=continue_times)
    assert script.log == []


def test_a_long_run_measures_every_key_once_into_the_count():
    # 2**10 distinct keys tie with the start, each measured many times over: the run ends on the
    # search that measures the last new key, the list of ties holding each key once.
    keys = [format(k, "010b") for k in np.random.default_rng(3).permutation(1024)]
    order = [k for pair in zip(keys, keys) for k in pair]
    script = Script(order, dict.fromkeys(keys, 0))
    solutions, minimum = script.run(script.searcher(0, 10), continue_times=math.inf)
    assert minimum == 0 and script.search == len(order) - 2
    assert sorted(solutions) == sorted([int(c) for c in reversed(k)] for k in keys)


@pytest.mark.parametrize("continue_times", [1, 0, -4])
def test_small_continue_times_ends_at_the_first_miss(continue_times):
    script = Script(["11", "01", "00"], {"11": -2, "01": 0, "00": 0})
    assert script.run(script.searcher(0, 2), continue_times=continue_times) == ([[1, 1]], -2)
    assert script.search == 1


def test_ties_with_the_start_are_reported_once_each():
    script = Script(["01", "10", "01", "10"], {"01": 1.5, "10": 1.5})
    solutions, minimum = script.run(script.searcher(1.5, 2), continue_times=4)
    assert sorted(solutions) == [[0, 1], [1, 0]] and minimum == 1.5


def test_a_second_run_starts_from_the_lowered_minimum():
    values = {"00": 0, "01": -1, "10": 0, "11": 3}
    script = Script(["01", "11", "00", "10"] + ["00", "10", "11"], values)
    search = script.searcher(Fraction(1, 2), 2)
    assert script.run(search, continue_times=3) == ([[1, 0]], -1)
    assert search._current_min == -1
    assert script.run(search, continue_times=3) == ([], -1)


@pytest.mark.parametrize("start, better", [(Fraction(7, 2), Fraction(1, 3)), (np.float32(2.5), np.float32(-0.5)),
                                           (np.int64(9), np.int64(4))])
def test_minimum_keeps_the_callers_number_type(start, better):
    script = Script(["10", "11", "11", "11"], {"10": start + 1, "11": better})
    solutions, minimum = script.run(script.searcher(start, 2), continue_times=2)
    assert solutions == [[1, 1]] and minimum == better and type(minimum) is type(better)
    untouched = Script(["10", "10", "10"], {"10": start + 1})
    assert untouched.run(untouched.searcher(start, 2))[1] is start


def test_callables_run_in_order_with_the_current_minimum():
    script = Script(["01", "00"], {"01": -2, "00": 5}, n_value=2)
    script.run(script.searcher(0, 2), continue_times=1)
    assert script.log == [
        ("n_value", 0), ("init", 4, 0), ("oracle", 4, 0), ("init", 4, 0), ("value", "01"),
        ("n_value", -2), ("init", 4, -2), ("oracle", 4, -2), ("init", 4, -2), ("value", "00")]


class MachineLog:
    """A CPUQVM stand-in that logs the calls the search makes and forwards them."""
    log = []

    def __init__(self):
        self.log.append("create")
        self.machine = talvek.CPUQVM()

    def __getattr__(self, name):
        method = getattr(self.machine, name)

        def logged(*args):
            self.log.append(name)
            return method(*args)
        return logged


@pytest.fixture
def machine_log(monkeypatch):
    MachineLog.log = []
    monkeypatch.setattr(tamsel, "CPUQVM", MachineLog)
    return MachineLog.log


def test_one_machine_per_run_initialised_and_finalised_per_search(machine_log):
    script = Script(["01", "00", "10"], {"01": -2, "00": 5, "10": 7})
    real_value = script.value_function
    script.value_function = lambda key: machine_log.append("value") or real_value(key)
    script.run(script.searcher(0, 2), continue_times=2)
    search = ["initQVM", "qAlloc_many", "qAlloc_many", "cAlloc_many", "run_with_configuration", "finalize", "value"]
    assert machine_log == ["create"] + search * 3


def test_unknown_rotation_rule_fails_in_the_first_search_before_printing(machine_log, capsys):
    script = Script(["01"], {"01": 0})
    with pytest.raises(NameError, match="^Method not recognized$"):
        script.run(script.searcher(0, 2), rotation_change="Random", process_show=True)
    assert machine_log == ["create", "initQVM", "qAlloc_many", "qAlloc_many", "cAlloc_many"]
    assert script.log == [("n_value", 0)]
    assert capsys.readouterr().out == ""


def test_missing_callables_fail_where_they_are_called(machine_log):
    with pytest.raises(TypeError):
        TamselAdaptiveSearch(0, 2).run(value_function=lambda key: 0)
    assert machine_log == ["create", "initQVM"]
    machine_log.clear()
    with pytest.raises(TypeError):
        TamselAdaptiveSearch(0, 2).run(n_value_function=lambda t: 0)
    assert machine_log[-1] == "finalize"


# ---------------------------------------------------------------------------------------------
# TamselAdaptiveSearch: a real search


def test_adaptive_search_finds_the_minimum_with_a_marking_oracle():
    # 16 keys with distinct values; the oracle marks every key below the current minimum.
    values = {format(k, "04b"): (7 * k + 3) % 16 - 8 for k in range(16)}
    best = min(values.values())

    def oracle(qlist, current_min):
        below = [key for key, v in values.items() if v < current_min]
        return mark_data_reflection(list(qlist), below)

    np.random.seed(3)
    seed(3)
    found = 0
    for _ in range(10):
        solutions, minimum = TamselAdaptiveSearch(8, 4, oracle_circuit=oracle).run(
            continue_times=8, n_value_function=lambda t: 0, value_function=values.__getitem__)
        assert minimum >= best and all(values["".join(map(str, reversed(s)))] == minimum for s in solutions)
        found += minimum == best
    assert found >= 8


def test_adaptive_search_finds_keys_that_fill_three_quarters_of_the_space():
    # Three keys of four lie below the start: one step from the uniform start measures them with
    # probability sin^2(3 theta) = 0 (sin^2 theta = 3/4), a search without a step with 3/4.
    values = {"00": 0, "01": -1, "10": -1, "11": -2}

    def oracle(qlist, current_min):
        return mark_data_reflection(list(qlist), [key for key, v in values.items() if v < current_min])

    found = 0
    for s in range(20):
        np.random.seed(s)
        seed(s)
        found += TamselAdaptiveSearch(0, 2, oracle_circuit=oracle).run(
            continue_times=10, n_value_function=lambda t: 0, value_function=values.__getitem__) == ([[1, 1]], -2)
    assert found >= 17
