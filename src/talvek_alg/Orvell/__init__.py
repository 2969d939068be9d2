"""Orvell package of talvek_alg."""
