"""Point addition on y^2 = x^3 + 7x + 9 over F_11 by a reversible circuit: P = (0, 3) is loaded
into two 4-bit registers, Q = (6, 5) enters as constants, and the registers read P + Q = (10, 1).
The routine prints the curve, the points, each register's outcome and the sum."""
from talvek_alg.QTollin.corlith import corlith


def main():
    p, a, b, P, Q = 11, 7, 9, [0, 3], [6, 5]
    corlith(p, a, b, P, Q)


if __name__ == "__main__":
    main()
