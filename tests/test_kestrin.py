import itertools
import math

import numpy as np
import pytest
import sympy

import talvek
from talvek import PauliOperator
from talvek.testing import gates, unitary
from talvek_alg.Kestrin import kestrin, presko
from talvek_alg.ZOdoveru.Glimmet import QuadraticBinary
from talvek_alg.Kestrin.kestrin import (
    Kestrin, p_0, p_1, parameter_interpolate, pauli_z_operator_to_circuit, problem_to_z_operator)

x0, x1, x2, x10 = sympy.symbols("x0 x1 x2 x10")


def terms(op):
    """The operator as {frozenset of (qubit, letter): coefficient}."""
    return {frozenset(d.items()): c for d, c in op.toHamiltonian(True)}


def z_terms(*pairs):
    return {frozenset((q, "Z") for q in qubits): c for qubits, c in pairs}


def assert_terms(op, expected):
    got = terms(op)
    assert got.keys() == expected.keys()
    for k in expected:
        assert got[k] == pytest.approx(expected[k], abs=1e-12)


def diagonal(op_list, n):
    """Diagonal of the operator (every letter read as Z) over n qubits, index bit j = qubit j."""
    values = np.zeros(2 ** n)
    for index in range(2 ** n):
        for d, c in op_list:
            values[index] += c * (-1) ** sum(index >> q & 1 for q in d)
    return values


# ---------------------------------------------------------------------------------------------
# Operators

@pytest.mark.parametrize("problem, norm, expected", [
    (2 * x0 * x1 + 3 * x2 - 1, False,
     z_terms(((), 1.0), ((0,), -0.5), ((1,), -0.5), ((0, 1), 0.5), ((2,), -1.5))),
    (2 * x0 * x1 + 3 * x2 - 1, True,
     z_terms(((), 4 / 3), ((0,), -2 / 3), ((1,), -2 / 3), ((0, 1), 2 / 3), ((2,), -2.0))),
    (x0 ** 2, False, z_terms(((), 0.5), ((0,), -0.5))),
    (sympy.Rational(1, 2) * x0, False, z_terms(((), 0.25), ((0,), -0.25))),
    (0.5 * x0, False, z_terms(((), 0.25), ((0,), -0.25))),
    # x10 sorts before x2: x10 on qubit 0, x2 on qubit 1
    (x2 + 2 * x10, False, z_terms(((), 1.5), ((0,), -1.0), ((1,), -0.5))),
    # variables named like spin symbols are replaced all at once
    (sympy.Symbol("z1") + 2 * sympy.Symbol("z10"), False, z_terms(((), 1.5), ((0,), -0.5), ((1,), -1.0))),
    # x0 cancels: x1 keeps qubit 1
    (x1 * (x0 + 1) - x0 * x1, False, z_terms(((), 0.5), ((1,), -0.5))),
    # nothing on a qubit: norm leaves the constant as it is
    (x0 - x0 ** 2 + 3, True, z_terms(((), 3.0))),
])
def test_problem_to_z_operator(problem, norm, expected):
    assert_terms(problem_to_z_operator(problem, norm), {k: v for k, v in expected.items()})


def test_projectors_and_operator_energies_agree():
    assert_terms(p_1(0), z_terms(((), 0.5), ((0,), -0.5)))
    assert_terms(p_0(3), z_terms(((), 0.5), ((3,), 0.5)))
    with pytest.raises(TypeError):
        p_1(n=0)
    f = 2 * x0 * x1 + 3 * x2 - 1
    values = diagonal(problem_to_z_operator(f).toHamiltonian(True), 3)
    for index in range(8):
        bits = [index >> j & 1 for j in range(3)]
        assert values[index] == pytest.approx(float(f.subs({x0: bits[0], x1: bits[1], x2: bits[2]})))


# ---------------------------------------------------------------------------------------------
# Solver object and energies

def test_constructor_state_and_energies():
    f = 2 * x0 * x1 + 3 * x2 - 1
    k = Kestrin(f)
    assert (k.problem_dimension, k.layer, k.iter, k.circuit_iter, k.energy_dict) == (3, None, 0, 0, {})
    assert all(getattr(k, a) is None for a in ("optimizer", "shots", "optimize_type", "temperature", "alpha", "loss_type"))
    assert k.calculate_energy([1, 0, 0]) == -1 and k.calculate_energy([0, 1, 1]) == 2
    assert Kestrin(f, norm=True).calculate_energy([0, 1, 1]) == 2

    h = 2 * p_1(0) * p_1(1) + 3 * p_1(2) - 1
    kp = Kestrin(problem=h)
    assert kp.problem_dimension == 3 and kp.problem == kp.operator and kp.problem is not kp.operator
    assert kp.calculate_energy([1, 0, 0]) == pytest.approx(-1.0)

    assert Kestrin(PauliOperator("X0", 1)).calculate_energy([1]) == -1.0


@pytest.mark.parametrize("problem, given", [
    ("Z0 Z1", "str"), (5, "int"), (None, "NoneType"), ([({0: "Z"}, 1.0)], "list"), (np.float64(1.5), "float64"),
])
def test_a_problem_of_another_kind_is_refused_when_the_solver_is_made(problem, given):
    # Such a problem used to be accepted, and the first run then failed on the missing operator.
    with pytest.raises(TypeError, match=f"^Kestrin: problem must be a sympy expression or a PauliOperator, not {given}$"):
        Kestrin(problem)


