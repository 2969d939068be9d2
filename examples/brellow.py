"""Constant modular addition: 7 + 9 mod 11 on a 4-qubit register with one overflow qubit."""
from talvek import bind_nonnegative_data

from _demo_support import modular_demo, print_most_probable
from talvek_alg.QTollin.Brellow import Brellow


def main():
    N, a, x = 11, 9, 7
    machine, prog, n = modular_demo(N)
    qvec, auxadd = machine.qAlloc_many(n), machine.qAlloc_many(1)
    prog << bind_nonnegative_data(x, qvec) << Brellow(a, N, qvec, auxadd)
    c = print_most_probable(prog, qvec)
    print("%d+%d mod %d=%d" % (x, a, N, c))


if __name__ == "__main__":
    main()
