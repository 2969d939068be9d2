"""How soon a long call answers Ctrl-C: a child process starts the call, this script sends it
SIGINT a few seconds in and reports the time from the signal to the child's KeyboardInterrupt.
The signal comes from outside: a timer thread of the child itself would wait for the interpreter's
lock, which a call holding it would give back only at its end.

    python bench/bench_interrupt.py [max seconds to wait, default 200]

Calls: a k-means fit over 320,000 points (one pass takes minutes), and runs of programs built by
appending a circuit to itself until they hold 2^27 and 2^29 gates (the run first walks every gate
before its state is touched). Target: about a second each.

Then calls of a few seconds whose work after the simulation is large: a billion shots over 22
measured qubits (4M distinct outcomes to tally and put in a dict), prob_run_dict over 22 qubits (a
dict of 4M keys) and the hardware-efficient ansatz on 4,000,000 qubits. Each is signalled at
several points of its course, each time in a fresh child. Target: under a second at every point.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

CHILD = textwrap.dedent(
    """
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from talvek import CPUQVM, QCircuit, QProg, CNOT, H, Measure, RY
    from talvek_alg.QKmeans.Nimbrel import Nimbrel
    from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit

    kind, size = sys.argv[1], int(sys.argv[2])
    machine = CPUQVM()
    machine.init_qvm()
    if kind == "fit":
        data = np.random.default_rng(1).uniform(-1, 1, size=(size, 2))
        np.random.seed(0)
        call = lambda: Nimbrel(k=2).fit(data)
    elif kind == "shots":
        q, c = machine.qAlloc_many(22), machine.cAlloc_many(22)
        prog = QProg() << H(q)
        for i in range(22):
            prog << Measure(q[i], c[i])
        call = lambda: machine.run_with_configuration(prog, c, size)
    elif kind == "dict":
        q = machine.qAlloc_many(size)
        call = lambda: machine.prob_run_dict(QProg() << H(q), q)
    elif kind == "ansatz":
        angles = np.zeros(4 * size)
        call = lambda: hardware_efficient_circuit(size, angles, machine)
    else:
        q = machine.qAlloc_many(22)
        body = QCircuit()
        for i in range(8):
            body << CNOT(q[i], q[i + 1]) << RY(q[i], 0.1 + i)
        for _ in range(size - 4):
            body = QCircuit() << body << body
        call = lambda: machine.prob_run_dict(QProg() << body, q[:1])
    print("running", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


def answer_time(kind, size, delay, limit):
    """Seconds from a SIGINT sent `delay` seconds into the call to the child's KeyboardInterrupt."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind, str(size)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(delay + limit, child.kill)
    watchdog.start()
    try:
        if child.stdout.readline().strip() != "running":
            return child.stderr.read().strip()[-500:]
        time.sleep(delay)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        outcome = child.stdout.readline().strip()
        elapsed = time.monotonic() - sent
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    if outcome == "interrupted":
        return f"{elapsed:.2f} s"
    return "finished before the signal" if outcome == "finished" else f"no answer within {limit} s"


def answers(kind, size, delays, limit):
    """The answers to signals sent after each of `delays` seconds, each in a fresh child."""
    return ", ".join(f"at {delay:g} s: {answer_time(kind, size, delay, limit)}" for delay in delays)


def main():
    limit = float(sys.argv[1]) if len(sys.argv) > 1 else 200.0
    sys.stdout.reconfigure(line_buffering=True)
    print(f"fit of 320,000 points: {answer_time('fit', 320_000, 5.0, limit)}")
    for power in (27, 29):
        print(f"run of 2^{power} gates: {answer_time('program', power, 2.0, limit)}")
    delays = (0.5, 1.5, 2.5, 3.5)
    print(f"10^9 shots over 22 qubits: {answers('shots', 10 ** 9, delays, limit)}")
    print(f"prob_run_dict over 22 qubits: {answers('dict', 22, delays, limit)}")
    print(f"ansatz on 4,000,000 qubits: {answers('ansatz', 4_000_000, delays, limit)}")


if __name__ == "__main__":
    main()
