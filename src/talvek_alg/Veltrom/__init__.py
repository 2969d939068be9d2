"""Veltrom package of talvek_alg."""
