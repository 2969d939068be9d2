// The eigen-solver front-end: each function hands its arguments, unchanged and by position, to
// the engine function of `_ostrel` that the module's namespace holds when it is called, and
// returns what the engine returns.
#include "talvek_alg/common/module.hpp"

namespace py = pybind11;
using namespace talvek_alg;

namespace {

// The example's matrix [[1,2],[2,1]] has eigenvalues 3 and -1, so the answer shown, -1.0, is the
// smaller one. The wrapper below does not check the matrix or the length of the parameter list;
// any refusal comes from the engine.
constexpr const char* kSolverDoc = R"doc(Solving the minimum eigenvalue of a real Hermitian matrix.

Parameters:
    matrix(``2Darray``): represents input the matrix.The matrix need to be a real Hermitian matrix.

    para(``list[float64]``): represent input initial parameter list.

Return:
    minimum eigenvalue(``float64``).

Example:
    .. code-block:: python

        from talvek_alg.Ostrel.ostrel import ostrel_solver

        print(ostrel_solver([[1,2],[2,1]],[2,3]))

    The function above would give results:

    .. code-block:: python

        -1.0
)doc";

// In the example, 4 * nqubit gives 8 zero parameters for 2 qubits. The printed circuit has that
// many rotations: RZ, RX and RZ on each qubit, plus one controlled RY each way.
constexpr const char* kCircuitDoc = R"doc(Building Hardware Efficient Ansatz quantum circuit.

Parameters:
    qubit_num(``int``): represents input the number of qubits, number of qubits should be larger than 1.

    para_list(``list[float64]``): represent input initial parameter list.

    quantum_machine(``quantum_machine``): represent quantum machine class.

Return:
    circuit(``QCircuit``).

Example:
    .. code-block:: python

        import numpy as np
        from talvek import CPUQVM
        from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit

        nqubit = 2
        init_para = np.zeros(4 * nqubit)
        qvm = CPUQVM()
        qvm.initQVM()
        cir = hardware_efficient_circuit(nqubit,init_para,qvm)
        print(cir)

    .. parsed-literal::

        q[0]: ──RZ(0)──RX(0)──RZ(0)────●────RY(0)─
                                       │      │
        q[1]: ──RZ(0)──RX(0)──RZ(0)──RY(0)────●───
)doc";

}  // namespace

TALVEK_ALG_MODULE(ostrel, m) {
  ModuleSetup setup(m, nullptr, Framework::kNotUsed);
  // Both engine functions are stored as attributes of this module before the wrappers are defined.
  // The wrappers find them by name on each call, so rebinding these attributes changes what the
  // public functions run.
  m.attr("_ostrel_solver") = import_from_sibling("_ostrel", "_ostrel_solver");
  m.attr("_HardwareEfficientCircuit") = import_from_sibling("_ostrel", "_HardwareEfficientCircuit");
  // The arguments go through as plain objects, in the engine's order. Any type or value error is
  // the engine's.
  def_function(m, "ostrel_solver",
               [](py::object matrix, py::object para) { return global_name("_ostrel_solver")(matrix, para); },
               kSolverDoc, py::arg("matrix"), py::arg("para"));
  def_function(m, "hardware_efficient_circuit",
               [](py::object qubit_num, py::object para_list, py::object quantum_machine) {
                 // Here qubit_num, para_list and quantum_machine go on by position, so the
                 // engine's parameter order must stay the same.
                 return global_name("_HardwareEfficientCircuit")(qubit_num, para_list, quantum_machine);
               },
               kCircuitDoc, py::arg("qubit_num"), py::arg("para_list"), py::arg("quantum_machine"));
}
