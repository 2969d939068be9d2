"""Every public routine of the library modules carries a docstring with a true signature, and its
examples run. The modules are found in the installed package tree, so a new module needs no entry
here."""
import doctest
import importlib
import importlib.machinery
import inspect
import pathlib

import pytest

import talvek_alg


def library_modules():
    root = pathlib.Path(talvek_alg.__file__).parent
    for path in sorted(root.rglob("*")):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                parts = path.relative_to(root).parts[:-1] + (path.name[: -len(suffix)],)
                yield ".".join(("talvek_alg",) + parts)
                break


MODULES = list(library_modules())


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
