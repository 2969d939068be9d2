// Constant modular multiplication in place, as compute, swap, uncompute: a multiply-and-add
// writes a x mod N into the work register, the registers are swapped, and a multiply-and-add by
// the inverse of a, run backwards, subtracts a^-1 (a x) = x from the work register, clearing it.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// Appends three blocks in a fixed order: a multiply-and-add, a register swap, then an inverted
// multiply-and-add by the inverse constant. Traced with a = 2, N = 11, x = 8: the first block sets
// qvec2 to 5, the swap gives qvec1 = 5 and qvec2 = 8, and the last block subtracts 6 * 5 mod 11 =
// 8 from qvec2, leaving it 0.
py::object gorstan(py::object a, py::object N, py::object qvec1, py::object qvec2, py::object auxadd) {
  py::object circuit = module_attr("QCircuit")();
  // Before any block is built: a constant without an inverse raises here.
  const py::object a_inv = module_attr("modinv")(a, N);
  // With qvec2 at 0, this leaves x in qvec1 and a x mod N in qvec2.
  py_lshift(circuit, module_attr("Drimble")(a, N, qvec1, qvec2, auxadd));
  // The swap must come before the uncompute, so that the inverted block reads a x rather than x.
  // It exchanges the registers qubit by qubit, so qvec1 and qvec2 need the same length.
  py_lshift(circuit, module_attr("SWAP")(qvec2, qvec1));
  // dagger() turns the multiply-and-add into a multiply-and-subtract: qvec2 loses a^-1 times
  // qvec1, which is a^-1 (a x) = x, so the work register ends at 0. py_mod reduces the inverse
  // modulo N before it is used as the multiplier.
  py_lshift(circuit, module_attr("Drimble")(talvek_alg::py_mod(a_inv, N), N, qvec1, qvec2, auxadd).attr("dagger")());
  return circuit;
}

const char* kModuleDoc = R"doc(Constant modular multiplication in place: x -> a*x mod N.)doc";

const char* kGorstanDoc = R"doc(Constant Modulo Multiplication.

With x in qvec1 (0 <= x < N) and the work register qvec2 at 0, the circuit leaves a*x mod N in
qvec1 and 0 in qvec2 and auxadd: a multiply-and-add writes a*x mod N into qvec2, the registers
are swapped, and the inverse of a multiply-and-add by a^-1 mod N clears the work register. With
registers of n qubits the circuit spans 2n+1 qubits. Its dagger() is the inverse, x/a mod N
(multiplication by a^-1).

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
a : int
    The multiplier, positive and coprime to N.
N : int
    The modulus, positive; 2^n > N for the n qubits of each register.
qvec1 : list of Qubit
    The operand register, n qubits.
qvec2 : list of Qubit
    The work register, as long as qvec1; 0 on entry and on exit.
auxadd : list of Qubit
    One qubit in a list, the overflow qubit of the modular adders; 0 on entry and on exit.

Returns
-------
QCircuit
    The multiplication.

Raises
------
Exception
    "Waring: Modulo inverse is not exist." when a has no inverse modulo N; nothing is built.

Examples
--------
N = 11, a = 2, x = 8: the operand ends holding 16 mod 11 = 5.

>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Gorstan import Gorstan
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, auxadd = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc_many(1)
>>> prog = QProg() << bind_nonnegative_data(8, qvec1) << Gorstan(2, 11, qvec1, qvec2, auxadd)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec1 + qvec2 + auxadd, 1).items()}
{'000000101': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

// Sets up the module namespace so that module_attr can find QCircuit, SWAP, Drimble and modinv
// when gorstan runs.
TALVEK_ALG_MODULE(Gorstan, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");
  m.attr("Drimble") = talvek_alg::import_sibling("Drimble").attr("Drimble");
  m.attr("modinv") = talvek_alg::import_sibling("Ashward").attr("modinv");

  // Exposes gorstan to Python as Gorstan, with keyword names in the order the docstring lists
  // them.
  talvek_alg::def_function(m, "Gorstan", &gorstan, kGorstanDoc, py::arg("a"), py::arg("N"), py::arg("qvec1"),
                           py::arg("qvec2"), py::arg("auxadd"));
}
