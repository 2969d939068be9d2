"""QKmeans package of talvek_alg."""
