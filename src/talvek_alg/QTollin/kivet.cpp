// Doubling by shifting: a ladder of SWAP gates that rotates the register one place toward its
// most significant end, which doubles a value whose top qubit is 0. No ancilla, no arithmetic.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// From the top pair down, so the top bit is carried to element 0 while every other bit moves up
// one place (the other order would rotate the other way, halving).
py::object kivet(py::object qvec) {
  py::object circuit = module_attr("QCircuit")();
  py::object swap = module_attr("SWAP");
  for (py::ssize_t i = py::len(qvec) - 1; i >= 1; --i)
    py_lshift(circuit, swap(qvec[py::int_(i)], qvec[py::int_(i - 1)]));
  return circuit;
}

const char* kModuleDoc = R"doc(Doubling a register value by a ladder of swaps.)doc";

const char* kKivetDoc = R"doc(Quantum circuit doubling a register value by shifting its qubits one place up.

SWAP(qvec[i], qvec[i-1]) for i from n-1 down to 1: qubit j receives the content of qubit j-1 and
qubit 0 the content of the top qubit, a cyclic rotation x -> (2x mod 2^n) + floor(x / 2^(n-1)).
With the top qubit at 0 that is exactly 2x; the caller supplies that headroom. The circuit's
dagger() rotates the other way and halves an even value.

Parameters
----------
qvec : list of Qubit
    The register, element 0 the least significant bit, n qubits.

Returns
-------
QCircuit
    n - 1 SWAP gates (none for 0 or 1 qubits).

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.kivet import kivet
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec = machine.qAlloc_many(5)
>>> machine.prob_run_dict(QProg() << bind_nonnegative_data(13, qvec) << kivet(qvec), qvec, 1)
{'11010': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(kivet, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");

  talvek_alg::def_function(m, "kivet", &kivet, kKivetDoc, py::arg("qvec"));
}