@pytest.mark.parametrize("problem, message", [
    # sympy turns the whole problem into nan: before, it became an operator on a qubit the solver never allocated
    (sympy.nan * x0 + x1, "the constant nan"),
    (math.nan * x0 + x1, "the constant nan"),
    (x0 + sympy.oo, "the constant oo"),
    (sympy.oo * x0 + x1, "the coefficient oo of the term oo*x0"),
    (math.inf * x0 * x1 + x1, "the coefficient oo of the term oo*x0*x1"),
    (x1 - sympy.oo * x0 * (x1 + 2), "the coefficient -oo of the term -oo*x0"),
    (sympy.zoo * x0, "the coefficient zoo of the term zoo*x0"),
    (sympy.I * x0 * x1 + 2, "the coefficient I of the term I*x0*x1"),
    (10 ** 400 * x0, f"the coefficient {10 ** 400} of the term {10 ** 400}*x0"),
], ids=["nan", "float nan", "constant oo", "oo", "float inf", "-oo expanded", "zoo", "complex", "beyond a double"])
def test_a_coefficient_that_is_no_finite_real_number_is_refused(problem, message):
    with pytest.raises(ValueError, match=f"^Kestrin: {message.replace('*', '[*]')} is not a finite real number$"):
        Kestrin(problem)


# A statement rather than a value: Eq(x0 + x1, 1) was minimised as x0 + x1 - 1, the rest failed in
# sympy's words. Refused as the quadratic form refuses them.
STATEMENTS = [sympy.Eq(x0 + x1, 1), x0 < x1, sympy.Ne(x0 * x1, x2), sympy.true, sympy.false, sympy.And(x0, x1)]


@pytest.mark.parametrize("problem", STATEMENTS, ids=str)
def test_a_relation_or_truth_value_is_refused_as_the_quadratic_form_refuses_it(problem):
    with pytest.raises(ValueError) as refused:
        QuadraticBinary(problem)
    with pytest.raises(ValueError, match=r"^Kestrin: .* is a (relation|truth value), not an expression to minimise$") as excinfo:
        Kestrin(problem)
    assert str(excinfo.value).removeprefix("Kestrin: ") == str(refused.value).removeprefix("QuadraticBinary: ")


def test_a_symbol_is_an_expression_and_a_constant_keeps_sympys_error():
    assert Kestrin(x0).calculate_energy([1]) == 1  # sympy counts a symbol as a truth value too
    with pytest.raises(sympy.polys.polyerrors.GeneratorsNeeded):
        Kestrin(sympy.Integer(3))


def test_numbers_that_are_finite_coefficients_are_kept():
    k = Kestrin(sympy.pi * x0 + sympy.sqrt(2) * x0 * x1 - sympy.Rational(1, 3) * x1 + 1e300 * x2)
    assert k.calculate_energy([1, 1, 1]) == pytest.approx(math.pi + math.sqrt(2) - 1 / 3 + 1e300, rel=1e-15)


ASSIGNMENT_FORMS = [
    list, tuple, np.array, lambda b: np.array(b, dtype=float), lambda b: np.array(b, dtype=np.int8),
    lambda b: [np.int64(v) for v in b], lambda b: [np.float64(v) for v in b], lambda b: [np.float32(v) for v in b],
]


@pytest.mark.parametrize("form", ASSIGNMENT_FORMS,
                         ids=["list", "tuple", "int array", "float array", "int8 array", "numpy ints", "numpy floats",
                              "float32s"])
def test_energies_of_assignments_in_numpy_and_sequence_forms(form):
    f = 2 * x0 * x1 + 3 * x2 - x0 * x2 - 1
    op = [({}, 0.75), ({0: "Z"}, -0.5), ({1: "Z", 2: "Z"}, 1.25), ({0: "Z", 1: "Z", 2: "Z"}, -2.0)]
    h = sum((PauliOperator(" ".join(f"Z{q}" for q in d), c) if d else PauliOperator(c) for d, c in op),
            PauliOperator())
    symbolic, pauli = Kestrin(f), Kestrin(h)
    for bits in itertools.product([0, 1], repeat=3):
        x = form(list(bits))
        expected_f = int(f.subs({x0: bits[0], x1: bits[1], x2: bits[2]}))
        expected_h = sum(c * (-1) ** sum(bits[q] for q in d) for d, c in op)
        assert symbolic.calculate_energy(x) == pytest.approx(expected_f), bits
        assert pauli.calculate_energy(x) == pytest.approx(expected_h), bits


def test_simplified_problem_keeps_its_variables():
    k = Kestrin(x0 * (x1 + 1) - x0 * x1)
    assert k.problem == x0 and k.problem_dimension == 2
    assert k.calculate_energy([1, 0]) == 1 and k.calculate_energy([0, 1]) == 0
    # x0 vanishes, x1 stays on qubit 1
    k = Kestrin(x1 * (x0 + 1) - x0 * x1)
    assert k.calculate_energy([0, 1]) == 1
    assert k.run_kestrin_circuit([0.0], [0.0]) == pytest.approx({s: 0.25 for s in ("00", "01", "10", "11")})


def test_pauli_problem_with_index_gaps_uses_the_largest_index():
    h = PauliOperator("Z0", 1.0) + PauliOperator("Z2", 2.0)
    k = Kestrin(h)
    assert k.problem_dimension == 3
    probabilities = k.run_kestrin_circuit([0.3], [0.2])
    assert len(probabilities) == 8 and sum(probabilities.values()) == pytest.approx(1.0)


# ---------------------------------------------------------------------------------------------
# Circuits

@pytest.fixture
def machine():
    m = talvek.CPUQVM()
    m.init_qvm()
    yield m
    m.finalize()


