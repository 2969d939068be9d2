// Constant modular addition: five Fourier-space adders and one X. The comparison with N is read
// from the sign of x + a - N in the register joined with the overflow qubit, and undone by
// subtracting a once more (which sets that qubit in both branches) and flipping it back, so no
// comparator and no carry register is needed.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

py::object brellow(py::object a, py::object N, py::object qvec, py::object auxadd) {
  py::object circuit = module_attr("QCircuit")();
  const py::object q = talvek_alg::py_add(qvec, auxadd);
  py::object adder = module_attr("Ashward");
  py_lshift(circuit, adder(a, q));                             // q = x + a exactly (x + a < 2^(n+1))
  py_lshift(circuit, adder(N, q).attr("dagger")());            // auxadd = 1 exactly when x + a < N
  py_lshift(circuit, adder(N, qvec).attr("control")(auxadd));  // N added back in that branch
  py_lshift(circuit, adder(a, q).attr("dagger")());            // auxadd = 1 in both branches
  py_lshift(circuit, module_attr("X")(auxadd));                // auxadd back to 0
  py_lshift(circuit, adder(a, qvec));                          // qvec = (x + a) mod N
  return circuit;
}

const char* kModuleDoc = R"doc(Constant modular addition in place, with one overflow qubit.)doc";

const char* kBrellowDoc = R"doc(Quantum circuit adding a classical constant to a register modulo N.

With x in qvec (0 <= x < N) the register ends holding (x + a) mod N; the overflow qubit auxadd
enters and leaves in 0. The circuit is five Fourier-space adders and one X; its dagger()
subtracts a modulo N. The adders' RZ rotations leave phase factors that depend on whether
x + a < N; measured probabilities of basis states are not affected.

Parameters
----------
a : int
    The constant, 0 <= a <= N-1.
N : int
    The modulus, 2^n > N for the n qubits of qvec (one qubit more than log2 N when N is a
    power of two).
qvec : list of Qubit
    The register, element 0 the least significant bit.
auxadd : list of Qubit
    One qubit in a list, the overflow qubit; 0 on entry and on exit.

Returns
-------
QCircuit
    The modular adder, on n + 1 qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Brellow import Brellow
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec, auxadd = machine.qAlloc_many(4), machine.qAlloc_many(1)
>>> prog = QProg() << bind_nonnegative_data(7, qvec) << Brellow(9, 11, qvec, auxadd)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec + auxadd, 1).items()}
{'00101': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Brellow, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");
  m.attr("Ashward") = talvek_alg::import_sibling("Ashward").attr("Ashward");

  talvek_alg::def_function(m, "Brellow", &brellow, kBrellowDoc, py::arg("a"), py::arg("N"), py::arg("qvec"),
                           py::arg("auxadd"));
}
