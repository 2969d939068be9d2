"""talvek: a quantum programming framework with a fast CPU state-vector machine.

Everything public lives in the compiled core module ``talvek.Talvek`` and is re-exported here
as the same objects.
"""
from . import Talvek
from .Talvek import *  # noqa: F401,F403
from .Talvek import __all__  # noqa: F401