def test_phase_separator_gates(machine):
    q = machine.qAlloc_many(3)
    op = problem_to_z_operator(2 * x0 * x1 + 3 * x2 - 1).toHamiltonian(True)
    circuit, constant = pauli_z_operator_to_circuit(op, q, 0)
    assert constant == pytest.approx(1.0)
    names = [(g[0], g[1]) for g in gates(circuit)]
    expected = []
    for d, _ in op:
        qs = list(d)
        if len(qs) == 1:
            expected.append(("RZ", qs))
        elif len(qs) == 2:
            expected += [("CNOT", qs), ("RZ", [qs[1]]), ("CNOT", qs)]
    expected += [("I", [i]) for i in range(3)]
    assert names == expected

    circuit, constant = pauli_z_operator_to_circuit([({2: "Z", 0: "Z", 1: "Z"}, 0.5)], q)
    assert constant == 0 and type(constant) is int
    assert [(g[0], g[1]) for g in gates(circuit)][:5] == [
        ("CNOT", [2, 0]), ("CNOT", [0, 1]), ("RZ", [1]), ("CNOT", [0, 1]), ("CNOT", [2, 0])]
    assert gates(circuit)[2][3] == (pytest.approx(2 * 0.5 * math.pi),)


@pytest.mark.parametrize("op, gamma, what, given", [
    ([({0: "Z"}, "ab")], 10 ** 12, "a term's coefficient", "str"),
    ([({}, "ab")], 10 ** 12, "a term's coefficient", "str"),
    ([({0: "Z"}, [0.5])], 10 ** 12, "a term's coefficient", "list"),
    ([({0: "Z"}, 10 ** 12)], "ab", "gamma", "str"),
    ([({0: "Z"}, 10 ** 12)], b"ab", "gamma", "bytes"),
])
def test_phase_separator_refuses_a_sequence_as_a_factor_of_an_angle(machine, op, gamma, what, given):
    # A text times a huge count is a repetition: refused before it is built.
    with pytest.raises(TypeError, match=f"^pauli_z_operator_to_circuit: {what} must be a real number, not {given}$"):
        pauli_z_operator_to_circuit(op, machine.qAlloc_many(1), gamma)


@pytest.mark.parametrize("gamma", [0.0, 0.37, -1.2])
def test_phase_separator_is_exp_of_the_operator(machine, gamma):
    q = machine.qAlloc_many(4)
    op = [({}, 0.7), ({0: "Z"}, -0.4), ({1: "Z", 3: "Z"}, 1.1), ({2: "X", 0: "Z", 3: "Z"}, 0.25)]
    circuit, constant = pauli_z_operator_to_circuit(op, q, gamma)
    assert constant == pytest.approx(0.7)
    expected = np.diag(np.exp(-1j * gamma * (diagonal(op, 4) - 0.7)))
    assert np.allclose(unitary(circuit, q), expected, atol=1e-12)


def layered_state(op_list, n, gammas, betas):
    plus = np.ones(2 ** n) / np.sqrt(2 ** n)
    energies = diagonal(op_list, n)
    state = plus.astype(complex)
    for g, b in zip(gammas, betas):
        state = np.exp(-1j * g * energies) * state
        mixer = np.array([[1.0]])
        one = np.array([[np.cos(b), 1j * np.sin(b)], [1j * np.sin(b), np.cos(b)]])  # exp(+i b X)
        for _ in range(n):
            mixer = np.kron(one, mixer)
        state = mixer @ state
    return state


def test_run_kestrin_circuit_matches_linear_algebra():
    f = 2 * x0 * x1 + 3 * x2 - x0 * x2 - 1
    k = Kestrin(f)
    gammas, betas = [0.3, -0.8], [0.5, 1.1]
    probabilities = k.run_kestrin_circuit(gammas, betas)
    assert k.layer == 2 and k.circuit_iter == 1
    assert list(probabilities) == [format(i, "03b") for i in range(8)]
    expected = np.abs(layered_state(k.operator, 3, gammas, betas)) ** 2
    assert np.allclose([probabilities[format(i, "03b")] for i in range(8)], expected, atol=1e-12)

    talvek.testing.seed(7)
    sampled = k.run_kestrin_circuit(gammas, betas, 500)
    assert sum(sampled.values()) == pytest.approx(1.0)
    assert all(abs(v * 500 - round(v * 500)) < 1e-9 for v in sampled.values())
    # the layer count stays at its first value; shorter angle lists fail
    assert k.run_kestrin_circuit([0, 0, 0], [0, 0, 0]) is not None and k.layer == 2
    with pytest.raises(IndexError):
        k.run_kestrin_circuit([0.1], [0.2])


@pytest.mark.parametrize("shots", [0, -5])
def test_invalid_shots(shots):
    k = Kestrin(x0 + x1)
    with pytest.raises(ValueError, match=f"^Invalid shots number: {shots}$"):
        k.run_kestrin_circuit([0.1], [0.2], shots)
    assert k.circuit_iter == 0 and k.circuit is not None


def test_hooks_receive_qubits_and_angles():
    calls = []

    def init(qlist):
        calls.append(("init", len(qlist)))
        return talvek.X(qlist)

    def mixer(qlist, angle):
        calls.append(("mixer", angle))
        return talvek.RX(qlist, angle)

    k = Kestrin(x0 + x1, init_circuit=init, mixer_circuit=mixer)
    k.run_kestrin_circuit([0.0], [0.3])
    assert calls == [("init", 2), ("mixer", pytest.approx(-0.6))]
    # the XY mixer and W-state hooks plug in directly
    k = Kestrin(x0 + x1 + x2, init_circuit=kestrin.init_d_state([[0, 1, 2]]), mixer_circuit=kestrin.xy_mixer("CXY", [[0, 1, 2]]))
    probabilities = k.run_kestrin_circuit([0.4], [0.7])
    assert sum(v for s, v in probabilities.items() if s.count("1") == 1) == pytest.approx(1.0)


