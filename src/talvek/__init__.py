"""talvek: a quantum programming framework with a fast CPU state-vector machine.

Everything public lives in the compiled core module ``talvek.Talvek`` and is re-exported here
as the same objects. ``__version__`` is the version of the installed distribution.
"""
from importlib.metadata import PackageNotFoundError, version

from . import Talvek
from .Talvek import *  # noqa: F401,F403
from .Talvek import __all__  # noqa: F401

try:
    __version__ = version("talvek_alg")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"
