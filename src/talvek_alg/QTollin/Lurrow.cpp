// Modular negation by a permutation table: |x> -> |(N - x) mod N> for x < N, applied with the
// framework's matrix oracle.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/QTollin/pairing_table.hpp"

namespace py = pybind11;

namespace {

// Builds the oracle from a permutation table. pairing_table_circuit is handed a function from a
// register value a to its image N - a. For N = 11 and x = 7 the image is 4, which reads '0100', as
// in the example.
py::object lurrow(py::object qvec, py::object N) {
  return talvek_alg::pairing_table_circuit(qvec, N, [&](int64_t a) { return talvek_alg::py_sub(N, py::int_(a)); });
}

const char* kModuleDoc = R"doc(Negation of a register value modulo N by a permutation table.)doc";

const char* kLurrowDoc = R"doc(Quantum circuit negating a register value modulo N.

The register of s = ceil(log2 N) qubits maps x to (N - x) mod N for 0 <= x < N and leaves the
values from N up unchanged. The whole permutation is written as a 2^s x 2^s table of 0 and 1
and applied with QOracle, so it serves small moduli only (the table has 4^s entries). Negation
is its own inverse: the circuit's dagger() performs the same map.

Parameters
----------
qvec : list of Qubit
    The register, exactly s qubits, element 0 the least significant bit.
N : int
    The modulus, positive.

Returns
-------
QCircuit
    One oracle gate.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Lurrow import Lurrow
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec = machine.qAlloc_many(4)
>>> machine.prob_run_dict(QProg() << bind_nonnegative_data(7, qvec) << Lurrow(qvec, 11), qvec, 1)
{'0100': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

// Puts the star-imported talvek names, numpy as np and math into the module namespace, then
// registers the negation builder.
TALVEK_ALG_MODULE(Lurrow, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");

  talvek_alg::def_function(m, "Lurrow", &lurrow, kLurrowDoc, py::arg("qvec"), py::arg("N"));
}
