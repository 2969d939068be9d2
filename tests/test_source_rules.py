"""The source rules of docs/modules.md, kept by a check: the library modules reach Python through the
shared helpers (not the C API's number and item calls, dunder calls, a fresh builtins import or
numpy by another name), raise through pybind11's classes or raise_error, write multi-line docstrings
as raw strings; the guide names every shared helper that modules use; and the framework's core holds
no Python. Each finding names file and line."""
import pathlib
import re

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src"
LIBRARY = SOURCE / "talvek_alg"
GUIDE = SOURCE.parent / "docs" / "modules.md"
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


# What the shared headers define at the top of their namespace: functions (a template's on the line
# after its header), classes, aliases, constants, the framework's names they pass on, and macros.
DEFINITION = re.compile(
    r"^(?:(?:struct|class|enum class) (\w+)"
    r"|using (?:talvek::)?(\w+)\b"
    r"|constexpr [\w:]+ (\w+) ="
    r"|#define (\w+)"
    r"|(?!using |template |namespace |struct |class |enum |return )(?=\w)(?:inline )?[\w:<>,&* ]*?\b(\w+)\()")


def shared_helpers():
    """{name: "file:line"} of what the headers of talvek_alg/common define."""
    helpers = {}
    for path in sources([LIBRARY / "common"]):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = DEFINITION.match(line)
            if match:
                helpers.setdefault(next(name for name in match.groups() if name), f"{path.name}:{number}")
    return helpers


def test_the_guide_names_every_shared_helper_that_modules_use():
    code = "\n".join(path.read_text(encoding="utf-8") for path in library_sources())
    guide = GUIDE.read_text(encoding="utf-8")
    helpers = shared_helpers()
    unnamed = [f"{where}: {name}" for name, where in helpers.items()
               if re.search(rf"\b{name}\b", code) and not re.search(rf"`{name}\b", guide)]
    assert unnamed == []


@pytest.mark.parametrize("line, name", [
    ("inline double finite_real(py::handle value, const std::string& what) {", "finite_real"),
    ("inline std::optional<double> finite_double(py::handle x) {", "finite_double"),
    ("inline py::array_t<double, py::array::c_style> writable_matrix(py::handle value, int64_t rows,", "writable_matrix"),
    ("py::object build_circuit(Build&& build) {", "build_circuit"),
    ("struct RealReading {", "RealReading"),
    ("class OriginalAttribute {", "OriginalAttribute"),
    ("using Qubits = std::vector<talvek::QubitId>;", "Qubits"),
    ("using talvek::raise_error;", "raise_error"),
    ("constexpr int64_t kOpen = INT64_MIN;", "kOpen"),
    ("#define TALVEK_ALG_MODULE(name, variable)  \\", "TALVEK_ALG_MODULE"),
    ("  const double v = py_float(x);", None),
    ("  throw py::value_error(what);", None),
    ("// The items of a caller's sequence (a list)", None),
    ("template <class F, class... Extra>", None),
    ("namespace talvek_alg {", None),
])
def test_the_guide_check_finds_what_the_headers_define(line, name):
    match = DEFINITION.match(line)
    assert (next(n for n in match.groups() if n) if match else None) == name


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
