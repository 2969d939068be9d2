"""How the modular-arithmetic builders take their arguments: a call by keyword (in any order) builds
the same gates as the call by position, and missing, surplus or ill-typed arguments raise the
documented exceptions before any circuit comes back."""
import pytest

from talvek import QCircuit
from talvek.testing import gates
from talvek_alg.QTollin.Brellow import Brellow
from talvek_alg.QTollin.Crostin import Crostin
from talvek_alg.QTollin.Drimble import Drimble
from talvek_alg.QTollin.Flenkor import Flenkor
from talvek_alg.QTollin.Gorstan import Gorstan
from talvek_alg.QTollin.Hirnel import Hirnel
from talvek_alg.QTollin.Jaspel import Jaspel
from talvek_alg.QTollin.kivet import kivet
from talvek_alg.QTollin.Lurrow import Lurrow
from talvek_alg.QTollin.Mossel import Mossel
from talvek_alg.QTollin.Neppel import Neppel

N = 11
n = N.bit_length()  # the qubits of a register modulo N


@pytest.fixture(scope="module")
def q(shared_machine):
    return shared_machine.qAlloc_many(16)


def cut(q, *sizes):
    """Consecutive registers taken from q: a list of `size` qubits, or one bare qubit for None."""
    out, start = [], 0
    for size in sizes:
        out.append(q[start] if size is None else q[start:start + size])
        start += 1 if size is None else size
    return out


# (builder, parameter names in order, the arguments as a function of the qubits). An empty first
# register is legal for the builders that take three registers.
CALLS = [
    (Brellow, "a N qvec auxadd", lambda q: [1, N, *cut(q, n, 1)]),
    (Crostin, "a N qvec1 qvec2 qvec3 auxadd", lambda q: [2, N, *cut(q, n, n, n, 1)]),
    (Crostin, "a N qvec1 qvec2 qvec3 auxadd", lambda q: [2, N, *cut(q, 0, n, n, 1)]),
    (Drimble, "a N qvec1 qvec2 auxadd", lambda q: [2, N, *cut(q, n, n, 1)]),
    (Drimble, "a N qvec1 qvec2 auxadd", lambda q: [2, N, *cut(q, 0, n, 1)]),
    (Flenkor, "qvec N", lambda q: [q[:2], 3]),
    (Gorstan, "a N qvec1 qvec2 auxadd", lambda q: [3, N, *cut(q, n, n, 1)]),
    (Hirnel, "qvec1 qvec2 auxadd aux auxsqr N", lambda q: [*cut(q, n, n, None, 1, None), N]),
    (Jaspel, "qvec1 qvec2 auxadd aux N", lambda q: [*cut(q, n, n, None, 1), N]),
    (kivet, "qvec", lambda q: [q[:2]]),
    (Lurrow, "qvec N", lambda q: [q[:2], 3]),
    (Mossel, "qvec1 qvec2 qvec3 auxadd aux N", lambda q: [*cut(q, 1, n, n, None, 1), N]),
    (Neppel, "qvec aux N", lambda q: [*cut(q, n, 1), N]),
]


@pytest.mark.parametrize("builder, names, arguments", CALLS,
                         ids=[f"{b.__name__}-{i}" for i, (b, _, _) in enumerate(CALLS)])
def test_keyword_call_builds_the_positional_calls_gates(q, builder, names, arguments):
    values = arguments(q)
    by_position = builder(*values)
    by_keyword = builder(**dict(reversed(list(zip(names.split(), values)))))
    assert type(by_position) is QCircuit and type(by_keyword) is QCircuit
    assert gates(by_keyword) == gates(by_position)


BAD_CALLS = [
    (Brellow, lambda q: [1, N, *cut(q, n)], TypeError),  # auxadd missing
    (Brellow, lambda q: [1, N, *cut(q, n, 1), 0], TypeError),  # one argument too many
    (Brellow, lambda q: ["one", N, *cut(q, n, 1)], ValueError),
    (Crostin, lambda q: [2, N, *cut(q, n, n, 0, 1)], IndexError),  # empty target register
    (Crostin, lambda q: [2, N, *cut(q, n, n, n)], TypeError),
    (Crostin, lambda q: [2, N, *cut(q, n, n, n, 1), 0], TypeError),
    (Drimble, lambda q: [2, 0, *cut(q, n, n, 1)], ZeroDivisionError),
    (Drimble, lambda q: [2, N, *cut(q, n, n)], TypeError),
    (Drimble, lambda q: [2, N, *cut(q, n, n, 1), None], TypeError),
    (Flenkor, lambda q: [q[:2]], TypeError),
    (Flenkor, lambda q: [q[:2], N], ValueError),  # N too large for the register
    (Gorstan, lambda q: [2, N, *cut(q, n, n)], TypeError),
    (Gorstan, lambda q: [2, N, *cut(q, n, n, 1), 1], TypeError),
    (Hirnel, lambda q: [*cut(q, 0, n, None, 1, None), N], IndexError),  # empty first register
    (Hirnel, lambda q: cut(q, n, n, None, 1, None), TypeError),
    (Jaspel, lambda q: cut(q, n, n, None, 1), TypeError),
    (Jaspel, lambda q: [*cut(q, n, n, None, 1), N, 0], TypeError),
    (Jaspel, lambda q: [*cut(q, n, n, None, None), N], TypeError),  # aux a bare qubit
    (kivet, lambda q: [5], TypeError),
    (kivet, lambda q: [], TypeError),
    (kivet, lambda q: [q[:2], q[:2]], TypeError),
    (Lurrow, lambda q: [q[:2]], TypeError),
    (Lurrow, lambda q: [q[:2], 3.0], TypeError),
    (Mossel, lambda q: [*cut(q, 0, n, n, None, 1), N], IndexError),  # empty first register
    (Mossel, lambda q: cut(q, n, n, n, None, 1), TypeError),
    (Neppel, lambda q: cut(q, n, 1), TypeError),
    (Neppel, lambda q: [*cut(q, n, None), N], TypeError),  # aux a bare qubit
]


@pytest.mark.parametrize("builder, arguments, error", BAD_CALLS,
                         ids=[f"{b.__name__}-{e.__name__}-{i}" for i, (b, _, e) in enumerate(BAD_CALLS)])
def test_bad_arguments_raise(q, builder, arguments, error):
    with pytest.raises(error):
        builder(*arguments(q))
