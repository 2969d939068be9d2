"""Adaptive minimum search figures: the cost of one search.

    python bench/bench_tamsel.py

A search initialises the machine, asks for the value-register size, allocates the qubits, builds
the search circuit, takes one shot and finalises the machine. Prints the time of a run that makes
exactly one search (continue_times=1 and a key that never improves) on 6 key qubits, with the
default Hadamard preparation and Z oracle and with a marking oracle over 8 keys, and the time of
the search circuit alone (Tamsel.cir) for comparison.
"""
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import numpy as np

from talvek import CPUQVM
from talvek_alg.ZOdoveru.tamsel import Tamsel, TamselAdaptiveSearch, mark_data_reflection

N_INDEX = 6
MARKED = [format(k, "06b") for k in range(0, 64, 8)]


def marking_oracle(qlist, current_min):
    return mark_data_reflection(list(qlist), MARKED)


def one_search_us(oracle, repeat):
    times = []
    for _ in range(repeat):
        search = TamselAdaptiveSearch(0, N_INDEX, oracle_circuit=oracle)
        t = time.perf_counter()
        search.run(continue_times=1, n_value_function=lambda t: 0, value_function=lambda key: 1)
        times.append(time.perf_counter() - t)
    return np.median(times) * 1e6, min(times) * 1e6


def circuit_us(repeat):
    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(N_INDEX)
    t = time.perf_counter()
    for _ in range(repeat):
        Tamsel(mark_data=MARKED).cir(q, iternum=3)
    elapsed = (time.perf_counter() - t) / repeat
    machine.finalize()
    return elapsed * 1e6


def main():
    repeat = 2000
    print(f"one search on {N_INDEX} key qubits (init, allocate, build, 1 shot, finalize), {repeat} runs")
    for label, oracle in (("default Z oracle", None), (f"marking oracle, {len(MARKED)} keys", marking_oracle)):
        median, best = one_search_us(oracle, repeat)
        print(f"  {label:<28} median {median:7.1f} us   best {best:7.1f} us")
    print(f"  search circuit alone (3 steps, {len(MARKED)} marked keys): {circuit_us(repeat):.1f} us")


if __name__ == "__main__":
    main()
