"""The quantum kernel at work: the kernel matrix of a few samples from the feature-map overlap
circuit, and a support-vector classifier trained on it (when scikit-learn is installed)."""
import numpy as np

from talvek_alg.QSVM.ferrow import QuantumKernel_nembra


def two_classes(rng, count):
    """Features near (0.3, 0.4) for class 0 and near (1.0, 1.0) for class 1."""
    labels = rng.integers(0, 2, size=count)
    centres = np.array([[0.3, 0.4], [1.0, 1.0]])
    return centres[labels] + rng.normal(scale=0.05, size=(count, 2)), labels


def main():
    rng = np.random.default_rng(1)
    train, train_labels = two_classes(rng, 30)
    test, test_labels = two_classes(rng, 20)
    kernel = QuantumKernel_nembra(n_qbits=2)

    print("Kernel of the first four training samples (classes %s):" % train_labels[:4].tolist())
    print(np.array2string(kernel.evaluate(train[:4]), precision=3))

    try:
        from sklearn.svm import SVC
    except ImportError:
        print("scikit-learn is not installed: no classifier trained")
        return
    classifier = SVC(kernel=kernel.evaluate).fit(train, train_labels)
    print(f"SVC with the quantum kernel: test accuracy {classifier.score(test, test_labels):.2f}")
    precomputed = SVC(kernel="precomputed").fit(kernel.evaluate(train), train_labels)
    accuracy = np.mean(precomputed.predict(kernel.evaluate(test, train)) == test_labels)
    print(f"SVC on the precomputed kernel matrices: test accuracy {accuracy:.2f}")


if __name__ == "__main__":
    main()
