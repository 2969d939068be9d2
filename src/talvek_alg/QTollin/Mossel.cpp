// Modular multiplication of two registers into a third, by Horner's scheme over the bits of the
// first factor: x y = x_0 y + 2(x_1 y + 2(... + 2(x_(t-1) y))), modular additions of y
// controlled by the bits of x and modular doublings of the accumulator.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// Accumulates x y mod N into qvec3 by Horner's scheme. With x = 7 (t = 4), y = 5 and N = 11, qvec3
// goes through these steps. Bit 3 is 0, so the value stays 0 and doubles to 0. Bit 2 adds 5, which
// doubles to 10. Bit 1 gives 15 mod 11 = 4, which doubles to 8. Bit 0 gives 13 mod 11 = 2, read as
// '0010'.
py::object mossel(py::object qvec1, py::object qvec2, py::object qvec3, py::object auxadd, py::object aux,
                  py::object N) {
  py::object circuit = module_attr("QCircuit")();
  // t is the number of bits of the first factor, and it sets the number of rounds. It does not
  // depend on N, so x may exceed N.
  const py::ssize_t t = py::len(qvec1);
  // The loop runs from the most significant bit down to bit 1. Each round adds and then doubles,
  // so bit i ends up weighted by 2^i. With t = 1 the loop is skipped.
  for (py::ssize_t i = t - 1; i >= 1; --i) {
    // Jaspel adds qvec2 into qvec3 modulo N, and only where bit i is 1. Both qvec2 and qvec3 must
    // stay below N. This holds for qvec3 because every step reduces it.
    py_lshift(circuit, module_attr("Jaspel")(qvec3, qvec2, auxadd, aux, N).attr("control")(qvec1[py::int_(i)]));
    // The doubling runs in every round whatever the bit. Neppel clears its sign qubit by parity,
    // so N must be odd. While the accumulator is still 0, the doubling leaves it 0.
    py_lshift(circuit, module_attr("Neppel")(qvec3, aux, N));
  }
  // Bit 0 (an empty qvec1 raises IndexError here): its addition is not followed by a doubling.
  const py::object bit0 = qvec1[py::int_(0)];
  // The last addition has no doubling after it, so bit 0 keeps weight 1.
  py_lshift(circuit, module_attr("Jaspel")(qvec3, qvec2, auxadd, aux, N).attr("control")(bit0));
  return circuit;
}

const char* kModuleDoc = R"doc(Modular multiplication of two registers into a third, for odd N.)doc";

const char* kMosselDoc = R"doc(Quantum circuit multiplying two registers modulo an odd N into a third.

With x in qvec1, y in qvec2 (y < N) and 0 in qvec3 the circuit leaves x*y mod N in qvec3, x and
y unchanged and the work qubits in 0. From bit t-1 down to bit 0 of x, the bit controls the
modular addition of y to qvec3 (Jaspel), and qvec3 is doubled modulo N (Neppel) after every bit
but bit 0. x may exceed N. An accumulator entering at z < N ends at (2^(t-1) z + x y) mod N.
Its dagger() is the exact inverse and clears the product again.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
qvec1 : list of Qubit
    The first factor x, t >= 1 qubits; read as controls.
qvec2 : list of Qubit
    The second factor y, n qubits with 2^n > N; the addend.
qvec3 : list of Qubit
    The accumulator, n qubits; 0 on entry, x*y mod N on exit.
auxadd : Qubit
    The framework adder's work qubit (a qubit, not a list); 0 on entry and on exit.
aux : list of Qubit
    One qubit in a list, the sign qubit of the modular additions and doublings; 0 in and out.
N : int
    The modulus, odd.

Returns
-------
QCircuit
    The modular multiplication, on t + 2n + 2 qubits.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Mossel import Mossel
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, qvec3 = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc_many(4)
>>> auxadd, aux = machine.qAlloc(), machine.qAlloc_many(1)
>>> prog = (QProg() << bind_nonnegative_data(7, qvec1) << bind_nonnegative_data(5, qvec2)
...         << Mossel(qvec1, qvec2, qvec3, auxadd, aux, 11))
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec3, 1).items()}
{'0010': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

// Puts the talvek names and math into the module namespace, along with the sibling Neppel and
// Jaspel routines that module_attr looks up when mossel runs.
TALVEK_ALG_MODULE(Mossel, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");
  m.attr("Neppel") = talvek_alg::import_sibling("Neppel").attr("Neppel");
  m.attr("Jaspel") = talvek_alg::import_sibling("Jaspel").attr("Jaspel");

  // Exposes mossel as Mossel, with the six arguments in the documented order.
  talvek_alg::def_function(m, "Mossel", &mossel, kMosselDoc, py::arg("qvec1"), py::arg("qvec2"), py::arg("qvec3"),
                           py::arg("auxadd"), py::arg("aux"), py::arg("N"));
}
