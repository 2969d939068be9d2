"""Kernels on states large enough for their special paths agree with the same gates on a small state."""
import numpy as np

from talvek import CNOT, CPUQVM, QCircuit, QProg, RX, RY, RZ, H, I, X
from talvek.testing import state


def gates_on(q):
    """A circuit over q[0], q[1], q[2] exercising every pair kernel, with and without controls."""
    c = QCircuit()
    c << H(q[0]) << H(q[1]) << RY(q[2], 0.7) << CNOT(q[0], q[2]) << RX(q[2], 1.1) << RZ(q[2], -0.4)
    c << X(q[2]) << RY(q[2], 0.3).control(q[1]) << RX(q[2], 0.9).control(q[1]) << X(q[2]).control(q[1])
    c << RZ(q[2], 1.3).control(q[1]) << H(q[2])
    return c


def test_pairs_far_apart_match_the_small_state():
    n = 25  # the top qubit pairs amplitudes 2^24 apart, which takes the burst path
    big = CPUQVM()
    big.init_qvm()
    q = big.qAlloc_many(n)
    positions = [1, n - 2, n - 1]
    amplitudes = state(QProg() << I(q) << gates_on([q[p] for p in positions]), q, big)
    big.finalize()

    small = CPUQVM()
    small.init_qvm()
    s = small.qAlloc_many(3)
    expected = state(QProg() << gates_on(s), s, small)
    index = [sum((v >> j & 1) << p for j, p in enumerate(positions)) for v in range(8)]
    assert np.allclose(amplitudes[index], expected, atol=1e-12)
    assert np.isclose(np.vdot(amplitudes[index], amplitudes[index]).real, 1.0)
