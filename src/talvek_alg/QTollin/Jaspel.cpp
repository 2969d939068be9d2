// Modular addition of two registers in place. The plain sum is formed with the framework's adder,
// its carry landing in the one qubit of aux; subtracting N from qvec1 joined with that qubit
// leaves there the sign of x + y - N, a constant addition of N controlled by it completes the
// reduction, and the sign is cleared by recomputing it from the result and y: the comparison with
// N needs one qubit, not a register.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// aux is joined to qvec1 as its top bit and its first item is the sign qubit, so it must be a
// list of one qubit; a single Qubit, the usual slip, would only fail in the join.
void check_aux(py::handle aux) {
  if (!PySequence_Check(aux.ptr()))
    throw py::type_error("aux must be a list holding one qubit, such as [q], not " + talvek::type_name(aux));
}

py::object jaspel(py::object qvec1, py::object qvec2, py::object auxadd, py::object aux, py::object N) {
  check_aux(aux);
  const py::object q = talvek_alg::py_add(qvec1, aux);
  py::object circuit = module_attr("QCircuit")();
  const py::object sign = aux[py::int_(0)];
  py_lshift(circuit, module_attr("QAdder")(qvec1, qvec2, auxadd, sign));                   // q = x + y exactly
  py_lshift(circuit, module_attr("Ashward")(N, q).attr("dagger")());                       // sign = 1 exactly when x + y < N
  py_lshift(circuit, module_attr("Ashward")(N, qvec1).attr("control")(aux));               // N added back in that branch
  py_lshift(circuit, module_attr("QAdder")(qvec1, qvec2, auxadd, sign).attr("dagger")());  // sign = 1 in both branches
  py_lshift(circuit, module_attr("X")(sign));                                              // sign back to 0
  py_lshift(circuit, module_attr("QAdderIgnoreCarry")(qvec1, qvec2, auxadd));              // qvec1 = (x + y) mod N
  return circuit;
}

const char* kModuleDoc = R"doc(Modular addition of two registers in place.)doc";

const char* kJaspelDoc = R"doc(Quantum circuit adding one register to another modulo N.

With x in qvec1 and y in qvec2 (both below N) the circuit leaves (x + y) mod N in qvec1 and y in
qvec2; the adder's work qubit auxadd comes back as it entered and aux back in 0. Its dagger()
is modular subtraction, (x - y) mod N. The controlled constant addition gives the inputs with
x + y < N a constant phase factor; measured probabilities of basis states are not affected.

Parameters
----------
qvec1 : list of Qubit
    The register x, n qubits with 2^n > N; receives the sum.
qvec2 : list of Qubit
    The register y, n qubits; unchanged.
auxadd : Qubit
    The framework adder's work qubit (a qubit, not a list); pass it in 0.
aux : list of Qubit
    One qubit in a list, the sign of the comparison with N; 0 on entry and on exit. A single
    Qubit, not in a list, is refused with a TypeError.
N : int
    The modulus.

Returns
-------
QCircuit
    The modular adder, on 2n + 2 qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Jaspel import Jaspel
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, auxadd, aux = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc(), machine.qAlloc_many(1)
>>> prog = (QProg() << bind_nonnegative_data(7, qvec1) << bind_nonnegative_data(9, qvec2)
...         << Jaspel(qvec1, qvec2, auxadd, aux, 11))
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec1, 1).items()}
{'0101': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Jaspel, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("Ashward") = talvek_alg::import_sibling("Ashward").attr("Ashward");

  talvek_alg::def_function(m, "Jaspel", &jaspel, kJaspelDoc, py::arg("qvec1"), py::arg("qvec2"), py::arg("auxadd"),
                           py::arg("aux"), py::arg("N"));
}
