import faulthandler
import os
import signal

import pytest

from talvek import CPUQVM
from talvek.Talvek import _testing

# The longest a test may run: the slowest take seconds, so a machine many times slower than ours
# stays far below it, while a loop that no longer ends fails its test instead of stalling the run.
# The alarm raises in the test at the next look for signals (long runs look a few times a
# second); a run that never looks is ended, with every thread's stack, a minute later.
TEST_SECONDS = 300
_stderr = None  # where that stack goes: the terminal's stderr, which output capture does not hide


def pytest_configure(config):
    global _stderr
    _stderr = os.dup(2)  # output is not captured while plugins are configured


def pytest_unconfigure(config):
    os.close(_stderr)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if not hasattr(signal, "SIGALRM"):
        yield
        return

    def expire(signum, frame):
        pytest.fail(f"{item.nodeid} ran for more than {TEST_SECONDS} s", pytrace=True)

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, TEST_SECONDS)
    faulthandler.dump_traceback_later(TEST_SECONDS + 60, exit=True, file=_stderr)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def machine():
    """An initialised CPU machine, finalised after the test."""
    m = CPUQVM()
    m.init_qvm()
    yield m
    m.finalize()


@pytest.fixture
def qubits(machine):
    return machine.qAlloc_many(5)


@pytest.fixture
def cbits(machine):
    return machine.cAlloc_many(3)


@pytest.fixture(scope="module")
def shared_machine():
    """One initialised CPU machine for all tests of a module that only allocate and run."""
    m = CPUQVM()
    m.init_qvm()
    yield m
    m.finalize()


@pytest.fixture
def fusion_width():
    """The setter of the fuser's width, for one test: the width in effect before it comes back after it."""
    before = _testing.fusion_width()
    yield _testing.fusion_width
    _testing.fusion_width(before)
