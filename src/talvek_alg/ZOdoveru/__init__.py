"""ZOdoveru package of talvek_alg."""
