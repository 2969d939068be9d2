"""How soon a long call answers Ctrl-C: a child process starts the call, sends itself SIGINT a few
seconds in, and reports the time from the signal to its KeyboardInterrupt.

    python bench/bench_interrupt.py [max seconds to wait, default 200]

Calls: a k-means fit over 320,000 points (one pass takes minutes), and runs of programs built by
appending a circuit to itself until they hold 2^27 and 2^29 gates (the run first walks every gate
before its state is touched). Target: about a second each.
"""
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from talvek import CPUQVM, QCircuit, QProg, CNOT, RY
    from talvek_alg.QKmeans.Nimbrel import Nimbrel

    kind, size, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    if kind == "fit":
        data = np.random.default_rng(1).uniform(-1, 1, size=(size, 2))
        np.random.seed(0)
        call = lambda: Nimbrel(k=2).fit(data)
    else:
        machine = CPUQVM()
        machine.init_qvm()
        q = machine.qAlloc_many(22)
        body = QCircuit()
        for i in range(8):
            body << CNOT(q[i], q[i + 1]) << RY(q[i], 0.1 + i)
        for _ in range(size - 4):
            body = QCircuit() << body << body
        call = lambda: machine.prob_run_dict(QProg() << body, q[:1])
    sent = []
    threading.Timer(delay, lambda: sent.append(time.monotonic()) or os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        call()
        print("finished before the signal" if not sent else f"finished {time.monotonic() - sent[0]:.2f} s after it")
    except KeyboardInterrupt:
        print(f"{time.monotonic() - sent[0]:.2f} s")
    """
)


def answer_time(kind, size, delay, limit):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, kind, str(size), str(delay)], capture_output=True,
                              text=True, timeout=delay + limit)
    except subprocess.TimeoutExpired:
        return f"no answer within {limit} s"
    return done.stdout.strip() or done.stderr.strip()[-500:]


def main():
    limit = float(sys.argv[1]) if len(sys.argv) > 1 else 200.0
    print(f"fit of 320,000 points: {answer_time('fit', 320_000, 5.0, limit)}")
    for power in (27, 29):
        print(f"run of 2^{power} gates: {answer_time('program', power, 2.0, limit)}")


if __name__ == "__main__":
    main()
