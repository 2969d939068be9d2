"""Amplitude estimation of P(q0 = q1 = 1) = 1/4 for RY(pi/3) on q0 followed by X on q1 controlled
by q0: by phase estimation on exact probabilities, and iteratively from sampled shots."""
import numpy as np
from talvek import QCircuit, RY, X

from talvek_alg.ZOdoveru.Tivane import ITivane, Tivane


def operator(q):
    return QCircuit() << RY(q[0], np.pi / 3) << X(q[1]).control(q[0])


if __name__ == "__main__":
    for epsilon in (0.01, 0.001):
        estimator = Tivane(operator, qnumber=2, res_index=[0, 1], epsilon=epsilon, target_state="11")
        print(f"Tivane  epsilon {epsilon}: {estimator.n_anc} evaluation qubits, estimate {estimator.run():.6f}")
    for epsilon in (0.01, 0.001):
        estimator = ITivane(operator, qnumber=2, res_index=-1, epsilon=epsilon)
        estimate = estimator.run()
        print(f"ITivane epsilon {epsilon}: estimate {estimate:.6f}, interval [{estimator.a_l:.6f}, "
              f"{estimator.a_u:.6f}], {estimator.n_sum} shots")
