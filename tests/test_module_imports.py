"""Loading each library module in a fresh interpreter (an extension module initialises once per
process): the import prints nothing, loads exactly the library modules it depends on, and fails as
a Python import does when a module it imports is missing, leaving nothing half-loaded behind."""
import concurrent.futures
import importlib
import subprocess
import sys

import pytest

from test_docstrings import MODULES

# The library modules each module imports itself when loaded (under talvek_alg.).
IMPORTS = {
    "Kestrin.davrin": [],
    "Kestrin.halvory": [],
    "Kestrin.kestrin": ["Kestrin.davrin", "Kestrin.presko"],
    "Kestrin.presko": ["Kestrin.halvory"],
    "Orvell.orvell": [],
    "Ostrel._ostrel": [],
    "Ostrel.ostrel": ["Ostrel._ostrel"],
    "Pindle._pindle": [],
    "Pindle.pindle": ["Pindle._pindle"],
    "QKmeans.Nimbrel": [],
    "QSVM.ferrow": [],
    "QTollin.Ashward": [],
    "QTollin.Brellow": ["QTollin.Ashward"],
    "QTollin.Crostin": ["QTollin.Gorstan"],
    "QTollin.Drimble": ["QTollin.Brellow"],
    "QTollin.Flenkor": ["QTollin.Ashward"],
    "QTollin.Gorstan": ["QTollin.Ashward", "QTollin.Drimble"],
    "QTollin.Hirnel": ["QTollin.Jaspel", "QTollin.Neppel"],
    "QTollin.Jaspel": ["QTollin.Ashward"],
    "QTollin.Lurrow": [],
    "QTollin.Mossel": ["QTollin.Jaspel", "QTollin.Neppel"],
    "QTollin.Neppel": ["QTollin.Ashward", "QTollin.kivet"],
    "QTollin.corlith": ["QTollin.Jaspel", "QTollin.Mossel", "QTollin.Flenkor", "QTollin.Hirnel",
                        "QTollin.Brellow", "QTollin.Lurrow"],
    "QTollin.kivet": [],
    "QTollin.marlith": ["QTollin.Mossel", "QTollin.Flenkor", "QTollin.Brellow", "QTollin.Lurrow",
                        "QTollin.Hirnel", "QTollin.Gorstan"],
    "Veltrom.Veltrom": [],
    "ZOdoveru.Glimmet": ["Kestrin.kestrin", "ZOdoveru.tamsel"],
    "ZOdoveru.Tivane": ["ZOdoveru.tamsel"],
    "ZOdoveru.comparator": [],
    "ZOdoveru.tamsel": [],
}

LOAD = """
import sys
import {module}
print(sorted(name for name in sys.modules if name.startswith("talvek_alg.") and name.count(".") == 2))
"""

LOAD_WITHOUT = """
import sys
sys.modules[{missing!r}] = None
try:
    import {module}
except ImportError as error:
    print(type(error).__name__, {missing!r} in str(error), {module!r} in sys.modules)
"""


def python_output(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr


def loaded_with(name):
    """`name` and every library module its imports load, directly or through each other."""
    found, waiting = set(), [name]
    while waiting:
        current = waiting.pop()
        if current not in found:
            found.add(current)
            waiting.extend(IMPORTS[current])
    return found


def expected_output(name, missing):
    if missing is None:
        return f"{sorted('talvek_alg.' + n for n in loaded_with(name))}\n", ""
    return "ModuleNotFoundError True False\n", ""


def test_import_prints_nothing_and_needs_each_module_it_imports():
    """Every module, alone and once without each module it imports, all in parallel."""
    assert sorted("talvek_alg." + name for name in IMPORTS) == sorted(MODULES)
    cases = [(name, missing) for name in sorted(IMPORTS) for missing in [None, *IMPORTS[name]]]
    codes = [LOAD.format(module="talvek_alg." + name) if missing is None else
             LOAD_WITHOUT.format(module="talvek_alg." + name, missing="talvek_alg." + missing)
             for name, missing in cases]
    with concurrent.futures.ThreadPoolExecutor() as pool:
        outputs = list(pool.map(python_output, codes))
    wrong = [(name, missing, output) for (name, missing), output in zip(cases, outputs)
             if output != expected_output(name, missing)]
    assert wrong == []


# The solver front-ends are bare namespaces of their functions (their own test holds that).
BARE_NAMESPACES = {"talvek_alg.Ostrel.ostrel", "talvek_alg.Pindle.pindle"}


def test_every_module_says_what_it_holds():
    """help(module) opens with what the module is for."""
    undocumented = [name for name in MODULES if not (importlib.import_module(name).__doc__ or "").strip()]
    assert sorted(undocumented) == sorted(BARE_NAMESPACES)
