"""The eigen-solver and linear-solver front-ends: argument binding, the call-time engine lookup,
pass-through of results and exceptions, and how loading fails without a usable engine."""
import builtins
import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

# module, front-end function, engine module, engine function, parameter names in order
FRONT_ENDS = [
    ("talvek_alg.Ostrel.ostrel", "ostrel_solver", "talvek_alg.Ostrel._ostrel", "_ostrel_solver",
     ("matrix", "para")),
    ("talvek_alg.Ostrel.ostrel", "hardware_efficient_circuit", "talvek_alg.Ostrel._ostrel",
     "_HardwareEfficientCircuit", ("qubit_num", "para_list", "quantum_machine")),
    ("talvek_alg.Pindle.pindle", "iter_sparse_mixed_subspace_solver", "talvek_alg.Pindle._pindle",
     "_iter_sparse_mixed_subspace_solver", ("A", "b", "maxdim", "iter_Kyrlov_subspace_pre")),
]
IDS = [front_end for _, front_end, _, _, _ in FRONT_ENDS]


class Engine:
    """A stand-in engine that records its calls and returns (or raises) what it is given."""

    def __init__(self, result=None, error=None):
        self.calls = []
        self.result = object() if result is None else result
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


@pytest.fixture(params=FRONT_ENDS, ids=IDS)
def front_end(request, monkeypatch):
    """(front-end function, parameter names, stand-in engine bound in the module's namespace)."""
    module_name, name, _, engine_name, params = request.param
    module = importlib.import_module(module_name)
    engine = Engine()
    monkeypatch.setattr(module, engine_name, engine)
    return getattr(module, name), params, engine


def arguments(params):
    """One distinct object per parameter (a list, so that identity, not equality, is checked)."""
    return [[name] for name in params]


def test_namespace_holds_the_engine_functions_and_the_front_ends():
    expected = {}
    for module_name, name, engine_module, engine_name, _ in FRONT_ENDS:
        engine = importlib.import_module(engine_module)
        expected.setdefault(module_name, set()).update({name, engine_name})
        module = importlib.import_module(module_name)
        assert getattr(module, engine_name) is getattr(engine, engine_name)
    for module_name, names in expected.items():
        module = importlib.import_module(module_name)
        assert {n for n in vars(module) if not n.startswith("__")} == names
        assert module.__doc__ is None


@pytest.mark.parametrize("how", ["positional", "keywords reversed", "mixed"])
def test_the_very_objects_reach_the_engine_by_position(front_end, how):
    function, params, engine = front_end
    args = arguments(params)
    if how == "positional":
        result = function(*args)
    elif how == "keywords reversed":
        result = function(**dict(reversed(list(zip(params, args)))))
    else:
        result = function(args[0], **dict(zip(params[1:], args[1:])))
    assert result is engine.result
    assert len(engine.calls) == 1
    called_args, called_kwargs = engine.calls[0]
    assert called_kwargs == {}
    assert len(called_args) == len(params)
    assert all(a is b for a, b in zip(called_args, args))


@pytest.mark.parametrize("result", [None, 0, "text"])
def test_engine_result_returned_unchanged(front_end, result):
    function, params, engine = front_end
    engine.result = result
    assert function(*arguments(params)) is result


def test_engine_exception_reaches_the_caller_unchanged(front_end):
    function, params, engine = front_end
    engine.error = KeyError("from the engine")
    with pytest.raises(KeyError) as caught:
        function(*arguments(params))
    assert caught.value is engine.error


def bad_bindings(params):
    args = arguments(params)
    yield "one too few", args[:-1], {}
    yield "one too many", args + [["extra"]], {}
    yield "no arguments", [], {}
    yield "unknown keyword", args, {"extra": 1}
    yield "given twice", args, {params[0]: ["again"]}
    if "iter_Kyrlov_subspace_pre" in params:
        yield "Krylov spelling", args[:-1], {"iter_Krylov_subspace_pre": 1e-8}


def test_bad_binding_raises_type_error_without_calling_the_engine(front_end):
    function, params, engine = front_end
    for _, args, kwargs in bad_bindings(params):
        with pytest.raises(TypeError):
            function(*args, **kwargs)
    assert engine.calls == []


@pytest.mark.parametrize("module_name, name, _engine_module, engine_name, params", FRONT_ENDS, ids=IDS)
def test_engine_looked_up_at_every_call_then_among_builtins(monkeypatch, module_name, name,
                                                          _engine_module, engine_name, params):
    module = importlib.import_module(module_name)
    function = getattr(module, name)
    first, second, fallback = Engine(), Engine(), Engine()
    monkeypatch.setattr(module, engine_name, first)
    function(*arguments(params))
    monkeypatch.setattr(module, engine_name, second)
    function(*arguments(params))
    assert len(first.calls) == len(second.calls) == 1

    monkeypatch.delattr(module, engine_name)
    with pytest.raises(NameError, match=f"^name '{engine_name}' is not defined$"):
        function(*arguments(params))
    monkeypatch.setattr(builtins, engine_name, fallback, raising=False)
    assert function(*arguments(params)) is fallback.result


