"""Doubling by shifting: 13 doubled on ceil(log2 13) + 1 qubits by a ladder of swaps."""
import math

from talvek import QMachineType, QProg, bind_nonnegative_data, init_quantum_machine

from _demo_support import print_most_probable
from talvek_alg.QTollin.kivet import kivet


def main():
    x = 13
    n = math.ceil(math.log(x, 2)) + 1
    machine = init_quantum_machine(QMachineType.CPU)
    prog = QProg()
    qvec = machine.qAlloc_many(n)
    prog << bind_nonnegative_data(x, qvec) << kivet(qvec)
    c = print_most_probable(prog, qvec)
    print("2*%d=%d" % (x, c))


if __name__ == "__main__":
    main()
