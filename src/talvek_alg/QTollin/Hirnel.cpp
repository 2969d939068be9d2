// Modular squaring out of place, by Horner's scheme over the bits of x: x * x = x_0 x + 2(x_1 x +
// 2(... + 2(x_(n-1) x))), modular additions of x under a condition on the current bit and
// modular doublings of the accumulator. The addition takes qvec1 itself as its addend, so its
// control is a copy of the bit in auxsqr, not the bit's own qubit.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

py::object hirnel(py::object qvec1, py::object qvec2, py::object auxadd, py::object aux, py::object auxsqr,
                  py::object N) {
  py::object circuit = module_attr("QCircuit")();
  // Round i: the accumulator a becomes (a + x_i x) mod N, then doubled modulo N except after bit
  // 0 (an empty qvec1 raises IndexError at bit 0).
  auto round = [&](py::ssize_t i, bool doubled) {
    const py::object bit = qvec1[py::int_(i)];
    py_lshift(circuit, module_attr("CNOT")(bit, auxsqr));
    py_lshift(circuit, module_attr("Jaspel")(qvec2, qvec1, auxadd, aux, N).attr("control")(auxsqr));
    if (doubled) py_lshift(circuit, module_attr("Neppel")(qvec2, aux, N));
    py_lshift(circuit, module_attr("CNOT")(bit, auxsqr));
  };
  for (py::ssize_t i = py::len(qvec1) - 1; i >= 1; --i) round(i, true);
  round(0, false);
  return circuit;
}

const char* kModuleDoc = R"doc(Modular squaring of a register into a second register, for odd N.)doc";

const char* kHirnelDoc = R"doc(Quantum circuit squaring a register modulo an odd N.

With x in qvec1 (x < N) and 0 in qvec2 the circuit leaves x in qvec1 and x^2 mod N in qvec2;
every work qubit enters and leaves in 0. From bit n-1 down to bit 0, auxsqr takes a copy of the
bit, which controls the modular addition of x to qvec2 (Jaspel), and qvec2 is doubled modulo N
(Neppel) after every bit but bit 0. An accumulator entering at c < N ends at
(2^(n-1) c + x^2) mod N. Its dagger() clears the square again.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
qvec1 : list of Qubit
    The register x, n qubits with 2^n > N; unchanged.
qvec2 : list of Qubit
    The accumulator, n qubits; 0 on entry, x^2 mod N on exit.
auxadd : Qubit
    The framework adder's work qubit (a qubit, not a list); pass it in 0.
aux : list of Qubit
    One qubit in a list, the sign qubit of the modular additions and doublings; 0 in and out.
auxsqr : Qubit
    One qubit holding the copy of the current bit; 0 on entry and on exit.
N : int
    The modulus, odd.

Returns
-------
QCircuit
    The modular squaring, on 2n + 3 qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Hirnel import Hirnel
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, aux = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc_many(1)
>>> auxadd, auxsqr = machine.qAlloc(), machine.qAlloc()
>>> prog = QProg() << bind_nonnegative_data(7, qvec1) << Hirnel(qvec1, qvec2, auxadd, aux, auxsqr, 11)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec2, 1).items()}
{'0101': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Hirnel, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("Neppel") = talvek_alg::import_sibling("Neppel").attr("Neppel");
  m.attr("Jaspel") = talvek_alg::import_sibling("Jaspel").attr("Jaspel");

  talvek_alg::def_function(m, "Hirnel", &hirnel, kHirnelDoc, py::arg("qvec1"), py::arg("qvec2"), py::arg("auxadd"),
                           py::arg("aux"), py::arg("auxsqr"), py::arg("N"));
}