@pytest.mark.parametrize("module_name, name, _engine_module, _engine_name, params", FRONT_ENDS, ids=IDS)
def test_signature_and_docstring(module_name, name, _engine_module, _engine_name, params):
    function = getattr(importlib.import_module(module_name), name)
    signature = inspect.signature(function)
    assert tuple(signature.parameters) == params
    assert all(p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())
    doc = inspect.getdoc(function)
    for heading in ("Parameters:", "Return:", "Example:", ".. code-block:: python"):
        assert heading in doc


DOCSTRING_TEXTS = [
    ("talvek_alg.Ostrel.ostrel", "ostrel_solver", [
        "Solving the minimum eigenvalue of a real Hermitian matrix.",
        "represents input the matrix.The matrix need to be a real Hermitian matrix.",
        "represent input initial parameter list.",
        "The function above would give results:",
    ]),
    ("talvek_alg.Ostrel.ostrel", "hardware_efficient_circuit", [
        "Building Hardware Efficient Ansatz quantum circuit.",
        "represents input the number of qubits, number of qubits should be larger than 1.",
        "represent input initial parameter list.",
        "represent quantum machine class.",
        ".. parsed-literal::",
    ]),
    ("talvek_alg.Pindle.pindle", "iter_sparse_mixed_subspace_solver", [
        "The mixed HHL solver is an optimization of the HHL algorithm, which is mainly applied to "
        "solve large-scale linear equations, such as computational fluid dynamics.",
        "represent max dimension of Kyrlov subspace",
        "represent min iterative residual error",
        "solution x.",
        "The function above would give results:",
    ]),
]


@pytest.mark.parametrize("module_name, name, texts", DOCSTRING_TEXTS, ids=[n for _, n, _ in DOCSTRING_TEXTS])
def test_docstring_texts(module_name, name, texts):
    doc = inspect.getdoc(getattr(importlib.import_module(module_name), name))
    assert doc.splitlines()[0] == texts[0]
    for text in texts[1:]:
        assert text in doc


# Loading with an unusable engine, each in a fresh interpreter (an extension module initialises
# once per process). `setup` prepares sys.modules or the import machinery before the import.
ENGINE_MISSING = "sys.modules[{engine!r}] = None"
ENGINE_WITHOUT = """
import types
stub = types.ModuleType({engine!r})
{assignments}
sys.modules[{engine!r}] = stub
"""
ENGINE_RAISES = """
import importlib.abc, importlib.util
class Failing(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        return importlib.util.spec_from_loader(name, self) if name == {engine!r} else None
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise ZeroDivisionError("engine failed while loading")
sys.meta_path.insert(0, Failing())
"""


IMPORT = """
try:
    import {module}
except BaseException as error:
    print(type(error).__name__, isinstance(error, ImportError), {module!r} in sys.modules)
    print(error)
else:
    print("loaded")
"""


def load_with(module_name, setup):
    code = "import sys\n" + textwrap.dedent(setup) + IMPORT.format(module=module_name)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


ENGINES = {
    "talvek_alg.Ostrel.ostrel": ("talvek_alg.Ostrel._ostrel", ["_ostrel_solver", "_HardwareEfficientCircuit"]),
    "talvek_alg.Pindle.pindle": ("talvek_alg.Pindle._pindle", ["_iter_sparse_mixed_subspace_solver"]),
}


@pytest.mark.parametrize("module_name", list(ENGINES))
def test_import_fails_without_the_engine_module(module_name):
    engine, _ = ENGINES[module_name]
    kind, message = load_with(module_name, ENGINE_MISSING.format(engine=engine))
    assert kind.split()[1:] == ["True", "False"]
    assert engine in message


@pytest.mark.parametrize("module_name, lacking", [
    ("talvek_alg.Ostrel.ostrel", "_ostrel_solver"),
    ("talvek_alg.Ostrel.ostrel", "_HardwareEfficientCircuit"),
    ("talvek_alg.Pindle.pindle", "_iter_sparse_mixed_subspace_solver"),
])
def test_import_fails_when_the_engine_lacks_a_function(module_name, lacking):
    engine, names = ENGINES[module_name]
    assignments = "\n".join(f"stub.{n} = print" for n in names if n != lacking)
    kind, message = load_with(module_name, ENGINE_WITHOUT.format(engine=engine, assignments=assignments))
    assert kind.split() == ["ImportError", "True", "False"]
    assert f"cannot import name '{lacking}'" in message


@pytest.mark.parametrize("module_name", list(ENGINES))
def test_engine_error_while_loading_ends_the_import(module_name):
    engine, _ = ENGINES[module_name]
    assert load_with(module_name, ENGINE_RAISES.format(engine=engine)) == [
        "ZeroDivisionError False False", "engine failed while loading"]


@pytest.mark.parametrize("module_name", list(ENGINES))
def test_loading_with_the_engine_present(module_name):
    assert load_with(module_name, "") == ["loaded"]
