"""Ostrel package of talvek_alg."""
