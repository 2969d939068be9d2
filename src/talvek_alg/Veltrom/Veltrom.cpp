// Principal component analysis of two-feature data by a fixed phase-estimation program.
//
// The unnormalised covariance matrix of the centred data, flattened and scaled to unit norm, is
// the start state of a state register (q3 the column, q4 the row of an entry). Phase estimation
// of a fixed unitary of q3 writes 2 for its |+> part and 1 for its |-> part into the phase
// register (q1 high, q2 low); the marker qubit q0 is set for every phase value but 1, and the
// exact inverse of the phase estimation clears the phase register again. The marker thus reads
// 1 on the |+> part of the column qubit, where an outcome of row r has a probability in
// proportion to the square of that row's sum; the component is read from those frequencies.
//
// Every routine is a Python-level function of the module: the driver reaches the builders and
// the holder through the module's attributes, and every routine reaches the framework through
// talvek.Talvek, both when it runs, so a caller may substitute any of them.
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;

namespace {

constexpr double kPi = 3.14159265358979323846;  // the double of math.pi
constexpr int kShots = 8192;

// ---------------------------------------------------------------------------------------------
// The fixed circuits, as tables of framework gates

// One gate: the framework's constructor, its qubits as indices into q_list in the constructor's
// order, its angles, and the index of a control qubit for a one-qubit gate made controlled.
struct GateRow {
  const char* gate;
  std::vector<int> qubits;
  std::vector<double> angles = {};
  int control = -1;
};
using GateTable = std::vector<GateRow>;

const GateTable kHadamards = {{"H", {1}}, {"H", {2}}};

// exp(i pi/4 X) on q3, controlled by q2, and its inverse.
const GateTable kControlledV = {{"U3", {3}, {-kPi / 2, -kPi / 2, kPi / 2}, 2}};
const GateTable kControlledVInverse = {{"U3", {3}, {-kPi / 2, kPi / 2, -kPi / 2}, 2}};

// With kControlledV, the unitary W of q3 controlled by q2 and W^2 controlled by q1: W has the
// eigenphases 3/4 (|+>) and 1/2 (|->) in group A, 1/2 and 1/4 in group B.
const GateTable kGroupA = {{"U1", {2}, {5 * kPi / 4}}, {"CNOT", {1, 3}}, {"U1", {1}, {kPi}}};
const GateTable kGroupB = {{"U1", {2}, {3 * kPi / 4}}, {"CNOT", {1, 3}}};

// Four features, four gates to a line: the first twenty are Z on q3 with diag(1, i) on q4
// controlled by q2, the last eight its square, Z on q4, controlled by q1; every basis state of
// (q3, q4) is an eigenvector.
const GateTable kFourFeatureBlock = {
    {"X", {3}},           {"CR", {3, 4}, {kPi / 4}},  {"CNOT", {2, 3}},         {"CR", {3, 4}, {-kPi / 4}},
    {"CNOT", {2, 3}},     {"CR", {2, 4}, {kPi / 4}},  {"X", {3}},               {"Y", {4}, {}, 3},
    {"CNOT", {3, 4}},     {"CNOT", {2, 3}},           {"CNOT", {3, 4}},         {"Y", {4}, {}, 3},
    {"CNOT", {2, 3}},     {"Y", {4}, {}, 2},          {"CNOT", {2, 4}},         {"CR", {3, 4}, {kPi / 4}},
    {"CNOT", {2, 3}},     {"CR", {3, 4}, {-kPi / 4}}, {"CNOT", {2, 3}},         {"CR", {2, 4}, {kPi / 4}},
    {"Y", {3}, {}, 1},    {"CNOT", {1, 3}},           {"CNOT", {4, 1}},         {"CNOT", {1, 3}},
    {"Y", {3}, {}, 1},    {"CNOT", {4, 1}},           {"Y", {3}, {}, 4},        {"CNOT", {4, 3}},
};

// The two-qubit Fourier transform of the phase register read as 2*q1 + q2, and its inverse.
const GateTable kFourier = {{"H", {1}}, {"U1", {2}, {kPi / 2}, 1}, {"H", {2}}, {"SWAP", {1, 2}}};
const GateTable kInverseFourier = {{"SWAP", {1, 2}}, {"H", {2}}, {"CR", {1, 2}, {-kPi / 2}}, {"H", {1}}};

// Relabelling of the phase value k = 2*q1 + q2: the low bit flipped, then for two features
// k - 1 mod 4, for four features 2 -> 0 with the ancilla q7 set.
const GateTable kFlipLowBit = {{"X", {2}}};
const GateTable kDecrement = {{"CNOT", {2, 1}}};
const GateTable kFourFeatureRelabel = {{"Toffoli", {1, 2, 7}}, {"X", {2}}, {"CNOT", {7, 1}}};

// The marker q0 flipped unless the phase value is 0.
const GateTable kFlag = {{"X", {1}}, {"X", {2}}, {"Toffoli", {1, 2, 0}}, {"X", {1}}, {"X", {2}}, {"X", {0}}};

// Appends the rows to qc, each gate made by the framework's constructor of that name. Inverted,
// the rows run backwards with their angles negated, which inverts the tables it is used on:
// their angles are those of phase gates (U1, CR) and their other gates are their own inverses.
void append_rows(py::handle qc, py::handle q_list, const GateTable& rows, bool inverted = false) {
  const py::object insert = qc.attr("insert");
  for (size_t i = 0; i < rows.size(); ++i) {
    const GateRow& row = rows[inverted ? rows.size() - 1 - i : i];
    py::list arguments;
    for (int q : row.qubits) arguments.append(q_list[py::int_(q)]);
    for (double angle : row.angles) arguments.append(inverted ? -angle : angle);
    py::object gate = framework_attr(row.gate)(*arguments);
    if (row.control >= 0) gate = gate.attr("control")(q_list[py::int_(row.control)]);
    insert(gate);
  }
}

void append_rows_if(bool condition, py::handle qc, py::handle q_list, const GateTable& rows, bool inverted = false) {
  if (condition) append_rows(qc, q_list, rows, inverted);
}

bool equals(py::handle n, int value) { return py_compare(n, py::int_(value), Py_EQ); }

// The two tests that pick the gate group for two features, each made on its own as Python would:
// tao below every eigenvalue (group A), and tao from the smallest up to, not including, the
// largest (group B). Equal eigenvalues, or a tao that does not compare, pick neither.
struct Groups {
  bool a, b;
};

Groups groups_of(py::handle m, py::handle tao) {
  const py::object min = builtin("min"), max = builtin("max");
  const bool a = py_compare(tao, min(m), Py_LT);
  const bool b = py_compare(tao, min(m), Py_GE) && py_compare(tao, max(m), Py_LT);
  return {a, b};
}

py::object phase_estimation_cir(py::object q_list, py::object m, py::object tao, py::object n) {
  py::object qc = framework_attr("QCircuit")();
  append_rows(qc, q_list, kHadamards);
  if (equals(n, 2)) {
    append_rows(qc, q_list, kControlledV);
    const Groups groups = groups_of(m, tao);
    append_rows_if(groups.a, qc, q_list, kGroupA);
    append_rows_if(groups.b, qc, q_list, kGroupB);
  }
  append_rows_if(equals(n, 4), qc, q_list, kFourFeatureBlock);
  append_rows(qc, q_list, kInverseFourier);
  return qc;
}

// The exact inverse of phase_estimation_cir for the same arguments.
py::object phase_estimation_reverse_cir(py::object q_list, py::object m, py::object tao, py::object n) {
  py::object qc = framework_attr("QCircuit")();
  append_rows(qc, q_list, kFourier);
  if (equals(n, 2)) {
    const Groups groups = groups_of(m, tao);
    append_rows_if(groups.a, qc, q_list, kGroupA, true);
    append_rows_if(groups.b, qc, q_list, kGroupB, true);
    append_rows(qc, q_list, kControlledVInverse);
  }
  append_rows_if(equals(n, 4), qc, q_list, kFourFeatureBlock, true);
  append_rows(qc, q_list, kHadamards);
  return qc;
}

// The transition circuit for n, in forward order; every gate of it is its own inverse.
py::object transition(py::object q_list, py::object n, bool inverted) {
  GateTable rows = kFlipLowBit;
  if (equals(n, 2)) rows.insert(rows.end(), kDecrement.begin(), kDecrement.end());
  if (equals(n, 4)) rows.insert(rows.end(), kFourFeatureRelabel.begin(), kFourFeatureRelabel.end());
  py::object qc = framework_attr("QCircuit")();
  append_rows(qc, q_list, rows, inverted);
  return qc;
}

py::object cnot_cir(py::object q_list) {
  py::object qc = framework_attr("QCircuit")();
  append_rows(qc, q_list, kFlag);
  return qc;
}

// ---------------------------------------------------------------------------------------------
// The holder of the simulator, state loading and measurement

void holder_init(py::object self, py::object q_bit_count, py::object c_bit_count) {
  self.attr("machine") = framework_attr("CPUQVM")();
  self.attr("machine").attr("init_qvm")();
  self.attr("q_list") = self.attr("machine").attr("qAlloc_many")(q_bit_count);
  self.attr("c_list") = self.attr("machine").attr("cAlloc_many")(c_bit_count);
}

// A constructor that failed before it made the simulator (wrong arguments, a simulator that
// could not be made) leaves nothing to finalise; the destructor must not fail on that.
void holder_del(py::object self) {
  if (py::hasattr(self, "machine")) self.attr("machine").attr("finalize")();
}

// Loads state_vector onto q3 ... q(n+2) as the start state of the holder's later runs.
py::object init_cir(py::object qm, py::object state_vector, py::object n) {
  py::object prog = framework_attr("QProg")();
  const py::object indices = builtin("range")(3, py_add(n, py::int_(3)));
  py::list state_qubits;
  for (py::handle i : indices) state_qubits.append(qm.attr("q_list")[i]);
  qm.attr("machine").attr("init_state")(state_vector, state_qubits);
  const py::object identity = framework_attr("I")(qm.attr("q_list")[py::int_(0)]);
  py_lshift(prog, identity);
  return qm.attr("machine").attr("directly_run")(prog);
}

// Appends the measurement of q_list[i] into c_list[i] to prog; returns a new, empty program.
py::object measure_cir(py::object prog, py::object q_list, py::object c_list) {
  py::object qc = framework_attr("QProg")();
  prog.attr("insert")(framework_attr("measure_all")(q_list, c_list));
  return qc;
}

// ---------------------------------------------------------------------------------------------
// The driver

py::object preprocessing(py::object x) {
  const py::object n_features = py_unpack(x.attr("shape"), 2)[1];
  py::list means;
  for (py::handle i : builtin("range")(n_features))
    means.append(numpy_attr("mean")(x[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]));
  const py::object norm_x = py_sub(x, numpy_attr("array")(means));
  const py::object covariance_matrix = numpy_attr("dot")(numpy_attr("transpose")(norm_x), norm_x);
  return py::make_tuple(norm_x, covariance_matrix);
}

// The covariance matrix flattened row by row and scaled to unit norm. A zero matrix (all samples
// equal) has no direction to load.
py::object unit_state(const py::object& A, py::handle d) {
  const py::object A1 = A.attr("reshape")(1, py_pow(py::int_(2), d))[py::int_(0)];
  const py::object sum_of_squares = numpy_attr("sum")(py_mul(A1, A1));
  if (py_compare(sum_of_squares, py::int_(0), Py_EQ))
    throw py::value_error("veltrom: the covariance matrix is zero (all samples are equal), so the data have no "
                          "principal component");
  return py_mul(numpy_attr("sqrt")(py_truediv(py::int_(1), sum_of_squares)), A1);
}

// The threshold between the two eigenvalues for the first component. Only k = 1 is estimated:
// no read-out is defined for k = 2 and there is no other component of two features.
py::object threshold(py::handle k, py::handle lambda_A) {
  if (equals(k, 2))
    throw py::value_error("veltrom: k = 2 is not supported; only the first principal component (k = 1) is "
                          "estimated");
  if (!equals(k, 1)) {
    py::print("The K Error!");
    throw py::value_error("veltrom: k must be 1 (the first principal component), not " + std::string(py::repr(k)));
  }
  return py_truediv(numpy_attr("sum")(lambda_A), py::int_(2));
}

// The fixed program: phase estimation, the marking of the marker qubit, the inverse of the phase
// estimation, and the measurement of every qubit.
py::object assemble(const py::object& qm, py::handle lambda_A, py::handle tao, py::handle d) {
  py::object prog = framework_attr("QProg")();
  py::object cir = framework_attr("QCircuit")();
  const py::object insert = cir.attr("insert");
  insert(module_attr("_phase_estimation_cir")(qm.attr("q_list"), lambda_A, tao, d));
  insert(module_attr("_transition_cir")(qm.attr("q_list"), d));
  insert(module_attr("_cnot_cir")(qm.attr("q_list")));
  insert(module_attr("_transition_reverse_cir")(qm.attr("q_list"), d));
  insert(module_attr("_phase_estimation_reverse_cir")(qm.attr("q_list"), lambda_A, tao, d));
  prog.attr("insert")(cir);
  prog.attr("insert")(module_attr("_measure_cir")(prog, qm.attr("q_list"), qm.attr("c_list")));
  return prog;
}

// The covariance of two features with the second negated: the off-diagonal entries change sign.
py::object reflected_second_feature(const py::object& A) {
  py::list reflection;
  reflection.append(py::make_tuple(1, -1));
  reflection.append(py::make_tuple(-1, 1));
  return py_mul(A, numpy_attr("array")(reflection));
}

// The component from the counts (in their dict's order, ascending keys): the frequencies of the
// outcomes with the marker bit (the last character) 1, to four decimals, each over their sum;
// the fourth roots of the first and the last of them. These are magnitudes; where the features
// are negatively correlated, the principal component has entries of opposite signs, so the
// second entry takes the sign of the covariance.
py::object component_from(const py::object& result, bool negatively_correlated) {
  const py::str four_decimals("%.4f");
  py::list a;
  for (py::handle key : result) {
    if (!equals(py::int_(key[py::int_(-1)]), 1)) continue;
    const py::object frequency = py_truediv(result[key], py::int_(kShots));
    a.append(py::float_(py_mod(four_decimals, frequency)));
  }
  const py::object sum_A = numpy_attr("sum")(numpy_attr("array")(a));
  py::list result_circuitA;
  for (py::handle frequency : a) result_circuitA.append(numpy_attr("sqrt")(py_truediv(frequency, sum_A)));
  py::list component_entries;
  component_entries.append(numpy_attr("sqrt")(result_circuitA[py::int_(0)]));
  const py::object last = numpy_attr("sqrt")(result_circuitA[py::int_(-1)]);
  component_entries.append(negatively_correlated ? py_neg(last) : last);
  return numpy_attr("array")(component_entries).attr("reshape")(1, 2);
}

py::object veltrom(py::object sample_A, py::object k) {
  // Any array-like (nested lists, tuples) is taken as numpy takes it, and must hold its samples
  // by row: the preprocessing unpacks the shape into two and slices columns.
  const py::object samples = sample_matrix(sample_A, "veltrom: sample_A");
  const std::vector<py::object> prepared = py_unpack(module_attr("_preprocessing")(samples), 2);
  const py::object &norm_x = prepared[0], &A = prepared[1];
  const py::object d = A.attr("shape")[py::int_(0)];
  if (!equals(d, 2))
    throw py::value_error("veltrom: sample_A must have two features (columns), not " + std::string(py::str(d)));
  const py::object lambda_A = py_unpack(numpy_attr("linalg").attr("eig")(A), 2)[0];
  // Negatively correlated features are analysed as the data with the second feature reflected,
  // whose covariance has the opposite off-diagonal entry and the same eigenvalues; the reflection
  // is undone on the component. The fixed circuit reads the magnitudes from the sums of the
  // covariance's rows, which would otherwise partly cancel.
  const bool negatively_correlated = py_compare(A[py::make_tuple(0, 1)], py::int_(0), Py_LT);
  const py::object loaded = negatively_correlated ? reflected_second_feature(A) : A;
  const py::object state_vector = unit_state(loaded, d);
  const py::object tao = threshold(k, lambda_A);

  // The holder is this call's only reference to it: it is released, and its simulator finalised,
  // when the call ends, whether it returns or fails.
  const py::object qm = module_attr("_QMachine")(5, 5);
  module_attr("_init_cir")(qm, state_vector, d);
  const py::object prog = assemble(qm, lambda_A, tao, d);
  const py::object result = qm.attr("machine").attr("run_with_configuration")(prog, qm.attr("c_list"), kShots);
  return numpy_attr("dot")(norm_x, numpy_attr("transpose")(component_from(result, negatively_correlated)));
}

const char* kModuleDoc =
    R"doc(Principal component analysis of two-feature data by phase estimation on the simulator.)doc";

const char* kVeltromDoc = R"doc(Quantum version of the classical principal component analysis, widely used in data analysis and machine learning.

The data are centred and their covariance matrix (not divided by the number of samples) is
loaded, flattened and scaled to unit norm, as the start state of a simulator. A fixed program of
phase estimation, a marking by the estimated phase and the inverse phase estimation runs for
8192 shots; the magnitudes of the component are read from the frequencies of the outcomes that
the marking selected, and the centred data are projected onto it. Negatively correlated
features are analysed with the second feature reflected, and the component's second entry
takes the covariance's sign, so the two signs of correlation are estimated alike.

The circuit is fixed, so the component is exact (up to the sampling error, a fraction of a
degree) only when the two features have equal variances. Otherwise it reads the magnitudes
from the sums of the covariance matrix's rows rather than from its eigenvector, and departs
from the principal component by a few degrees for nearly equal variances and by 10 to 20
degrees for typical data; it is not normalised.

Parameters
----------
sample_A : ndarray
    the input matrix for analysis
k : int
    the dimension to reduce

Returns
-------
out : ndarray
    the output matrix after reducing dimension

Raises
------
ValueError
    For data that are not a two-dimensional array of at least one sample (array-likes such as
    nested lists are taken as numpy.asarray takes them), that do not have exactly two features,
    or whose samples are all equal, and for a k other than 1 (only the first principal
    component is estimated; for k neither 1 nor 2 "The K Error!" is printed first).

Examples
--------
The result is sampled, so its digits vary from run to run.

>>> import numpy as np
>>> from talvek_alg.Veltrom.Veltrom import veltrom
>>> A = np.array([[-1, 2], [-2, -1], [-1, -2], [1, 3], [2, 1], [3, 2]])
>>> data_q = veltrom(A, 1)
>>> print(data_q)  # doctest: +SKIP
[[-0.12511288]
 [-2.94765657]
 [-2.94184478]
 [ 1.99905962]
 [ 1.30068843]
 [ 2.71486617]]
>>> data_q.shape
(6, 1)
)doc";

}  // namespace

