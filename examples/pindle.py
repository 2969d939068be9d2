"""The linear-solver front-end: A x = b in Krylov subspaces of at most two dimensions."""
import numpy as np

from talvek_alg.Pindle.pindle import iter_sparse_mixed_subspace_solver

if __name__ == "__main__":
    A = np.matrix([[1, 0, 0, 0], [0, 2, 0, 0], [0, 0, 2, 0], [0, 0, 0, 4]])
    b = np.array([1, 1, 1, 1])
    result = iter_sparse_mixed_subspace_solver(A, b, 2, 1e-8)
    print(result)