# ---------------------------------------------------------------------------------------------
# Losses

@pytest.fixture
def scored():
    k = Kestrin(x0 + 2 * x1)
    k.alpha, k.temperature = 1, 1
    return k


RESULT = {"00": 0.5, "01": 0.3, "10": 0.2}


def test_losses_on_a_hand_made_distribution(scored):
    assert scored._loss_function_default(RESULT) == pytest.approx(0.7)
    assert scored.energy_dict == {"00": 0, "01": 1, "10": 2}
    for alpha, expected in [(0.6, 0.1), (1, 0.7), (0, 0.0), (True, 0.7), (np.float64(0.6), 0.1)]:
        scored.alpha = alpha
        assert scored._loss_function_cvar(RESULT) == pytest.approx(expected)
    scored.alpha = 0.6
    assert scored._loss_function_cvar({"00": 0.4, "01": 0.4, "10": 0.2}) == pytest.approx(0.2)
    for temperature, expected in [(1, 0.4503094), (0.5, 0.6083214)]:
        scored.temperature = temperature
        assert scored._loss_function_Gibbs(RESULT) == pytest.approx(expected, abs=1e-7)


@pytest.mark.parametrize("alpha", [1.5, -0.1, "0.5", np.int64(1), None, np.float32(0.5), math.nan, np.float64("nan")])
def test_cvar_refuses_alpha(scored, alpha):
    scored.alpha = alpha
    with pytest.raises(ValueError, match="^CVaR method needs parameter alpha to be a number between 0~1$"):
        scored._loss_function_cvar(RESULT)
    assert scored.energy_dict == {}


GIBBS_RANGE = "Gibbs free energy method needs parameter temperature to be a number between 0~1"
GIBBS_ZERO = "Gibbs free energy method needs parameter temperature to be above 0"


@pytest.mark.parametrize("temperature, message", [
    (2, GIBBS_RANGE), (-1, GIBBS_RANGE), ("0.5", GIBBS_RANGE), (math.nan, GIBBS_RANGE), (np.float64("nan"), GIBBS_RANGE),
    (0, GIBBS_ZERO), (0.0, GIBBS_ZERO), (-0.0, GIBBS_ZERO), (False, GIBBS_ZERO),
])
def test_gibbs_refuses_temperature(scored, temperature, message):
    scored.temperature = temperature
    with pytest.raises(ValueError, match="^" + message + "$"):
        scored._loss_function_Gibbs(RESULT)
    assert scored.energy_dict == {}


def gibbs_as_written(solver, outcomes):
    """-log(sum of weight * exp(-E / T)) summed as written, without taking any exponent out."""
    return -np.log(sum(w * np.exp(-solver.calculate_energy([int(c) for c in reversed(s)]) / solver.temperature)
                       for s, w in outcomes.items()))


@pytest.mark.parametrize("temperature", [1, 0.5, 0.1, 0.02, True, np.float64(0.3)])
@pytest.mark.parametrize("seed", range(3))
def test_gibbs_loss_equals_the_sum_as_written_where_that_is_finite(temperature, seed):
    k = Kestrin(x0 - 2 * x1 + 3 * x0 * x2 + sympy.Rational(1, 3) * x2)
    k.temperature = temperature
    weights = np.random.default_rng(seed).dirichlet(np.ones(8)).tolist()
    outcomes = {format(i, "03b"): w for i, w in enumerate(weights)}
    loss = k._loss_function_Gibbs(outcomes)
    assert isinstance(loss, np.floating)
    assert loss == pytest.approx(gibbs_as_written(k, outcomes), rel=1e-13, abs=1e-13)


# Energies over temperatures whose exponentials overflow or vanish, where the loss itself is a
# finite number (or past the range of a double, where only an infinity of the right sign is true).
@pytest.mark.parametrize("problem, temperature, outcomes, expected", [
    # exp(1e6) overflows: the loss is -1e6 - log(weight of the lowest energy)
    (2000 * x0 * x1 - 1000 * x0 - 1000 * x1, 0.001, {"00": 0.1, "01": 0.2, "10": 0.3, "11": 0.4}, -1e6 - math.log(0.5)),
    # every exp(-E/T) underflows to 0
    (1000 * x0 + 1000, 0.001, {"0": 0.5, "1": 0.5}, 1e6 + math.log(2)),
    # an outcome of weight 0 with the lowest energy counts for nothing
    (1000 * x0, 0.001, {"0": 0.0, "1": 1.0}, 1e6),
    (1000 * x0, 0.001, {"0": 1e-300, "1": 1.0}, -math.log(1e-300)),
    # exponents past the range of a double: the loss is an infinity of the sign it tends to
    (-1e306 * x0, 0.001, {"0": 0.5, "1": 0.5}, -np.inf),
    (1e306 * x0 + 1e306, 0.001, {"0": 0.5, "1": 0.5}, np.inf),
    (x0, 0.5, {}, np.inf),
])
def test_gibbs_loss_stays_finite_where_exponentials_overflow(problem, temperature, outcomes, expected):
    k = Kestrin(problem)
    k.temperature = temperature
    with np.errstate(all="ignore"):
        assert k._loss_function_Gibbs(outcomes) == pytest.approx(expected, rel=1e-15)


