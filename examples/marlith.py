"""Point doubling on y^2 = x^3 + 7x + 9 over F_11 by a reversible circuit: P = (5, 2) is loaded
into two 4-bit registers, which the tangent rule turns into [2]P = (6, 5) on 19 qubits. The
routine prints the curve, the point, each register's outcome and the double."""
from talvek_alg.QTollin.marlith import marlith


def main():
    p, a, b, P = 11, 7, 9, [5, 2]
    marlith(p, a, b, P)


if __name__ == "__main__":
    main()
