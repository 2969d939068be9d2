"""Amplitude estimation: Tivane against phase estimation computed with numpy from the operator's
matrix, ITivane's services against their formulas, its round loop through substituted services,
and its estimates over seeded runs."""
import inspect
import itertools
import math
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import talvek
from talvek import CNOT, CPUQVM, H, QCircuit, RY, RZ, X
from talvek.testing import seed, unitary

from talvek_alg.ZOdoveru import Tivane as module
from talvek_alg.ZOdoveru.Tivane import ITivane, Tivane


# --- Operators ---------------------------------------------------------------------------------

def worked_operator(q):
    """RY(pi/3) on q0, then X on q1 controlled by q0: P(q0 = q1 = 1) = 1/4."""
    return QCircuit() << RY(q[0], np.pi / 3) << X(q[1]).control(q[0])


def rotation_for(p):
    """The RY angle that leaves a qubit 1 with probability p."""
    return 2 * math.asin(math.sqrt(p))


def one_qubit_probability(p, position, qnumber):
    """An operator that puts the qubit at `position` in 1 with probability p and entangles it with
    the other qubits (H on the others, CNOT from the chosen qubit to each), so that the estimate is
    wrong unless the chosen qubit is the one marked and measured."""
    def operator(q):
        c = QCircuit() << RY(q[position], rotation_for(p))
        for other in range(qnumber):
            if other != position:
                c << H(q[other]) << CNOT(q[position], q[other])
        return c
    return operator


def random_state_preparation(rng, register):
    """Two layers of random rotations on every qubit with a CNOT chain between them."""
    c = QCircuit()
    for layer in range(2):
        for q in register:
            c << RY(q, rng.uniform(0, 2 * np.pi)) << RZ(q, rng.uniform(0, 2 * np.pi))
        if layer == 0:
            for control, target in zip(register, register[1:]):
                c << CNOT(control, target)
    return c


def empty_operator(q):
    return QCircuit()


def flip_operator(q):
    return QCircuit() << X(q[0])


# --- Tivane: numpy reference ---------------------------------------------------------------------

def target_positions(res_index, qnumber):
    entries = res_index if isinstance(res_index, list) else [res_index]
    return sorted(r % qnumber for r in entries)


def good_mask(qnumber, targets, target_state):
    """Basis states whose targets read target_state (leftmost character: highest target)."""
    mask = np.ones(2 ** qnumber, dtype=bool)
    index = np.arange(2 ** qnumber)
    for k, character in enumerate(target_state):
        bit = (index >> targets[len(targets) - 1 - k]) & 1
        mask &= bit == (0 if character == "0" else 1)
    return mask


def operator_matrix(operator, qnumber):
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(qnumber)
    a = unitary(operator(q), q)
    machine.finalize()
    return a


def reference_q(a, qnumber, res_index, target_state):
    """-B S0 B^-1 S_chi with B = A followed by the X pattern (X on the targets whose character is
    "0"), S0 the sign flip of |0...0>, S_chi the sign flip where every target is 1."""
    targets = target_positions(res_index, qnumber)
    index = np.arange(2 ** qnumber)
    pattern = np.eye(2 ** qnumber)
    for k, character in enumerate(target_state):
        if character == "0":
            t = targets[len(targets) - 1 - k]
            pattern = pattern[index ^ (1 << t)]
    b = pattern @ a
    s0 = np.diag([-1.0 if i == 0 else 1.0 for i in index])
    all_ones = np.all([(index >> t) & 1 for t in targets], axis=0)
    s_chi = np.diag(np.where(all_ones, -1.0, 1.0))
    return -b @ s0 @ b.conj().T @ s_chi, b


def phase_estimation_probabilities(q, b, m):
    """P(y) of the evaluation register after H, controlled Q^(2^i) on evaluation qubit i and the
    inverse Fourier transform, from B|0...0>: |sum_a e^(-2 pi i a y / M) Q^a B|0>|^2 / M^2."""
    size = 2 ** m
    v = b[:, 0]
    powers = []
    for _ in range(size):
        powers.append(v)
        v = q @ v
    amplitudes = np.fft.fft(np.array(powers), axis=0) / size
    return np.sum(np.abs(amplitudes) ** 2, axis=1)


def expected_estimates(operator, qnumber, res_index, epsilon, target_state):
    """The estimates sin^2(pi y / M) of every outcome y within rounding of the most probable."""
    m = -math.floor(math.log2(epsilon))
    q, b = reference_q(operator_matrix(operator, qnumber), qnumber, res_index, target_state)
    probs = phase_estimation_probabilities(q, b, m)
    best = np.flatnonzero(probs >= probs.max() - 1e-9)
    return [math.sin(y * math.pi / 2 ** m) ** 2 for y in best], m


def exact_probability(operator, qnumber, res_index, target_state):
    a = operator_matrix(operator, qnumber)
    mask = good_mask(qnumber, target_positions(res_index, qnumber), target_state)
    return float(np.sum(np.abs(a[mask, 0]) ** 2))


# --- Tivane --------------------------------------------------------------------------------------

@pytest.mark.parametrize("qnumber, res_index, target_state", [
    (1, -1, "1"), (1, 0, "0"),
    (2, -1, "1"), (2, 0, "1"), (2, 0, "0"), (2, [0, 1], "11"), (2, [1, 0], "01"), (2, [0, 1], "00"),
    (3, 1, "1"), (3, [0, 2], "10"), (3, [2, 0, 1], "011"), (3, [-1, -3], "00"),
])
def test_target_state_operator_matrix(machine, qnumber, res_index, target_state):
    rng = np.random.default_rng(qnumber * 100 + len(target_state))
    register = machine.qAlloc_many(qnumber)
    circuit = random_state_preparation(rng, register)
    a = unitary(circuit, register)
    estimator = Tivane(lambda q: circuit, qnumber, res_index, 0.1, target_state)
    built = estimator._Q_cir(register)
    expected, _ = reference_q(a, qnumber, res_index, target_state)
    np.testing.assert_allclose(unitary(built, register), expected, atol=1e-12)


def test_operator_callable_called_twice_per_operator(machine):
    calls = []

    def operator(q):
        calls.append(q)
        return worked_operator(q)

    register = machine.qAlloc_many(2)
    Tivane(operator, 2, -1, 0.1)._Q_cir(register)
    assert len(calls) == 2 and all(q is register for q in calls)


WORKED = [
    # operator, qnumber, res_index, epsilon, target_state
    (worked_operator, 2, [0, 1], 0.01, "11"),
    (worked_operator, 2, -1, 0.01, "1"),
    (worked_operator, 2, [0, 1], 0.01, "00"),
    (worked_operator, 2, [1, 0], 0.01, "10"),
    (worked_operator, 2, [0, 1], 0.05, "10"),
    (one_qubit_probability(0.15, 0, 1), 1, -1, 0.01, "1"),
    (one_qubit_probability(0.3, 1, 3), 3, 1, 0.01, "1"),
    (one_qubit_probability(0.5, 0, 2), 2, 0, 0.001, "1"),
    (one_qubit_probability(0.7, 0, 3), 3, -3, 0.01, "1"),
    (one_qubit_probability(0.7, 2, 3), 3, [2, 0], 0.02, "01"),
]


@pytest.mark.parametrize("operator, qnumber, res_index, epsilon, target_state", WORKED)
def test_estimate_is_the_most_probable_phase(operator, qnumber, res_index, epsilon, target_state):
    estimate = Tivane(operator, qnumber, res_index, epsilon, target_state).run()
    candidates, m = expected_estimates(operator, qnumber, res_index, epsilon, target_state)
    assert type(estimate) is float
    assert estimate == pytest.approx(min(candidates), abs=1e-12)
    probability = exact_probability(operator, qnumber, res_index, target_state)
    assert abs(estimate - probability) <= math.pi / 2 ** m


@pytest.mark.parametrize("res_index, target_state, value", [
    ([0, 1], "11", 0.24294862790338914),  # outcomes 21 and 107, the smaller one wins
    (-1, "1", 0.24294862790338914),
    ([0, 1], "00", 0.7570513720966108),   # outcomes 43 and 85
    ([1, 0], "00", 0.7570513720966108),
    ([0, 1], "01", 0.0),
    ([1, 0], "01", 0.0),
    ([1, 0], "11", 0.24294862790338914),
])
def test_worked_values(res_index, target_state, value):
    assert Tivane(worked_operator, 2, res_index, 0.01, target_state).run() == value


