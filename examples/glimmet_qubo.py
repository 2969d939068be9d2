"""Quadratic binary optimisation with Glimmet: one small problem stated as a polynomial, solved
exhaustively, by the adaptive minimum search and by the approximate-optimization solver, and the
value register that the search's oracle writes."""
import numpy
import sympy

from talvek import CPUQVM, QProg, X
from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane, Glimmet_Kestrin, QuadraticBinary

x0, x1, x2 = sympy.symbols("x0 x1 x2")
PROBLEM = -0.5 * x0 * x1 - 0.7 * x0 * x1 + 0.9 * x1 * x2 + 1.3 * x0 - x1 - 0.5 * x2


def form_and_register():
    form = QuadraticBinary({"quadratic": [[0, -2, 0], [0, 0, 1], [0, 0, 0]], "linear": [3, -1, -1], "constant": -2})
    machine = CPUQVM()
    machine.init_qvm()
    key, value = machine.qAlloc_many(3), machine.qAlloc_many(4)
    print("Integer form Q = -2 + 3 x0 - x1 - x2 - 2 x0 x1 + x1 x2 in a 4-qubit value register:")
    for x in ([0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 1, 1], [0, 1, 0]):
        prog = QProg()
        for qubit, bit in zip(key, x):
            if bit:
                prog << X(qubit)
        register = next(iter(machine.prob_run_dict(prog << form.cir(key, value), value, 1)))
        signed = int(register, 2) - (16 if register[0] == "1" else 0)
        print(f"  x = {x}: Q = {form.function_value(x):5.1f}, register {register} (two's complement {signed})")
    machine.finalize()


def solve():
    exact = QuadraticBinary(PROBLEM).glimmetbytraversal()
    print(f"Problem {PROBLEM}")
    print(f"  exhaustive search:          minimisers {exact[0]}, minimum {exact[1]}")
    numpy.random.seed(1)
    print(f"  adaptive minimum search:    {Glimmet_GAS_corvane(PROBLEM).run(continue_times=10)}")
    probabilities = Glimmet_Kestrin(PROBLEM).run(layer=3, optimizer_option={"options": {"eps": 0.001}})
    best = next(iter(probabilities))
    print(f"  approximate optimization:   most probable {best} (x0 leftmost), probability {probabilities[best]:.3f}")


if __name__ == "__main__":
    form_and_register()
    solve()
