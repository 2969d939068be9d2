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
