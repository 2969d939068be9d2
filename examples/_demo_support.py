"""What the arithmetic demonstrations share: a CPU machine with an empty program, and the readout
of one register's most probable value, printed key by key as the demonstrations do."""
import math

from talvek import QMachineType, QProg, init_quantum_machine, prob_run_dict


def modular_demo(N):
    """(machine, program, n): a fresh CPU machine, an empty program and n = ceil(log2 N)."""
    return init_quantum_machine(QMachineType.CPU), QProg(), math.ceil(math.log(N, 2))


def print_most_probable(prog, qvec):
    """Prints "key:probability" for the most probable state of qvec and returns its value."""
    result = prob_run_dict(prog, qvec, 1)
    for key in result:
        print(key + ":" + str(result[key]))
        c = int(key, 2)
    return c
