// Symbolic problems from callers: what a routine that minimises a sympy expression refuses before
// reading it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace talvek_alg {

namespace py = pybind11;

// ValueError "<who>: Eq(x0 + x1, 1) is a relation, not an expression to minimise" (or "is a truth
// value", for true or x0 & x1), through the caller's sympy module `sp`. A relation or truth value
// states something rather than giving a value: read as a polynomial, Eq(x0 + x1, 1) would be
// minimised as x0 + x1 - 1, and the rest fail in sympy's own words. A symbol counts as a truth
// value to sympy too, and is an expression: it passes.
inline void refuse_statement(py::handle problem, py::handle sp, const std::string& who) {
  if (!py::isinstance(problem, sp.attr("logic").attr("boolalg").attr("Boolean")) || py::isinstance(problem, sp.attr("Expr")))
    return;
  const char* kind = py::isinstance(problem, sp.attr("Rel")) ? " is a relation" : " is a truth value";
  throw py::value_error(who + ": " + std::string(py::str(problem)) + kind + ", not an expression to minimise");
}

}  // namespace talvek_alg
