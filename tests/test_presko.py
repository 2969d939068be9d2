"""XY mixers against numpy products of exchange rotations, and the domain hooks for the solver."""
import inspect
import math
import pydoc
from functools import reduce

import numpy as np
import pytest
from talvek import CPUQVM, QProg, X
from talvek.testing import gates, state, unitary

from talvek_alg.Kestrin import halvory, presko


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(8)


def pauli_on(n, ops):
    """Kronecker product with ops[p] on qubit p (index bit p), identity elsewhere."""
    eye = np.eye(2)
    return reduce(np.kron, [ops.get(p, eye) for p in reversed(range(n))], np.eye(1))


PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]])


def exp_i(theta, h):
    """exp(-i theta h) of a Hermitian h."""
    values, vectors = np.linalg.eigh(h)
    return vectors @ np.diag(np.exp(-1j * theta * values)) @ vectors.conj().T


def exchange(n, a, b, theta):
    return exp_i(theta, (pauli_on(n, {a: PX, b: PX}) + pauli_on(n, {a: PY, b: PY})) / 2)


def targets(circuit):
    return [tuple(t) for _, t, _, _, _ in gates(circuit)]


# ---------------------------------------------------------------------------------------------
# XY mixers

PARITY_PAIRS = {
    2: [(0, 1)],
    3: [(0, 1), (1, 2)],
    4: [(0, 1), (2, 3), (1, 2), (3, 0)],
    5: [(0, 1), (2, 3), (1, 2), (3, 4)],
    6: [(0, 1), (2, 3), (4, 5), (1, 2), (3, 4), (5, 0)],
}
COMPLETE_PAIRS = {
    0: [], 1: [], 2: [(0, 1)],
    3: [(0, 1), (0, 2), (1, 2)],
    4: [(0, 1), (2, 3), (0, 2), (1, 3), (0, 3), (1, 2)],
    5: [(0, 1), (2, 3), (0, 2), (1, 3), (0, 4), (0, 3), (1, 2), (1, 4), (2, 4), (3, 4)],
    6: [(0, 1), (2, 3), (4, 5), (0, 2), (1, 3), (0, 4), (1, 5), (0, 3), (1, 2), (0, 5), (1, 4), (2, 4), (3, 5),
        (2, 5), (3, 4)],
}
MIXER_CASES = [(presko.parity_partition_xy_mixer, n, pairs) for n, pairs in PARITY_PAIRS.items()] + \
              [(presko.complete_xy_mixer, n, pairs) for n, pairs in COMPLETE_PAIRS.items()]


@pytest.mark.parametrize("builder, n, pairs", MIXER_CASES)
def test_mixer_is_the_product_of_exchanges_in_pair_order(q, builder, n, pairs):
    beta = 0.37
    circuit = builder(q[:n], beta)
    assert targets(circuit) == pairs
    expected = np.eye(2 ** n)
    for a, b in pairs:
        expected = exchange(n, a, b, -2 * beta) @ expected
    assert np.allclose(unitary(circuit, q[:n]), expected, atol=1e-12)


def test_one_qubit_parity_mixer_is_an_x_rotation(q):
    beta = 0.37
    expected = exp_i(-2 * beta, PX / 2)
    assert np.allclose(unitary(presko.parity_partition_xy_mixer(q[:1], beta), q[:1]), expected, atol=1e-12)


def test_parity_mixer_of_no_qubit_is_empty():
    assert gates(presko.parity_partition_xy_mixer([], 1.0)) == []


def test_complete_mixer_on_eight_qubits_has_every_pair_in_xor_stages(q):
    pairs = targets(presko.complete_xy_mixer(q, 0.1))
    assert len(pairs) == 28 == len({frozenset(p) for p in pairs})
    masks = [a ^ b for a, b in pairs]
    stages = [mask for i, mask in enumerate(masks) if i == 0 or masks[i - 1] != mask]
    assert stages == [1, 2, 4, 3, 5, 6, 7]
    assert [p for p in pairs if p[0] ^ p[1] == 3] == [(0, 3), (1, 2), (4, 7), (5, 6)]


# ---------------------------------------------------------------------------------------------
# Mixer hook


