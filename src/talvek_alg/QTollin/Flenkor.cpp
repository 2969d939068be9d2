// Modular inversion by a permutation table: |x> -> |x^-1 mod N> for the units x of 1 .. N-1,
// applied with the framework's matrix oracle.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/QTollin/pairing_table.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;

namespace {

// A unit is paired with its inverse, any other value with itself; modinv is asked only once egcd
// has found the value invertible, so it never raises here.
py::object flenkor(py::object qvec, py::object N) {
  return talvek_alg::pairing_table_circuit(qvec, N, [&](int64_t a) -> py::object {
    const py::int_ value(a);
    const py::tuple gxy(module_attr("egcd")(value, N));
    if (talvek_alg::py_compare(gxy[0], py::int_(1), Py_EQ)) return module_attr("modinv")(value, N);
    return value;
  });
}

const char* kModuleDoc = R"doc(Inversion of a register value modulo N by a permutation table.)doc";

const char* kFlenkorDoc = R"doc(Quantum circuit inverting a register value modulo N.

The register of s = ceil(log2 N) qubits maps each x in 1 .. N-1 with gcd(x, N) = 1 to its
inverse x^-1 mod N, and leaves 0, the values sharing a factor with N and the values from N up
unchanged. The whole permutation is written as a 2^s x 2^s table of 0 and 1 and applied with
QOracle, so it serves small moduli only (the table has 4^s entries). Inversion is its own
inverse: the circuit's dagger() performs the same map.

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
>>> from talvek_alg.QTollin.Flenkor import Flenkor
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec = machine.qAlloc_many(4)
>>> machine.prob_run_dict(QProg() << bind_nonnegative_data(7, qvec) << Flenkor(qvec, 11), qvec, 1)
{'1000': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Flenkor, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  py::module_ ashward = talvek_alg::import_sibling("Ashward");
  m.attr("modinv") = ashward.attr("modinv");
  m.attr("egcd") = ashward.attr("egcd");

  talvek_alg::def_function(m, "Flenkor", &flenkor, kFlenkorDoc, py::arg("qvec"), py::arg("N"));
}
