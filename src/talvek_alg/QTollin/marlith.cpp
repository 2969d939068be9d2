// Point doubling on an elliptic curve y^2 = x^3 + ax + b over F_p by a reversible circuit. P is
// loaded into the x and y registers as a basis state, the tangent rule turns them into 2P in
// place, and the two work registers that hold the intermediate values and the slope are cleared
// again: 4n + 3 qubits in all.
//
// Every framework name and arithmetic routine is fetched from the module when the routine runs.
#include "talvek/python.hpp"
#include "talvek_alg/QTollin/curve_points.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;

namespace {

// In allocation order. `aux1` is the squaring's auxsqr, `aux` (a one-qubit list) the constant
// routines' overflow and the quantum-operand routines' sign qubit, `fzadd` the latter's adder
// work qubit.
struct DoublingRegisters {
  py::object qvec1, qvec2, vx1, vy1, aux1, aux, fzadd;
};

DoublingRegisters allocate(py::handle qvm, py::handle n) {
  py::object qvec1 = qvm.attr("qAlloc_many")(n);
  py::object qvec2 = qvm.attr("qAlloc_many")(n);
  py::object vx1 = qvm.attr("qAlloc_many")(n);
  py::object vy1 = qvm.attr("qAlloc_many")(n);
  py::object aux1 = qvm.attr("qAlloc")();
  py::object aux = qvm.attr("qAlloc_many")(1);
  py::object fzadd = qvm.attr("qAlloc")();
  return {qvec1, qvec2, vx1, vy1, aux1, aux, fzadd};
}

// The tangent rule in place, for y != 0, every value mod p: with u = 3x^2 + a and
// l = u (2y)^-1, x3 = l^2 - 2x and y3 = l (x - x3) - y. The comments give (vx1, vy1, qvec1,
// qvec2) after each step: the slope is formed in qvec2 (1-6), everything else uncomputed down to
// it (7-14), then x3 - x and l (x3 - x) formed (15-17), qvec2 cleared with (x3 - x)^-1 (18-20),
// and the registers negated and shifted into (x3, y3) (21-23). Mossel and Hirnel accumulate
// (2^(n-1) z + product), so each forward call must find its target at 0 and each inverted call
// the exact product; for a point of order 3 (x3 = x) step 19 finds 0 instead of l and qvec2
// keeps l 2^-(n-1), which nothing reads.
py::object doubling_circuit(const DoublingRegisters& r, const py::int_& p, const py::int_& a, const py::int_& x,
                            const py::int_& y) {
  const py::int_ two_y = reduced(py_mul(py::int_(2), y), p);
  const py::int_ three_x = reduced(py_mul(py::int_(3), x), p);
  const py::int_ three(3), two(2);
  py::object circ = module_attr("QCircuit")();
  append_steps(circ, {
      {"Hirnel", py::make_tuple(r.vx1, r.qvec1, r.fzadd, r.aux, r.aux1, p)},                // 1  x, y, x^2, 0
      {"Gorstan", py::make_tuple(three, p, r.qvec1, r.qvec2, r.aux)},                      // 2  qvec1 = 3x^2
      {"Brellow", py::make_tuple(a, p, r.qvec1, r.aux)},                                   // 3  qvec1 = u
      {"Gorstan", py::make_tuple(two, p, r.vy1, r.qvec2, r.aux)},                          // 4  vy1 = 2y
      {"Flenkor", py::make_tuple(r.vy1, p)},                                               // 5  vy1 = (2y)^-1
      {"Mossel", py::make_tuple(r.vy1, r.qvec1, r.qvec2, r.fzadd, r.aux, p)},              // 6  qvec2 = l
      {"Brellow", py::make_tuple(x, p, r.vx1, r.aux), kInverted},                          // 7  vx1 = 0
      {"Brellow", py::make_tuple(a, p, r.qvec1, r.aux), kInverted},                        // 8  qvec1 = 3x^2
      {"Gorstan", py::make_tuple(three, p, r.qvec1, r.vx1, r.aux), kInverted},             // 9  qvec1 = x^2
      {"Brellow", py::make_tuple(x, p, r.vx1, r.aux)},                                     // 10 vx1 = x
      {"Hirnel", py::make_tuple(r.vx1, r.qvec1, r.fzadd, r.aux, r.aux1, p), kInverted},    // 11 qvec1 = 0
      {"Flenkor", py::make_tuple(r.vy1, p)},                                               // 12 vy1 = 2y
      {"Brellow", py::make_tuple(two_y, p, r.vy1, r.aux), kInverted},                      // 13 vy1 = 0
      {"Brellow", py::make_tuple(x, p, r.vx1, r.aux), kInverted},                          // 14 vx1 = 0
      {"Hirnel", py::make_tuple(r.qvec2, r.vx1, r.fzadd, r.aux, r.aux1, p)},               // 15 vx1 = l^2
      {"Brellow", py::make_tuple(three_x, p, r.vx1, r.aux), kInverted},                    // 16 vx1 = x3 - x
      {"Mossel", py::make_tuple(r.vx1, r.qvec2, r.vy1, r.fzadd, r.aux, p)},                // 17 vy1 = l (x3 - x)
      {"Flenkor", py::make_tuple(r.vx1, p)},                                               // 18 vx1 = (x3 - x)^-1
      {"Mossel", py::make_tuple(r.vx1, r.vy1, r.qvec2, r.fzadd, r.aux, p), kInverted},     // 19 qvec2 = 0
      {"Flenkor", py::make_tuple(r.vx1, p)},                                               // 20 vx1 = x3 - x
      {"Lurrow", py::make_tuple(r.vy1, p)},                                                // 21 vy1 = l (x - x3)
      {"Brellow", py::make_tuple(x, p, r.vx1, r.aux)},                                     // 22 vx1 = x3
      {"Brellow", py::make_tuple(y, p, r.vy1, r.aux), kInverted},                          // 23 vy1 = y3
  });
  return circ;
}

// The point-at-infinity case, for a point whose y is 0: the loaded coordinates are subtracted
// again, so both registers read 0, and the line saying so follows.
void compose_infinity(py::object& prog, const DoublingRegisters& r, const py::int_& p, const py::int_& x,
                      const py::int_& y) {
  py_lshift(prog, module_attr("Brellow")(x, p, r.vx1, r.aux).attr("dagger")());
  py_lshift(prog, module_attr("Brellow")(y, p, r.vy1, r.aux).attr("dagger")());
  py::print("For this case, the infinity point is (0,0)");
}

// Four inversions and one negation by permutation table.
constexpr int kTables = 5;

py::list marlith(py::object p, py::object a, py::object b, py::object P) {
  // Every argument is read, and the work priced, before the machine is made or a line printed.
  const py::int_ modulus = exact_integer(p, "p");
  const py::object n = module_attr("math").attr("ceil")(module_attr("math").attr("log")(modulus, 2));
  OpeningLines opening;
  opening.add_curve(a, b);
  const GivenPoint point = given_point(P);
  opening.add_point("P=(", point);
  const py::int_ x = reduced(point.x, modulus), y = reduced(point.y, modulus);
  const bool doubles = !y.equal(py::int_(0));
  const py::int_ a_reduced = doubles ? reduced(a, modulus, "a") : py::int_(0);
  check_routine_fits(n, doubles ? kTables : 0, "doubling a point over F_p, p = " + std::string(py::str(modulus)) + ",");

  py::object qvm = module_attr("CPUQVM")();
  qvm.attr("init_qvm")();
  py::object prog = module_attr("QProg")();
  const DoublingRegisters registers = allocate(qvm, n);
  opening.print();
  load_point(prog, x, y, registers.vx1, registers.vy1);
  py::object circ = module_attr("QCircuit")();
  if (doubles) circ = doubling_circuit(registers, modulus, a_reduced, x, y);
  else compose_infinity(prog, registers, modulus, x, y);
  py_lshift(prog, circ);
  const py::list R = read_point(qvm, prog, registers.vx1, registers.vy1);
  print_point_line("2P=(", R[0], R[1]);
  return R;
}

const char* kModuleDoc = R"doc(Point doubling on an elliptic curve over a prime field by a reversible circuit.)doc";

const char* kMarlithDoc = R"doc(Quantum Circuit for Point Doubling of Elliptic Curves over Prime Field (p > 2).

Computes [2]P on E/F_p by a circuit of modular arithmetic built on the tangent rule: P is loaded
into an x and a y register of n = ceil(log2 p) qubits and the registers are turned into 2P in
place, with two work registers cleared again (4n + 3 qubits in all).

The routine runs the program on its own CPU simulator, once for each register, and prints the
curve (left out when 4a^3 + 27b^2 is 0), the point, every outcome read and the double.

A point whose y is 0 doubles to the point at infinity, written (0,0); the routine says so with
the line "For this case, the infinity point is (0,0)". The coefficient a and the coordinates
are reduced modulo p for the arithmetic (a = -3 means a = p - 3); the report prints them as
given. The multiplications by the constants 3 and 2 need p > 3.

The Fourier adders inside rotate with RZ, so the controlled ones leave phase factors that depend
on the input: basis values map exactly and their measured probabilities are unaffected, but
phase-sensitive uses of the output (interference, order finding) see those phases.

Parameters
----------
p : int
    The characteristic of the prime field F_p, p > 2.
a, b : int
    The curve E/F_p: y^2 = x^3 + ax + b.
P : pair of int
    A point on the elliptic curve.

Returns
-------
list of int
    The quantum states of the x and y coordinates of [2]P, read as [x, y].

Raises
------
Exception
    "Waring: Modulo inverse is not exist." for p = 3 (or 2) and y not 0.
ValueError
    When p, a coordinate or (for y not 0) a is a fraction: integral floats (p = 11.0)
    stand for their integers, fractions for nothing a register holds.
MemoryError
    When p is too large for any machine to hold the circuit and its tables; priced, like every
    argument, before the machine is made or a line printed.

Examples
--------
On y^2 = x^3 + 7x + 9 over F_11, P = (5, 2): the registers read 0110 and 0101 (each with
probability 1 up to rounding), so [2]P = (6, 5).

>>> from talvek_alg.QTollin.marlith import marlith
>>> p, a, b, P = 11, 7, 9, [5, 2]
>>> marlith(p, a, b, P)
The elliptic curve：y^{2}=x^{3}+7x+9
P=(5,2)
0110 :...
0101 :...
2P=(6,5)
[6, 5]
)doc";

}  // namespace

TALVEK_ALG_MODULE(marlith, m) {
  ModuleSetup setup(m, kModuleDoc);
  import_point_routines(m, {"Mossel", "Flenkor", "Brellow", "Lurrow", "Hirnel", "Gorstan"});

  def_function(m, "marlith", &marlith, kMarlithDoc, py::arg("p"), py::arg("a"), py::arg("b"), py::arg("P"));
}
