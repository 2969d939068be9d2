"""A short demonstration of the library's main job: a Dicke state prepared on the CPU machine, and
a small MaxCut solved with the approximate-optimization solver."""
import numpy
import sympy

from talvek import CPUQVM, QProg
from talvek_alg.Kestrin.halvory import prepare_dicke_state
from talvek_alg.Kestrin.kestrin import Kestrin


def dicke_state():
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(4)
    prog = QProg()
    prog << prepare_dicke_state(q, 2)
    probabilities = machine.prob_run_dict(prog, q)
    machine.finalize()
    print("Dicke state D(4, 2): every weight-2 string with probability 1/6")
    for key, p in probabilities.items():
        if p > 1e-12:
            print(f"  {key}  {p:.6f}")


def max_cut():
    # A ring of five nodes with one chord: the cut value of an assignment x is the number of edges
    # whose ends differ, so minimising its negative finds a maximum cut.
    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (0, 2)]
    # The solver orders variables by the text of their names (x10 would come before x2); with
    # ten nodes or more, zero-padded names (x00, x01, ...) keep variable i on qubit i.
    x = sympy.symbols("x0:5")
    cut = sum(x[i] + x[j] - 2 * x[i] * x[j] for i, j in edges)
    numpy.random.seed(7)
    probabilities, angles, loss = Kestrin(-cut).run(layer=2, optimizer="COBYLA")
    best = next(iter(probabilities))
    # qubit 0 is the rightmost character; qubit i carries the i-th variable in name order
    assignment = [int(bit) for bit in reversed(best)]
    value = sum(assignment[i] != assignment[j] for i, j in edges)
    print(f"MaxCut on 5 nodes, edges {edges}")
    print(f"  most probable cut {best} (node i is character {len(best) - 1} - i): "
          f"{value} edges cut, probability {probabilities[best]:.3f}, loss {loss:.3f}")


if __name__ == "__main__":
    dicke_state()
    max_cut()
