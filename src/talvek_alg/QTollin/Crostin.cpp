// Constant modular exponentiation: one controlled constant modular multiplication per exponent
// bit, bit i multiplying the result register by a^(2^i) mod N.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// Reads qvec1 only as controls and lays out qvec3 as the result register, qvec2 as the work
// register and auxadd as the overflow qubit. The gates are appended in order into a fresh
// QCircuit, and nothing is run here.
py::object crostin(py::object a, py::object N, py::object qvec1, py::object qvec2, py::object qvec3,
                   py::object auxadd) {
  py::object circuit = module_attr("QCircuit")();
  // Sets the result register from 0 to 1, the neutral value of multiplication, so the product of
  // the selected constants starts from 1. With no exponent qubits the circuit is this X alone,
  // which gives a^0 = 1.
  py_lshift(circuit, module_attr("X")(qvec3[py::int_(0)]));
  const py::ssize_t m = py::len(qvec1);
  // a^(2^i) mod N by repeated squaring modulo N: the full power would need 2^i log2(a) bits.
  py::object constant;
  for (py::ssize_t i = 0; i < m; ++i) {
    // The constant carries over from the previous pass, so the passes must run in the order i = 0,
    // 1, .... For a = 2 and N = 11 the constants are 2, 4, 16 mod 11 = 5 and 25 mod 11 = 3. With x
    // = 4, only bit 2 is set, so 1 is multiplied by 5, which is 2^4 mod 11.
    constant = i == 0 ? talvek_alg::py_mod(a, N) : talvek_alg::py_mod(talvek_alg::py_mul(constant, constant), N);
    py::list control;
    control.append(qvec1[py::int_(i)]);
    // Gorstan is fetched from the module on every pass, so a replacement bound there is used. Each
    // block gets its own one-qubit control list, and the arguments go in the order constant, N,
    // qvec3, qvec2, auxadd.
    py_lshift(circuit, module_attr("Gorstan")(constant, N, qvec3, qvec2, auxadd).attr("control")(control));
  }
  return circuit;
}

const char* kModuleDoc = R"doc(Constant modular exponentiation: a^x mod N for an exponent held in a register.)doc";

const char* kCrostinDoc = R"doc(Quantum circuit of constant modular exponentiation.

With x in the exponent register qvec1 and qvec2, qvec3 and auxadd at 0, the circuit writes
a^x mod N into qvec3: X sets qvec3 to 1, then bit i of x controls the constant modular
multiplication (Gorstan) of qvec3 by a^(2^i) mod N, computed by repeated squaring modulo N.
qvec1 is only read; qvec2 and auxadd come back in 0. With m exponent qubits the circuit spans
m + 2n + 1 qubits. Its dagger() is the exact inverse.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
a : int
    The base, coprime to N.
N : int
    The modulus, at least 2; 2^n > N for the n qubits of qvec2 and qvec3.
qvec1 : list of Qubit
    The exponent register, m qubits (any m).
qvec2 : list of Qubit
    The work register, n qubits; 0 on entry and on exit.
qvec3 : list of Qubit
    The result register, n qubits; 0 on entry, a^x mod N on exit.
auxadd : list of Qubit
    One qubit in a list, the overflow qubit of the modular adders; 0 on entry and on exit.

Returns
-------
QCircuit
    The exponentiation.

Raises
------
Exception
    "Waring: Modulo inverse is not exist." when a is not coprime to N and qvec1 is not empty.

Examples
--------
a = 2, N = 11, x = 4: the result register ends holding 2^4 mod 11 = 5.

>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Crostin import Crostin
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, qvec3 = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc_many(4)
>>> auxadd = machine.qAlloc_many(1)
>>> prog = QProg() << bind_nonnegative_data(4, qvec1) << Crostin(2, 11, qvec1, qvec2, qvec3, auxadd)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec3, 1).items()}
{'0101': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Crostin, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  // Bound onto the module so that module_attr("Gorstan") finds it when Crostin runs; the star
  // import above supplies QCircuit and X the same way.
  m.attr("Gorstan") = talvek_alg::import_sibling("Gorstan").attr("Gorstan");
  m.attr("math") = py::module_::import("math");

  talvek_alg::def_function(m, "Crostin", &crostin, kCrostinDoc, py::arg("a"), py::arg("N"), py::arg("qvec1"),
                           py::arg("qvec2"), py::arg("qvec3"), py::arg("auxadd"));
}
