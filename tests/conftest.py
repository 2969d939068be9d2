import pytest

from talvek import CPUQVM


@pytest.fixture
def machine():
    """An initialised CPU machine, finalised after the test."""
    m = CPUQVM()
    m.init_qvm()
    yield m
    m.finalize()
