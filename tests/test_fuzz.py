"""Every public callable of the framework and the library driven with wrong types, odd sequences
and raising callbacks. Any Python exception is a fine answer; the child process running the calls
must not crash, and must finish. The seed is fixed, so a failure repeats."""
import subprocess
import sys
import textwrap

SEED = 20240611
CALLS = 20000

DRIVER = textwrap.dedent("""
    import importlib, inspect, math, os, pkgutil, random, resource, signal, sys, io
    import numpy as np
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # a sanitizer build reserves more
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import talvek, talvek_alg
    from talvek import CPUQVM

    class Timeout(Exception):
        pass

    def on_alarm(*_):
        raise Timeout()

    signal.signal(signal.SIGALRM, on_alarm)
    machine = CPUQVM(); machine.init_qvm()
    qubits = machine.qAlloc_many(4); cbits = machine.cAlloc_many(2)

    class Raises:
        def __getattr__(self, name):
            raise RuntimeError(name)
        def __index__(self): raise RuntimeError("index")
        def __float__(self): raise RuntimeError("float")
        def __len__(self): raise RuntimeError("len")
        def __iter__(self): raise RuntimeError("iter")
        def __getitem__(self, i): raise RuntimeError("getitem")
        def __eq__(self, other): raise RuntimeError("eq")
        def __hash__(self): return 1
        def __bool__(self): raise RuntimeError("bool")
        def __call__(self, *a, **k): raise RuntimeError("call")

    class HandOver:
        def __init__(self, items): self.items = list(items)
        def __len__(self): return len(self.items)
        def __getitem__(self, i):
            item = self.items[i]
            if isinstance(i, int): self.items[i] = None
            return item

    class Shrinking(list):
        def __len__(self):
            n = list.__len__(self)
            if n: self.pop()
            return n

    rng = random.Random(%(seed)d)
    pool = [None, 0, 1, 2, -1, 2 ** 70, 1.5, math.nan, math.inf, True, "x", "\\ud800", b"x", [], [0, 1], {}, {"a": 1},
            (), qubits, qubits[:1], qubits[0], cbits, cbits[0], HandOver(qubits), Shrinking(qubits), Raises(),
            lambda *a, **k: None, lambda *a, **k: 1 / 0, np.zeros(3), np.eye(2), np.array([[1, 2], [3, 4]]),
            np.array(["a"]), object(), machine, [qubits[0], "x"], [[0, 1], [2]], range(3)]

    targets = []
    modules = [importlib.import_module("talvek.Talvek")]
    for info in pkgutil.walk_packages(talvek_alg.__path__, "talvek_alg."):
        try:
            modules.append(importlib.import_module(info.name))
        except Exception:
            pass
    for module in modules:
        for name, value in sorted(vars(module).items()):
            if name.startswith("__") or not callable(value) or getattr(value, "__module__", None) in ("builtins",):
                continue
            if inspect.ismodule(value) or not (getattr(value, "__module__", "") or "").startswith(("talvek", module.__name__)):
                continue
            targets.append(value)
            if inspect.isclass(value):
                for attr, method in sorted(vars(value).items()):
                    if callable(method) and not attr.startswith("__"):
                        targets.append((value, attr))

    sink = io.StringIO()
    real_stdout = sys.stdout
    for call in range(%(calls)d):
        target = rng.choice(targets)
        args = [rng.choice(pool) for _ in range(rng.randint(0, 4))]
        sys.stdout = sink
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            if isinstance(target, tuple):
                cls, attr = target
                getattr(cls, attr)(rng.choice([object(), None] + pool), *args)
            else:
                target(*args)
        except BaseException:
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            sys.stdout = real_stdout
            sink.seek(0); sink.truncate()
    print("calls:", %(calls)d, "targets:", len(targets))
""")


