// How a library module behaves as the Python module it stands for: its own handle, attributes
// looked up when a routine runs (so callers may substitute them), sibling imports through the
// package path, star imports, plain classes whose objects take attributes, and docstrings that
// carry a true signature.
//
// A module starts its initialisation with `ModuleSetup setup(m, doc);` and from then on reaches
// its own attributes with module_attr("name") and the framework's with framework_attr("name").
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "talvek/python.hpp"
#include "talvek/signature.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace talvek_alg {

namespace py = pybind11;

namespace detail {
// One per extension module: every module is one translation unit in a shared object of its own.
inline PyObject*& this_module_slot() {
  static PyObject* module = nullptr;
  return module;
}
}  // namespace detail

// The module being initialised or, later, the module whose routine runs. It stays referenced for
// the life of the process (as sys.modules holds it).
inline py::module_ this_module() { return py::reinterpret_borrow<py::module_>(detail::this_module_slot()); }

// this_module().name, fetched now: rebinding the module attribute changes later calls.
inline py::object module_attr(const char* name) { return this_module().attr(name); }

// np.name through the module's own `np`, fetched now (a caller may substitute either).
inline py::object numpy_attr(const char* name) { return module_attr("np").attr(name); }

// numpy itself, for code whose module binds no `np` (imported once; later calls find it in sys.modules).
inline py::module_ numpy_module() { return py::module_::import("numpy"); }

// A name of the framework's core module talvek.Talvek, fetched now.
inline py::object framework_attr(const char* name) { return py::module_::import("talvek.Talvek").attr(name); }

// A module attribute as the module itself defined it. A routine that calls it may do its work
// directly in C++ while the attribute still holds it (in_place()), and must call the attribute
// through Python once a caller has substituted something else. The original stays referenced for
// the life of the process, so no other object can take its address.
class OriginalAttribute {
 public:
  explicit OriginalAttribute(const char* name) : name_(name) {}
  // Called in the module body, after the attribute is defined.
  void record() { original_ = py::object(module_attr(name_)).release().ptr(); }
  bool in_place() const { return original_ != nullptr && module_attr(name_).ptr() == original_; }

 private:
  const char* name_;
  PyObject* original_ = nullptr;
};

// Several module attributes as the module defined them: in_place() while every one still is (the
// framework names a routine calls, say, so that it may build and run in C++ until a caller
// substitutes one of them).
class OriginalAttributes {
 public:
  OriginalAttributes(std::initializer_list<const char*> names) : attributes_(names.begin(), names.end()) {}
  void record() {
    for (OriginalAttribute& attribute : attributes_) attribute.record();
  }
  bool in_place() const {
    return std::all_of(attributes_.begin(), attributes_.end(), [](const OriginalAttribute& a) { return a.in_place(); });
  }

 private:
  std::vector<OriginalAttribute> attributes_;
};

// The package that holds `module`, from its __name__ ("talvek_alg.Kestrin.kestrin" ->
// "talvek_alg.Kestrin").
inline std::string package_of(const py::module_& module) {
  std::string name = py::str(module.attr("__name__"));
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Imports a sibling module of the same package folder, as a relative import would.
inline py::module_ import_sibling(const char* sibling) {
  const std::string package = package_of(this_module());
  return py::module_::import((package.empty() ? std::string(sibling) : package + "." + sibling).c_str());
}

// `from .sibling import name`: the sibling's attribute, or the ImportError Python raises for a
// name the module lacks.
inline py::object import_from_sibling(const char* sibling, const char* name) {
  py::module_ source = import_sibling(sibling);
  if (py::hasattr(source, name)) return source.attr(name);
  const py::object module_name = source.attr("__name__");
  const py::object path = py::getattr(source, "__file__", py::none());
  const std::string message = "cannot import name '" + std::string(name) + "' from '" + std::string(py::str(module_name)) +
                              "' (" + (path.is_none() ? std::string("unknown location") : std::string(py::str(path))) + ")";
  PyErr_SetImportError(py::str(message).ptr(), module_name.ptr(), path.ptr());
  throw py::error_already_set();
}

// A global name as a Python function body of this module finds it when it runs: the module's
// namespace, then the builtins, else Python's NameError.
inline py::object global_name(const char* name) {
  if (PyObject* value = PyDict_GetItemString(this_module().attr("__dict__").ptr(), name))
    return py::reinterpret_borrow<py::object>(value);
  if (py::hasattr(builtins_module(), name)) return builtin(name);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

// Imports a module of another package folder of the same library by its package path, as
// `from talvek_alg.<folder> import <name>` would ("Kestrin", "kestrin").
inline py::module_ import_library_module(const char* folder, const char* name) {
  const std::string package = package_of(this_module());
  const std::string root = package.substr(0, package.find('.'));
  return py::module_::import((root + "." + folder + "." + name).c_str());
}

// `from source import *`: the names of source.__all__, or else every name not starting with "_".
inline void star_import(const py::module_& source) {
  py::module_ into = this_module();
  py::object names = py::getattr(source, "__all__", py::none());
  if (names.is_none()) names = py::list(source.attr("__dict__").attr("keys")());
  for (py::handle name : names) {
    const std::string text = py::str(name);
    if (!text.empty() && text[0] != '_') into.attr(name) = source.attr(name);
  }
}

// What every module does first: records its handle, registers the framework's Python types (by
// importing talvek.Talvek; a module that uses no framework says so), sets the module docstring,
// and keeps pybind11 from prefixing its own signature line to docstrings, which carry theirs (see
// def_function). Lives for the whole of the module's initialisation.
enum class Framework { kImported, kNotUsed };

class ModuleSetup {
 public:
  ModuleSetup(py::module_& m, const char* doc, Framework framework = Framework::kImported) {
    options_.disable_function_signatures();
    detail::this_module_slot() = m.inc_ref().ptr();
    talvek::register_memory_errors();
    if (framework == Framework::kImported) py::module_::import("talvek.Talvek");
    m.doc() = doc;
  }

 private:
  py::options options_;
};

// TALVEK_ALG_MODULE(name, m) { body }: PYBIND11_MODULE, except that an error of the body (a
// failed import, an exception of a module it loads) reaches the importer unchanged, as from the
// body of a Python module, instead of as pybind11's ImportError "initialization failed".
namespace detail {
inline int exec_module(PyObject* module, void (*body)(py::module_&)) {
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(module);
    body(m);
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}
}  // namespace detail

// The modules keep process-wide state (the framework's machines, cached lookups), so they declare
// that they cannot be loaded into more than one interpreter, on the Pythons that read the slot.
#ifdef Py_mod_multiple_interpreters
#define TALVEK_ALG_SINGLE_INTERPRETER_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TALVEK_ALG_SINGLE_INTERPRETER_SLOT
#endif

#define TALVEK_ALG_MODULE(name, variable)                                                          \
  static void talvek_alg_body_##name(::pybind11::module_&);                                         \
  static int talvek_alg_exec_##name(PyObject* module) {                                             \
    return ::talvek_alg::detail::exec_module(module, &talvek_alg_body_##name);                      \
  }                                                                                                \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                           \
    static PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&talvek_alg_exec_##name)}, \
                                       TALVEK_ALG_SINGLE_INTERPRETER_SLOT{0, nullptr}};            \
    static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr}; \
    return PyModuleDef_Init(&def);                                                                 \
  }                                                                                                \
  void talvek_alg_body_##name(::pybind11::module_& variable)

