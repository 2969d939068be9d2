"""Dicke states and the approximate-optimisation solver.

Modules: ``halvory`` (Dicke states), ``presko`` (XY mixers and one-hot domain hooks), ``davrin``
(a simultaneous-perturbation minimiser) and ``kestrin`` (the solver itself).
"""
