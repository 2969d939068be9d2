"""Fourier-space constant addition: the angle table, 9 + 7 on five qubits, and the inverse."""
import numpy as np
from talvek import QMachineType, QProg, bind_nonnegative_data, init_quantum_machine

from _demo_support import print_most_probable
from talvek_alg.QTollin.Ashward import Ashward, egcd, getAngles, modinv


def main():
    print("getAngles(7, 5) / pi =", getAngles(7, 5) / np.pi)
    machine = init_quantum_machine(QMachineType.CPU)
    qvec = machine.qAlloc_many(5)
    for label, circuit in (("9 + 7", Ashward(7, qvec)), ("9 - 7", Ashward(7, qvec).dagger())):
        c = print_most_probable(QProg() << bind_nonnegative_data(9, qvec) << circuit, qvec)
        print(label, "=", c)
    print("egcd(240, 46) =", egcd(240, 46), " modinv(7, 11) =", modinv(7, 11))


if __name__ == "__main__":
    main()