def test_gibbs_run_optimises_where_the_exponentials_overflow():
    problem = 2000 * x0 * x1 - 1000 * x0 - 1000 * x1
    start = Kestrin(problem)
    start.layer, start.shots, start.loss_type, start.temperature = 1, -1, "Gibbs", 0.001
    with np.errstate(over="raise"):  # no exponential overflows on the way
        result, angles, loss = Kestrin(problem).run(initial_para=[0.3, 0.4], loss_type="Gibbs", temperature=0.001,
                                                   optimizer="COBYLA")
        assert loss == pytest.approx(-1e6 - math.log(result["01"] + result["10"]), rel=1e-15)
        assert loss < start._loss_function([0.3, 0.4]) - 0.1


def test_energy_memo_is_filled_once():
    class Counting(Kestrin):
        calls = 0

        def calculate_energy(self, x):
            Counting.calls += 1
            return Kestrin.calculate_energy(self, x)

    k = Counting(x0 - 2 * x1 + 3 * x0 * x2)
    k.layer, k.shots, k.loss_type = 1, -1, "default"
    k._loss_function([0.2, 0.3])
    assert Counting.calls == 8 and k.iter == 1
    k.loss_type = "CVaR"
    k.alpha = 0.5
    k._loss_function([0.5, 0.1])
    assert Counting.calls == 8 and k.iter == 2
    # the one-pass evaluation of a fresh object gives the same memo
    fresh = Kestrin(x0 - 2 * x1 + 3 * x0 * x2)
    fresh.layer, fresh.shots, fresh.loss_type = 1, -1, "default"
    fresh._loss_function([0.2, 0.3])
    assert fresh.energy_dict == k.energy_dict
    pauli = Kestrin(PauliOperator("Z0 Z1", 0.5) + PauliOperator("Z2", -1.25) + PauliOperator(0.5))
    pauli.layer, pauli.shots, pauli.loss_type = 1, -1, "default"
    pauli._loss_function([0.2, 0.3])
    assert pauli.energy_dict == {s: pauli.calculate_energy([int(c) for c in reversed(s)]) for s in pauli.energy_dict}


class Weight(float):
    """A weight whose comparisons empty the outcome dictionary they came from."""
    owner = {}

    def __gt__(self, other):
        Weight.owner.clear()
        return float(self) > float(other)


def hostile_weights():
    Weight.owner.update({format(i, "03b"): Weight(1 / (i + 1)) for i in range(8)})
    return Weight.owner


def memo_clearing():
    k = Kestrin(2 * x0 * x1 + 3 * x2 - 1)

    def energy(x):
        k.energy_dict.clear()
        return 0
    k.calculate_energy = energy
    return k


class Items:
    def items(self):
        return [("000", 0.5), ("111", 0.5)]


THREE_BITS = {format(i, "03b"): 0.125 for i in range(8)}


@pytest.mark.parametrize("loss, solver, outcomes, expected", [
    # keys of other lengths than the register's are scored one by one (x of one entry: too few arguments)
    ("default", None, {**THREE_BITS, "1": 0.1}, TypeError),
    ("default", None, {"1": 0.1, **THREE_BITS}, TypeError),
    ("default", None, Items(), 1.5),
    ("default", None, [("000", 1.0)], AttributeError),
    # the dictionary emptied while its weights are sorted: the pairs taken before still count
    ("CVaR", None, hostile_weights, -0.5),
    ("default", memo_clearing, THREE_BITS, KeyError),
    ("CVaR", memo_clearing, THREE_BITS, KeyError),
], ids=["short key last", "short key first", "mapping", "not a mapping", "weights that mutate",
        "memo cleared (default)", "memo cleared (CVaR)"])
def test_losses_survive_hostile_outcomes_and_energies(loss, solver, outcomes, expected):
    k = solver() if solver else Kestrin(2 * x0 * x1 + 3 * x2 - 1)
    k.alpha = 0.5
    method = {"default": k._loss_function_default, "CVaR": k._loss_function_cvar}[loss]
    result = outcomes() if callable(outcomes) else outcomes
    if isinstance(expected, type):
        with pytest.raises(expected):
            method(result)
    else:
        assert method(result) == pytest.approx(expected)


def test_wrong_loss_type_counts_the_simulation_only():
    k = Kestrin(x0 + x1)
    k.layer, k.shots, k.loss_type = 1, -1, "cvar"
    with pytest.raises(ValueError, match="^wrong loss types, only support default, CVaR, Gibbs$"):
        k._loss_function([0.1, 0.2])
    assert (k.circuit_iter, k.iter) == (1, 0)


# ---------------------------------------------------------------------------------------------
# Angle optimisation and the run

@pytest.mark.parametrize("layer, initial", [(2 ** 62, None), (10 ** 30, None), (10 ** 30, [0.1, 0.2])])
def test_a_layer_count_beyond_any_array_fails_in_numpy(layer, initial):
    k = Kestrin(x0 + x1)
    k.optimize_type = "default"
    with pytest.raises(ValueError):
        k._check_layer_and_generate_initial_para(layer, initial)


@pytest.mark.parametrize("layer", [0, -2, 2.5, None, "3", np.int64(2)])
def test_layer_must_be_a_positive_int(layer):
    k = Kestrin(x0 + x1)
    with pytest.raises(ValueError, match="^layer number must be a positive integer$"):
        k.run(layer=layer, loss_type="CVaR", shots=10, optimizer="DAVRIN")
    assert (k.loss_type, k.shots, k.optimizer, k.alpha, k.temperature) == ("CVaR", 10, "DAVRIN", 1, 1)