@pytest.mark.parametrize("domains, mixer_type, n, expected, printed", [
    (2, "PXY", 4, [("iSWAP", (0, 1)), ("iSWAP", (2, 3))], ""),
    ([[0, 1], [2, 3]], "PXY", 4, [("iSWAP", (0, 1)), ("iSWAP", (2, 3))], ""),
    ([[0, 1, 2, 3]], "CXY", 4, [("iSWAP", p) for p in COMPLETE_PAIRS[4]], ""),
    ([[0, 1], [1, 2]], "PXY", 3, [("iSWAP", (0, 1)), ("iSWAP", (1, 2))], ""),
    ([[2, -1, 0]], "PXY", 4, [("iSWAP", (2, 3)), ("iSWAP", (3, 0))], ""),
    (None, "PXY", 3, [("RX", (0,)), ("RX", (1,)), ("RX", (2,))], ""),
    (None, "CXY", 3, [], ""),
    (3, "PXY", 4, [], "error\n"),
    (-2, "PXY", 4, [], ""),
    (((0, 1), (2, 3)), "PXY", 4, [], ""),
    (True, "PXY", 4, [], ""),
    (np.int64(2), "PXY", 4, [], ""),
    (2, "pxy", 4, [], ""),
    (2, "XY", 4, [], ""),
])
def test_mixer_hook_domains(q, capsys, domains, mixer_type, n, expected, printed):
    circuit = presko.xy_mixer(domains, mixer_type)(q[:n], 0.5)
    assert [(name, tuple(t)) for name, t, _, _, _ in gates(circuit)] == expected
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("mixer_type", ["PXY", "CXY"])
def test_mixer_hook_angle_from_the_solver_gives_four_beta(q, mixer_type):
    beta = 0.3
    circuit = presko.xy_mixer([[0, 1, 2], [3, 4, 5, 6]], mixer_type)(q[:7], -2 * beta)
    assert {params for _, _, _, params, _ in gates(circuit)} == {(4 * beta,)}


def test_default_mixer_type_is_parity_partition(q):
    assert gates(presko.xy_mixer(None)(q[:2], 1.0)) == gates(presko.xy_mixer(None, "PXY")(q[:2], 1.0))


# ---------------------------------------------------------------------------------------------
# Initial-state hook


def domain_product_state(n, domains, k):
    """Each domain in D(len(domain), k), every qubit outside the domains 0."""
    covered = {p for d in domains for p in d}
    vector = np.zeros(2 ** n)
    for i in range(2 ** n):
        if any(i >> p & 1 for p in range(n) if p not in covered):
            continue
        vector[i] = np.prod([1 / math.sqrt(math.comb(len(d), k)) if sum(i >> p & 1 for p in d) == k else 0.0
                             for d in domains])
    return vector


@pytest.mark.parametrize("domains, k, n, layout", [
    ([[0, 1, 2], [3, 4, 5]], 2, 6, [[0, 1, 2], [3, 4, 5]]),
    (3, 1, 6, [[0, 1], [2, 3], [4, 5]]),
    (2, np.int64(2), 6, [[0, 1, 2], [3, 4, 5]]),
    ([[1, 3], [0, 2]], 1, 4, [[1, 3], [0, 2]]),
    ([[0, 1, 2, 3]], 1.0, 4, [[0, 1, 2, 3]]),
    (None, 1, 3, [[0], [1], [2]]),
    (1, 3, 5, [[0, 1, 2, 3, 4]]),
    ([[0, 2, 3]], 2, 5, [[0, 2, 3]]),
])
def test_init_state_hook_prepares_each_domain(q, shared_machine, domains, k, n, layout):
    circuit = presko.init_d_state(domains, k)(q[:n])
    assert np.allclose(state(QProg() << circuit, q[:n], shared_machine), domain_product_state(n, layout, int(k)),
                       atol=1e-12)


def test_w_state_for_k_equal_to_one_by_any_type(q):
    w_gates = gates(halvory.linear_w_state(q[:3], False))
    for k in (1, 1.0, True):
        assert gates(presko.init_d_state([[0, 1, 2]], k, False)(q[:3])) == w_gates


def test_init_state_hook_with_a_count_that_does_not_divide(q, capsys):
    assert gates(presko.init_d_state(3)(q[:4])) == []
    assert capsys.readouterr().out == "error\n"


@pytest.mark.parametrize("make, n, error, text", [
    (lambda q: presko.init_d_state(None, 2)(q), 3, ValueError, "Invalid Dicke state parameter: k > n"),
    (lambda q: presko.init_d_state([[]])(q), 3, ValueError, "Apply on at least one qubit."),
    (lambda q: presko.init_d_state([[0, 1]], 3)(q), 3, ValueError, "Invalid Dicke state parameter: k > n"),
    (lambda q: presko.xy_mixer(0)(q, 1.0), 4, ZeroDivisionError, None),
    (lambda q: presko.xy_mixer(2)(q, 1.0), 0, ValueError, None),
    (lambda q: presko.xy_mixer([[0, 9]])(q, 1.0), 4, IndexError, None),
    (lambda q: presko.xy_mixer([5])(q, 1.0), 4, TypeError, None),
    (lambda q: presko.init_d_state(1)(qlist=q), 2, TypeError, None),
    (lambda q: presko.xy_mixer(1)(q), 2, TypeError, None),
    (lambda q: presko.xy_mixer(1, "PXY", 2), 2, TypeError, None),
])
def test_hook_errors(q, make, n, error, text):
    with pytest.raises(error) as excinfo:
        make(q[:n])
    if text is not None:
        assert str(excinfo.value) == text


@pytest.mark.parametrize("build", [
    lambda q: presko.complete_xy_mixer([q[0]] * 100000, 0.1),
    lambda q: presko.xy_mixer(1, "CXY")(q, 0.1),
])
def test_mixers_of_more_gates_than_memory_holds_are_refused(build):
    machine = CPUQVM()
    machine.init_qvm()
    with pytest.raises(MemoryError, match="gates"):
        build(machine.qAlloc_many(200000))