@pytest.mark.parametrize("operator, value", [(flip_operator, 1.0), (empty_operator, 0.0)])
def test_one_qubit_register_exact(operator, value):
    estimator = Tivane(operator, 1, epsilon=0.1)
    assert estimator.n_anc == 4
    assert estimator.run() == value


def test_runs_repeat_and_allocate_fresh_qubits_each_time():
    estimator = Tivane(worked_operator, 2, -1, 0.01)
    first, second = estimator.run(), estimator.run()
    assert first == second
    assert repr(estimator.machine.qAlloc_many(1)[0]) == "q[18]"  # two runs of 2 + 7 qubits


@pytest.mark.parametrize("epsilon, n_anc", [
    (0.001, 10), (0.01, 7), (0.0001, 14), (2 ** -14, 14), (0.5, 1), (0.9, 1), (0.1, 4),
])
def test_evaluation_qubits(epsilon, n_anc):
    estimator = Tivane(worked_operator, 2, epsilon=epsilon)
    assert estimator.n_anc == n_anc and type(estimator.n_anc) is int
    assert estimator.max_anc_qubits == 14


def test_fields_in_order():
    estimator = Tivane(worked_operator, 2, 1, 0.01)
    assert list(vars(estimator)) == ["operator", "epsilon", "qnumber", "machine_type", "machine", "n_anc",
                                     "max_anc_qubits", "res_index", "target_state"]
    assert estimator.operator is worked_operator and estimator.res_index == [1]
    assert type(estimator.machine) is CPUQVM and estimator.machine_type == "CPU"
    entries = [0, 1]
    assert Tivane(worked_operator, 2, entries, 0.01, "11").res_index is entries


@pytest.mark.parametrize("kwargs, error, message", [
    ({"epsilon": 0.00005}, ValueError, "^Require lower epsilon$"),
    ({"res_index": 1, "target_state": "11"}, ValueError, "^the length of res_index and target_state not equal$"),
    ({"res_index": 1, "target_state": "11", "epsilon": 0.00001}, ValueError, "^Require lower epsilon$"),
    ({"target_state": None}, TypeError, "NoneType"),
    ({"target_state": 1}, TypeError, '^type of argument "target_state" must be str; got int instead$'),
    ({"epsilon": "small"}, TypeError, "^must be real number, not str$"),
])
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        Tivane(worked_operator, 2, **kwargs)


# No number of evaluation qubits -floor(log2(epsilon)) exists for these: the refusal names the
# argument, the value and the range that sets one.
@pytest.mark.parametrize("epsilon, text", [
    (0.0, "0"), (-0.0, "-0"), (-0.1, "-0.1"), (float("nan"), "nan"), (float("inf"), "inf"), (-math.inf, "-inf"),
])
def test_constructor_refuses_epsilons_without_evaluation_qubits(epsilon, text):
    with pytest.raises(ValueError) as excinfo:
        Tivane(worked_operator, 2, epsilon=epsilon)
    message = str(excinfo.value)
    assert message.startswith(f"Tivane: epsilon must be a positive finite number, not {text}:")
    assert "2**-14" in message


@pytest.mark.parametrize("operator, qnumber, res_index, error, message", [
    (None, 2, -1, TypeError, "NoneType"),
    (worked_operator, 2, 2, IndexError,
     r"^Tivane: res_index entry 2 is outside the register of qnumber = 2 qubits: positions run from -2 to 1$"),
    (worked_operator, 2, -3, IndexError, "^Tivane: res_index entry -3 is outside .* from -2 to 1$"),
    (worked_operator, 2, [0, 5], IndexError, "^Tivane: res_index entry 5 is outside"),
    (worked_operator, 0, -1, IndexError,
     "^Tivane: res_index entry -1 is outside the register of qnumber = 0 qubits, which has no position$"),
    (worked_operator, 2, [], IndexError, "^Tivane: res_index names no target qubit$"),
    (worked_operator, 2, [0, 0], ValueError, "twice"),  # one position named twice
])
def test_run_errors(operator, qnumber, res_index, error, message):
    target_state = "1" * (len(res_index) if isinstance(res_index, list) else 1)
    with pytest.raises(error, match=message):
        Tivane(operator, qnumber, res_index, 0.1, target_state).run()


@pytest.mark.parametrize("epsilon, n_anc", [(1.0, 0), (3, -1), (1e300, -996)])
def test_precisions_without_evaluation_qubits_are_refused_by_run(epsilon, n_anc):
    estimator = Tivane(worked_operator, 2, -1, epsilon)
    assert estimator.n_anc == n_anc
    with pytest.raises(ValueError, match="no evaluation qubit"):
        estimator.run()
    with pytest.raises(ValueError, match="no evaluation qubit"):
        estimator.run()  # refused before allocating: the machine is as it was


def test_run_on_a_cloud_machine_says_which_machine_it_needs():
    estimator = Tivane(worked_operator, 2, -1, 0.1)
    estimator.machine = talvek.Zederi()
    with pytest.raises(TypeError) as excinfo:
        estimator.run()
    assert "CPUQVM" in str(excinfo.value) and "Zederi" in str(excinfo.value)
    assert "cast" not in str(excinfo.value)


class AnsweringMachine:
    """A caller's machine: allocates on a CPUQVM and answers prob_run_dict with a fixed dict."""

    def __init__(self, answer):
        self.cpu = CPUQVM()
        self.cpu.init_qvm()
        self.answer, self.asked = answer, []

    def qAlloc_many(self, n):
        return self.cpu.qAlloc_many(n)

    def prob_run_dict(self, prog, qubits):
        self.asked.append(len(qubits))
        return self.answer

    def finalize(self):
        self.cpu.finalize()


# epsilon 0.1: four evaluation qubits, keys of four characters read in base 2 (y = 4 is a quarter
# turn, sin^2(pi/4) = 1/2); the first of near-equal largest values in the dict's order wins.
@pytest.mark.parametrize("answer, value", [
    ({"0000": 0.1, "0100": 0.8, "1100": 0.1}, 0.5),
    ({"0001": 0.3, "0011": 0.7}, math.sin(3 * math.pi / 16) ** 2),
    ({"0110": 0.5, "0010": 0.5 + 1e-15}, math.sin(6 * math.pi / 16) ** 2),
    ({"1000": 1.0}, 1.0),
])
def test_run_reads_the_machine_it_holds(answer, value):
    estimator = Tivane(worked_operator, 2, -1, 0.1)
    estimator.machine = AnsweringMachine(answer)
    assert estimator.run() == pytest.approx(value, abs=1e-15)
    assert estimator.machine.asked == [4]


class OverAllocatingMachine(AnsweringMachine):
    """A caller's machine that hands back 64 qubits whatever it is asked for."""

    def qAlloc_many(self, n):
        return self.cpu.qAlloc_many(64)


@pytest.mark.parametrize("machine, message", [
    (AnsweringMachine({}), "no outcome"),
    (AnsweringMachine({"0000": math.nan}), "no outcome"),
    (OverAllocatingMachine({"0000": 1.0}), "gave 64 evaluation qubits for 4"),
])
def test_run_refuses_what_a_machine_hands_back_wrongly(machine, message):
    estimator = Tivane(worked_operator, 2, -1, 0.1)
    estimator.machine = machine
    with pytest.raises(ValueError, match=message):
        estimator.run()


# Negative positions count from the end of a register of qnumber qubits, also when _Q_cir is handed
# a longer register: -1 of qnumber 2 is position 1 of a three-qubit register.
@pytest.mark.parametrize("res_index, position", [(-1, 1), (-2, 0), ([-1, 0], [1, 0])])
def test_operator_resolves_negative_positions_against_qnumber(machine, res_index, position):
    register = machine.qAlloc_many(3)
    target_state = "1" * (len(res_index) if isinstance(res_index, list) else 1)
    made = Tivane(worked_operator, 2, res_index, 0.1, target_state)._Q_cir(register)
    expected = Tivane(worked_operator, 2, position, 0.1, target_state)._Q_cir(register)
    assert np.allclose(unitary(made, register), unitary(expected, register), atol=1e-12)


