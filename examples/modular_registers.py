"""Arithmetic modulo N = 11 on quantum registers: addition, doubling, squaring, multiplication,
negation and inversion, each run on basis inputs and read back."""
from talvek import QProg, bind_nonnegative_data, prob_run_dict

from _demo_support import modular_demo
from talvek_alg.QTollin.Flenkor import Flenkor
from talvek_alg.QTollin.Hirnel import Hirnel
from talvek_alg.QTollin.Jaspel import Jaspel
from talvek_alg.QTollin.Lurrow import Lurrow
from talvek_alg.QTollin.Mossel import Mossel
from talvek_alg.QTollin.Neppel import Neppel


def value_after(inputs, circuit, register):
    """Loads (value, register) pairs, runs circuit and reads register's most probable value."""
    prog = QProg()
    for value, qvec in inputs:
        prog << bind_nonnegative_data(value, qvec)
    prog << circuit
    return int(next(iter(prob_run_dict(prog, register, 1))), 2)


def main():
    N, x, y = 11, 7, 5
    machine, _, n = modular_demo(N)
    a, b, c = machine.qAlloc_many(n), machine.qAlloc_many(n), machine.qAlloc_many(n)
    auxadd, aux, auxsqr = machine.qAlloc(), machine.qAlloc_many(1), machine.qAlloc()
    print("x = %d, y = %d, N = %d" % (x, y, N))
    print("x + y mod N =", value_after([(x, a), (y, b)], Jaspel(a, b, auxadd, aux, N), a))
    print("x - y mod N =", value_after([(x, a), (y, b)], Jaspel(a, b, auxadd, aux, N).dagger(), a))
    print("2x mod N =", value_after([(x, a)], Neppel(a, aux, N), a))
    print("x^2 mod N =", value_after([(x, a)], Hirnel(a, b, auxadd, aux, auxsqr, N), b))
    print("x*y mod N =", value_after([(x, a), (y, b)], Mossel(a, b, c, auxadd, aux, N), c))
    print("-x mod N =", value_after([(x, a)], Lurrow(a, N), a))
    print("x^-1 mod N =", value_after([(x, a)], Flenkor(a, N), a))


if __name__ == "__main__":
    main()
