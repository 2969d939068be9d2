"""QSVM package of talvek_alg."""