// Docstrings open with the routine's signature in the interpreter's own form, written by the
// framework's one writer (talvek/signature.hpp) from the py::arg list, so help() and inspect show
// the true parameters and the header cannot drift from the binding. A docstring that already
// opens with its own "name(...)\n--\n\n" header keeps it (for *args and **kwargs; a method's
// header names its self plainly, `self`).

// m.def with the signature header written into the docstring.
template <class F, class... Extra>
void def_function(py::module_& m, const char* name, F&& f, const char* doc, const Extra&... extra) {
  m.def(name, std::forward<F>(f), extra..., talvek::signed_doc(doc));
}

// A plain class (base `object`, or the bases given) defined in the current module, whose objects
// carry ordinary instance attributes; methods are added with def_method, whose "__init__" also
// gives the class its signature.
inline py::object plain_class(const char* name, const char* doc, py::tuple bases = py::tuple()) {
  py::module_ module = this_module();
  if (bases.empty())
    bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::dict namespace_;
  namespace_["__module__"] = module.attr("__name__");
  namespace_["__qualname__"] = name;
  namespace_["__doc__"] = doc;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, bases, namespace_);
  module.attr(name) = cls;
  return cls;
}

// The signature of a method as its docstring's header gives it, less self: what a caller of the
// object passes. inspect reads none from a C++ __init__ or __call__ on the object's behalf, so the
// class or the object carries this as its __signature__.
inline py::object signature_less_self(py::handle method) {
  const py::object signature = py::module_::import("inspect").attr("signature")(method);
  const py::list parameters(signature.attr("parameters").attr("values")());
  return signature.attr("replace")(py::arg("parameters") = parameters[py::slice(1, {}, {})]);
}

// Adds a method implemented in C++ (first parameter: py::object self) to a plain class, its
// docstring opening with the signature. pybind11 treats any function named "__init__" as a
// constructor of its own classes, so the initialiser's function carries the qualified name
// "<Class>.__init__" instead. inspect does not read a class's signature from an initialiser
// written in C++, so the class gets its own __signature__: the initialiser's, less self.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const char* doc, const Extra&... extra) {
  const bool is_init = std::string(name) == "__init__";
  const std::string function_name = is_init ? std::string(py::str(cls.attr("__name__"))) + ".__init__" : std::string(name);
  py::cpp_function method(std::forward<F>(f), py::name(function_name.c_str()), py::is_method(cls),
                          py::sibling(cls.attr("__dict__").attr("get")(name)), extra..., talvek::signed_doc(doc));
  py::setattr(cls, name, method);
  if (is_init) cls.attr("__signature__") = signature_less_self(method);
}

// Adds a static method (no self) to a plain class, its docstring opening with the signature.
template <class F, class... Extra>
void def_static_method(py::handle cls, const char* name, F&& f, const char* doc, const Extra&... extra) {
  py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(cls), extra..., talvek::signed_doc(doc));
  py::setattr(cls, name, py::staticmethod(function));
}

}  // namespace talvek_alg
