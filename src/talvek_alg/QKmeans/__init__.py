"""Quantum k-means clustering with swap-test distances (module ``Nimbrel``)."""
