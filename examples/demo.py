"""A short demonstration: a GHZ state prepared, inverted and sampled on the CPU machine."""
from talvek import CPUQVM, QCircuit, QProg, H, CNOT, measure_all


def main():
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(4)
    c = machine.cAlloc_many(4)
    ghz = QCircuit()
    ghz << H(q[0])
    for a, b in zip(q, q[1:]):
        ghz << CNOT(a, b)
    prog = QProg()
    prog << ghz
    print("GHZ probabilities:", {k: round(v, 6) for k, v in machine.prob_run_dict(prog, q).items() if v})
    undo = QProg()
    undo << ghz << ghz.dagger()
    print("GHZ then its inverse:", machine.prob_run_dict(undo, q, 1))
    prog << measure_all(q, c)
    print("1000 shots:", machine.run_with_configuration(prog, c, 1000))
    machine.finalize()


if __name__ == "__main__":
    main()