def test_public_calls_survive_hostile_arguments():
    done = subprocess.run([sys.executable, "-c", DRIVER % {"seed": SEED, "calls": CALLS}], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout.startswith("calls:")


# --- Amplitude estimation, quadratic forms and the adaptive search ---------------------------------
# Inputs that once ran without end, grew to the memory cap or showed a binding's internal text:
# each ends at once with a Python exception that says what went wrong.
ESTIMATION_AND_SEARCH = textwrap.dedent("""
    import math, os, resource, signal
    capped = "libasan" not in os.environ.get("LD_PRELOAD", "")  # a sanitizer build reserves more
    if capped:
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    import talvek
    from talvek import QCircuit, RY
    from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane, QuadraticBinary, _bit_to_list
    from talvek_alg.ZOdoveru.Tivane import ITivane, Tivane
    from talvek_alg.ZOdoveru.tamsel import TamselAdaptiveSearch

    def on_alarm(*_):
        raise TimeoutError("still running")

    signal.signal(signal.SIGALRM, on_alarm)
    ry = lambda q: QCircuit() << RY(q[0], 1.0)
    cloud = Tivane(ry, 1, -1, 0.1)
    cloud.machine = talvek.Zederi()
    form = lambda linear: Glimmet_GAS_corvane({"quadratic": None, "linear": linear, "constant": 0})
    cases = [
        (cloud.run, TypeError),
        (lambda: Tivane(ry, 1, -1, 2.0).run(), ValueError),
        (lambda: ITivane(ry, 1, -1, 1e-12).run(), ValueError),
        (lambda: ITivane(ry, 1, -1, math.nan).run(), ValueError),
        (lambda: ITivane(ry, 1, -1, -1.0).run(), ValueError),
        (lambda: ITivane(ry, 1, -1, 0.01)._measure(10 ** 30, 1), ValueError),
        (lambda: TamselAdaptiveSearch(0, 30).run(continue_times=math.nan), ValueError),
        (lambda: TamselAdaptiveSearch(0, 30).run(continue_times=math.inf), ValueError),
        (lambda: form([1] * 40).glimmetbytraversal(), ValueError),
        (lambda: _bit_to_list(0, 2 ** 100), MemoryError),
        (lambda: form([math.nan])._n_value_function(0), ValueError),
        (lambda: form([1e308, 1e308])._n_value_function(0), OverflowError),
    ]
    if capped:  # a list of 10**9 bits fits only where no cap holds the process
        cases.append((lambda: _bit_to_list(0, 10 ** 9), MemoryError))
    for number, (call, error) in enumerate(cases):
        signal.setitimer(signal.ITIMER_REAL, 30)
        try:
            call()
        except error as e:
            assert str(e), number
        else:
            raise AssertionError(f"case {number} returned")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    print("cases:", len(cases))
""")


def test_estimation_and_search_refuse_what_cannot_finish():
    done = subprocess.run([sys.executable, "-c", ESTIMATION_AND_SEARCH], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout.startswith("cases:")


# --- The eigen-solver engine and principal component analysis ------------------------------------
# Hostile machines for the ansatz builder, hostile matrices and starting angles for the solver,
# hostile data for the analysis. Each call must end in a Python exception or a sound result.

EIGEN_AND_PCA_DRIVER = textwrap.dedent("""
    import math, io, sys
    import numpy as np
    from talvek import CPUQVM
    from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit, ostrel_solver
    from talvek_alg.Veltrom.Veltrom import veltrom

    class Raises:
        def __getattr__(self, name): raise RuntimeError(name)
        def __float__(self): raise RuntimeError("float")
        def __len__(self): raise RuntimeError("len")
        def __iter__(self): raise RuntimeError("iter")
        def __getitem__(self, i): raise RuntimeError("getitem")

    # Claims three items more than it holds. A claim of terabytes would make any reservation by
    # the claimed length (Python's own list() included) abort a sanitizer build.
    class Overstated(list):
        def __len__(self): return list.__len__(self) + 3

    class Fading(list):  # its items vanish once read
        def __getitem__(self, i):
            item = list.__getitem__(self, i)
            self.clear()
            return item

    machine = CPUQVM(); machine.init_qvm()

    class Hands:
        def __init__(self, alter): self.alter = alter
        def qAlloc_many(self, n): return self.alter(machine.qAlloc_many(n))

    handed = [lambda q: q[:1], lambda q: [], lambda q: q[0], lambda q: None, lambda q: Raises(),
              lambda q: Overstated(q), lambda q: Fading(q), lambda q: [q[0]] * len(q), lambda q: q * 1000,
              lambda q: list(q) + ["x"], lambda q: (x for x in q), lambda q: {0: q[0], 1: q[1]}]
    for n in (2, 3, 5):
        for alter in handed:
            try:
                hardware_efficient_circuit(n, np.zeros(4 * n), Hands(alter))
            except Exception:
                pass
        for machine_like in (None, Raises(), object(), 7):
            try:
                hardware_efficient_circuit(n, np.zeros(4 * n), machine_like)
            except Exception:
                pass

    big = sys.float_info.max
    matrices = [[[1, 2], [2, 1]], [[big, big], [big, big]], [[-big, big], [big, -big]], [[5e-324]], np.eye(3) * 1e-310,
                [[1, Raises()], [Raises(), 1]], Fading([[1, 0], [0, 1]]), np.ones((2, 2, 2)), np.array(5.0), [[]],
                [[1, 2], [2]], np.full((3, 3), np.nan), [[2 ** 70, 0], [0, 1]], [[True, False], [False, True]], "ab"]
    angles = [[0.5], [1e17], [-1e300], [math.nan], [math.inf], [], [[0.5]], Raises(), Overstated([0.1, 0.2, 0.3]),
              [2 ** 70], np.zeros(10 ** 5), "x", None, [1e6], [-1e6 - 1]]
    for matrix in matrices:
        for para in angles:
            try:
                value = ostrel_solver(matrix, para)
            except Exception:
                continue
            assert type(value) is float and math.isfinite(value), (matrix, para, value)

    data = [np.array([[1, 2], [2, 1], [3, 5]]), np.array([[1e308, -1e308], [-1e308, 1e308]]), np.full((3, 2), np.nan),
            np.zeros((4, 2)), np.array([[1, 2]]), np.zeros((0, 2)), np.ones((3, 3)), np.array([1, 2]), Raises()]
    sys.stdout = io.StringIO()
    for sample in data:
        for k in (1, 2, 1.0, math.nan, None):
            try:
                veltrom(sample, k)
            except Exception:
                pass
    sys.stdout = sys.__stdout__
    machine.finalize()
    print("done")
""")


def test_eigen_solver_and_pca_survive_hostile_callers():
    done = subprocess.run([sys.executable, "-c", EIGEN_AND_PCA_DRIVER], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout == "done\n"


# ---------------------------------------------------------------------------------------------
# Curve points, permutation tables, the quantum kernel and k-means: hostile arguments together
# with substituted module attributes (numpy whose zeros hands back any shape, machines that
# allocate too little or answer nonsense, gates and helpers that return junk).

CURVE_KERNEL_DRIVER = textwrap.dedent("""
    import contextlib, io, math, os, random, resource, signal
    import numpy as np
    import talvek
    from talvek_alg.QSVM import ferrow
    from talvek_alg.QKmeans import Nimbrel
    from talvek_alg.QTollin import Flenkor, Lurrow, corlith, marlith

    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")  # a sanitizer build reserves more
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2 if sanitized else (4 << 30, 4 << 30))
    signal.signal(signal.SIGALRM, signal.default_int_handler)  # a call past its time is interrupted
    rng = random.Random(%(seed)d)

    class NumpyWith:
        def __init__(self, **overrides): self.__dict__.update(overrides)
        def __getattr__(self, name): return getattr(np, name)

    def zeros_of(make):
        return NumpyWith(zeros=lambda shape, *a, **k: make(shape))

    hostile_numpy = [
        zeros_of(lambda shape: np.zeros((70, 65))), zeros_of(lambda shape: np.zeros(3)),
        zeros_of(lambda shape: None), zeros_of(lambda shape: [[1, 2], [3]]),
        zeros_of(lambda shape: np.zeros((2, 2, 2))), zeros_of(lambda shape: np.zeros(shape, dtype=complex)),
        NumpyWith(array_equal=lambda a, b: True), NumpyWith(reshape=lambda a, s: np.zeros((9, 1))),
        NumpyWith(unique=lambda *a, **k: np.zeros((0, 2))), NumpyWith(asarray=lambda a: np.zeros((4, 1))),
    ]

    class ShortMachine(talvek.CPUQVM):
        def qAlloc_many(self, n): return super().qAlloc_many(1)
        def cAlloc_many(self, n): return super().cAlloc_many(0)

    class JunkMachine(talvek.CPUQVM):
        def run_with_configuration(self, *a): return {"0" * 70: 2 ** 70, None: -1}
        def prob_run_dict(self, *a): return {"": float("nan")}

    junk = [None, 0, -1, 2 ** 70, math.nan, "x", [], (), {}, np.zeros(3), lambda *a, **k: None,
            lambda *a, **k: 1 / 0, ShortMachine, JunkMachine]
    substitutions = {
        ferrow: ["np", "CPUQVM", "U1", "U2", "CNOT", "QCircuit", "QProg", "measure_all", "_run_circuit",
                 "_build_circuit"],
        Nimbrel: ["np", "CPUQVM", "H", "U3", "SWAP", "Measure", "_NimbrelCircuit", "_point_centroid_distances",
                  "deepcopy"],
        Lurrow: ["np", "QOracle", "QCircuit"],
        Flenkor: ["np", "QOracle", "egcd", "modinv"],
        marlith: ["CPUQVM", "math", "Flenkor", "Lurrow", "Brellow", "QProg"],
        corlith: ["CPUQVM", "math", "Flenkor", "Lurrow", "Brellow", "QCircuit"],
    }
    numbers = [0, 1, 2, -1, 3, 7, 7.0, 2.5, 2 ** 70, 10 ** 400, math.nan, math.inf, None, "7", np.int64(5)]
    samples = [np.zeros((2, 2)), np.eye(3), np.ones((3, 2)) / 2, np.zeros((0, 2)), np.zeros((2, 0)), [[0.1, 0.2]],
               np.array([[math.nan, 0.0], [0.5, 0.5]]), np.zeros((1, 2, 2)), "x", None, np.array([0.1, 0.9])]

    def pick(pool):
        return rng.choice(pool)

    def point():
        return rng.choice([[1, 2], [0, 0], [3, 1.0], [2.5, 1], [1], "12", None, np.array([1, 4]), [10 ** 400, 1]])

    calls = {
        ferrow: lambda: ferrow.QuantumKernel_nembra(pick([1, 2, 100, 0, None]), pick([2, 3, 1, None, 2 ** 70])).evaluate(
            pick(samples), pick(samples + [None] * 4)),
        Nimbrel: lambda: Nimbrel.Nimbrel(pick([2, 1, 3, 0, -1, 2 ** 70]), pick([0.01, 0, 0.5, -1, math.nan])).fit(
            pick(samples)),
        Lurrow: lambda: Lurrow.Lurrow(qubits[:pick([1, 2, 3, 4])], pick(numbers)),
        Flenkor: lambda: Flenkor.Flenkor(qubits[:pick([1, 2, 3, 4])], pick(numbers)),
        marlith: lambda: marlith.marlith(pick([5, 7, 7.0, 10 ** 400, 2 ** 31 - 1, 0, 3, math.nan]), pick(numbers),
                                         pick(numbers), point()),
        corlith: lambda: corlith.corlith(pick([5, 7, 7.0, 10 ** 400, 2 ** 31 - 1, 0, 3, math.nan]), pick(numbers),
                                         pick(numbers), point(), point()),
    }
    machine = talvek.CPUQVM(); machine.init_qvm()
    qubits = machine.qAlloc_many(4)
    for call in range(%(calls)d):
        module = rng.choice(list(calls))
        names = rng.sample(substitutions[module], rng.randint(0, 2))
        saved = {name: getattr(module, name) for name in names}
        for name in names:
            setattr(module, name, rng.choice(hostile_numpy) if name == "np" and rng.random() < 0.8 else pick(junk))
        with contextlib.redirect_stdout(io.StringIO()), contextlib.suppress(BaseException):
            signal.setitimer(signal.ITIMER_REAL, 2.0)
            try:
                calls[module]()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        for name, value in saved.items():
            setattr(module, name, value)
    print("calls:", %(calls)d)
""")


def test_curve_and_kernel_routines_survive_substituted_attributes():
    done = subprocess.run([sys.executable, "-c", CURVE_KERNEL_DRIVER % {"seed": SEED, "calls": 600}],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout.startswith("calls:")
