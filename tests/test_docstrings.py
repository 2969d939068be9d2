"""Every public routine of the library modules carries a docstring, and its examples run."""
import doctest
import importlib

import pytest

MODULES = ["talvek_alg.Kestrin.halvory", "talvek_alg.Kestrin.presko", "talvek_alg.Kestrin.davrin",
           "talvek_alg.Kestrin.kestrin"]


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


@pytest.mark.parametrize("name", list(ROUTINES))
def test_docstring_present_and_examples_run(name):
    doc = ROUTINES[name].__doc__
    assert doc and doc.strip()
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert runner.run(test).failed == 0
