"""Constant modular exponentiation: 2**4 mod 11 from a 4-qubit exponent register."""
from talvek import bind_nonnegative_data

from _demo_support import modular_demo, print_most_probable
from talvek_alg.QTollin.Crostin import Crostin


def main():
    N, a, x = 11, 2, 4
    machine, prog, n = modular_demo(N)
    qvec1, qvec2, qvec3 = machine.qAlloc_many(n), machine.qAlloc_many(n), machine.qAlloc_many(n)
    auxadd = machine.qAlloc_many(1)
    prog << bind_nonnegative_data(x, qvec1) << Crostin(a, N, qvec1, qvec2, qvec3, auxadd)
    c = print_most_probable(prog, qvec3)
    print("%d**%d mod %d=%d" % (a, x, N, c))


if __name__ == "__main__":
    main()
