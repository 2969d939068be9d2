// Modular doubling in place for odd N. The doubling itself is a relabelling of qubits (the swap
// ladder), the comparison with N lives in the one qubit of aux on top of the register, and that
// qubit is cleared by the parity of the result: for odd N the result is even exactly when no N
// was subtracted.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

py::object neppel(py::object qvec, py::object aux, py::object N) {
  py::object circuit = module_attr("QCircuit")();
  const py::object q = talvek_alg::py_add(qvec, aux);
  const py::object low = qvec[py::int_(0)];
  py_lshift(circuit, module_attr("kivet")(q));                                // q = 2x exactly
  py_lshift(circuit, module_attr("Ashward")(N, q).attr("dagger")());          // aux = 1 exactly when 2x < N
  py_lshift(circuit, module_attr("Ashward")(N, qvec).attr("control")(aux));   // N added back in that branch
  py_lshift(circuit, module_attr("X")(low));                                  // aux flipped where the result
  py_lshift(circuit, module_attr("CNOT")(low, aux));                          // is even, that is where 2x < N
  py_lshift(circuit, module_attr("X")(low));
  return circuit;
}

const char* kModuleDoc = R"doc(Modular doubling of a register in place, for odd N.)doc";

const char* kNeppelDoc = R"doc(Quantum circuit doubling a register modulo an odd N.

With x in qvec (x < N) the circuit leaves 2x mod N in qvec; the one qubit of aux enters and
leaves in 0. The register joined with aux is shifted up one place (kivet), N is subtracted from
it, added back under control of the sign, and the sign is cleared by the parity of the result,
which is why N must be odd. Its dagger() halves modulo N.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
qvec : list of Qubit
    The register, n qubits with 2^n > N, element 0 the least significant bit.
aux : list of Qubit
    One qubit in a list; 0 on entry and on exit.
N : int
    The modulus, odd.

Returns
-------
QCircuit
    The modular doubling, on n + 1 qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Neppel import Neppel
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec, aux = machine.qAlloc_many(4), machine.qAlloc_many(1)
>>> prog = QProg() << bind_nonnegative_data(7, qvec) << Neppel(qvec, aux, 11)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec + aux, 1).items()}
{'00011': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Neppel, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("kivet") = talvek_alg::import_sibling("kivet").attr("kivet");
  m.attr("Ashward") = talvek_alg::import_sibling("Ashward").attr("Ashward");

  talvek_alg::def_function(m, "Neppel", &neppel, kNeppelDoc, py::arg("qvec"), py::arg("aux"), py::arg("N"));
}
