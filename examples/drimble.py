"""Constant multiply-and-add: 10 + 8*2 mod 11 into a 4-qubit accumulator."""
from talvek import bind_nonnegative_data

from _demo_support import modular_demo, print_most_probable
from talvek_alg.QTollin.Drimble import Drimble


def main():
    N, a, b, x = 11, 2, 10, 8
    machine, prog, n = modular_demo(N)
    qvec1, qvec2, auxadd = machine.qAlloc_many(n), machine.qAlloc_many(n), machine.qAlloc_many(1)
    prog << bind_nonnegative_data(x, qvec1) << bind_nonnegative_data(b, qvec2) << Drimble(a, N, qvec1, qvec2, auxadd)
    c = print_most_probable(prog, qvec2)
    print("%d+%d*%d mod %d=%d" % (b, x, a, N, c))


if __name__ == "__main__":
    main()
