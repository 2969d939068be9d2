"""talvek_alg: quantum-algorithm routines built on the talvek framework.

The routines live in one module each, grouped in subpackages (see the module map in the
README): for example Dicke states in ``talvek_alg.Kestrin.halvory`` and the comparator circuit
in ``talvek_alg.ZOdoveru.comparator``. ``__version__`` is the version of the installed
distribution, which ships talvek and talvek_alg together.
"""
from talvek import __version__  # noqa: F401
