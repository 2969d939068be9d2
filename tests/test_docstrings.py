"""Every public routine of the library modules and of the framework carries a docstring with a true
signature, and its examples run. The modules are found in the installed package tree, so a new module needs no entry
here."""
import doctest
import importlib
import inspect

import pytest

import talvek

from built_modules import MODULES


def public_routines():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
                continue
            yield f"{module_name}.{name}", obj
            if isinstance(obj, type):
                for method_name, method in vars(obj).items():
                    if not method_name.startswith("_") and callable(method):
                        yield f"{module_name}.{name}.{method_name}", method


ROUTINES = dict(public_routines())


def test_every_built_module_is_found():
    assert "talvek_alg.Kestrin.kestrin" in MODULES and "talvek_alg.Kestrin.halvory" in MODULES


@pytest.mark.parametrize("name", list(ROUTINES))
def test_docstring_present_and_examples_run(name):
    doc = ROUTINES[name].__doc__
    assert doc and doc.strip()
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert runner.run(test).failed == 0


@pytest.mark.parametrize("name", list(ROUTINES))
def test_signature_is_true(name):
    """inspect reads the signature; the docstring no longer shows its header."""
    routine = ROUTINES[name]
    signature = inspect.signature(routine)
    assert "self" not in signature.parameters or not isinstance(routine, type)
    assert not routine.__doc__.startswith(name.rsplit(".", 1)[1] + "(")


# The framework's own names: talvek.Talvek is a pybind11 module, its functions and methods
# carrying signature headers written from their argument lists.
# QMachineType is a plain Python enumeration.
FRAMEWORK = {name: getattr(talvek, name) for name in talvek.__all__ if name != "QMachineType"}
FRAMEWORK_METHODS = {
    f"{class_name}.{name}": method
    for class_name, cls in FRAMEWORK.items()
    if isinstance(cls, type) and cls.__module__ == "talvek.Talvek"
    for name, method in vars(cls).items()
    if not name.startswith("_") and callable(method)
}
# What a new user reaches for first shows how it is used.
MAIN_ENTRY_POINTS = ("CPUQVM", "CPUQVM.prob_run_dict", "QCircuit", "QProg", "H", "X", "RX", "CNOT", "measure_all",
                     "QFT", "QAdder", "QOracle", "PauliOperator")
FRAMEWORK_ROUTINES = {**FRAMEWORK, **FRAMEWORK_METHODS}


@pytest.mark.parametrize("name", list(FRAMEWORK_ROUTINES))
def test_framework_signature_is_true(name):
    """inspect reads the signature, with no pybind11 type annotations, and the docstring no longer
    shows its header."""
    routine = FRAMEWORK_ROUTINES[name]
    signature = inspect.signature(routine)
    assert all(p.annotation is inspect.Parameter.empty for p in signature.parameters.values())
    assert routine.__doc__ and routine.__doc__.strip()
    assert not routine.__doc__.startswith(name.rsplit(".", 1)[-1] + "(")
    if name in FRAMEWORK_METHODS:
        assert list(signature.parameters)[:1] == ["self"]


def refuse_anything(*args, **kwargs):
    raise ValueError("a stand-in argument")


def keyword_call_error(routine, names):
    """The TypeError text of routine(**{name: stand-in for name in names}), or "" when it returns
    or fails otherwise. The stand-in passes every parameter type the framework declares (a
    callable object)."""
    try:
        routine(**{name: refuse_anything for name in names})
    except TypeError as error:
        return str(error)
    except Exception:  # noqa: BLE001 -- the arguments were bound; the values were refused
        pass
    return ""


FRAMEWORK_FUNCTIONS = [name for name, f in FRAMEWORK.items() if not isinstance(f, type)]


@pytest.mark.parametrize("name", FRAMEWORK_FUNCTIONS)
def test_framework_signature_names_the_parameters_the_binding_takes(name):
    """Every parameter the signature shows is accepted by keyword, and a name it does not show is
    refused: the header was written from the binding, not beside it."""
    routine = FRAMEWORK[name]
    names = list(inspect.signature(routine).parameters)
    assert "incompatible function arguments" not in keyword_call_error(routine, names)
    assert "incompatible function arguments" in keyword_call_error(routine, names + ["not_a_parameter"])


def test_framework_class_signatures():
    assert str(inspect.signature(talvek.CPUQVM)) == "()"
    assert str(inspect.signature(talvek.PauliOperator)) == "(*args, **kwargs)"
    assert str(inspect.signature(talvek.CPUQVM().prob_run_dict)) == "(prog, qubits, select_max=-1)"
    assert str(inspect.signature(talvek.Zederi.init_qvm)) == "(self, api_key)"


@pytest.mark.parametrize("name", MAIN_ENTRY_POINTS)
def test_framework_examples_run(name):
    doc = FRAMEWORK_ROUTINES[name].__doc__
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    assert test.examples, f"{name} shows no example"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert runner.run(test).failed == 0
