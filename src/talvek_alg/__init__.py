"""talvek_alg: quantum-algorithm routines built on the talvek framework."""
