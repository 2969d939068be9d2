import pytest

from talvek import CPUQVM
from talvek.Talvek import _testing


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
