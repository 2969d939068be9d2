"""Methods show their true parameters through an instance, for the library's classes and the
framework's alike: inspect.signature and help() of a bound method give the method's signature as
the class holds it, less self (a static method's unchanged), and a public method or a constructor
takes exactly the parameters its docstring documents.

The classes are found by walking the built modules; each needs a cheap constructor in the tables
below, so a new class cannot go unchecked."""
import enum
import functools
import importlib
import inspect
import pydoc

import pytest
import sympy

import talvek
from talvek_alg.Kestrin import kestrin
from talvek_alg.Orvell import orvell
from talvek_alg.QKmeans import Nimbrel
from talvek_alg.QSVM import ferrow
from talvek_alg.ZOdoveru import Glimmet, Tivane, tamsel

from built_modules import MODULES

X0, X1 = sympy.symbols("x0 x1")


def fresh_qubit():
    machine = talvek.CPUQVM()
    machine.init_qvm()
    return machine.qAlloc()


LIBRARY_CONSTRUCTORS = {
    "kestrin.Kestrin": lambda: kestrin.Kestrin(X0 * X1 - X0),
    "orvell.QuantumAssociationRulesMining": lambda: orvell.QuantumAssociationRulesMining([["a", "b"], ["b"]]),
    "Nimbrel.Nimbrel": lambda: Nimbrel.Nimbrel(),
    "ferrow.QuantumKernel_nembra": lambda: ferrow.QuantumKernel_nembra(),
    "Glimmet.QuadraticBinary": lambda: Glimmet.QuadraticBinary(X0 * X1 - X0),
    "Glimmet.Glimmet_GAS_corvane": lambda: Glimmet.Glimmet_GAS_corvane(X0 * X1 - X0),
    "Glimmet.Glimmet_Kestrin": lambda: Glimmet.Glimmet_Kestrin(X0 * X1 - X0),
    "Tivane.Tivane": lambda: Tivane.Tivane(),
    "Tivane.ITivane": lambda: Tivane.ITivane(),
    "tamsel.Tamsel": lambda: tamsel.Tamsel(),
    "tamsel.TamselAdaptiveSearch": lambda: tamsel.TamselAdaptiveSearch(0, 2),
}

FRAMEWORK_CONSTRUCTORS = {
    "Talvek.QGate": lambda: talvek.H(fresh_qubit()),
    "Talvek.QCircuit": talvek.QCircuit,
    "Talvek.QProg": talvek.QProg,
    "Talvek.CPUQVM": talvek.CPUQVM,
    "Talvek.PauliOperator": lambda: talvek.PauliOperator("Z0", 1.0),
    "Talvek.Zederi": talvek.Zederi,
}


def defined_methods(cls):
    """Name -> the method as the class holds it (a function, or a staticmethod), for every method the
    class and its bases define below `object`, private ones and the initialiser included."""
    methods = {}
    for klass in reversed(cls.__mro__[:-1]):
        methods.update({name: raw for name, raw in vars(klass).items() if callable(raw)})
    return methods


def library_classes():
    for module_name in MODULES:
        for name, obj in vars(importlib.import_module(module_name)).items():
            if isinstance(obj, type) and obj.__module__ == module_name and not name.startswith("_"):
                yield f"{module_name.rsplit('.', 1)[1]}.{name}", obj


def framework_classes():
    """The framework's classes that have public methods; its enumeration's are Python's own (int's)."""
    for name in talvek.__all__:
        cls = getattr(talvek, name)
        if isinstance(cls, type) and cls.__module__ == "talvek.Talvek" and not issubclass(cls, enum.Enum):
            if any(not method.startswith("_") for method in defined_methods(cls)):
                yield f"Talvek.{name}", cls


LIBRARY_CLASSES = dict(library_classes())
FRAMEWORK_CLASSES = dict(framework_classes())
CLASSES = {**LIBRARY_CLASSES, **FRAMEWORK_CLASSES}
CONSTRUCTORS = {**LIBRARY_CONSTRUCTORS, **FRAMEWORK_CONSTRUCTORS}


@functools.cache
def instance(class_key):
    return CONSTRUCTORS[class_key]()


