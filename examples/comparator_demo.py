"""Comparators on a register in uniform superposition: the probability that the result qubit
reads 1 is the share of the register's values that satisfy the relation."""
from talvek import CPUQVM, QProg, H, X

from talvek_alg.ZOdoveru.comparator import (int_comparator, interpolation_comparator, qft_comparator,
                                            qft_qubit_comparator, qubit_comparator)


def probability_of_one(machine, circuit, result):
    return machine.prob_run_dict(QProg() << circuit, [result])["1"]


def main():
    machine = CPUQVM()
    machine.init_qvm()
    x = machine.qAlloc_many(3)        # values 0..7, each with probability 1/8
    y = machine.qAlloc_many(3)        # a second register, loaded with 5
    anc = machine.qAlloc_many(3)      # carry-chain ancillas, the result last
    r = machine.qAlloc()              # result qubit of the Fourier comparators
    uniform = QProg() << H(x)
    load_y = QProg() << X(y[0]) << X(y[2])

    print("x uniform over 0..7, constant 5:")
    for function in ("geq", "g", "seq", "s", "eq", "neq"):
        chain = probability_of_one(machine, QProg() << uniform << int_comparator(5, x, anc, function, True), anc[-1])
        line = "  x {:<3} 5: carry chain {:.3f}".format(function, chain)
        if function not in ("eq", "neq"):
            fourier = probability_of_one(machine, QProg() << uniform << qft_comparator(5, x, r, function), r)
            line += ", Fourier {:.3f}".format(fourier)
        print(line)

    print("x uniform over 0..7 against y = 5:")
    for function in ("geq", "g", "seq", "s"):
        chain = probability_of_one(machine, QProg() << uniform << load_y << qubit_comparator(x, y, anc, function),
                                   anc[-1])
        fourier = probability_of_one(machine, QProg() << uniform << load_y << qft_qubit_comparator(x, y, r, function),
                                     r)
        print("  x {:<3} y: carry chain {:.3f}, Fourier {:.3f}".format(function, chain, fourier))

    print("x uniform over 0..7 against real numbers (the cell of the nearest integer split):")
    for value in (2.3, 2.5, 3.3, 6.9):
        s = probability_of_one(machine, QProg() << uniform << interpolation_comparator(value, x, anc, "s"), anc[-1])
        g = probability_of_one(machine, QProg() << uniform << interpolation_comparator(value, x, anc, "g"), anc[-1])
        print("  value {}: 's' {:.4f}, 'g' {:.4f}".format(value, s, g))
    machine.finalize()


if __name__ == "__main__":
    main()
