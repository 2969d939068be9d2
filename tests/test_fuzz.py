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