@pytest.mark.parametrize("res_index", [-3, 2])
def test_operator_refuses_positions_outside_qnumber(machine, res_index):
    with pytest.raises(IndexError, match=f"entry {res_index} is outside the register of qnumber = 2 qubits"):
        Tivane(worked_operator, 2, res_index, 0.1)._Q_cir(machine.qAlloc_many(3))


def test_operator_refuses_positions_past_the_register_it_is_handed(machine):
    with pytest.raises(IndexError, match="^Tivane: res_index entry -1 names position 2, outside the register of 2 "):
        Tivane(worked_operator, 3, -1, 0.1)._Q_cir(machine.qAlloc_many(2))


def test_destruction_finalises_the_machine():
    estimator = Tivane(worked_operator, 2, -1, 0.1)
    machine = estimator.machine
    machine.qAlloc_many(1)
    del estimator
    with pytest.raises(RuntimeError, match="not initialised"):
        machine.qAlloc_many(1)


# --- ITivane: construction and services -----------------------------------------------------------

# The most rounds a run of any test here may take, far above what one needs (a run of one shot a
# round at epsilon 0.01 takes some 300 to 450, the run pinned to K = 2 at ratio 100 and epsilon
# 0.05 below 7,000): a loop that stops narrowing its interval (one that forgets the last round's
# power, say) fails within seconds, where its limit of oracle calls would let it measure on for
# millions of rounds.
MAX_ROUNDS = 30_000


@pytest.fixture(autouse=True)
def bounded_runs(monkeypatch):
    """Counts the rounds of each run by its calls of the class's _findnextk."""
    left = [MAX_ROUNDS]
    run, findnextk = ITivane.run, ITivane._findnextk

    def counted_run(self):
        left[0] = MAX_ROUNDS
        return run(self)

    def counted_findnextk(self, *args):
        left[0] -= 1
        if left[0] < 0:
            raise AssertionError(f"the run took more than {MAX_ROUNDS} rounds")
        return findnextk(self, *args)

    monkeypatch.setattr(ITivane, "run", counted_run)
    monkeypatch.setattr(ITivane, "_findnextk", counted_findnextk)


@pytest.mark.parametrize("epsilon, n_max", [(0.001, 618.4785422901991), (0.01, 574.4495103516183)])
def test_iterative_fields(epsilon, n_max):
    calls = []
    estimator = ITivane(lambda q: calls.append(q), 2, -1, epsilon)
    assert list(vars(estimator)) == ["epsilon", "alpha", "method", "ratio", "qnumber", "res_index",
                                     "machine_type", "n_sum", "machine", "qlist", "clist", "operatorA",
                                     "a_l", "a_u", "N_max", "draw"]
    assert estimator.N_max == n_max
    assert (estimator.alpha, estimator.method, estimator.ratio, estimator.machine_type) == (0.05, "cher", 2.0, "CPU")
    assert (estimator.n_sum, estimator.a_l, estimator.a_u, estimator.draw) == (0, 0, 0, False)
    assert len(estimator.qlist) == len(estimator.clist) == 2
    assert calls == []


@pytest.mark.parametrize("args, result", [
    ((0, 0.0, 0.25, True), (0, True)),
    ((0, 0.1, 0.11, True), (12, True)),
    ((0, 0.05, 0.07, True), (3, False)),
    ((0, 0.0, 0.0625, True), (1, True)),
    ((0, 0.0, 0.1, False), (0, False)),
    ((3, 0.1, 0.11, False), (12, True)),
    ((12, 0.1, 0.11, True), (12, True)),   # no power grows by the ratio: the arguments come back
    ((0, 0.2, 0.1, True), (0, True)),      # an empty interval: no power
])
def test_findnextk(args, result):
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    assert estimator._findnextk(*args) == result


def test_findnextk_returns_the_flag_object_it_was_given():
    flag = object()
    assert ITivane(worked_operator, 2)._findnextk(0, 0.0, 0.1, flag)[1] is flag


@pytest.mark.parametrize("ratio", [1, 1.0, 0.5])
def test_findnextk_ratio(ratio):
    estimator = ITivane(worked_operator, 2)
    estimator.ratio = ratio
    with pytest.raises(ValueError, match="^ratio must be larger than 1$"):
        estimator._findnextk(0, 0.3, 0.2, True)


@pytest.mark.parametrize("args, error", [
    ((0, 0.1, 0.1, True), ZeroDivisionError),
    ((0, float("nan"), 0.1, True), ValueError),
    ((0, "0", 0.1, True), TypeError),
    ((0.0, 0.1, 0.2, True), TypeError),
])
def test_findnextk_errors(args, error):
    with pytest.raises(error):
        ITivane(worked_operator, 2)._findnextk(*args)


# Inputs on which the search for the next power ran without end, Ctrl-C unheard: K counting down
# without bound (a negative k_i, with an infinite ratio or angle), an interval so narrow that
# every K maps it across a half turn (10^11 powers to try), or that raised OverflowError where an
# answer exists. Each call runs in a child process, so that a search that does not end fails here
# instead of stalling the suite; it answers within milliseconds, and the child gets a minute.
FINDNEXTK_CHILD = textwrap.dedent("""
    import sys
    from talvek_alg.ZOdoveru.Tivane import ITivane
    inf, nan = float("inf"), float("nan")
    ratio, args = eval(sys.argv[1])
    estimator = ITivane(None, 1, -1, 0.01)
    estimator.ratio = ratio
    try:
        print(repr(estimator._findnextk(*args)))
    except ValueError as error:
        print("ValueError:", error)
""")

NARROWEST = "theta_u - theta_l must be more than 1.1920911902076861e-07$"


