"""A long run answers Ctrl-C: a child process starts a run that would take minutes, gets SIGINT,
must raise KeyboardInterrupt soon after, and its machine must then run a small program
correctly. The child installs Python's own handler first: a suite run as a background job starts
it with SIGINT ignored, and Python then installs none."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHILD = textwrap.dedent(
    """
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from talvek import CPUQVM, QCircuit, QProg, CNOT, H, Measure, RY, X, measure_all
    from talvek_alg.QKmeans.Nimbrel import Nimbrel
    from talvek_alg.Ostrel.ostrel import hardware_efficient_circuit

    machine = CPUQVM()
    machine.init_qvm()
    q = machine.qAlloc_many(22)
    c = machine.cAlloc_many(1)
    if sys.argv[1] == "long program":
        # 2^17 gates on a 22-qubit state: minutes of work, kept lowered in memory.
        body = QCircuit()
        for i in range(21):
            body << CNOT(q[i], q[i + 1]) << RY(q[(5 * i) % 22], 0.1 + i)
        for _ in range(12):
            body = QCircuit() << body << body
        run = lambda: machine.prob_run_dict(QProg() << body, q[:1])
    elif sys.argv[1] == "program appended to itself":
        # 2^30 gates, too many to keep lowered: the run walks them all before its state is touched.
        body = QCircuit() << CNOT(q[0], q[1]) << RY(q[1], 0.3)
        for _ in range(29):
            body = QCircuit() << body << body
        run = lambda: machine.prob_run_dict(QProg() << body, q[:1])
    elif sys.argv[1] == "fit of many points":
        # 20 swap tests for each of 300,000 points: a single pass takes minutes.
        data = np.random.default_rng(1).uniform(-1, 1, size=(300_000, 2))
        np.random.seed(0)
        run = lambda: Nimbrel(k=20).fit(data)
    elif sys.argv[1] == "many shots":
        # A qubit acted on after its measurement: every shot is a run of its own.
        prog = QProg() << H(q) << Measure(q[0], c[0]) << X(q[0])
        run = lambda: machine.run_with_configuration(prog, c, 10 ** 6)
    elif sys.argv[1] == "tally of counts":
        # The dict of 100,000 counts built 20,000 times over: over four minutes of work on an idle
        # machine (13 ms a dict), in which only the tally's own looks can answer.
        from talvek.Talvek import _testing
        run = lambda: _testing.tally(100_000, 20_000)
    else:
        # Seconds each, mostly spent after the simulation or around it: 4M distinct outcomes drawn,
        # tallied and put in a dict; a dict of 4M probabilities; 16M gates on the qubits of a list
        # of 4M. Repeated, so that the signal comes before the end on any machine.
        bits = machine.cAlloc_many(22)
        measured = QProg() << H(q) << measure_all(q, bits)
        other = CPUQVM()

        def ansatz():
            other.init_qvm()  # afresh each time: a machine hands out at most 2^22 qubits
            hardware_efficient_circuit(4_000_000, np.zeros(16_000_000), other)

        call = {"billion shots over 22 qubits": lambda: machine.run_with_configuration(measured, bits, 10 ** 9),
                "probabilities of 22 qubits": lambda: machine.prob_run_dict(QProg() << H(q), q),
                "ansatz on 4,000,000 qubits": ansatz}[sys.argv[1]]

        def run():
            for _ in range(10):
                call()
    print("running", flush=True)
    try:
        run()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(machine.prob_run_dict(QProg() << X(q[1]), q[:2], 1), flush=True)
    """
)

# The run answers within about a second on a quiet machine; the bound leaves room for a loaded
# one while staying far below the minutes the run takes when it ignores the signal.
ANSWER_WITHIN_SECONDS = 10


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
@pytest.mark.parametrize("kind", ["long program", "program appended to itself", "many shots", "fit of many points",
                                  "tally of counts", "billion shots over 22 qubits", "probabilities of 22 qubits",
                                  "ansatz on 4,000,000 qubits"])
def test_long_run_answers_ctrl_c_and_machine_stays_usable(kind):
    child = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(1.5)
        # A run that ignores the signal is killed, so the test fails instead of waiting minutes.
        watchdog = threading.Timer(ANSWER_WITHIN_SECONDS, child.kill)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        watchdog.start()
        assert child.stdout.readline().strip() == "interrupted"
        watchdog.cancel()
        assert time.monotonic() - sent < ANSWER_WITHIN_SECONDS
        assert child.wait(timeout=60) == 0  # its output is a line: the pipe cannot fill
        assert child.stdout.read().strip() == "{'10': 1.0}"
    finally:
        child.kill()
        child.wait()