@pytest.mark.parametrize("cls, args", [(presko._MixerCircuit, 1.0), (presko._InitStateCircuit, None)])
def test_hook_objects_made_without_init_are_refused(q, cls, args):
    hook = cls.__new__(cls)
    with pytest.raises(TypeError, match="not initialised"):
        hook(q[:2]) if args is None else hook(q[:2], args)


def test_hooks_carry_the_names_of_nested_functions():
    mixer, init = presko.xy_mixer(2), presko.init_d_state(2)
    assert (mixer.__name__, mixer.__qualname__) == ("mixer_circuit", "xy_mixer.<locals>.mixer_circuit")
    assert (init.__name__, init.__qualname__) == ("init_state_circuit", "init_d_state.<locals>.init_state_circuit")


# Calls of a hook on qubits q, as (args, kwargs).
HOOK_CALLS = [
    lambda q: ((), {}),
    lambda q: ((q,), {}),
    lambda q: ((q, 0.5), {}),
    lambda q: ((q, 0.5, 1), {}),
    lambda q: ((q,), {"angle": 0.5}),
    lambda q: ((), {"qlist": q}),
    lambda q: ((), {"qlist": q, "angle": 0.5}),
    lambda q: ((), {"angle": 0.5}),
]


@pytest.mark.parametrize("make, signature, header", [
    (lambda: presko.xy_mixer([[0, 1]]), "(qlist, angle)", "__call__(self, qlist, angle)"),
    (lambda: presko.init_d_state([[0, 1]]), "(qlist, /)", "__call__(self, qlist, /)"),
])
def test_hooks_show_the_parameters_they_take(q, make, signature, header):
    """inspect and help() show the parameters, and the signature shown binds exactly the calls taken."""
    hook = make()
    assert str(inspect.signature(hook)) == str(inspect.signature(hook.__call__)) == signature
    assert f"\n |  {header}\n" in pydoc.plain(pydoc.render_doc(hook))
    for form in HOOK_CALLS:
        args, kwargs = form(q[:2])
        try:
            inspect.signature(hook).bind(*args, **kwargs)
            binds = True
        except TypeError:
            binds = False
        try:
            hook(*args, **kwargs)
            called = True
        except TypeError:
            called = False
        assert binds == called, (args, kwargs)


def test_hook_builds_a_new_circuit_each_call(q):
    init = presko.init_d_state([[0, 1, 2]], 2)
    first, second = init(q[:3]), init(q[:3])
    assert first is not second and gates(first) == gates(second)


# ---------------------------------------------------------------------------------------------
# Names looked up when the hooks and forwarders run


@pytest.mark.parametrize("owner, name, hook, extra, expected_args", [
    (presko, "parity_partition_xy_mixer", lambda: presko.xy_mixer([[0, 1]], "PXY"), (0.5,), ([0, 1], 0.5)),
    (presko, "complete_xy_mixer", lambda: presko.xy_mixer([[1, 2]], "CXY"), (0.5,), ([1, 2], 0.5)),
    (presko, "linear_w_state", lambda: presko.init_d_state([[0, 2]], 1, "c"), (), ([0, 2], "c")),
    (presko, "prepare_dicke_state", lambda: presko.init_d_state([[2, 1]], 2, "c"), (), ([2, 1], 2, "c")),
    (halvory, "prepare_dicke_state", lambda: presko.prepare_dicke_state, (1, "c"), ([0, 1, 2], 1, "c")),
    (halvory, "linear_w_state", lambda: presko.linear_w_state, (), ([0, 1, 2], True)),
])
def test_rebound_builders_are_used(q, monkeypatch, owner, name, hook, extra, expected_args):
    calls = []

    def stand_in(*args, **kwargs):
        calls.append((args, kwargs))
        return X(args[0][0])

    build = hook()  # the hook exists before the name is rebound
    monkeypatch.setattr(owner, name, stand_in)
    circuit = build(q[:3], *extra)
    (args, kwargs), = calls
    assert kwargs == {} and ([qubit.address for qubit in args[0]],) + args[1:] == expected_args
    assert gates(circuit) == [("X", [expected_args[0][0]], [], (), False)]


def test_forwarders_follow_a_rebound_halvory(q, monkeypatch):
    class Stand:
        @staticmethod
        def prepare_dicke_state(q_list, k, compress):
            return X(q_list[k])

    monkeypatch.setattr(presko, "halvory", Stand)
    assert gates(presko.prepare_dicke_state(q[:3], 2)) == [("X", [2], [], (), False)]


# ---------------------------------------------------------------------------------------------
# Module


def test_star_import_brings_the_public_names():
    namespace = {}
    exec("from talvek_alg.Kestrin.presko import *", namespace)
    assert set(namespace) - {"__builtins__"} == {
        "parity_partition_xy_mixer", "complete_xy_mixer", "xy_mixer", "init_d_state", "prepare_dicke_state",
        "linear_w_state", "combinations", "halvory", "talvek"}
    assert namespace["halvory"] is halvory

