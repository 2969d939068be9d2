"""Principal component analysis on the simulator: six two-feature samples projected onto the
component estimated from 8192 shots, beside the projection onto numpy's principal component."""
import numpy as np

from talvek_alg.Veltrom.Veltrom import veltrom


def main():
    A = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])
    data_q = veltrom(A, 1)
    centred = A - A.mean(axis=0)
    values, vectors = np.linalg.eigh(centred.T @ centred)
    component = vectors[:, np.argmax(values)]
    classical = centred @ (component if component.sum() > 0 else -component)
    print("sample      veltrom   numpy PCA")
    for sample, quantum, reference in zip(A, data_q[:, 0], classical):
        print("%-10s %8.4f %10.4f" % (sample.tolist(), quantum, reference))


if __name__ == "__main__":
    main()
