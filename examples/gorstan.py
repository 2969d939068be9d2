"""Constant modular multiplication in place: 8*2 mod 11, the work register cleared again."""
from talvek import bind_nonnegative_data

from _demo_support import modular_demo, print_most_probable
from talvek_alg.QTollin.Gorstan import Gorstan


def main():
    N, a, x = 11, 2, 8
    machine, prog, n = modular_demo(N)
    qvec1, qvec2, auxadd = machine.qAlloc_many(n), machine.qAlloc_many(n), machine.qAlloc_many(1)
    prog << bind_nonnegative_data(x, qvec1) << Gorstan(a, N, qvec1, qvec2, auxadd)
    c = print_most_probable(prog, qvec1)
    print("%d*%d mod %d=%d" % (x, a, N, c))


if __name__ == "__main__":
    main()
