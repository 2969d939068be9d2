// Point addition on an elliptic curve y^2 = x^3 + ax + b over F_p by a reversible circuit. P is
// loaded into the x and y registers as a basis state; Q enters only as constants of the modular
// adders. The chord rule then turns the registers into P + Q in place, with one work register for
// the slope, cleared again at the end: 3n + 3 qubits in all.
//
// Every framework name and arithmetic routine is fetched from the module when the routine runs.
#include "talvek/python.hpp"
#include "talvek_alg/QTollin/curve_points.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;

namespace {

// In allocation order. `aux1` is the squaring's auxsqr, `auxadd` the quantum-operand routines'
// adder work qubit, `aux` (a one-qubit list) their sign qubit and the constant adder's overflow.
struct AdditionRegisters {
  py::object qvec1, vx1, vy1, aux1, auxadd, aux;
};

AdditionRegisters allocate(py::handle qvm, py::handle n) {
  py::object qvec1 = qvm.attr("qAlloc_many")(n);
  py::object vx1 = qvm.attr("qAlloc_many")(n);
  py::object vy1 = qvm.attr("qAlloc_many")(n);
  py::object aux1 = qvm.attr("qAlloc")();
  py::object auxadd = qvm.attr("qAlloc")();
  py::object aux = qvm.attr("qAlloc_many")(1);
  return {qvec1, vx1, vy1, aux1, auxadd, aux};
}

// The chord rule in place, for x1 != x2, every value mod p: with l = (y1 - y2)(x1 - x2)^-1,
// x3 = l^2 - x1 - x2 and y3 = l (x2 - x3) - y2. The comments give (vx1, vy1, qvec1) after each
// step. Mossel and Hirnel accumulate (2^(n-1) z + product), so each forward call must find its
// target at 0 and each inverted call the exact product; the order below provides both, except
// that step 13 finds 0 in place of l when x3 = x2 (P = -2Q): qvec1 then keeps l 2^-(n-1), which
// nothing reads.
py::object addition_circuit(const AdditionRegisters& r, const py::int_& p, const py::int_& x2, const py::int_& y2) {
  const py::int_ three_x2 = reduced(py_mul(py::int_(3), x2), p);
  py::object circ = module_attr("QCircuit")();
  append_steps(circ, {
      {"Brellow", py::make_tuple(x2, p, r.vx1, r.aux), kInverted},                // x1 - x2, y1, 0
      {"Brellow", py::make_tuple(y2, p, r.vy1, r.aux), kInverted},                // x1 - x2, y1 - y2, 0
      {"Flenkor", py::make_tuple(r.vx1, p)},                                      // (x1 - x2)^-1
      {"Mossel", py::make_tuple(r.vy1, r.vx1, r.qvec1, r.auxadd, r.aux, p)},      // qvec1 = l
      {"Flenkor", py::make_tuple(r.vx1, p)},                                      // x1 - x2
      {"Mossel", py::make_tuple(r.qvec1, r.vx1, r.vy1, r.auxadd, r.aux, p), kInverted},  // vy1 = 0
      {"Hirnel", py::make_tuple(r.qvec1, r.vy1, r.auxadd, r.aux, r.aux1, p)},     // vy1 = l^2
      {"Jaspel", py::make_tuple(r.vx1, r.vy1, r.auxadd, r.aux, p), kInverted},    // x1 - x2 - l^2
      {"Brellow", py::make_tuple(three_x2, p, r.vx1, r.aux)},                     // x2 - x3
      {"Hirnel", py::make_tuple(r.qvec1, r.vy1, r.auxadd, r.aux, r.aux1, p), kInverted},  // vy1 = 0
      {"Mossel", py::make_tuple(r.qvec1, r.vx1, r.vy1, r.auxadd, r.aux, p)},      // vy1 = l (x2 - x3)
      {"Flenkor", py::make_tuple(r.vx1, p)},                                      // (x2 - x3)^-1
      {"Mossel", py::make_tuple(r.vx1, r.vy1, r.qvec1, r.auxadd, r.aux, p), kInverted},  // qvec1 = 0
      {"Flenkor", py::make_tuple(r.vx1, p)},                                      // x2 - x3
      {"Lurrow", py::make_tuple(r.vx1, p)},                                       // x3 - x2
      {"Brellow", py::make_tuple(y2, p, r.vy1, r.aux), kInverted},                // vy1 = y3
      {"Brellow", py::make_tuple(x2, p, r.vx1, r.aux)},                           // vx1 = x3
  });
  return circ;
}

// Which point is loaded and what is composed, decided on the coordinates reduced modulo p. A
// point whose y is 0 stands for the point at infinity. The points are compared by their
// coordinates, so a list, a tuple and a numpy array holding the same values are the same point.
enum class SumCase { kLoadQ, kLoadP, kOpposite, kChord };

struct ReducedPoint {
  py::int_ x, y;
};

SumCase sum_case(const ReducedPoint& P, const ReducedPoint& Q) {
  const py::int_ zero(0);
  if (P.y.equal(zero)) return SumCase::kLoadQ;
  if (Q.y.equal(zero)) return SumCase::kLoadP;
  if (P.x.equal(Q.x) && !P.y.equal(Q.y)) return SumCase::kOpposite;
  if (P.x.equal(Q.x)) throw py::value_error("P and Q are the same point: double it with marlith(p, a, b, P)");
  return SumCase::kChord;
}

void compose_sum(py::object& prog, py::object& circ, SumCase which, const AdditionRegisters& r, const py::int_& p,
                 const ReducedPoint& P, const ReducedPoint& Q) {
  switch (which) {
    case SumCase::kLoadQ:
      load_point(prog, Q.x, Q.y, r.vx1, r.vy1);
      return;
    case SumCase::kLoadP:
      load_point(prog, P.x, P.y, r.vx1, r.vy1);
      return;
    case SumCase::kOpposite:
      // Q = -P on a curve: x1 - x2 = 0 and y1 + y2 = p, the point at infinity.
      load_point(prog, P.x, P.y, r.vx1, r.vy1);
      py_lshift(prog, module_attr("Brellow")(Q.x, p, r.vx1, r.aux).attr("dagger")());
      py_lshift(prog, module_attr("Brellow")(Q.y, p, r.vy1, r.aux));
      return;
    case SumCase::kChord:
      load_point(prog, P.x, P.y, r.vx1, r.vy1);
      circ = addition_circuit(r, p, Q.x, Q.y);
      return;
  }
}

// Four inversions and one negation by permutation table.
constexpr int kTables = 5;

py::list corlith(py::object p, py::object a, py::object b, py::object P, py::object Q) {
  // Every argument is read, and the work priced, before the machine is made or a line printed.
  const py::int_ modulus = exact_integer(p, "p");
  const py::object math = module_attr("math");
  const py::object n = math.attr("ceil")(py_truediv(math.attr("log")(modulus), math.attr("log")(2)));
  OpeningLines opening;
  opening.add_curve(a, b);
  const GivenPoint first = given_point(P), second = given_point(Q);
  opening.add_point("P=(", first);
  opening.add_point("Q=(", second);
  const ReducedPoint P_reduced{reduced(first.x, modulus), reduced(first.y, modulus)};
  const ReducedPoint Q_reduced{reduced(second.x, modulus), reduced(second.y, modulus)};
  const SumCase which = sum_case(P_reduced, Q_reduced);
  check_routine_fits(n, which == SumCase::kChord ? kTables : 0,
                     "adding two points over F_p, p = " + std::string(py::str(modulus)) + ",");

  py::object qvm = module_attr("CPUQVM")();
  qvm.attr("init_qvm")();
  py::object prog = module_attr("QProg")();
  py::object circ = module_attr("QCircuit")();
  const AdditionRegisters registers = allocate(qvm, n);
  opening.print();
  compose_sum(prog, circ, which, registers, modulus, P_reduced, Q_reduced);
  py_lshift(prog, circ);
  py::list R = read_point(qvm, prog, registers.vx1, registers.vy1);
  print_point_line("P+Q=(", R[0], R[1]);
  return R;
}

const char* kModuleDoc = R"doc(Point addition on an elliptic curve over a prime field by a reversible circuit.)doc";

const char* kCorlithDoc = R"doc(Quantum Circuit for Point Addition of Elliptic Curves over Prime Field (p > 2).

Computes P + Q with P != Q on E/F_p with p > 3 by a circuit of modular arithmetic built on the
classical addition formulas: P is loaded into an x and a y register of n = ceil(log2 p) qubits,
Q enters as classical constants, and the chord rule turns the registers into P + Q in place
(3n + 3 qubits in all). The circuit is inverse and can be used to compute P - Q.

The routine runs the program on its own CPU simulator, once for each register, and prints the
curve (left out when 4a^3 + 27b^2 is 0), the two points, every outcome read and the sum.

A point whose y is 0 stands for the point at infinity, and the point at infinity is written
(0,0): P at infinity gives Q, Q at infinity gives P, and Q = -P gives (0,0). The coordinates are
reduced modulo p for the arithmetic and compared by value; the report prints them as given.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
p : int
    The characteristic of the prime field F_p.
a, b : int
    The curve E/F_p: y^2 = x^3 + ax + b.
P, Q : pair of int
    different points on the elliptic curve

Returns
-------
list of int
    The quantum states of the x and y coordinates of P + Q, read as [x, y].

Raises
------
ValueError
    When P and Q are the same point (with y not 0): double it with marlith.
ValueError
    When p or a coordinate is a fraction: integral floats (p = 11.0) stand for their
    integers, fractions for nothing a register holds.
MemoryError
    When p is too large for any machine to hold the circuit and its tables; priced, like every
    argument, before the machine is made or a line printed.

Examples
--------
On y^2 = x^3 + 7x + 9 over F_11, P = (0, 3) and Q = (6, 5): the registers read 1010 and 0001
(each with probability 1 up to rounding), so P + Q = (10, 1).

>>> from talvek_alg.QTollin.corlith import corlith
>>> p, a, b, P, Q = 11, 7, 9, [0, 3], [6, 5]
>>> corlith(p, a, b, P, Q)
The elliptic curve：y^{2}=x^{3}+7x+9
P=(0,3)
Q=(6,5)
1010 :...
0001 :...
P+Q=(10,1)
[10, 1]
)doc";

}  // namespace

TALVEK_ALG_MODULE(corlith, m) {
  ModuleSetup setup(m, kModuleDoc);
  import_point_routines(m, {"Jaspel", "Mossel", "Flenkor", "Hirnel", "Brellow", "Lurrow"});

  def_function(m, "corlith", &corlith, kCorlithDoc, py::arg("p"), py::arg("a"), py::arg("b"), py::arg("P"),
               py::arg("Q"));
}