@pytest.mark.parametrize("case, outcome", [
    ("inf, (-1, 0.0, inf, True)", "^ValueError: ITivane._findnextk: k_i must be at least 0, the power of the last "
                                  "round \\(0 before the first\\), not -1$"),
    ("2.0, (-10**9, 0.0, inf, True)", "^ValueError: .* k_i must be at least 0, .* not -1000000000$"),
    ("2.0, (-1, 0.0, 0.25, True)", "^ValueError: .* k_i must be at least 0"),
    # no K grows from the last one by an infinite ratio: the arguments come back
    ("inf, (0, 0.1, 0.11, 'up')", "^\\(0, 'up'\\)$"),
    ("2.0, (0, 0.0, inf, True)", "^ValueError: ITivane._findnextk: theta_l and theta_u must be finite angles "
                                 "\\(in turns\\), not 0 and inf$"),
    ("2.0, (0, -inf, inf, True)", "^ValueError: .* not -inf and inf$"),
    ("2.0, (0, inf, inf, False)", "^ValueError: .* not inf and inf$"),
    ("2.0, (0, 0.1, nan, True)", "^ValueError: .* not 0.1 and nan$"),
    ("2.0, (0, 0.25 - 5e-13, 0.25 + 5e-13, True)",
     "^ValueError: ITivane._findnextk: the interval from theta_l = 0.2499999999995 to theta_u = 0.2500000000005 "
     "asks for K = 4k \\+ 2 up to 1/\\(2 \\(theta_u - theta_l\\)\\) = 500011061104.7514, past the largest a "
     "measurement takes, 4194306 \\(k = 2\\*\\*20\\): " + NARROWEST),
    ("1.5, (7, 0.0, 5e-324, True)", "^ValueError: .* = inf, past the largest .*" + NARROWEST),
    # K = -5e299 for an empty interval, and a last power past any K tried: no power, not OverflowError
    ("2.0, (0, 1e-300, 0.0, True)", "^\\(0, True\\)$"),
    ("2.0, (10**30, 0.1, 0.11, False)", "^\\(1000000000000000000000000000000, False\\)$"),
    ("2.0, (2**20 + 1, 0.0, 1.2e-7, True)", "^\\(1048577, True\\)$"),
    # the longest search there is: about 2**20 powers, each mapping the interval across a half turn
    ("1 + 2**-52, (0, 0.25 - 5.965e-8, 0.25 + 5.965e-8, True)", "^\\(0, True\\)$"),
    ("1 + 2**-52, (0, 0.25 - 5.96e-8, 0.25 + 5.96e-8, True)", "^ValueError: .*" + NARROWEST),
])
def test_findnextk_returns_or_refuses_on_every_input(case, outcome):
    done = subprocess.run([sys.executable, "-c", FINDNEXTK_CHILD, case], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert re.match(outcome, done.stdout.rstrip("\n")), done.stdout


@pytest.mark.parametrize("args, result", [
    ((0.5, 100, 10), (0.3269181617397715, 0.6730818382602285)),
    ((0.05, 100, 10), (0, 0.22308183826022854)),
    ((0.98, 100, 10), (0.8069181617397715, 1)),
    ((8 / 33, 33, 6), (0, 0.5305908325886817)),
    ((0.5, 574.4495103516183, 6), (0.5 - 0.06906764780234276, 0.5 + 0.06906764780234276)),
    # the fewest shots and rounds taken: half-width sqrt(ln(40) / 2) at one of each
    ((0.99, 1, 1), (0, 1)),
    ((0.5, 2 ** 40, 1.0), (0.5 - math.sqrt(math.log(40) / 2 ** 41), 0.5 + math.sqrt(math.log(40) / 2 ** 41))),
])
def test_chernoff_confint(args, result):
    interval = ITivane(worked_operator, 2, -1, 0.01)._chernoff_confint(*args)
    assert interval == result
    assert [type(x) for x in interval] == [type(x) for x in result]


# The half-width divides by the shots and takes the logarithm of the rounds: fewer than one of
# either divided by zero or gave (nan, nan), and an infinite count an interval of no width or of
# everything. Each refusal names the argument.
@pytest.mark.parametrize("args, name, text", [
    ((0.5, 0, 10), "shots", "0"),
    ((0.5, -1, 10), "shots", "-1"),
    ((0.5, 0.999, 10), "shots", "0.999"),
    ((0.5, math.nan, 10), "shots", "nan"),
    ((0.5, math.inf, 10), "shots", "inf"),
    ((0.5, 100, 0), "max_rounds", "0"),
    ((0.5, 100, -10 ** 20), "max_rounds", "-1e+20"),
    ((0.5, 100, math.nan), "max_rounds", "nan"),
    ((0.5, 100, math.inf), "max_rounds", "inf"),
])
def test_chernoff_confint_refuses_counts_below_1(args, name, text):
    message = (f"^ITivane._chernoff_confint: {name} must be a finite number of at least 1, not {re.escape(text)}: "
               r"the half-width is sqrt\(ln\(2 max_rounds / alpha\) / \(2 shots\)\)$")
    with pytest.raises(ValueError, match=message):
        ITivane(worked_operator, 2, -1, 0.01)._chernoff_confint(*args)


@pytest.mark.parametrize("value, text", [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_chernoff_confint_refuses_a_value_that_is_not_a_finite_number(value, text):
    with pytest.raises(ValueError, match=f"^ITivane._chernoff_confint: value must be a finite frequency, not {text}$"):
        ITivane(worked_operator, 2, -1, 0.01)._chernoff_confint(value, 100, 10)


@pytest.mark.parametrize("operator, qnumber, res_index, k, count", [
    (flip_operator, 2, 0, 0, 50),
    (empty_operator, 2, -1, 0, 0),
    (empty_operator, 2, -1, 3, 0),
    # sin^2 of three times the angle of probability 1/4 is 1: one operator turns 1/4 into certainty,
    # also when the estimated qubit is not the last and the others are entangled with it
    (worked_operator, 2, -1, 1, 50),
    (worked_operator, 2, 0, 1, 50),
    (one_qubit_probability(0.25, 0, 3), 3, 0, 1, 50),
    (one_qubit_probability(0.25, 1, 3), 3, 1, 1, 50),
    (one_qubit_probability(0.25, 1, 3), 3, -2, 4, 50),  # sin^2(9 pi/6) = 1
])
def test_measure_deterministic_counts(operator, qnumber, res_index, k, count):
    result = ITivane(operator, qnumber, res_index, 0.01)._measure(k, 50)
    assert type(result) is int and result == count


def test_measure_samples_the_probability():
    seed(11)
    estimator = ITivane(one_qubit_probability(0.3, 1, 3), 3, 1, 0.01)
    counts = [estimator._measure(0, 1000) for _ in range(3)]
    assert all(abs(c - 300) < 5 * math.sqrt(1000 * 0.3 * 0.7) for c in counts)


def test_measure_builds_the_amplification_operator_once(monkeypatch):
    calls, operator_calls = [], []
    real = module.tamsel.amp_operator

    def amp_operator(**kwargs):
        calls.append(kwargs)
        return real(**kwargs)

    def operator(q):
        operator_calls.append(q)
        return worked_operator(q)

    monkeypatch.setattr(module.tamsel, "amp_operator", amp_operator)
    estimator = ITivane(operator, 2, 0, 0.01)
    assert estimator._measure(1, 10) == 10
    [kwargs] = calls
    assert set(kwargs) == {"in_operator", "q_input", "q_flip"}
    assert kwargs["in_operator"] is operator and kwargs["q_input"] is estimator.qlist
    assert kwargs["q_flip"] == [estimator.qlist[0]]
    assert len(operator_calls) == 2


def test_measure_on_machine_kinds():
    estimator = ITivane(flip_operator, 2, 0, 0.01)
    estimator.machine_type = "Zederi"
    assert estimator._measure(0, 40) == 40
    estimator.operatorA = empty_operator  # no "1" outcome at all: count 0
    assert estimator._measure(0, 40) == 0
    calls = []
    estimator.operatorA = lambda q: calls.append(q) or QCircuit()
    estimator.machine_type = "GPU"
    with pytest.raises(NameError, match="^Support 'CPU', 'Zederi' only$"):
        estimator._measure(0, 40)
    assert len(calls) == 2  # the program was built before the refusal


def test_measure_draws_the_program_when_asked(capsys):
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    estimator._measure(1, 5)
    assert capsys.readouterr().out == ""
    estimator.draw = True
    estimator._measure(1, 5)
    out = capsys.readouterr().out
    assert "RY" in out and "M→" not in out


# A precision that is not a positive finite number is refused by the constructor as Tivane's is
# (epsilon 0 divided by zero in the shot cap before).
@pytest.mark.parametrize("epsilon, error, message", [
    (0.0, ValueError, "^ITivane: epsilon must be a positive finite number, not 0: the rounds narrow"),
    (-0.0, ValueError, "not -0:"),
    (-0.01, ValueError, "not -0.01:"),
    (float("nan"), ValueError, "not nan:"),
    (float("inf"), ValueError, "not inf:"),
    ("x", TypeError, "must be real number, not str"),
])
def test_iterative_constructor_errors(epsilon, error, message):
    with pytest.raises(error, match=message):
        ITivane(worked_operator, 2, -1, epsilon)


# The constructor keeps these precisions (N_max negative or NaN where it has no value, powers past
# what a measurement may take); run refuses them before measuring anything.
@pytest.mark.parametrize("epsilon, message", [
    (0.78, "^ITivane.run: epsilon 0.78 with alpha 0.05 and ratio 2 leaves no positive shot cap N_max: "
           "epsilon must be at most 0.77092"),
    (0.771, "shot cap N_max = .* has no value"),
    ((math.pi / 4) * 2 ** (-1 / 40) + 1e-9, "shot cap"),
    (1e-12, "amplification operators"),
    (3.7e-7, "amplification operators"),
])
def test_iterative_run_refuses_precisions_it_cannot_run(epsilon, message):
    estimator = ITivane(worked_operator, 2, -1, epsilon)
    record = Recorder(estimator)
    with pytest.raises(ValueError, match=message):
        estimator.run()
    assert record.calls["_measure"] == [] and estimator.n_sum == 0


# Fields a caller sets after construction, each refused by run before anything is measured, naming
# the field (alpha 0 gave OverflowError with method "clop", or a text that blamed epsilon; a ratio
# of 1 an OverflowError for rounds_m). alpha is also refused by the interval it sets.
@pytest.mark.parametrize("fields, message", [
    ({"epsilon": -0.01}, "^ITivane.run: epsilon must be a positive finite number, not -0.01:"),
    ({"epsilon": 0.0}, "^ITivane.run: epsilon must be a positive finite number, not 0:"),
    ({"epsilon": float("nan")}, "not nan:"),
    ({"epsilon": float("inf")}, "not inf:"),
    ({"alpha": 0}, "^ITivane: alpha must lie strictly between 0 and 1, not 0: 1 - alpha is the confidence"),
    ({"alpha": 0.0, "method": "clop"}, "^ITivane: alpha must lie strictly between 0 and 1, not 0:"),
    ({"alpha": 1}, "not 1:"),
    ({"alpha": -0.05}, "not -0.05:"),
    ({"alpha": 1.5}, "not 1.5:"),
    ({"alpha": float("nan")}, "not nan:"),
    ({"ratio": 1}, "^ratio must be larger than 1$"),
    ({"ratio": 0.5}, "^ratio must be larger than 1$"),
    ({"ratio": float("nan")}, "^ratio must be larger than 1$"),
    # a legal alpha and ratio whose cap has no positive value at this epsilon: the bound follows them
    ({"epsilon": 0.3, "alpha": 0.99, "ratio": 100}, r"^ITivane.run: epsilon 0.3 with alpha 0.99 and ratio 100 leaves "
                                                    r"no positive shot cap N_max: epsilon must be at most 0.077910"),
    ({"ratio": math.inf}, "^ITivane.run: ratio must be a finite number, not inf: it is the least factor by which "
                          r"K = 4k \+ 2 grows"),
])
def test_run_refuses_fields_without_meaning(capsys, fields, message):
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    for name, value in fields.items():
        setattr(estimator, name, value)
    record = Recorder(estimator)
    with pytest.raises(ValueError, match=message):
        estimator.run()
    assert record.calls["_measure"] == [] and estimator.n_sum == 0 and capsys.readouterr().out == ""
    if "alpha must" in message:
        with pytest.raises(ValueError, match=message):
            estimator._chernoff_confint(0.5, 100, 10)


def first_measurement(fields):
    """Runs an estimator with these fields set up to its first measurement, which stops it: the
    run's refusal, or None where the run gets there with a finite, positive shot cap."""
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    for name, value in fields.items():
        setattr(estimator, name, value)
    record = Recorder(estimator, _measure=[Stop()])
    try:
        estimator.run()
    except ValueError as error:
        assert record.calls["_measure"] == [] and estimator.n_sum == 0
        return str(error)
    except Stop:
        assert 0 < estimator.N_max < math.inf
        return None
    raise AssertionError(f"no round ran with {fields}")


L_MAX_TEXT = (r"where the shot-reduction bound l_max = arcsin\(\(\(2 / N_max\) ln\(2 rounds_m / alpha\)\)\^\(1/4\)\) "
              "has no value")
OVERFLOW_TEXT = (r"is too small: 2 / alpha overflows in the shot cap N_max or the interval width "
                 r"ln\(2 rounds_m / alpha\)")


# A run's set-up refused names the field at fault and a value for it with which the run starts; a
# hair past that value is refused again. Before, alpha 5e-324 was blamed on epsilon (a cap of inf
# below a width of nan), ratio 1e300 got an epsilon the 2**20 rule refuses, and the epsilon where the
# cap turns positive, (pi/4) * ratio**(-alpha/2) (0.7719 at the defaults, 7.9e-6 at ratio 1e200),
# was advised where l_max still has no value below it.
@pytest.mark.parametrize("fields, message, field", [
    ({"epsilon": 0.78}, "^ITivane.run: epsilon 0.78 with alpha 0.05 and ratio 2 leaves no positive shot cap N_max: "
                        r"epsilon must be at most 0.77092\d+, or at least pi/4, where no round runs$", "epsilon"),
    ({"epsilon": 0.7718}, r"^ITivane.run: epsilon 0.7718 with alpha 0.05 and ratio 2 leaves the shot cap N_max = "
                          r"0.816\d+ below 2 ln\(2 rounds_m / alpha\) = 7.377\d+, " + L_MAX_TEXT +
                          ": epsilon must be at most 0.77092", "epsilon"),
    # without l_max the cap need only be positive
    ({"epsilon": 0.78, "method": "other"}, "no positive shot cap N_max: epsilon must be at most 0.771905", "epsilon"),
    ({"ratio": 1e200}, r"^ITivane.run: epsilon 0.01 with alpha 0.05 and ratio 1e\+200 leaves no positive shot cap "
                       "N_max: epsilon must be at most 3.3662", "epsilon"),
    ({"epsilon": 0.3, "alpha": 0.99, "ratio": 100}, "epsilon must be at most 0.077910", "epsilon"),
    # no epsilon the 2**20 rule allows mends these
    ({"ratio": 1e300}, r"^ITivane.run: ratio 1e\+300 is too large: with alpha 0.05 no epsilon from "
                       "3.745068497136109e-07, the finest a run takes, to pi/4 has a shot cap N_max a run can use "
                       r"\(epsilon 0.01 leaves no positive shot cap N_max\); at epsilon 0.01 ratio must be at most "
                       r"4.0526\d+e\+70$", "ratio"),
    ({"ratio": 1e300, "alpha": 0.99, "epsilon": 0.7}, r"\(epsilon 0.7 leaves no positive shot cap N_max\); at "
                                                      "epsilon 0.7 ratio must be at most 1.2578", "ratio"),
    ({"ratio": 1e14, "alpha": 0.9, "epsilon": 3.8e-7}, r"^ITivane.run: ratio 1e\+14 is too large: .* \(epsilon "
                                                       r"3.8e-07 leaves the shot cap N_max = 0.25\d+ below .*"
                                                       + L_MAX_TEXT + r"\); at epsilon 3.8e-07 ratio must be at most "
                                                       r"66062892902047.\d+$", "ratio"),
    ({"alpha": 5e-324}, "^ITivane.run: alpha 5e-324 " + OVERFLOW_TEXT + "; at epsilon 0.01 and ratio 2 alpha must be "
                        r"at least 7.0038\d+e-308$", "alpha"),
    ({"alpha": 1e-308, "method": "other"}, "^ITivane.run: alpha 1e-308 " + OVERFLOW_TEXT, "alpha"),
    # the largest of ln(pi / (4 epsilon)), its quotient by ln(ratio) and rounds_m sets the bound
    ({"alpha": 5e-324, "ratio": 1e10}, r"at least 4.85\d+e-308$", "alpha"),
    ({"alpha": 5e-324, "ratio": 1 + 2 ** -52, "epsilon": 1e-6}, r"at least 6.80\d+e-292$", "alpha"),
    ({"alpha": 5e-324, "ratio": 2.1, "epsilon": 0.001}, r"at least 1.00128\d+e-307$", "alpha"),
    ({"alpha": 5e-324, "ratio": 100, "epsilon": 0.5}, r"at least 1.1125369\d+e-308$", "alpha"),
])
def test_a_refused_set_up_names_a_value_with_which_the_run_starts(fields, message, field):
    refusal = first_measurement(fields)
    assert refusal is not None and re.search(message, refusal), refusal
    advised = float(re.search(f"{field} must be at (?:most|least) ([-+.e0-9]+)", refusal).group(1))
    assert first_measurement({**fields, field: advised}) is None
    past = advised * (1 - 1e-5 if field == "alpha" else 1 + 1e-5)
    assert first_measurement({**fields, field: past}) is not None


# Over settings from the finest epsilon to just below pi/4, every refusal of a set-up names a value
# of epsilon, ratio or alpha with which the run starts (also where the bound lies within a few
# roundings of pi/4, as with alpha 1e-15); the epsilons whose cap a run can use form one range from
# the finest up, so that an advised epsilon is a bound.
@pytest.mark.parametrize("method", ["cher", "other"])
def test_every_refused_set_up_is_mended_by_its_advice(method):
    epsilons = [3.745068497136109e-07, 1e-4, 0.01, 0.3, 0.7, 0.78, math.nextafter(math.pi / 4, 0)]
    alphas, ratios = [5e-324, 1e-300, 1e-15, 0.05, 0.5, 0.99], [1 + 2 ** -52, 2, 10, 1e10, 1e100, 1e300]
    for alpha, ratio in itertools.product(alphas, ratios):
        capped = False
        for epsilon in epsilons:
            fields = {"epsilon": epsilon, "alpha": alpha, "ratio": ratio, "method": method}
            refusal = first_measurement(fields)
            if refusal is None:
                assert not capped, fields
                continue
            field, value = re.search(r"(\w+) must be at (?:most|least) ([-+.e0-9]+)", refusal).groups()
            assert first_measurement({**fields, field: float(value)}) is None, refusal
            capped = capped or field != "alpha"


@pytest.mark.parametrize("qnumber, res_index, message", [
    (2, 2, "res_index 2 is outside the register of 2 qubits: positions run from -2 to 1"),
    (3, -4, "res_index -4 is outside the register of 3 qubits: positions run from -3 to 2"),
    # qnumber left at its default 0
    (0, -1, "the register has no qubit for res_index -1: qnumber is 0; pass qnumber, the number of qubits "
            "operator_in acts on, to ITivane"),
])
def test_measure_refuses_a_position_outside_the_register(qnumber, res_index, message):
    with pytest.raises(IndexError, match=f"^ITivane: {message}$"):
        ITivane(worked_operator, qnumber, res_index, 0.01)._measure(0, 10)


def reaching_past_at_call(n):
    """An operator on one qubit whose nth call reaches q[1], past a register of one qubit."""
    calls = []

    def operator(q):
        calls.append(q)
        return QCircuit() << X(q[1] if len(calls) == n else q[0])
    return operator


# An operator that reaches a qubit past the register fails inside the caller's code; the error,
# whichever call of the operator fails, names the estimator, says the register's size and that
# qnumber must count the operator's qubits, the caller's error being its cause (Tivane raised the
# bare IndexError). Other errors of the operator pass unchanged.
@pytest.mark.parametrize("name, call, n", [
    ("ITivane", lambda op: ITivane(op, 1, -1, 0.01)._measure(0, 10), 1),  # the state preparation
    ("ITivane", lambda op: ITivane(op, 1, -1, 0.01)._measure(0, 10), 2),  # the amplification operator
    ("ITivane", lambda op: ITivane(op, 1, -1, 0.01).run(), 1),
    ("Tivane", lambda op: Tivane(op, 1, -1, 0.1).run(), 1),  # the state preparation
    ("Tivane", lambda op: Tivane(op, 1, -1, 0.1).run(), 2),  # the inverse inside the first _Q_cir
    ("Tivane", lambda op: Tivane(op, 1, -1, 0.1).run(), 3),  # the preparation closing it
    ("Tivane", lambda op: (lambda e: e._Q_cir(e.machine.qAlloc_many(1)))(Tivane(op, 1, -1, 0.1)), 2),
])
def test_an_operator_past_the_register_asks_for_a_larger_qnumber(name, call, n):
    with pytest.raises(IndexError) as excinfo:
        call(reaching_past_at_call(n))
    assert str(excinfo.value) == (
        f"{name}: operator_in failed on the register of 1 qubits with IndexError: list index out of range; an "
        "operator that acts on more qubits needs a qnumber that counts them all (qnumber is 1)")
    assert isinstance(excinfo.value.__cause__, IndexError)
    assert str(excinfo.value.__cause__) == "list index out of range"


# ITivane estimates one qubit: a res_index that is no integer (a list of positions, as Tivane takes)
# is refused by name, at construction and when set later, where the register's indexing answered
# "list indices must be integers or slices, not list". An integer of numpy's is one.
@pytest.mark.parametrize("res_index, name", [([0, 1], "list"), ([1], "list"), (1.0, "float"), ("1", "str"),
                                             (None, "NoneType")])
def test_iterative_res_index_must_be_one_integer(res_index, name):
    message = rf"^ITivane: res_index \(the position of the one qubit it estimates\) must be an integer, not {name}$"
    with pytest.raises(TypeError, match=message):
        ITivane(flip_operator, 2, res_index, 0.01)
    estimator = ITivane(flip_operator, 2, np.int64(0), 0.01)
    assert estimator._measure(0, 10) == 10
    estimator.res_index = res_index
    with pytest.raises(TypeError, match=message):
        estimator._measure(0, 10)


# An operator that builds something no circuit holds is refused, by both estimators, with the
# TypeError of the program it goes into: taking its dagger() first gave AttributeError.
@pytest.mark.parametrize("built, name", [(1, "int"), (None, "NoneType"), ([X], "list")])
@pytest.mark.parametrize("call", [
    lambda operator: Tivane(operator, 2, [0], 0.1, "1").run(),
    lambda operator: ITivane(operator, 2, -1, 0.01)._measure(0, 10),
    lambda operator: ITivane(operator, 2, -1, 0.01)._measure(3, 10),
    lambda operator: ITivane(operator, 2, -1, 0.01).run(),
], ids=["Tivane.run", "_measure(0)", "_measure(3)", "ITivane.run"])
def test_an_operator_that_builds_no_circuit_is_a_type_error(call, built, name):
    with pytest.raises(TypeError, match=f"^QProg cannot hold a {name}$"):
        call(lambda q: built)


def test_the_amplification_operator_refuses_an_operator_that_builds_no_circuit(machine):
    with pytest.raises(TypeError, match="^QCircuit cannot hold a int$"):
        Tivane(lambda q: 1, 2, [0], 0.1, "1")._Q_cir(machine.qAlloc_many(2))


def test_other_errors_of_the_operator_pass_unchanged():
    def operator(q):
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        ITivane(operator, 1, -1, 0.01)._measure(0, 10)


def test_measure_refuses_more_operators_than_a_program_may_take():
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    with pytest.raises(ValueError, match="amplification operators"):
        estimator._measure(2 ** 20 + 1, 1)


# --- ITivane: the round loop ------------------------------------------------------------------------

class Recorder:
    """Wraps an estimator's services on the instance, recording their arguments; `replies` gives
    a service's results in order instead of calling it."""

    def __init__(self, estimator, **replies):
        self.calls = {"_findnextk": [], "_measure": [], "_chernoff_confint": []}
        for name in self.calls:
            real = getattr(estimator, name)
            setattr(estimator, name, self._wrap(name, real, replies.get(name)))

    def _wrap(self, name, real, replies):
        replies = None if replies is None else iter(replies)

        def service(*args):
            self.calls[name].append(args)
            if replies is None:
                return real(*args)
            reply = next(replies)
            if isinstance(reply, BaseException):
                raise reply
            return reply
        return service


class Stop(Exception):
    pass


def test_first_round_worked_through():
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    record = Recorder(estimator, _measure=[8], _findnextk=[(0, True), Stop()])
    with pytest.raises(Stop):
        estimator.run()
    assert record.calls["_measure"] == [(0, 33)]
    assert estimator.n_sum == 33
    [(value, shots, rounds)] = record.calls["_chernoff_confint"]
    assert (value, shots, rounds) == (8 / 33, 33, 6)
    assert record.calls["_findnextk"][1] == (0, 0.0, 0.12987172475296263, True)
    assert (estimator.a_l, estimator.a_u) == (0, 0)  # a failed run leaves them


def test_first_round_shots_at_a_finer_precision():
    estimator = ITivane(worked_operator, 2, -1, 0.001)
    record = Recorder(estimator, _measure=[Stop()])
    with pytest.raises(Stop):
        estimator.run()
    assert record.calls["_measure"] == [(0, 49)]
    assert estimator.n_sum == 49 and estimator.draw is False


def test_pooling_at_a_repeated_power():
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    powers = [(1, True), (1, True), (2, True), Stop()]
    record = Recorder(estimator, _findnextk=powers, _measure=[3, 5, 7],
                      _chernoff_confint=[(0.1, 0.3)] * 3)
    with pytest.raises(Stop):
        estimator.run()
    shots = [n for _, n in record.calls["_measure"]]
    values = [args[0] for args in record.calls["_chernoff_confint"]]
    assert values == [3 / shots[0], (3 + 5) / (shots[0] + shots[1]), 7 / shots[2]]
    # K = 6 is below the shot-reduction threshold 39, so every round spends the full budget
    assert estimator.n_sum == sum(shots)


def test_shot_total_carries_over_runs_but_the_width_comes_from_the_pooled_shots():
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    seed(5)
    estimator.run()
    before = estimator.n_sum
    record = Recorder(estimator, _measure=[10, Stop()])
    with pytest.raises(Stop):
        estimator.run()
    [(value, shots, _)] = record.calls["_chernoff_confint"]
    assert (value, shots) == (10 / 33, 33)  # the frequency's own shots, not the object's total
    assert estimator.n_sum == before + 33 + record.calls["_measure"][1][1]
    assert record.calls["_findnextk"][0] == (0, 0, 0.25, True)


def test_reduced_shots_at_high_powers():
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    record = Recorder(estimator, _findnextk=[(10, True), Stop()], _measure=[1])
    with pytest.raises(Stop):
        estimator.run()
    # K = 42 exceeds int(l_max / epsilon) + 1 = 39
    n_shots = int(1.5 * 6 * math.log(40))
    assert record.calls["_measure"] == [(10, int(n_shots * 0.38080246370583193 / 0.01 / 42 / 10) + 1)]


# An interval whose bound lies on the edge of a turn of K theta, kept at the same power for the next
# round: both bounds of the next interval belong to the turn that holds the interval, whichever way
# K times the bound rounds.
def turn_edge_run(powers, intervals):
    estimator = ITivane(worked_operator, 2, -1, 0.001)
    record = Recorder(estimator, _findnextk=powers + [Stop()], _measure=[0] * len(powers),
                      _chernoff_confint=intervals)
    with pytest.raises(Stop):
        estimator.run()
    return record.calls["_findnextk"][-1][1:3]


def probability_of(turns):
    """a with arccos(1 - 2a) / 2 / pi = turns."""
    return (1 - math.cos(2 * math.pi * turns)) / 2


def test_upper_bound_on_a_turn_edge_keeps_its_turn():
    # Round 1 (K = 2) leaves theta in [0.05, 0.1]; rounds 2 and 3 at K = 6 in the second half turn
    # with a lower probability bound of 0: the upper bound lands on 1/6, where 6 * theta_u is 1.0.
    theta_l, theta_u = turn_edge_run(
        [(0, True), (1, False), (1, False)],
        [(probability_of(0.1), probability_of(0.2)), (0, probability_of(0.3)), (0, probability_of(0.2))])
    assert 6 * (1 / 6) == 1.0
    assert theta_u == pytest.approx(1 / 6, abs=1e-15)
    assert theta_l == pytest.approx((1 - 0.2) / 6, abs=1e-15)


def test_lower_bound_on_a_turn_edge_keeps_its_turn():
    # Round 1 (K = 2) leaves theta in [1.2/98, 1.4/98]; rounds 2 and 3 at K = 98 in the first half
    # turn with a lower probability bound of 0: the lower bound lands on 1/98, where 98 * theta_l
    # rounds to just below 1.
    theta_l, theta_u = turn_edge_run(
        [(0, True), (24, True), (24, True)],
        [(probability_of(2 * 1.2 / 98), probability_of(2 * 1.4 / 98)), (0, probability_of(0.3)),
         (0, probability_of(0.2))])
    assert int(98 * (1 / 98)) == 0
    assert theta_l == pytest.approx(1 / 98, abs=1e-15)
    assert theta_u == pytest.approx(1.2 / 98, abs=1e-15)


class WorkMeter:
    """A _measure that counts `ones` whatever it is asked and meters the oracle calls (shots times
    2k + 1); past `limit` it raises, so that a run its limit does not stop fails at once."""

    def __init__(self, limit, ones=5):
        self.limit, self.ones, self.work, self.rounds = limit, ones, 0, []

    def __call__(self, k, n_round):
        self.rounds.append((k, n_round))
        self.work += n_round * (2 * k + 1)
        if self.work > self.limit:
            raise AssertionError(f"the run measured {self.work} oracle calls, past its limit of {self.limit}")
        return min(self.ones, n_round)


# Services that never narrow the interval: the run goes on past any round count and ends with an
# error, not a result, at its work limit, 7 zeta(3) pi^4 / 1024 * ln(2 rounds_m / alpha) / epsilon^4
# + 2 int(N_max) (pi / (8 epsilon) + 1/2)^2 oracle calls: 54516.456... at epsilon 0.1. (An interval
# [0, 1] of the probability at K = 4k + 2 is 1 / (2K) wide in theta: wider than epsilon / pi up to
# k = 3.)
@pytest.mark.parametrize("power", [0, 1, 3])
def test_a_run_that_does_not_converge_ends_with_an_error_at_its_work_limit(power):
    estimator = ITivane(worked_operator, 2, -1, 0.1)
    limit = 7 * 1.2020569031595942 * math.pi ** 4 / 1024 * math.log(2 * 2 / 0.05) / 0.1 ** 4 + \
        2 * 496 * (math.pi / 0.8 + 0.5) ** 2
    assert limit == pytest.approx(54516.4564, abs=1e-4)
    meter = WorkMeter(limit)
    estimator._measure = meter
    Recorder(estimator, _findnextk=itertools.repeat((power, True)), _chernoff_confint=itertools.repeat((0, 1)))
    with pytest.raises(RuntimeError, match=r"^ITivane.run does not converge: after \d+ rounds .* limit of 54516 "):
        estimator.run()
    shots = [n for _, n in meter.rounds]
    assert len(shots) > 20 and estimator.n_sum == sum(shots)
    assert limit - max(shots) * (2 * power + 1) < meter.work <= limit
    assert (estimator.a_l, estimator.a_u) == (0, 0)  # no result: the interval of an earlier run stays


# The limit holds for the class's own services whatever the counts: a run fed the counts of p = 0 or
# 1 at every power, half the shots, alternating extremes or counts at random, at a ratio near 1, the
# default and a large one, ends with an interval at most epsilon wide (ratio 100 and epsilon 0.05:
# 6,978 rounds of one shot at alpha 0.5 pinned to K = 2).
COUNT_RULES = {
    "none": lambda k, n, i: 0,
    "all": lambda k, n, i: n,
    "half": lambda k, n, i: n // 2,
    "alternating": lambda k, n, i: n * (i % 2),
    "odd powers": lambda k, n, i: n * (k % 2),
    "random": lambda k, n, i: int(np.random.randint(0, n + 1)),
}


@pytest.mark.parametrize("rule", COUNT_RULES)
@pytest.mark.parametrize("epsilon, alpha, ratio", [
    (0.05, 0.01, 1.1), (0.05, 0.5, 1.1), (0.05, 0.05, 2.0), (0.2, 0.01, 2.0), (0.05, 0.01, 100.0), (0.05, 0.5, 100.0),
])
def test_the_limit_stops_no_run_of_the_own_services_whatever_it_measures(rule, epsilon, alpha, ratio):
    estimator = ITivane(empty_operator, 1, -1, epsilon)
    estimator.alpha, estimator.ratio = alpha, ratio
    counts = COUNT_RULES[rule]
    rounds = []

    def measure(k, n_round):
        rounds.append(n_round)
        return counts(k, n_round, len(rounds))

    estimator._measure = measure
    np.random.seed(8)
    estimator.run()
    assert rounds and (estimator.a_u - estimator.a_l) / 2 <= epsilon


@pytest.mark.parametrize("epsilon", [math.pi / 4, 0.9, 5.0])
def test_no_round_at_a_coarse_precision(epsilon):
    estimator = ITivane(worked_operator, 2, -1, epsilon)
    record = Recorder(estimator, _measure=[])
    assert estimator.run() == 0.5
    assert (estimator.a_l, estimator.a_u, estimator.n_sum) == (0.0, 1.0, 0)
    assert record.calls["_measure"] == []


@pytest.mark.parametrize("method, printed", [("clop", "未完成\n"), ("other", "")])
def test_other_methods_measure_one_shot_per_round(capsys, method, printed):
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    estimator.method = method
    record = Recorder(estimator)
    seed(3)
    estimator.run()
    assert capsys.readouterr().out == printed
    assert record.calls["_measure"] and all(n == 1 for _, n in record.calls["_measure"])


def test_draw_prints_only_the_first_rounds_program(capsys):
    estimator = ITivane(worked_operator, 2, -1, 0.01)
    record = Recorder(estimator)
    estimator.draw = True
    seed(4)
    estimator.run()
    out = capsys.readouterr().out
    assert len(record.calls["_measure"]) > 1 and out.count("q[0]") == 1
    assert estimator.draw is False


# --- ITivane: estimates ------------------------------------------------------------------------------

# Runs at a large ratio or an alpha near 1 converge: the limit of oracle calls before refused the
# probabilities near 0 and 1 at ratio 100 (p = 0.02 spends 10,000-13,000 oracle calls at epsilon
# 0.05, twice the old limit), a large ratio with an alpha near 1 asked for no shots at all, and a
# ratio below 2 with a coarse epsilon gave rounds_m 0 (an interval width without a value). Every run
# ends with an interval at most epsilon wide that holds p in at least 1 - alpha of the runs.
@pytest.mark.parametrize("epsilon, alpha, ratio, probabilities", [
    (0.05, 0.05, 100.0, [0.02, 0.3, 0.98]),
    (0.05, 0.01, 100.0, [0.02, 0.5]),
    (0.05, 0.99, 100.0, [0.02, 0.5]),
    (0.05, 0.99, 2.0, [0.02, 0.5]),
    (0.01, 0.05, 100.0, [0.3]),
    (0.7, 0.05, 1.5, [0.1, 0.5]),
])
def test_runs_converge_at_a_large_ratio_or_an_alpha_near_1(epsilon, alpha, ratio, probabilities):
    seed(17)
    covered = []
    for p in probabilities:
        for _ in range(4):
            estimator = ITivane(one_qubit_probability(p, 0, 1), 1, -1, epsilon)
            estimator.alpha, estimator.ratio = alpha, ratio
            record = Recorder(estimator)
            result = estimator.run()
            assert result == (estimator.a_l + estimator.a_u) / 2
            assert (estimator.a_u - estimator.a_l) / 2 <= epsilon
            assert all(n >= 1 for _, n in record.calls["_measure"])
            assert {args[2] for args in record.calls["_chernoff_confint"]} == {
                max(1, int(math.log(math.pi / 8 / epsilon) / math.log(ratio)) + 1)}
            covered.append(estimator.a_l <= p <= estimator.a_u)
    assert np.mean(covered) >= 1 - alpha


# The shot cap follows the epsilon, alpha and ratio the run reads, not those of the constructor
# (alpha 0.05, ratio 2): the run sets N_max from them, and its first round measures the budget
# int(1.5 rounds_m ln(log_ratio(2) (2 / alpha))) within int(N_max), at least one shot. A ratio near 1
# gives a budget past the cap; alpha 0.99 with ratio 100 a budget below 1.
@pytest.mark.parametrize("epsilon, alpha, ratio, n_max, shots", [
    (0.01, 0.05, 2.0, 574.4495103516183, 33),
    (0.01, 0.01, 2.0, 741.6754967555589, 47),
    (0.001, 0.01, 2.0, 785.7045286941398, 71),
    (0.01, 0.01, 1.01, 1182.603539750681, 1182),
    (0.01, 0.5, 1.01, 776.1312546979227, 776),
    (0.01, 0.99, 100.0, 67.4661686319432, 1),
])
def test_the_shot_cap_follows_the_fields_the_run_reads(epsilon, alpha, ratio, n_max, shots):
    estimator = ITivane(worked_operator, 2, -1, epsilon)
    estimator.alpha, estimator.ratio = alpha, ratio
    record = Recorder(estimator, _measure=[Stop()])
    with pytest.raises(Stop):
        estimator.run()
    assert estimator.N_max == pytest.approx(n_max, rel=1e-15)
    assert record.calls["_measure"] == [(0, shots)]


@pytest.mark.parametrize("operator, qnumber, res_index, value", [
    (empty_operator, 2, -1, 0.0),
    (flip_operator, 2, 0, 1.0),
    (flip_operator, 1, -1, 1.0),
])
def test_certain_outcomes_are_deterministic(operator, qnumber, res_index, value):
    results = [ITivane(operator, qnumber, res_index, 0.01).run() for _ in range(2)]
    assert results[0] == results[1]
    assert abs(results[0] - value) <= 0.01


# Over many seeds, the mean error of 20 runs at epsilon 0.01 exceeds 1.5 epsilon in fewer than 1e-5
# of the batches (single runs stray beyond epsilon in up to a quarter of the runs, beyond 5 epsilon
# in about 1e-3; the mean of a batch is what settles).
@pytest.mark.parametrize("operator, qnumber, res_index, p", [
    (one_qubit_probability(0.15, 0, 1), 1, -1, 0.15),
    (worked_operator, 2, -1, 0.25),
    (one_qubit_probability(0.3, 0, 3), 3, 0, 0.3),
    (one_qubit_probability(0.5, 1, 3), 3, 1, 0.5),
    (one_qubit_probability(0.7, 2, 3), 3, -1, 0.7),
])
def test_estimates_within_epsilon_on_average(operator, qnumber, res_index, p):
    seed(1234)
    errors = []
    for _ in range(20):
        estimator = ITivane(operator, qnumber, res_index, 0.01)
        result = estimator.run()
        assert result == (estimator.a_l + estimator.a_u) / 2
        assert estimator.a_l <= result <= estimator.a_u
        errors.append(abs(result - p))
    assert np.mean(errors) <= 1.5 * 0.01


# Over 200 seeded runs per probability, the final interval must hold the true probability, and the
# estimate lie within epsilon of it, in at least 1 - alpha = 95 % of runs. (Intervals whose width
# came from the object's shot total instead of the pooled shots held it in only 30-55 % of runs.)
@pytest.mark.parametrize("epsilon", [0.01, 0.001])
def test_intervals_hold_the_probability_at_the_confidence_level(epsilon):
    seed(7)
    within = []
    for p in (0.1, 0.3, 0.5, 0.7, 0.9):
        operator = one_qubit_probability(p, 0, 1)
        covered = []
        for _ in range(200):
            estimator = ITivane(operator, 1, -1, epsilon)
            result = estimator.run()
            covered.append(estimator.a_l <= p <= estimator.a_u)
            within.append(abs(result - p) <= epsilon)
        assert np.mean(covered) >= 0.95, p
    assert np.mean(within) >= 0.95


# Every run goes on until the interval of theta is at most epsilon / pi wide, so the final
# probability interval's half-width is at most epsilon in every run; over 40 seeded runs at each of
# 50 probabilities from 0.01 to 0.99, the interval holds p, and the estimate lies within epsilon of
# it, in at least 1 - alpha = 95 % of the runs at each probability. (Runs stopped after 20 rounds
# ended wider than epsilon in up to 55 % of runs at epsilon 0.05, and within epsilon of p = 0.21 in
# only 91 %.)
@pytest.mark.parametrize("epsilon", [0.005, 0.02, 0.05])
def test_every_run_reaches_the_precision_asked_for(epsilon):
    seed(21)
    grid = np.linspace(0.01, 0.99, 50)
    covered = np.zeros((len(grid), 40), dtype=bool)
    within = np.zeros_like(covered)
    for i, p in enumerate(grid):
        operator = one_qubit_probability(p, 0, 1)
        for j in range(covered.shape[1]):
            estimator = ITivane(operator, 1, -1, epsilon)
            result = estimator.run()
            assert (estimator.a_u - estimator.a_l) / 2 <= epsilon, (p, j)
            covered[i, j] = estimator.a_l <= p <= estimator.a_u
            within[i, j] = abs(result - p) <= epsilon
    assert covered.mean(axis=1).min() >= 0.95
    assert within.mean(axis=1).min() >= 0.95


# --- The module -----------------------------------------------------------------------------------

def test_classes_and_methods_in_order():
    assert [n for n in vars(Tivane) if not n.startswith("__") or n in ("__init__", "__del__")] == [
        "__init__", "__del__", "_Q_cir", "run"]
    assert [n for n in vars(ITivane) if not n.startswith("__") or n in ("__init__", "__del__")] == [
        "__init__", "__del__", "run", "_measure", "_findnextk", "_chernoff_confint"]


@pytest.mark.parametrize("cls, defaults", [
    (Tivane, {"operator_in": None, "qnumber": 0, "res_index": -1, "epsilon": 0.001, "target_state": "1"}),
    (ITivane, {"operator_in": None, "qnumber": 0, "res_index": -1, "epsilon": 0.001}),
])
def test_constructor_defaults(cls, defaults):
    parameters = inspect.signature(cls).parameters
    assert {name: p.default for name, p in parameters.items()} == defaults


def test_module_namespace():
    assert module.tamsel.__name__ == "talvek_alg.ZOdoveru.tamsel"
    assert module.pi == np.pi and module.np is np and module.Talvek is talvek.Talvek
