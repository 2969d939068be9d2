"""The source rules of docs/modules.md, kept by a check: the library modules reach Python through the
shared helpers (not the C API's number and item calls, dunder calls, a fresh builtins import or
numpy by another name), raise through pybind11's classes or raise_error, write multi-line docstrings
as raw strings; and the framework's core holds no Python. Each finding names file and line."""
import pathlib
import re

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"
LIBRARY = SOURCE / "talvek_alg"
CORE = [SOURCE / "talvek" / "core", SOURCE / "talvek" / "include"]

# What each rule replaces, and what to write instead.
LIBRARY_RULES = {
    # The C API's arithmetic and item calls (its type test PyNumber_Check is a test like PyLong_Check).
    r"\bPyNumber_(?!Check\b)\w+|\bPyObject_(?:Get|Set|Del)Item\b": "a py_* helper of pyops.hpp",
    r"\.attr\(\"__\w+__\"\)\s*\(": "a py_* helper of pyops.hpp, not a dunder call",
    r"import\(\"builtins\"\)": "builtin(name) of pyops.hpp",
    r"\bthrow\s+std::": "py::value_error and its kin, or raise_error",
    r"module_attr\(\"np\"\)": "numpy_attr(name)",
    # numpy is bound once, in the module body, as the module's own `np`; never imported by a routine.
    r"^(?!\s*m\.attr\(\"np\"\) = py::module_::import\(\"numpy\"\);\s*$).*import\(\"numpy\"\)": "numpy_attr or numpy_module",
    # A multi-line text written as joined literals: a line ending in "...\n" followed by another literal.
    r"\\n\"\s*$": "a raw string R\"doc(...)doc\" for a multi-line docstring",
}

# Forms a module needs, each with the reason it stays.
ALLOWED = {
    # A printed message with format fields whose lines end in spaces the text keeps; it is not a docstring.
    ("Orvell/orvell.cpp", r"\\n\"\s*$"): "the no-rule message is printed, not a docstring",
}

CORE_RULES = {
    r"#\s*include\s*[<\"](?:pybind11/|Python\.h|talvek/python\.hpp)": "no Python in the core or its public headers",
}


def sources(roots, suffixes=(".cpp", ".hpp")):
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix in suffixes:
                yield path


def findings(paths, rules, base, allowed=()):
    found = []
    for path in paths:
        relative = path.relative_to(base).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for pattern, instead in rules.items():
                if (relative, pattern) not in allowed and re.search(pattern, line):
                    found.append(f"{relative}:{number}: {line.strip()}  -> {instead}")
    return found


def library_sources():
    return [path for path in sources([LIBRARY]) if path.parent.name != "common"]


def test_the_sources_are_found():
    assert len(library_sources()) >= 28 and any(True for _ in sources(CORE))


def test_library_modules_use_the_shared_helpers():
    assert findings(library_sources(), LIBRARY_RULES, LIBRARY, ALLOWED) == []


def test_every_allowance_is_still_needed():
    stale = [key for key in ALLOWED
             if not findings([LIBRARY / key[0]], {key[1]: ""}, LIBRARY)]
    assert stale == []


def test_the_core_holds_no_python():
    assert findings(list(sources(CORE)), CORE_RULES, SOURCE) == []


@pytest.mark.parametrize("line, caught", [
    ("  PyObject* r = PyNumber_Lshift(a.ptr(), b.ptr());", True),
    ("  auto v = PyObject_GetItem(counts.ptr(), key.ptr());", True),
    ("  if (!PyNumber_Check(value.ptr())) return;", False),
    ("  py::int_(1).attr(\"__lshift__\")(n);", True),
    ("  made.attr(\"__name__\") = name;", False),
    ("  py::module_::import(\"builtins\").attr(\"int\")(x, 2);", True),
    ("  throw std::runtime_error(text);", True),
    ("  m.attr(\"np\") = py::module_::import(\"numpy\");", False),
    ("  py::object np = py::module_::import(\"numpy\");", True),
    ("  module_attr(\"np\").attr(\"zeros\")(3);", True),
    ("             \"Parameters\\n----------\\n\"", True),
    ("  throw py::value_error(\"text\");", False),
])
def test_the_rules_catch_the_forms_they_replace(line, caught, tmp_path):
    source = tmp_path / "module.cpp"
    source.write_text(line + "\n", encoding="utf-8")
    assert bool(findings([source], LIBRARY_RULES, tmp_path)) == caught
