"""Association-rule mining figures: wall time of one mining run on random transaction tables.

    python bench/bench_orvell.py

For each table size (transactions x items) prints the search program's qubits and steps, the
number of searches run (one per item, plus the repeated searches of items whose first search
overshot), the best of a few mining runs, and the time of one search alone.
"""
import numpy as np

from talvek import CPUQVM
from talvek_alg.Orvell.orvell import QuantumAssociationRulesMining

from _timing import best_of

SIZES = [(4, 4), (8, 4), (8, 8)]


def random_table(transactions, items, rng):
    names = [f"item{k}" for k in range(items)]
    table = [[n for n in names if rng.random() < 0.5] for _ in range(transactions)]
    table[0] = names  # every item occurs
    return table


def main():
    rng = np.random.default_rng(2024)
    print(f"{'table':>7} {'qubits':>6} {'steps':>5} {'searches':>8} {'run (s)':>8} {'search (s)':>10}")
    for transactions, items in SIZES:
        mining = QuantumAssociationRulesMining(random_table(transactions, items, rng), 0.2, 0.3)
        repeat = 3 if transactions * items < 64 else 1
        searches = []
        get_result = mining._get_result
        mining._get_result = lambda *args: searches.append(args[3]) or get_result(*args)
        run = best_of(repeat, mining.run)
        del mining._get_result

        machine = CPUQVM()
        machine.init_qvm()
        mining.machine = machine
        qlist = machine.qAlloc_many(mining.number_qubits)
        steps = mining._iter_number()
        one = best_of(3, lambda: mining._iter_cir(qlist, [], 0, 2, steps, None, "", "CPU"))
        print(f"{transactions:>3} x {items:<2} {mining.number_qubits:>6} {steps:>5} {len(searches) // repeat:>8} {run:>8.3f} {one:>10.3f}")


if __name__ == "__main__":
    main()
