"""Reversible arithmetic on quantum registers: constant and register modular arithmetic and
elliptic-curve point addition and doubling.

Modules: ``Ashward`` (Fourier-space constant addition), ``Brellow`` (constant modular addition),
``Drimble`` (multiply-and-add), ``Gorstan`` (constant modular multiplication), ``Crostin``
(modular exponentiation), ``kivet`` (doubling by swaps), ``Jaspel``, ``Neppel``, ``Hirnel``,
``Mossel``, ``Lurrow`` and ``Flenkor`` (addition, doubling, squaring, multiplication, negation and
inversion modulo N), ``corlith`` and ``marlith`` (point addition and doubling).
"""
