// The Fourier-space constant adder, the base of every modular-arithmetic circuit, with the
// classical extended Euclid and modular inverse that the multiplications and the inversion table
// need.
//
// The adder and the classical routines work on Python objects as the caller gives them: constants
// and moduli are Python integers of any size, and the framework names, the angle table and egcd
// are fetched from the module when a routine runs, so that a caller may substitute them.
#include <cmath>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::module_attr;
using talvek_alg::py_lshift;

namespace {

// ---------------------------------------------------------------------------------------------
// Extended Euclid and modular inverse

// The recursion egcd(a, b) = (g, t - (b // a) s, s) with (g, s, t) = egcd(b % a, a), ending at
// egcd(0, b) = (b, 0, 1), run as a loop: the quotients are collected on the way down and the
// coefficients unwound from the bottom, so operands of any size need no call stack.
py::tuple egcd(py::object a, py::object b) {
  // Integer operands always reach 0 (|b % a| < |a|). Other numbers may not (a NaN never equals 0),
  // so they get as many steps as the recursion limit would allow the recursive form.
  const bool integers = talvek_alg::is_int(a) && talvek_alg::is_int(b);
  const long step_limit =
      integers ? 0 : py::module_::import("sys").attr("getrecursionlimit")().cast<long>();
  const py::int_ zero(0);
  std::vector<py::object> quotients;
  while (!talvek_alg::py_compare(a, zero, Py_EQ)) {
    if (!integers && long(quotients.size()) >= step_limit) {
      talvek_alg::raise_error(PyExc_RecursionError, "maximum recursion depth exceeded in comparison");
    }
    py::object remainder = talvek_alg::py_mod(b, a);
    quotients.push_back(talvek_alg::py_floordiv(b, a));
    b = std::move(a);
    a = std::move(remainder);
  }
  py::object x = py::int_(0), y = py::int_(1);
  for (auto q = quotients.rbegin(); q != quotients.rend(); ++q) {
    py::object next_x = talvek_alg::py_sub(y, talvek_alg::py_mul(*q, x));
    y = std::move(x);
    x = std::move(next_x);
  }
  return py::make_tuple(b, x, y);
}

py::object modinv(py::object a, py::object N) {
  const std::vector<py::object> gxy = talvek_alg::py_unpack(module_attr("egcd")(a, N), 3);  // g, x, y = egcd(a, N)
  if (talvek_alg::py_compare(gxy[0], py::int_(1), Py_NE)) {
    talvek_alg::raise_error(PyExc_Exception, "Waring: Modulo inverse is not exist.");
  }
  return talvek_alg::py_mod(gxy[1], N);
}

// ---------------------------------------------------------------------------------------------
// Angle table and adder

// Entry k of the table is the angle on qubit n-1-k: 2 pi (a 2^(n-1-k) mod 2^n) / 2^n, the constant
// reduced modulo 2^n (a negative constant subtracts its magnitude). That is pi times
// sum_j bit(a, j) 2^(j-k) over the bits j <= k, so the entries follow one another by halving the
// previous sum and adding bit k: n steps instead of n^2 additions, and exact while the bits of a
// sum span at most 53 places.
py::object get_angles(py::object a, py::object n_arg) {
  const py::object integer = talvek_alg::py_int(a);
  const py::int_ n_index = talvek_alg::index_of(n_arg);
  py::array_t<double> table = talvek_alg::numpy_attr("zeros")(n_index);
  const size_t n = size_t(table.size());
  const std::vector<bool> bits = talvek_alg::low_bits(integer, n);
  double* out = table.mutable_data();
  double sum = 0.0;
  for (size_t k = 0; k < n; ++k) {
    sum = (bits[k] ? 1.0 : 0.0) + sum / 2;
    out[k] = sum * M_PI;
  }
  return std::move(table);
}

py::object ashward(py::object a, py::object qvec) {
  py::object circuit = module_attr("QCircuit")();
  // One transform serves both ends: appending shares its body, and dagger() is a view of it.
  const py::object transform = module_attr("QFT")(qvec);
  py_lshift(circuit, transform);
  const py::ssize_t n = py::len(qvec);
  py::object table = module_attr("getAngles")(a, n);
  py::object rz = module_attr("RZ");
  for (py::ssize_t i = 0; i < n; ++i) py_lshift(circuit, rz(qvec[py::int_(i)], table[py::int_(n - 1 - i)]));
  py_lshift(circuit, transform.attr("dagger")());
  return circuit;
}

// ---------------------------------------------------------------------------------------------
// Docstrings

const char* kModuleDoc = R"doc(Fourier-space constant addition, the base of the modular-arithmetic circuits.

`Ashward(a, qvec)` adds a classical constant to a register in place, modulo 2^n, with a quantum
Fourier transform, one RZ rotation per qubit and the inverse transform; `getAngles` gives its
rotation angles. `egcd` and `modinv` are the classical extended Euclid and modular inverse on
integers of any size.
)doc";

