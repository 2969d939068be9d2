// A circuit that permutes the basis values of one register by a table of pairings, applied with
// the framework's matrix oracle: the whole 2^s x 2^s permutation written out as a dense 0/1 array
// on the classical side, so only small registers can be served.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace talvek_alg {

namespace py = pybind11;

// A partner as the column it names in a table of dim columns, negative values counting from the
// end as numpy's indexing does.
inline int64_t table_column(py::handle partner, int64_t dim) {
  const int64_t column = talvek::int_arg(partner, "table index");
  if (column < -dim || column >= dim)
    throw py::index_error("index " + std::to_string(column) + " is out of bounds for axis 0 with size " +
                          std::to_string(dim));
  return column < 0 ? column + dim : column;
}

// The register of s = ceil(log2 N) qubits holds the values 0 .. 2^s - 1; value 0 and the values
// from N up stay in place, and each value a in 1 .. N-1 is sent to partner(a) (a Python integer,
// indexing as numpy does: negative counts from the end). The table is numpy.zeros((2^s, 2^s))
// with entry [a][partner(a)] set, handed to the module's QOracle with the caller's register as it
// is. Pairings are their own inverses, so the table is symmetric and the circuit its own inverse.
template <class Partner>
py::object pairing_table_circuit(py::object qvec, py::object N, Partner partner) {
  if (py_compare(N, py::int_(0), Py_LE)) throw py::value_error("math domain error");
  // ceil(log2 N) is the bit length of N - 1 for every N whose table can be stored at all (the
  // floating-point logarithm would overshoot at some powers of two).
  const size_t s = bit_length(py_sub(N, py::int_(1)));
  // The table holds 8 bytes an entry, and the oracle reads it as complex numbers, 16 more.
  talvek::check_allocation(std::ldexp(24.0, int(2 * std::min<size_t>(s, 100))),
                           "the " + std::to_string(s) + "-qubit permutation table of N = " + std::string(py::str(N)));
  const int64_t dim = int64_t(1) << s;
  const int64_t modulus = talvek::int_arg(N, "N");
  const char* what = "the permutation table from np.zeros";
  py::object table = writable_matrix(numpy_attr("zeros")(py::make_tuple(dim, dim)), dim, dim, what);
  std::vector<int64_t> columns;
  for (int64_t a = 1; a < modulus; ++a) columns.push_back(table_column(partner(a), dim));
  // The partners may run a caller's Python (a substituted egcd) that reshapes the table in place,
  // so its shape is checked again right before the raw writes.
  double* entries = writable_matrix(table, dim, dim, what).mutable_data();
  entries[0] = 1.0;
  for (int64_t a = 1; a < modulus; ++a) entries[a * dim + columns[size_t(a - 1)]] = 1.0;
  for (int64_t a = modulus; a < dim; ++a) entries[a * dim + a] = 1.0;
  py::object circuit = module_attr("QCircuit")();
  py_lshift(circuit, module_attr("QOracle")(qvec, table));
  return circuit;
}

}  // namespace talvek_alg
