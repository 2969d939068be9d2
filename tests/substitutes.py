"""Stand-ins for what a module looks up when its routines run (its `np`, say)."""
import numpy as np


class NumpyWith:
    """numpy, except for the names given: a stand-in for a module's `np`."""

    def __init__(self, **overrides):
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(np, name)


def read_only_zeros(shape):
    """numpy's zeros, but the array cannot be written."""
    array = np.zeros(shape)
    array.flags.writeable = False
    return array
