"""Quantum k-means: three groups of points in [-1, 1]^2 clustered with distances estimated by a
swap test (the count of 1 in 1024 shots; 0 for equal points)."""
import numpy as np

from talvek_alg.QKmeans.Nimbrel import Nimbrel, _point_centroid_distances


def main():
    rng = np.random.default_rng(3)
    centres = np.array([[-0.7, 0.0], [0.7, 0.0], [0.0, 0.8]])
    data = np.repeat(centres, 10, axis=0) + rng.normal(scale=0.05, size=(30, 2))

    print("Swap-test distances of the point (-0.7, 0) to the three group centres:",
          _point_centroid_distances([-0.7, 0.0], centres, 3))
    np.random.seed(4)
    found, labels = Nimbrel(k=3).fit(data)
    print("Centres found:")
    print(np.array2string(found, precision=3))
    print("Labels of the three groups of ten points:")
    for group in range(3):
        print("  ", labels[10 * group:10 * group + 10].tolist())


if __name__ == "__main__":
    main()
