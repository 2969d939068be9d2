"""Exact linear algebra the framework is checked against, built in numpy from the gate formulas.

Registers follow the framework's convention: bit j of a basis index belongs to element j of the
qubit list (element 0 least significant). Qubits are any hashable labels here, framework qubits
or plain integers.
"""
import numpy as np

import talvek

SQRT_HALF = np.sqrt(0.5)
PAULI_X = np.array([[0, 1], [1, 0]], dtype=complex)
PAULI_Y = np.array([[0, -1j], [1j, 0]])
PAULI_Z = np.diag([1.0 + 0j, -1.0])
HADAMARD = SQRT_HALF * np.array([[1, 1], [1, -1]], dtype=complex)
IDENTITY = np.eye(2, dtype=complex)


def rotation(pauli, t):
    """exp(-i t P / 2) for a Pauli matrix P (P squared is the identity)."""
    return np.cos(t / 2) * IDENTITY - 1j * np.sin(t / 2) * pauli


def u3(theta, phi, lam):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


def iswap(t):
    c, s = np.cos(t), -1j * np.sin(t)
    return np.array([[1, 0, 0, 0], [0, c, s, 0], [0, s, c, 0], [0, 0, 0, 1]], dtype=complex)


def controlled(u, num_controls):
    """block diag(I, ..., I, U): U acts where every control is 1, the controls above the targets."""
    dim = u.shape[0] << num_controls
    out = np.eye(dim, dtype=complex)
    out[dim - u.shape[0]:, dim - u.shape[0]:] = u
    return out


def basis_permutation(order, register):
    """P with P|x> = |y>, where bit i of x belongs to order[i] and y is the register value."""
    n = len(register)
    where = [register.index(label) for label in order]
    p = np.zeros((1 << n, 1 << n))
    for x in range(1 << n):
        y = sum(((x >> i) & 1) << where[i] for i in range(n))
        p[y, x] = 1
    return p


def embed(u, targets, register):
    """The matrix over `register` of u acting on `targets` (element 0 of targets its low bit)."""
    rest = [label for label in register if label not in targets]
    p = basis_permutation(list(targets) + rest, list(register))
    return p @ np.kron(np.eye(1 << len(rest)), u) @ p.T


def _on_own_qubits(u, order):
    """A multi-qubit gate's matrix over its own argument list, given u over the labels `order`."""
    return embed(u, order, list(range(len(order))))


# name: (constructor, number of qubits, number of angles, matrix over the gate's own qubits)
GATES = {
    "H": (talvek.H, 1, 0, lambda: HADAMARD),
    "X": (talvek.X, 1, 0, lambda: PAULI_X),
    "Y": (talvek.Y, 1, 0, lambda: PAULI_Y),
    "Z": (talvek.Z, 1, 0, lambda: PAULI_Z),
    "I": (talvek.I, 1, 0, lambda: IDENTITY),
    "BARRIER": (talvek.BARRIER, 1, 0, lambda: IDENTITY),
    "RX": (talvek.RX, 1, 1, lambda t: rotation(PAULI_X, t)),
    "RY": (talvek.RY, 1, 1, lambda t: rotation(PAULI_Y, t)),
    "RZ": (talvek.RZ, 1, 1, lambda t: rotation(PAULI_Z, t)),
    "U1": (talvek.U1, 1, 1, lambda t: np.diag([1, np.exp(1j * t)])),
    "U2": (talvek.U2, 1, 2, lambda phi, lam: u3(np.pi / 2, phi, lam)),
    "U3": (talvek.U3, 1, 3, u3),
    "CNOT": (talvek.CNOT, 2, 0, lambda: _on_own_qubits(controlled(PAULI_X, 1), [1, 0])),
    "CR": (talvek.CR, 2, 1, lambda t: controlled(np.diag([1, np.exp(1j * t)]), 1)),
    "SWAP": (talvek.SWAP, 2, 0, lambda: np.eye(4)[[0, 2, 1, 3]].astype(complex)),
    "iSWAP": (talvek.iSWAP, 2, 1, iswap),
    "Toffoli": (talvek.Toffoli, 3, 0, lambda: _on_own_qubits(controlled(PAULI_X, 2), [2, 0, 1])),
}


def gate_matrix(name, params=()):
    return np.asarray(GATES[name][3](*params), dtype=complex)


def make(name, qubits, params=()):
    """The framework gate `name` on `qubits` with `params`."""
    return GATES[name][0](*qubits, *params)


def controlled_on(u, controls, register):
    """u (a matrix over register) made to act only where every control qubit is 1."""
    ones = np.ones(1 << len(register), dtype=bool)
    for c in controls:
        bit = register.index(c)
        ones &= (np.arange(1 << len(register)) >> bit & 1).astype(bool)
    projector = np.diag(ones.astype(complex))
    return projector @ u + (np.eye(len(ones)) - projector)