TALVEK_ALG_MODULE(Veltrom, m) {
  ModuleSetup setup(m, kModuleDoc);
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");

  py::object holder = plain_class("_QMachine", "Holds a CPU simulator with its qubits and classical bits for one run.");
  def_method(holder, "__init__", &holder_init, "", py::arg("q_bit_count"), py::arg("c_bit_count"));
  def_method(holder, "__del__", &holder_del, "Finalises the simulator.");

  def_function(m, "_init_cir", &init_cir, "", py::arg("qm"), py::arg("state_vector"), py::arg("n") = 2);
  def_function(m, "_phase_estimation_cir", &phase_estimation_cir, "", py::arg("q_list"), py::arg("m"), py::arg("tao"),
               py::arg("n") = 2);
  def_function(m, "_transition_cir", [](py::object q_list, py::object n) { return transition(q_list, n, false); }, "",
               py::arg("q_list"), py::arg("n") = 2);
  def_function(m, "_cnot_cir", &cnot_cir, "", py::arg("q_list"), py::pos_only());
  def_function(m, "_transition_reverse_cir",
               [](py::object q_list, py::object n) { return transition(q_list, n, true); }, "", py::arg("q_list"),
               py::arg("n") = 2);
  def_function(m, "_phase_estimation_reverse_cir", &phase_estimation_reverse_cir, "", py::arg("q_list"), py::arg("m"),
               py::arg("tao"), py::arg("n") = 2);
  def_function(m, "_measure_cir", &measure_cir, "", py::arg("prog"), py::arg("q_list"), py::arg("c_list"));
  def_function(m, "_preprocessing", &preprocessing, "", py::arg("x"));
  def_function(m, "veltrom", &veltrom, kVeltromDoc, py::arg("sample_A"), py::arg("k"));
}
