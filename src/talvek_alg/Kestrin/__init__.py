"""Kestrin package of talvek_alg."""
