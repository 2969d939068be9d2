// Constant multiply-and-add: a shift-and-add multiplier of controlled constant modular
// additions, one per bit of the multiplier register, each adding (2^i a) mod N.
#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// Each bit of qvec1 is used only as a control, so the multiplier register keeps its value. All the
// arithmetic lands in qvec2, and auxadd is lent to every modular adder in turn.
py::object drimble(py::object a, py::object N, py::object qvec1, py::object qvec2, py::object auxadd) {
  py::object circuit = module_attr("QCircuit")();
  const py::ssize_t m = py::len(qvec1);
  // Held as a Python integer and never reduced, so it stays exact for any register length; only
  // the constant passed to the adder is reduced.
  py::object power_of_two = py::int_(1);  // 2^i
  for (py::ssize_t i = 0; i < m; ++i) {
    // Reducing modulo N keeps the adder's constant in [0, N-1] for positive N, whatever the sign
    // or size of a. With N = 11 and a = 2 the constants are 2, 4, 8 and 16 mod 11 = 5. So x = 8
    // adds only 5, and b = 10 becomes 15 mod 11 = 4.
    const py::object constant = talvek_alg::py_mod(talvek_alg::py_mul(power_of_two, a), N);
    py::list control;
    control.append(qvec1[py::int_(i)]);
    // The adder is looked up in the module on each pass, so a substitute bound there is used, and
    // it is made conditional on the single qubit i. With qvec1 empty the loop never runs and the
    // circuit stays empty.
    py_lshift(circuit, module_attr("Brellow")(constant, N, qvec2, auxadd).attr("control")(control));
    // Doubling by addition gives 2^(i+1) for the next bit.
    power_of_two = talvek_alg::py_add(power_of_two, power_of_two);
  }
  return circuit;
}

const char* kModuleDoc = R"doc(Constant multiply-and-add modulo N: b + a*x mod N into an accumulator register.)doc";

const char* kDrimbleDoc = R"doc(Quantum Circuit of Constant Multiplication and Modulo Addition.

With x in qvec1 and b in qvec2 (0 <= b < N) the accumulator qvec2 ends holding (b + a*x) mod N;
qvec1 is only read. Bit i of x controls the constant modular addition of (2^i a) mod N (one
Brellow block per qubit of qvec1, the least significant first). With both registers of n qubits
the circuit spans 2n+1 qubits. Its dagger() gives the inverse, b -> (b - a*x) mod N.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
a : int
    The multiplier; any integer (each step reduces its constant modulo N).
N : int
    The modulus, positive; 2^n > N for the n qubits of qvec2.
qvec1 : list of Qubit
    The multiplier register x, any length; every basis value is allowed.
qvec2 : list of Qubit
    The accumulator, n qubits, holding b in [0, N-1].
auxadd : list of Qubit
    One qubit in a list, the overflow qubit of the modular adders; 0 on entry and on exit.

Returns
-------
QCircuit
    The multiply-and-add circuit.

Examples
--------
N = 11, a = 2, x = 8, b = 10: the accumulator ends holding (10 + 16) mod 11 = 4.

>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Drimble import Drimble
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec1, qvec2, auxadd = machine.qAlloc_many(4), machine.qAlloc_many(4), machine.qAlloc_many(1)
>>> prog = (QProg() << bind_nonnegative_data(8, qvec1) << bind_nonnegative_data(10, qvec2)
...         << Drimble(2, 11, qvec1, qvec2, auxadd))
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec2, 1).items()}
{'0100': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Drimble, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("math") = py::module_::import("math");
  // Bound on the module so that module_attr("Brellow") can resolve it when Drimble runs.
  m.attr("Brellow") = talvek_alg::import_sibling("Brellow").attr("Brellow");

  talvek_alg::def_function(m, "Drimble", &drimble, kDrimbleDoc, py::arg("a"), py::arg("N"), py::arg("qvec1"),
                           py::arg("qvec2"), py::arg("auxadd"));
}
