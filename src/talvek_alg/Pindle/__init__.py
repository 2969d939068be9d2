"""Pindle package of talvek_alg."""
