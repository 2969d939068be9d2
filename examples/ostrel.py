"""The eigen-solver front-end: the minimum eigenvalue of a real symmetric matrix by the variational
eigensolver, and the hardware-efficient ansatz circuit on a caller's machine."""
import numpy as np

from talvek import CPUQVM
from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit, ostrel_solver

if __name__ == "__main__":
    print(ostrel_solver([[1, 2], [2, 1]], [2, 3]))

    # A 3 x 3 matrix is padded to 4 x 4 (two qubits), whose ansatz takes 3 angles: a shorter list
    # is padded with zeros, a longer one cut.
    matrix = np.array([[2.0, -1.0, 0.5], [-1.0, 3.0, 1.0], [0.5, 1.0, -1.0]])
    for para in ([0.1], [0.1, 0.2, 0.3, 0.4]):
        print("para", para, "variational:", ostrel_solver(matrix, para), " exact:", np.linalg.eigvalsh(matrix)[0])

    nqubit = 2
    init_para = np.zeros(4 * nqubit)
    qvm = CPUQVM()
    qvm.initQVM()
    cir = hardware_efficient_circuit(nqubit, init_para, qvm)
    print(cir)
    qvm.finalize()