def basis_state(index, n):
    v = np.zeros(1 << n, dtype=complex)
    v[index] = 1
    return v


def random_state(rng, n):
    v = rng.normal(size=1 << n) + 1j * rng.normal(size=1 << n)
    return v / np.linalg.norm(v)


def marginal(state, register, listed):
    """Probabilities of the values of `listed` (bit j of the value is listed[j])."""
    probs = np.zeros(1 << len(listed))
    where = [register.index(q) for q in listed]
    for index, amplitude in enumerate(state):
        value = sum(((index >> w) & 1) << j for j, w in enumerate(where))
        probs[value] += abs(amplitude) ** 2
    return probs


def key(value, width):
    """The result key of a register value: the first listed element is the rightmost character."""
    return format(value, "0{}b".format(width)) if width else ""


def measured_distribution(steps, register, bits):
    """Exact outcome distribution of the classical `bits` of a program with measurements anywhere.

    `steps` is a list of ("unitary", matrix over register) and ("measure", qubit, bit); every
    measurement branches the state. Bits never measured read 0.
    """
    distribution = {}

    def branch(i, state, weight, values):
        if weight < 1e-15:
            return
        if i == len(steps):
            k = key(sum(values.get(b, 0) << j for j, b in enumerate(bits)), len(bits))
            distribution[k] = distribution.get(k, 0.0) + weight
            return
        step = steps[i]
        if step[0] == "unitary":
            branch(i + 1, step[1] @ state, weight, values)
            return
        _, qubit, bit = step
        is_one = (np.arange(len(state)) >> register.index(qubit) & 1).astype(bool)
        for outcome, mask in ((0, ~is_one), (1, is_one)):
            kept = np.where(mask, state, 0)
            p = np.vdot(kept, kept).real
            if p > 0:
                branch(i + 1, kept / np.sqrt(p), weight * p, {**values, bit: outcome})

    branch(0, basis_state(0, len(register)), 1.0, {})
    return distribution


def _control_argument(rng, controls):
    """The controls in one of the forms callers use: a bare qubit, a list or a tuple."""
    if len(controls) == 1 and rng.random() < 0.5:
        return controls[0]
    return tuple(controls) if rng.random() < 0.5 else list(controls)


def _random_element(rng, register, depth):
    """A random gate or (when depth > 0) nested circuit, with its matrix and the qubits it touches."""
    if depth > 0 and rng.random() < 0.35:
        return random_circuit(rng, register, depth - 1)
    name = rng.choice(list(GATES))
    _, arity, count, _ = GATES[name]
    targets = [register[i] for i in rng.choice(len(register), size=arity, replace=False)]
    params = tuple(rng.uniform(-2 * np.pi, 2 * np.pi, size=count))
    return make(name, targets, params), embed(gate_matrix(name, params), targets, register), set(targets)


def random_circuit(rng, register, depth=2, length=4):
    """A random circuit of gates and nested circuits, each element possibly daggered, controlled
    (once or nested) and appended more than once. Returns (circuit, matrix over register, touched)."""
    circuit, matrix, touched = talvek.QCircuit(), np.eye(1 << len(register), dtype=complex), set()
    for _ in range(rng.integers(1, length + 1)):
        element, u, used = _random_element(rng, register, depth)
        if rng.random() < 0.4:
            element, u = element.dagger(), u.conj().T
        for _ in range(rng.integers(0, 3)):
            free = [q for q in register if q not in used]
            if not free:
                break
            controls = [free[i] for i in rng.choice(len(free), size=rng.integers(1, min(2, len(free)) + 1), replace=False)]
            element, u = element.control(_control_argument(rng, controls)), controlled_on(u, controls, register)
            used |= set(controls)
        for _ in range(rng.integers(1, 3)):
            circuit << element
            matrix = u @ matrix
        touched |= used
    return circuit, matrix, touched


def apply_gate(state, u, targets, register):
    """u (element 0 of targets its low bit) applied to a state over register, by tensor
    contraction, for registers too large for a full matrix."""
    n, k = len(register), len(targets)
    axes = [n - 1 - register.index(t) for t in targets]  # tensor axis 0 is the highest bit
    gate = u.reshape((2,) * (2 * k))                      # out bits high..low, then in bits high..low
    out = np.tensordot(gate, state.reshape((2,) * n), axes=([2 * k - 1 - j for j in range(k)], axes))
    return np.moveaxis(out, range(k), [axes[k - 1 - i] for i in range(k)]).reshape(-1)