@pytest.mark.parametrize("layer, initial, expected_len, kept", [
    (1, [1.0, 2.0, 3.0, 4.0], 2, [1.0, 3.0]),
    (2, [1.0, 2.0, 3.0, 4.0, 5.0], 4, [1.0, 2.0, 3.0, 4.0]),
    (3, [1.0, 2.0], 6, {0: 1.0, 3: 2.0}),
    (3, [1.0, 2.0, 9.0], 6, {0: 1.0, 3: 2.0}),
])
def test_initial_angles(layer, initial, expected_len, kept):
    k = Kestrin(x0 + x1)
    k.optimize_type = "default"
    angles, start = k._check_layer_and_generate_initial_para(layer, initial)
    assert start is None and len(angles) == expected_len and k.layer == layer
    for i, v in (enumerate(kept) if isinstance(kept, list) else kept.items()):
        assert angles[i] == v
    assert all(0 <= a < np.pi for i, a in enumerate(angles) if not isinstance(kept, list) and i not in kept)


@pytest.mark.parametrize("kwargs, message", [
    (dict(layer=2, optimize_type="interp"), "Interpolation method requires initial parameters."),
    (dict(layer=2, optimize_type="interp", initial_para=[1, 2, 3, 4]),
     "Interpolation method initial parameter size should less than final layer."),
    (dict(layer=2, optimize_type="interp", initial_para=[1]),
     "start layer number should be a positive integer and less than final layer"),
    (dict(layer=2, optimize_type="fast"), "wrong optimize type, only support default, interp"),
    (dict(layer=0, optimize_type="fast"), "layer number must be a positive integer"),
    (dict(layer=3, gamma_bounds=[(0, 1), (0, 1)]), "Shape of parameter bounds should be same with the layer"),
    (dict(layer=1, beta_bounds=[]), "Shape of parameter bounds should be same with the layer"),
])
def test_run_errors(kwargs, message):
    with pytest.raises(ValueError, match="^" + message.replace(".", r"\.") + "$"):
        Kestrin(x0 + x1).run(**kwargs)


def test_bounds_resolution():
    k = Kestrin(x0 + x1)
    g, b = k._check_bounds([0] * 6, [(0, 1)], None)
    assert g == [(0, 1)] * 3 and b == [(-np.inf, np.inf)] * 3
    five = [(0, i) for i in range(5)]
    assert k._check_bounds([0] * 6, five, five)[0] == five[:3]
    with pytest.raises(TypeError, match="multiple values for keyword argument 'bounds'"):
        k.run(layer=1, optimizer="DAVRIN", optimizer_option={"bounds": [(0, 1)] * 2})


class Recorder:
    """Stands in for scipy's minimize: records its arguments and returns the start point."""

    def __init__(self):
        self.calls = []

    def __call__(self, fun, x0, bounds=None, method=None, **options):
        self.calls.append((list(x0), list(bounds), method, options))
        return type("Result", (), {"x": np.asarray(x0, dtype=float)})()


