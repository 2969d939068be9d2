"""QTollin package of talvek_alg."""
