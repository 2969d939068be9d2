"""What the tests of the elliptic-curve point routines share.

- The textbook group law of y^2 = x^3 + ax + b over F_p in affine coordinates, None standing for
  the point at infinity, and the points of a curve.
- `run_watched`: a point routine run on a machine that keeps the registers the routine allocates
  and the program it runs, so that a test can read every register, work qubits included, at the
  end; and the lines the routine printed.
- `record_steps`: the module's arithmetic routines replaced by stand-ins that note each call, its
  arguments and whether its circuit was appended inverted, and still build the real circuit.
- `needs_sparse_backend`: the point routines simulate 3n + 3 and 4n + 3 qubits, 18 to 31 at the
  primes 31 to 251 and 19 already at p = 11 for doubling. A dense state vector holds them only
  slowly or not at all; the sparse back end, which runs programs that stay near basis states,
  brings a test switch `talvek.testing.force_backend`, and its presence is the probe.
"""
import contextlib
import io

import pytest
import talvek.testing
from talvek import CPUQVM, QCircuit

from basis_maps import address, read_registers, register_size  # n = ceil(log2 p) for an odd prime p

HAS_SPARSE_BACKEND = hasattr(talvek.testing, "force_backend")
needs_sparse_backend = pytest.mark.skipif(
    not HAS_SPARSE_BACKEND, reason="18 to 31 qubits need the sparse back end (talvek.testing.force_backend)")


# ---------------------------------------------------------------------------------------------
# Textbook arithmetic

def curve_points(p, a, b):
    """The affine points (x, y) of the curve with y != 0, the ones that the routines do not take
    for the point at infinity."""
    return [(x, y) for x in range(p) for y in range(1, p) if (y * y - x ** 3 - a * x - b) % p == 0]


def ec_add(p, a, P, Q):
    """P + Q by the chord and tangent rules; None is the point at infinity."""
    if P is None:
        return Q
    if Q is None:
        return P
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2 and (y1 + y2) % p == 0:
        return None
    if (x1, y1) == (x2, y2):
        slope = (3 * x1 * x1 + a) * pow(2 * y1, -1, p) % p
    else:
        slope = (y2 - y1) * pow(x2 - x1, -1, p) % p
    x3 = (slope * slope - x1 - x2) % p
    return (x3, (slope * (x1 - x3) - y1) % p)


def as_reported(point):
    """A point as the routines return it: a list, the point at infinity as [0, 0]."""
    return [0, 0] if point is None else list(point)


# ---------------------------------------------------------------------------------------------
# Watching a routine run

class WatchedQVM(CPUQVM):
    """A CPU machine that keeps the registers allocated on it (a single qubit as a one-qubit
    register), in order, and every (program, register) it ran."""

    def __init__(self):
        super().__init__()
        self.registers = []
        self.single = []
        self.runs = []

    def qAlloc_many(self, n):
        qubits = super().qAlloc_many(n)
        self.registers.append(qubits)
        self.single.append(False)
        return qubits

    def qAlloc(self):
        qubit = super().qAlloc()
        self.registers.append([qubit])
        self.single.append(True)
        return qubit

    def prob_run_dict(self, prog, qubits, select=-1):
        self.runs.append((prog, qubits))
        return super().prob_run_dict(prog, qubits, select)

    def final_values(self):
        """The value of every register after the program the routine ran."""
        return read_registers(self, self.runs[-1][0], self.registers)[0]


class CannedRunsQVM(WatchedQVM):
    """A watched machine whose runs do not simulate: they answer with the dictionaries of
    `answers` in turn. A test then reads the final state of the program the routine composed
    itself (final_values), one run instead of the routine's two."""
    answers = [{"0": 1.0}, {"0": 1.0}]

    def prob_run_dict(self, prog, qubits, select=-1):
        self.runs.append((prog, qubits, select))
        return self.answers[len(self.runs) - 1]


def run_watched(monkeypatch, module, args, machine_class=WatchedQVM):
    """(result, printed lines, machine) of the module's routine called with args, on a watched
    machine that the routine finds as the module's CPUQVM."""
    machines = []

    def make_machine():
        machines.append(machine_class())
        return machines[-1]

    monkeypatch.setattr(module, "CPUQVM", make_machine)
    routine = getattr(module, module.__name__.rsplit(".", 1)[1])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = routine(*args)
    return result, out.getvalue().splitlines(), machines[-1]


def printed_lines(routine, *args, **kwargs):
    """(result, printed lines) of one call."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = routine(*args, **kwargs)
    return result, out.getvalue().splitlines()


# ---------------------------------------------------------------------------------------------
# Recording the composed steps

class _NotedCircuit(QCircuit):
    """A routine's circuit that notes in its call record when its inverse is asked for."""

    def __init__(self, call):
        super().__init__()
        self.call = call

    def dagger(self):
        self.call["inverted"] = True
        return super().dagger()


def record_steps(monkeypatch, module, names):
    """Replaces the module's routines `names` by stand-ins; returns the list of their calls, each
    {"routine", "args", "circuit", "inverted"}, in call order."""
    calls = []

    def stand_in(name, real):
        def call_and_note(*args):
            call = {"routine": name, "args": args, "circuit": real(*args), "inverted": False}
            calls.append(call)
            noted = _NotedCircuit(call)
            noted << call["circuit"]
            return noted
        return call_and_note

    for name in names:
        monkeypatch.setattr(module, name, stand_in(name, getattr(module, name)))
    return calls


def described_calls(calls, machine, names):
    """Each call as (routine, arguments, inverted), a register written by its name (names: the
    machine's registers in allocation order). An argument in another form than its allocation
    shows it: "[name]" for a single qubit passed in a list, "name[0]" for a list's qubit alone."""
    registers = {tuple(address(q) for q in register): (name, single)
                 for register, name, single in zip(machine.registers, names, machine.single)}

    def describe(arg):
        if isinstance(arg, list):
            name, single = registers[tuple(address(q) for q in arg)]
            return f"[{name}]" if single else name
        if isinstance(arg, int):
            return arg
        name, single = registers[(address(arg),)]
        return name if single else f"{name}[0]"
    return [(call["routine"], tuple(describe(arg) for arg in call["args"]), call["inverted"]) for call in calls]
