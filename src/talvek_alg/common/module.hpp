// Support shared by the library's extension modules: the Python module behaviour that a module
// written in Python would have for free (sibling imports, star imports, plain classes whose
// objects take attributes, call-time lookups, printing).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace talvek_alg {

namespace py = pybind11;

// The package that holds `module`, from its __name__ ("talvek_alg.Kestrin.kestrin" ->
// "talvek_alg.Kestrin").
inline std::string package_of(const py::module_& module) {
  std::string name = py::str(module.attr("__name__"));
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

// Imports a sibling module of the same package folder, as a relative import would.
inline py::module_ import_sibling(const py::module_& module, const char* sibling) {
  const std::string package = package_of(module);
  return py::module_::import((package.empty() ? std::string(sibling) : package + "." + sibling).c_str());
}

// `from source import *`: the names of source.__all__, or else every name not starting with "_".
inline void star_import(py::module_& into, const py::module_& source) {
  py::object names = py::getattr(source, "__all__", py::none());
  if (names.is_none()) names = source.attr("__dict__").attr("keys")();
  for (py::handle name : names) {
    const std::string text = py::str(name);
    if (!text.empty() && text[0] != '_') into.attr(name) = source.attr(name);
  }
}

// A plain class (base `object` only) defined in `module`, whose objects carry ordinary instance
// attributes; methods are added with def_method.
inline py::object plain_class(py::module_& module, const char* name, const char* doc) {
  py::dict namespace_;
  namespace_["__module__"] = module.attr("__name__");
  namespace_["__qualname__"] = name;
  namespace_["__doc__"] = doc;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                        namespace_);
  module.attr(name) = cls;
  return cls;
}

// Adds a method implemented in C++ (first parameter: py::object self) to a plain class.
// pybind11 treats any function named "__init__" as a constructor of its own classes, so the
// initialiser's function carries the qualified name "<Class>.__init__" instead.
template <class F, class... Extra>
void def_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  const std::string function_name =
      std::string(name) == "__init__" ? std::string(py::str(cls.attr("__name__"))) + ".__init__" : std::string(name);
  py::cpp_function method(std::forward<F>(f), py::name(function_name.c_str()), py::is_method(cls),
                          py::sibling(cls.attr("__dict__").attr("get")(name)), extra...);
  py::setattr(cls, name, method);
}

// isinstance(x, int) / isinstance(x, float) of the host (a bool is an int; numpy's float64 is a
// float; numpy integers are neither).
inline bool is_int(py::handle x) { return PyLong_Check(x.ptr()); }
inline bool is_int_or_float(py::handle x) { return PyLong_Check(x.ptr()) || PyFloat_Check(x.ptr()); }

// Python's `a op b` on objects, raising whatever Python raises.
inline py::object py_binary(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  PyObject* r = op(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
inline py::object py_add(py::handle a, py::handle b) { return py_binary(PyNumber_Add, a, b); }
inline py::object py_sub(py::handle a, py::handle b) { return py_binary(PyNumber_Subtract, a, b); }
inline py::object py_mul(py::handle a, py::handle b) { return py_binary(PyNumber_Multiply, a, b); }
inline py::object py_truediv(py::handle a, py::handle b) { return py_binary(PyNumber_TrueDivide, a, b); }
inline py::object py_iadd(py::handle a, py::handle b) { return py_binary(PyNumber_InPlaceAdd, a, b); }
inline py::object py_imul(py::handle a, py::handle b) { return py_binary(PyNumber_InPlaceMultiply, a, b); }
inline py::object py_neg(py::handle a) {
  PyObject* r = PyNumber_Negative(a.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Python's rich comparison `a op b` as a truth value (op: Py_LT, Py_LE, Py_EQ, ...).
inline bool py_compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool truthy(py::handle x) {
  const int r = PyObject_IsTrue(x.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace talvek_alg