# Every method of a library class; the framework's public ones (its dunder methods are pybind11's).
METHODS = [(key, name) for key, cls in LIBRARY_CLASSES.items() for name in defined_methods(cls)] + [
    (key, name) for key, cls in FRAMEWORK_CLASSES.items() for name in defined_methods(cls) if not name.startswith("_")]
# The framework's docstrings are one-paragraph summaries, with no Parameters section to compare.
LIBRARY_PUBLIC_METHODS = [(key, name) for key, name in METHODS if key in LIBRARY_CLASSES and not name.startswith("_")]


def documented_parameters(doc):
    """The names of a docstring's Parameters section, in order, `*args` and `**kwargs` as written."""
    lines = inspect.cleandoc(doc or "").splitlines()
    names, in_section = [], False
    for line, underline in zip(lines, lines[1:] + [""]):
        if line.strip() and underline and set(underline) == {"-"}:
            in_section = line == "Parameters"
        elif in_section and line and not line[0].isspace() and set(line) != {"-"}:
            names += [name.strip() for name in line.split(":")[0].split(",")]
    return names


def shown_parameters(signature):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in signature.parameters.values()]


def help_header(routine):
    """The line of help(routine) that shows its call: "name(parameters) method of ..."."""
    return pydoc.plain(pydoc.render_doc(routine)).splitlines()[2]


def test_every_class_has_a_constructor_here():
    assert sorted(CLASSES) == sorted(CONSTRUCTORS)
    assert {"kestrin.Kestrin", "Glimmet.Glimmet_GAS_corvane", "Talvek.CPUQVM"} <= set(CLASSES)


def test_the_documented_parameters_are_read_as_written():
    doc = """Summary.

    Parameters
    ----------
    a, b : int
        Two.
    **options
        The rest.

    Returns
    -------
    c : int
    """
    assert documented_parameters(doc) == ["a", "b", "**options"]
    assert documented_parameters("Summary only.") == []


@pytest.mark.parametrize("class_key, name", METHODS)
def test_a_bound_method_shows_the_class_signature_less_self(class_key, name):
    cls = CLASSES[class_key]
    declared = inspect.signature(getattr(cls, name))
    bound = getattr(instance(class_key), name)
    if isinstance(inspect.getattr_static(cls, name), staticmethod):
        assert "self" not in declared.parameters
        expected = declared
    else:
        self_parameter, *parameters = declared.parameters.values()
        assert self_parameter.name == "self" and self_parameter.default is inspect.Parameter.empty
        expected = declared.replace(parameters=parameters)
    assert inspect.signature(bound) == expected
    # The initialiser of a library class is named "<Class>.__init__" (see def_method).
    assert help_header(bound).startswith(f"{bound.__name__}{expected} ")
    assert bound.__name__ in (name, f"{cls.__name__}.__init__")


@pytest.mark.parametrize("class_key, name", LIBRARY_PUBLIC_METHODS)
def test_a_public_method_takes_the_parameters_it_documents(class_key, name):
    method = getattr(CLASSES[class_key], name)
    assert shown_parameters(inspect.signature(getattr(instance(class_key), name))) == \
        documented_parameters(method.__doc__)


@pytest.mark.parametrize("class_key", LIBRARY_CLASSES)
def test_a_library_class_takes_the_parameters_it_documents(class_key):
    cls = CLASSES[class_key]
    signature = inspect.signature(cls)
    assert signature == inspect.signature(instance(class_key).__init__)
    assert shown_parameters(signature) == documented_parameters(cls.__doc__)


@pytest.mark.parametrize("routine, header", [
    (lambda: talvek.QCircuit.__lshift__, "(self, value, /)"),
    (lambda: talvek.QCircuit().__lshift__, "(value, /)"),
    (lambda: kestrin.Kestrin(X0).run, "(layer=1, initial_para=None, shots=-1, loss_type=None, optimize_type=None, "
                                      "optimizer=None, optimizer_option=None, **loss_option)"),
    (lambda: Glimmet.Glimmet_GAS_corvane(X0).run, "(continue_times=5, init_value=None, process_show=False)"),
    (lambda: tamsel.TamselAdaptiveSearch(0, 2)._bin_to_int, "(bin_value)"),
])
def test_signatures_as_a_user_reads_them(routine, header):
    """Positional-only markers, defaults, **kwargs and a static method through an instance."""
    assert str(inspect.signature(routine())) == header