def test_interp_grows_layer_by_layer(monkeypatch, capsys):
    recorder = Recorder()
    monkeypatch.setattr(kestrin, "minimize", recorder)
    k = Kestrin(x0 + x1 - 2 * x0 * x1)
    gamma_bounds = [(0, 1), (0, 2), (0, 3)]
    result, angles, loss = k.run(layer=3, initial_para=[0.4, 0.2], optimize_type="interp", optimizer="COBYLA",
                                 optimizer_option={"tol": 1e-3}, gamma_bounds=gamma_bounds)
    assert [len(c[0]) for c in recorder.calls] == [2, 4, 6]
    assert [c[1][:len(c[0]) // 2] for c in recorder.calls] == [gamma_bounds[:1], gamma_bounds[:2], gamma_bounds]
    assert all(c[2] == "COBYLA" and c[3] == {"tol": 1e-3} for c in recorder.calls)
    assert recorder.calls[1][0] == pytest.approx([0.4, 0.2, 0.1, 0.2])
    assert capsys.readouterr().out.count("warning of one-element interpolation") == 1
    assert k.layer == 3 and len(angles) == 6
    assert list(result.values()) == sorted(result.values(), reverse=True)


HUGE = PauliOperator("Z0 Z1", 1e160) + PauliOperator("Z0", -1e160) + PauliOperator("Z1", 1.0)


def returning(angles):
    """Stands in for scipy's minimize: returns the given angles whatever the objective."""
    return lambda fun, x0, bounds=None, method=None, **options: type("Result", (), {"x": np.array(angles)})()


@pytest.mark.parametrize("problem, angles, message", [
    (x0 + x1, [math.nan, 0.1], r"gamma\[0\] = nan, which is not a finite angle"),
    (x0 + x1, [0.1, 0.2, 0.3, -math.inf], r"beta\[1\] = -inf, which is not a finite angle"),
    (x0 + x1, [0.1, 1e308], r"beta\[0\] = 1e\+308, whose mixer angle -2 \* beta is -inf, past the range of a double; "
                            r"beta_bounds can keep the angles in range"),
    (HUGE, [0.5, 1e157, 0.1, 0.1], r"gamma\[1\] = 1e\+157, which times the coefficient 1e\+160 of the term on qubits "
                                   r"\[0, 1\] gives the phase angle inf, past the range of a double; gamma_bounds can "
                                   r"keep the angles in range"),
    (HUGE, [-1e157, 0.1], r"gamma\[0\] = -1e\+157, which times the coefficient 1e\+160 .* gives the phase angle -inf"),
])
def test_optimised_angles_that_make_no_finite_rotation_are_refused(monkeypatch, problem, angles, message):
    # Such angles used to be simulated into NaN probabilities and answered.
    monkeypatch.setattr(kestrin, "minimize", returning(angles))
    k = Kestrin(problem)
    with pytest.raises(ValueError, match="^Kestrin: the minimiser returned " + message):
        k.run(layer=len(angles) // 2)
    assert k.circuit_iter == 0


@pytest.mark.filterwarnings("ignore:overflow encountered", "ignore:invalid value encountered")
@pytest.mark.parametrize("problem, loss_type, cause", [
    (PauliOperator("Z0", 1e308) + PauliOperator("Z1", 1e308) + PauliOperator("Z2", -1e308), "default",
     ", from the energy inf of 000 [(]the problem's coefficients add up past the range of a double[)]"),
    (1e308 * x0 + 1e308 * x1 - 1e308 * x2 - 1e308 * x10, "CVaR",
     ", from the energy -?inf of [01]{4} [(]the problem's coefficients add up past the range of a double[)]"),
])
def test_a_loss_of_nan_is_refused_naming_an_energy_past_the_range_of_a_double(monkeypatch, problem, loss_type, cause):
    # Such a run used to answer the loss nan.
    monkeypatch.setattr(kestrin, "minimize", returning([0.1, 0.3]))
    with pytest.raises(ValueError, match="^Kestrin: the loss of the optimised angles is nan" + cause + "$"):
        Kestrin(problem).run(loss_type=loss_type)


@pytest.mark.filterwarnings("ignore:overflow encountered in scalar multiply")  # the identity's product, unused
def test_an_identity_term_makes_no_rotation_whatever_its_product(monkeypatch):
    monkeypatch.setattr(kestrin, "minimize", returning([1e10, 0.1]))
    result, angles, loss = Kestrin(PauliOperator(1e300) + PauliOperator("Z0", 1.0)).run()
    assert all(np.isfinite(list(result.values()))) and loss == pytest.approx(1e300)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_minimiser_that_steps_past_the_range_of_a_double_is_named():
    # SLSQP's steps on this problem pass a double; scipy releases differ in whether the angle it
    # returns is the huge one or already NaN, and either must be named, never simulated.
    np.random.seed(0)
    with pytest.raises(ValueError, match=r"^Kestrin: the minimiser returned gamma\[\d\] = .*, "
                                         r"(past the range of a double|which is not a finite angle)"):
        Kestrin(HUGE).run(layer=2, optimizer="SLSQP")


def test_parameter_interpolate(capsys):
    assert parameter_interpolate([0.1, 0.2, 0.2, 0.1]) == pytest.approx([0.1, 0.15, 0.25, 0.2, 0.15, 0.05])
    assert capsys.readouterr().out == ""
    assert parameter_interpolate([0.4, 0.2]) == pytest.approx([0.4, 0.2, 0.1, 0.2])
    assert capsys.readouterr().out == "warning of one-element interpolation\n"


def test_davrin_run_reproduces_itself_with_a_seed():
    runs = []
    for _ in range(2):
        np.random.seed(11)
        k = Kestrin(x0 + x1 - 2 * x0 * x1)
        runs.append(k.run(layer=1, optimizer="DAVRIN", optimizer_option={"maxiter": 20}))
    assert runs[0][0] == runs[1][0] and np.array_equal(runs[0][1], runs[1][1]) and runs[0][2] == runs[1][2]
    assert k.iter == 20 * 2 + 1 and k.circuit_iter == 20 * 2 + 2


def test_small_maxcut_reaches_a_cut():
    edges = [(0, 1), (1, 2), (2, 3), (3, 0)]
    xs = sympy.symbols("x0:4")
    cost = sum(-(xs[i] + xs[j] - 2 * xs[i] * xs[j]) for i, j in edges)
    np.random.seed(3)
    result, angles, loss = Kestrin(cost).run(layer=2, optimizer="SLSQP")
    best = max(result, key=result.get)
    assert best in ("0101", "1010")
    assert result["0101"] + result["1010"] > 0.5
    assert loss < -2.5


def test_presko_names_are_passed_on():
    for name in ("xy_mixer", "init_d_state", "complete_xy_mixer", "parity_partition_xy_mixer",
                 "prepare_dicke_state", "linear_w_state"):
        assert getattr(kestrin, name) is getattr(presko, name)


def test_bounds_of_any_sequence_type_are_joined_pairwise(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(kestrin, "minimize", recorder)
    Kestrin(x0 + x1).run(layer=2, initial_para=[0.1, 0.2, 0.3, 0.4], gamma_bounds=np.array([[0.0, 1.0]]),
                         beta_bounds=((0, 2), (0, 3)))
    bounds = recorder.calls[0][1]
    assert len(bounds) == 4 and [tuple(b) for b in bounds] == [(0.0, 1.0), (0.0, 1.0), (0, 2), (0, 3)]


# The default loss of an exact run may skip the outcome dictionary while the class's own
# methods are in force; every one of them replaced must bring the dictionary path back.
BYPASSED = ["run_kestrin_circuit", "_loss_function_default", "calculate_energy"]
PROBLEMS = {
    "sympy": lambda: Kestrin(x0 - 2 * x1 + 3 * x0 * x2 + x10 * x1 - x2 * x10),
    "pauli": lambda: Kestrin(PauliOperator("Z0 Z1", 0.5) + PauliOperator("Z2 Z3", -1.25) + PauliOperator("Z1", 0.3)
                             + PauliOperator(0.5)),
}
ANGLES = [np.array([0.31, 1.2, 0.7, 0.45]), np.array([1.9, 0.2, 2.5, 1.1])]


def ready(solver, shots=-1):
    solver.layer, solver.shots, solver.loss_type = 2, shots, "default"
    return solver


def dictionary_loss(solver, angles):
    """The loss as the outcome dictionary gives it: the simulation's dict, then the default loss."""
    return solver._loss_function_default(solver.run_kestrin_circuit(angles[:2], angles[2:], solver.shots))


@pytest.mark.parametrize("problem", PROBLEMS)
@pytest.mark.parametrize("shots", [-1, -1.0])
def test_loss_from_probabilities_equals_the_dictionary_loss(problem, shots):
    solver, reference = ready(PROBLEMS[problem](), shots), ready(PROBLEMS[problem](), shots)
    for angles in ANGLES + ANGLES:  # cold memo, then warm
        assert solver._loss_function(angles) == dictionary_loss(reference, angles)
        assert list(solver.energy_dict.items()) == list(reference.energy_dict.items())
        assert all(type(solver.energy_dict[key]) is type(value) for key, value in reference.energy_dict.items())
    assert (solver.iter, solver.circuit_iter) == (4, 4)
    assert solver.circuit is not None and solver.layer == 2


def test_loss_from_probabilities_uses_the_memo_as_it_stands():
    solver, reference = ready(PROBLEMS["sympy"]()), ready(PROBLEMS["sympy"]())
    solver.energy_dict.update({"0000": 7.5, "1010": 2, "zz": 1.0})  # a caller's entries
    reference.energy_dict.update(solver.energy_dict)
    assert solver._loss_function(ANGLES[0]) == dictionary_loss(reference, ANGLES[0])
    solver.energy_dict["0011"] = reference.energy_dict["0011"] = sympy.Rational(1, 3)  # not a float: Python's sum
    assert solver._loss_function(ANGLES[1]) == dictionary_loss(reference, ANGLES[1])
    assert list(solver.energy_dict.items()) == list(reference.energy_dict.items())


@pytest.mark.parametrize("energy", [2.5, -7, True, sympy.Rational(1, 3), np.float32(0.25), 10 ** 400])
def test_loss_from_probabilities_reads_a_replaced_energy(energy):
    solver, reference = ready(PROBLEMS["sympy"]()), ready(PROBLEMS["sympy"]())
    assert solver._loss_function(ANGLES[0]) == dictionary_loss(reference, ANGLES[0])
    solver.energy_dict["0011"] = reference.energy_dict["0011"] = energy  # in place: the memo keeps its order
    try:
        expected = dictionary_loss(reference, ANGLES[1])
    except OverflowError:
        with pytest.raises(OverflowError):
            solver._loss_function(ANGLES[1])
        return
    got = solver._loss_function(ANGLES[1])
    assert got == expected and type(got) is type(expected)


def override(where, name, monkeypatch, calls):
    """A solver of the sympy problem whose method `name` is replaced (on the class, by a subclass,
    or on the object) by a wrapper that counts its calls and does what the original does."""
    original = getattr(Kestrin, name)

    def wrapper(self, *args):
        calls.append(name)
        return original(self, *args)

    if where == "class":
        monkeypatch.setattr(Kestrin, name, wrapper)
        return PROBLEMS["sympy"]()
    if where == "subclass":
        return type("Sub", (Kestrin,), {name: wrapper})(x0 - 2 * x1 + 3 * x0 * x2 + x10 * x1 - x2 * x10)
    solver = PROBLEMS["sympy"]()
    setattr(solver, name, lambda *args: wrapper(solver, *args))
    return solver


@pytest.mark.parametrize("where", ["class", "subclass", "instance"])
@pytest.mark.parametrize("name", BYPASSED)
def test_a_replaced_method_takes_the_dictionary_path(monkeypatch, where, name):
    reference = ready(PROBLEMS["sympy"]())
    expected = [dictionary_loss(reference, angles) for angles in ANGLES]
    calls = []
    solver = ready(override(where, name, monkeypatch, calls))
    assert [solver._loss_function(angles) for angles in ANGLES] == expected
    # each evaluation called the replacement; energies are computed once per bit string
    assert len(calls) == (2 ** 4 if name == "calculate_energy" else 2)
    assert list(solver.energy_dict.items()) == list(reference.energy_dict.items())
    assert (solver.iter, solver.circuit_iter) == (2, 2)


def test_a_method_replaced_during_the_simulation_is_used():
    calls = []

    def init(qlist):
        solver._loss_function_default = lambda result: calls.append(len(result)) or 42.0
        return talvek.QCircuit()

    solver = ready(Kestrin(x0 * x1 - x2, init_circuit=init))
    assert solver._loss_function(ANGLES[0]) == 42.0 and calls == [8]
    assert (solver.iter, solver.circuit_iter, solver.energy_dict) == (1, 1, {})


@pytest.mark.parametrize("layer, error, text", [
    (2 ** 70, OverflowError, "layer is too large"),
    (1.5, TypeError, "layer must be an integer"),
])
def test_kestrin_layer_that_is_not_a_machine_integer(layer, error, text):
    solver = kestrin.Kestrin(x0 * x1)
    solver.layer = layer
    with pytest.raises(error, match=text):
        solver.run_kestrin_circuit([0.1], [0.2], 10)


def test_list_problem_with_non_integer_qubit_keys_gives_python_errors():
    solver = kestrin.Kestrin(PauliOperator("Z0", 1.0))
    solver.problem = [({"a": "Z"}, 1.0)] * 8
    with pytest.raises(TypeError, match="list indices must be integers"):
        solver._loss_function_default({format(i, "03b"): 1.0 for i in range(8)})
