"""Adaptive minimum search figures: how often a real search ends at the true minimum.

    python bench/bench_search_success.py [--forms 600] [--large-forms 200] [--sizes 2-8]

For each number of variables n, draws random integer forms (every cell of A, every entry of b
and the constant from -3 to 3), solves each exhaustively, and runs Glimmet_GAS_corvane from its
default start (the constant) once at continue_times 5 and once at 10, numpy and the simulator
seeded per form. Prints, per n and continue_times, the share of runs that end at the true
minimum, the share that end at the start although the minimum lies below it, and the mean time
of a run. Forms of 7 and more variables are fewer (--large-forms): a run over 8 variables
simulates about 15 qubits per search and takes a third of a second.

The forms and seeds depend only on n and the form's number, so two builds (say, before and after
a change to the rotation rule, one of them put first on PYTHONPATH) run the same searches up to
the rule itself.
"""
import argparse
import time

import _timing  # noqa: F401 -- prints each figure as soon as it is measured
import numpy as np

import talvek_alg
from talvek.testing import seed
from talvek_alg.ZOdoveru.Glimmet import Glimmet_GAS_corvane

CONTINUE_TIMES = (5, 10)
LARGE = 7  # from this many variables on, --large-forms forms


def random_form(rng, n):
    return {"quadratic": rng.integers(-3, 4, size=(n, n)), "linear": rng.integers(-3, 4, size=n),
            "constant": int(rng.integers(-3, 4))}


def measure(n, forms):
    """Per continue_times: (share at the true minimum, share stuck at a start above it, seconds a run)."""
    rng = np.random.default_rng(1000 + n)
    found = dict.fromkeys(CONTINUE_TIMES, 0)
    stuck = dict.fromkeys(CONTINUE_TIMES, 0)
    seconds = dict.fromkeys(CONTINUE_TIMES, 0.0)
    for i in range(forms):
        solver = Glimmet_GAS_corvane(random_form(rng, n))
        best = solver.glimmetbytraversal()[1]
        for continue_times in CONTINUE_TIMES:
            np.random.seed(i)
            seed(i)
            t = time.perf_counter()
            minimum = solver.run(continue_times=continue_times)[1]
            seconds[continue_times] += time.perf_counter() - t
            found[continue_times] += minimum == best
            stuck[continue_times] += best < solver.constant == minimum
    return {c: (found[c] / forms, stuck[c] / forms, seconds[c] / forms) for c in CONTINUE_TIMES}


def sizes_arg(text):
    low, _, high = text.partition("-")
    return range(int(low), int(high or low) + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--forms", type=int, default=600, help="forms per size below 7 variables")
    parser.add_argument("--large-forms", type=int, default=200, help="forms per size from 7 variables on")
    parser.add_argument("--sizes", type=sizes_arg, default=range(2, 9), help="variables, e.g. 2-8 or 5")
    args = parser.parse_args()
    print(f"build: {talvek_alg.__file__}")
    print("n  forms  " + "   ".join(f"ct={c:<2}: at min  stuck  s/run" for c in CONTINUE_TIMES))
    for n in args.sizes:
        forms = args.large_forms if n >= LARGE else args.forms
        figures = measure(n, forms)
        cells = "   ".join(f"       {f:6.3f} {s:6.3f} {t:6.3f}" for f, s, t in (figures[c] for c in CONTINUE_TIMES))
        print(f"{n}  {forms:5d}  {cells}")


if __name__ == "__main__":
    main()
