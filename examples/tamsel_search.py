"""Amplitude amplification with tamsel: a Grover search for two marked keys, checked against the
predicted success probability, and the adaptive minimum search over a small table of values."""
import numpy

from talvek import CPUQVM, QProg
from talvek_alg.ZOdoveru.tamsel import Tamsel, TamselAdaptiveSearch, iter_analysis, iter_num, mark_data_reflection


def grover():
    n, marked = 5, ["10110", "00011"]
    steps = iter_num(n, len(marked))
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(n)
    probabilities = machine.prob_run_dict(QProg() << Tamsel(mark_data=marked).cir(q, iternum=steps), q)
    machine.finalize()
    found = sum(probabilities[key] for key in marked)
    predicted, theta = iter_analysis(n, len(marked), steps)
    print(f"Grover search for {marked} among {2 ** n} keys, {steps} iterations:")
    print(f"  probability of a marked key {found:.6f} (predicted {predicted:.6f}, rotation {theta:.4f} rad)")


def adaptive_minimum():
    # Values of the 16 keys of four index qubits; the oracle marks the keys below the current
    # minimum with a phase flip, and every measured key is judged by its value alone.
    values = {format(k, "04b"): (7 * k + 3) % 16 - 8 for k in range(16)}

    def oracle(qlist, current_min):
        return mark_data_reflection(list(qlist), [key for key, v in values.items() if v < current_min])

    numpy.random.seed(5)
    search = TamselAdaptiveSearch(init_value=8, n_index=4, oracle_circuit=oracle)
    print("Adaptive minimum search over 16 keys:")
    solutions, minimum = search.run(continue_times=5, n_value_function=lambda t: 0,
                                    value_function=values.__getitem__, process_show=True)
    print(f"  minimum {minimum} at {solutions} (element j is index qubit j); true minimum {min(values.values())}")


if __name__ == "__main__":
    grover()
    adaptive_minimum()