const char* kEgcdDoc = R"doc(Extended Euclidean algorithm.

Parameters
----------
a : int
    The first operand (any size, any sign).
b : int
    The second operand.

Returns
-------
tuple of int
    (g, x, y) with a*x + b*y = g, the greatest common divisor. Division and remainder are
    floored, so for a != 0 the divisor g carries the sign of a; egcd(0, b) is (b, 0, 1).

Examples
--------
>>> from talvek_alg.QTollin.Ashward import egcd
>>> egcd(240, 46)
(2, -9, 47)
>>> egcd(3, 11)
(1, 4, -1)
)doc";

const char* kModinvDoc = R"doc(Inverse of a modulo N.

Parameters
----------
a : int
    The number to invert.
N : int
    The modulus.

Returns
-------
int
    x with a*x = 1 mod N, in [0, N-1] for N > 0 (the sign of N for N < 0).

Raises
------
Exception
    "Waring: Modulo inverse is not exist." when the divisor that egcd(a, N) computes is not 1
    (a shares a factor with N, a = 0, or a is negative).

Examples
--------
>>> from talvek_alg.QTollin.Ashward import modinv
>>> modinv(7, 11)
8
>>> modinv(4, 8)
Traceback (most recent call last):
    ...
Exception: Waring: Modulo inverse is not exist.
)doc";

const char* kGetAnglesDoc = R"doc(Rotation angles that add the constant a in Fourier space on n qubits.

Parameters
----------
a : int
    The constant; a real number is truncated toward zero, and the constant is reduced modulo
    2^n (a negative constant subtracts its magnitude).
n : int
    The number of qubits.

Returns
-------
numpy.ndarray
    n angles in [0, 2 pi), ordered from the most significant qubit down: entry n-1-q belongs to
    qubit q and is 2 pi (a 2^q mod 2^n) / 2^n.

Examples
--------
>>> import numpy as np
>>> from talvek_alg.QTollin.Ashward import getAngles
>>> getAngles(3, 5) / np.pi
array([1.    , 1.5   , 0.75  , 0.375 , 0.1875])
)doc";

const char* kAshwardDoc = R"doc(Quantum circuit adding a classical constant to a register in Fourier space.

The register value x (element 0 the least significant bit) becomes (x + a) mod 2^n: QFT, an RZ
rotation by getAngles(a, n)[n-1-i] on qubit i, inverse QFT. No ancilla is used. The RZ rotations
give every basis state the same phase factor exp(-i Phi / 2), Phi the sum of the angles, which
becomes a relative phase once the circuit is controlled. The circuit's dagger() subtracts a.

Parameters
----------
a : int
    The constant, 0 <= a < 2^n (others are reduced modulo 2^n).
qvec : list of Qubit
    The register, n qubits.

Returns
-------
QCircuit
    The adder.

Examples
--------
>>> from talvek import CPUQVM, QProg, bind_nonnegative_data
>>> from talvek_alg.QTollin.Ashward import Ashward
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qvec = machine.qAlloc_many(5)
>>> prog = QProg() << bind_nonnegative_data(9, qvec) << Ashward(7, qvec)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, qvec, 1).items()}
{'10000': 1.0}
>>> machine.finalize()
)doc";

}  // namespace

TALVEK_ALG_MODULE(Ashward, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);
  talvek_alg::star_import(py::module_::import("talvek"));
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");

  talvek_alg::def_function(m, "egcd", &egcd, kEgcdDoc, py::arg("a"), py::arg("b"));
  talvek_alg::def_function(m, "modinv", &modinv, kModinvDoc, py::arg("a"), py::arg("N"));
  talvek_alg::def_function(m, "getAngles", &get_angles, kGetAnglesDoc, py::arg("a"), py::arg("n"));
  talvek_alg::def_function(m, "Ashward", &ashward, kAshwardDoc, py::arg("a"), py::arg("qvec"));
}
