// Nimbrel: k-means clustering of points whose distances to the centres come from a swap test.
// A point (x, y) becomes the one-qubit state of polar angle (y + 1) pi / 2 and azimuth
// (x + 1) pi / 2; the swap test of two such states answers 1 with probability |n_a - n_b|^2 / 8
// for their Bloch vectors, and the count of 1 in 1024 shots is the distance.
#include <cmath>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek::Counts;
using talvek::angle_arg;
using talvek::GateKind;
using namespace talvek_alg;

namespace {

constexpr uint64_t kShots = 1024;

// Passes in a row that may leave a cluster empty before fit gives up: a start that empty this
// often means the data cannot fill every cluster (points too few or too alike).
constexpr int kMaxRedrawsInARow = 1000;
// Passes of one fit in all, full ones and redraws alike, where column 0 or 1 of the data leaves
// [-1, 1]. There the angles wrap around, so points far apart can share a state (0 and 10 do) and
// a centre drawn or moved far out lands on an angle of little meaning: such a fit may leave a
// cluster empty in nearly every pass, the shot noise now and then filling them all, which resets
// the count in a row (five points of which one is [10, 10] redrew a million times in two
// minutes), or run full passes whose centres jump by thousands and rarely settle (six points of
// which one is [-0.9, 65504] ran hundreds of thousands of them). This bound ends both in 4 to 5 s.
// Fits of data just outside [-1, 1] that converge stay below it: of 63,000 seeded fits of 2 to 8
// clusters of data scaled to [-1.2, 1.2], or in [-1, 1] but for one coordinate at 1.02 or 1.05
// (bench/bench_nimbrel.py 1000), none was refused here; those of two points or more per cluster
// took at most 1,593 passes, but one point per cluster, two of them nearly alike, may take tens
// of thousands of redraws (at most 46,544). Data inside [-1, 1] has no such bound: tight data,
// every point within 0.05 of the origin, may rightly need 70,000 redraws.
constexpr int kMaxPassesInAll = 50000;

OriginalAttribute g_swap_test("_NimbrelCircuit");
// The framework names the swap test calls by their bare names: while every one is the
// framework's own, the test is built and run in C++; once a caller substitutes one, every step
// goes through the module's names as they are then.
OriginalAttributes g_framework_names{"CPUQVM", "QProg", "QCircuit", "H", "U3", "SWAP", "Measure"};

// ---------------------------------------------------------------------------------------------
// Swap test

// The counts of the ancilla over 1024 shots: H on it, the two states prepared by U3, a swap of
// them controlled by the ancilla, H on it again, the ancilla measured.
Counts swap_test(double theta0, double phi0, double theta, double phi) {
  talvek::ScopedMachine run;
  const Qubits q = run.machine->alloc_qubits(3);
  const Qubits bit = run.machine->alloc_cbits(1);
  talvek::Circuit prog;
  add_gate(prog, GateKind::H, {q[2]});
  add_gate(prog, GateKind::U3, {q[0]}, theta0, phi0, 0.0);
  add_gate(prog, GateKind::U3, {q[1]}, theta, phi, 0.0);
  add_controlled(prog, GateKind::SWAP, {q[0], q[1]}, {q[2]});
  add_gate(prog, GateKind::H, {q[2]});
  append_measurements(prog, {q[2]}, bit);
  return run_counts(*run.machine, prog, bit, kShots);
}

const char* kSwapTestDoc = R"doc(Swap test of two one-qubit states on a fresh CPU machine.

The states are U3(theta0, phi0, 0)|0> and U3(theta, phi, 0)|0>; the ancilla answers 1 with
probability (1 - |<a|b>|^2) / 2, 0 for equal states and 1/2 for orthogonal ones.

Parameters
----------
theta0, phi0 : float
    Polar angle and azimuth of the first state.
theta, phi : float
    Polar angle and azimuth of the second state.

Returns
-------
dict
    Counts of the ancilla's outcomes "0" and "1" over 1024 shots (an outcome that never occurred
    is absent).

Examples
--------
>>> from talvek_alg.QKmeans.Nimbrel import _NimbrelCircuit
>>> _NimbrelCircuit(1.0, 0.5, 1.0, 0.5)
{'0': 1024}
)doc";

// The swap test step by step through the module's names as they are now; the counts come back as
// the machine gave them.
py::object swap_test_through_module_names(py::handle theta0, py::handle phi0, py::handle theta, py::handle phi) {
  py::object qvm = module_attr("CPUQVM")();
  qvm.attr("init_qvm")();
  const py::object q = qvm.attr("qAlloc_many")(3);
  const py::object c = qvm.attr("cAlloc_many")(1);
  py::object prog = module_attr("QProg")();
  py::object circuit = module_attr("QCircuit")();
  auto qubit = [&](int i) { return py_getitem(q, py::int_(i)); };
  auto insert = [&](const py::object& gate) { circuit.attr("insert")(gate); };
  insert(module_attr("H")(qubit(2)));
  insert(module_attr("U3")(qubit(0), theta0, phi0, 0));
  insert(module_attr("U3")(qubit(1), theta, phi, 0));
  insert(module_attr("SWAP")(qubit(0), qubit(1)).attr("control")(qubit(2)));
  insert(module_attr("H")(qubit(2)));
  prog.attr("insert")(circuit);
  prog.attr("insert")(module_attr("Measure")(qubit(2), py_getitem(c, py::int_(0))));
  return qvm.attr("run_with_configuration")(prog, c, py::int_(kShots));
}

py::object swap_test_counts(py::handle theta0, py::handle phi0, py::handle theta, py::handle phi) {
  if (!g_framework_names.in_place()) return swap_test_through_module_names(theta0, phi0, theta, phi);
  return talvek::counts_dict(swap_test(angle_arg(theta0), angle_arg(phi0), angle_arg(theta), angle_arg(phi)));
}

// ---------------------------------------------------------------------------------------------
// Distances of a point to the centres

// A coordinate's angle, ((v + 1) pi) / 2, with Python's arithmetic (a float, numpy's float64
// included, takes the plain double path, which gives the same result).
py::object angle_of(py::handle v) {
  if (PyFloat_Check(v.ptr())) return py::float_(((PyFloat_AS_DOUBLE(v.ptr()) + 1) * M_PI) / 2);
  return py_truediv(py_mul(py_add(v, py::int_(1)), py::float_(M_PI)), py::int_(2));
}

py::object coordinate(py::handle row, int axis) { return row[py::int_(axis)]; }

// The count of "1" of one swap test, 0 when absent: through this module's own swap test as a
// plain run, or through whatever the module's _NimbrelCircuit is now.
py::object ones_of(py::handle theta0, py::handle phi0, py::handle theta, py::handle phi) {
  if (g_swap_test.in_place() && g_framework_names.in_place()) {
    for (const auto& [key, count] : swap_test(angle_arg(theta0), angle_arg(phi0), angle_arg(theta), angle_arg(phi)))
      if (key == "1") return py::int_(count);
    return py::int_(0);
  }
  const py::object counts = module_attr("_NimbrelCircuit")(theta0, phi0, theta, phi);
  const py::str one("1");
  const int present = PySequence_Contains(counts.ptr(), one.ptr());
  if (present < 0) throw py::error_already_set();
  return present ? py::object(counts[one]) : py::object(py::int_(0));
}

const char* kDistancesDoc = R"doc(Swap-test distances of one point to each of k centres.

Coordinates 0 and 1 of the point and of each centre map to the azimuth and the polar angle
((v + 1) pi) / 2 of a one-qubit state; centre i's distance is the count of "1" in the swap test
of the point's state against its own (module's _NimbrelCircuit, looked up when called).

Parameters
----------
point : sequence of float
    The point; elements 0 and 1 are read.
centroids : sequence of sequences of float
    The centres; rows 0..k-1, elements 0 and 1 of each, are read.
k : int
    Number of centres compared.

Returns
-------
list of int
    k distances from 0 (equal states) to 1024, in centre order.

Examples
--------
>>> from talvek_alg.QKmeans.Nimbrel import _point_centroid_distances
>>> _point_centroid_distances([0.2, -0.5], [[0.2, -0.5], [0.9, -1.0]], 1)
[0]
)doc";

py::list point_centroid_distances(py::handle point, py::handle centroids, py::handle k) {
  // Every first coordinate is read, then every second one, and only then mapped to angles.
  const int64_t count = range_length(k);
  std::vector<py::object> first{coordinate(point, 0)}, second{};
  for (int64_t i = 0; i < count; ++i) first.push_back(coordinate(centroids[py::int_(i)], 0));
  second.push_back(coordinate(point, 1));
  for (int64_t i = 0; i < count; ++i) second.push_back(coordinate(centroids[py::int_(i)], 1));
  std::vector<py::object> azimuths, polar;
  for (const py::object& v : first) azimuths.push_back(angle_of(v));
  for (const py::object& v : second) polar.push_back(angle_of(v));
  py::list distances;
  for (size_t i = 1; i < polar.size(); ++i) distances.append(ones_of(polar[0], azimuths[0], polar[i], azimuths[i]));
  return distances;
}

// ---------------------------------------------------------------------------------------------
// Clustering loop

// K centres drawn around the data: standard normal draws of numpy's global generator, each
// column scaled by the column's spread and shifted by its mean.
py::object random_centres(py::handle k, py::handle features, py::handle mean, py::handle std) {
  return py_add(py_mul(numpy_attr("random").attr("randn")(k, features), std), mean);
}

// A request that could only end by chance: more clusters than points that the distances can tell
// apart (the same first two coordinates).
void check_clusters_fit(py::handle k, py::handle data) {
  const py::object all_rows = py::slice(py::none(), py::none(), py::none());
  const py::object first_two = py::slice(py::none(), py::int_(2), py::none());
  const py::object planar = data[py::make_tuple(all_rows, first_two)];
  py::object distinct = numpy_attr("unique")(planar, py::arg("axis") = 0).attr("shape")[py::int_(0)];
  if (py_compare(k, distinct, Py_GT))
    throw py::value_error("cannot make " + std::string(py::str(k)) + " clusters of " + std::string(py::str(distinct)) +
                          " distinct points (points are told apart by their first two coordinates)");
}

py::object distance_norm(py::handle a, py::handle b) { return numpy_attr("linalg").attr("norm")(py_sub(a, b)); }

// The passes of one fit: on any data, a run of redraws past kMaxRedrawsInARow is refused, naming
// the cause that such data allows; where column 0 or 1 leaves [-1, 1], so is every pass past
// kMaxPassesInAll.
class PassCount {
 public:
  PassCount(py::handle k, bool unscaled) : clusters_(py::str(k)), unscaled_(unscaled) {}

  void redraw() {
    if (++in_a_row_ > kMaxRedrawsInARow) raise_error(PyExc_RuntimeError, empty_in_a_row_message());
    count_in_all();
  }
  void full_pass() {
    in_a_row_ = 0;
    count_in_all();
  }

 private:
  void count_in_all() {
    if (unscaled_ && ++in_all_ > kMaxPassesInAll)
      raise_error(PyExc_RuntimeError,
                  "the centres did not settle in " + std::to_string(kMaxPassesInAll) +
                      " passes of this fit (full passes and redraws alike): columns 0 and 1 of data are not scaled "
                      "to [-1, 1], where the swap test's angles wrap around and its distances hardly tell the "
                      "points apart");
  }

  std::string empty_in_a_row_message() const {
    const std::string empty = "a cluster stayed empty after " + std::to_string(kMaxRedrawsInARow) +
                              " redraws of the centres in a row: the points are too few or too alike for the "
                              "swap-test distances to fill " + clusters_ + " clusters";
    if (!unscaled_) return empty;
    return empty + ", or columns 0 and 1 of data, not scaled to [-1, 1], wrap around in the angles so that the "
                   "distances hardly tell the points apart";
  }

  std::string clusters_;
  bool unscaled_;
  int in_a_row_ = 0;
  int in_all_ = 0;
};

const char* kFitDoc = R"doc(Classify the input data.

Starts from K random centres drawn around the data (numpy's global generator), assigns every
point to the centre of smallest swap-test distance (ties to the lower centre), moves every centre
to the mean of its points, and stops when the centres move by less than tol, or by an amount that
changed by at most tol. When a cluster comes out empty it prints "CALCULATE ERROR!RECALCULATE!"
and draws new centres.

Parameters
----------
data : array_like
    The points, one per row (nested lists are taken as numpy.asarray takes them); columns 0 and
    1 (values in [-1, 1]) give the distances, every column the centres.

Returns
-------
centers : numpy.ndarray
    The cluster centres, K rows.
clusters : numpy.ndarray or None
    The category number of every point (the row of its centre), or None when no pass ran: the
    first loop test compares tol with the gap between the starting shift and that shift plus 1,
    which is 1 but for rounding, so a tol of about 1 or more returns the starting centres
    unlabelled.

Raises
------
TypeError
    K is not an integer, or tol is not a number (None, say).
ValueError
    K is below 1; tol is negative (no shift is ever below it, so the loop could never end), NaN
    (no shift is ever compared true with it) or infinite; data is not a two-dimensional array of
    at least one point and two columns, holds other than real numbers (complex ones, say) or
    holds NaN or infinity; or K exceeds the number of points that differ in their first two
    coordinates. Each is refused before any random draw.
RuntimeError
    A cluster stayed empty in 1000 redraws in a row (the points are too few or too alike for K
    clusters); or, where column 0 or 1 of data leaves [-1, 1], the centres did not settle in
    50000 passes of the fit in all, full passes and redraws alike (the angles wrap around and the
    distances hardly tell the points apart). Data inside [-1, 1] has no bound in all: tight data
    may need tens of thousands of redraws.

Warns
-----
UserWarning
    Column 0 or 1 of data holds values outside [-1, 1], which wrap around in the angles: the fit
    goes on, but its distances mean little (one warning names each such column).

Examples
--------
>>> import numpy as np
>>> from talvek_alg.QKmeans.Nimbrel import Nimbrel
>>> data = np.array([[-0.8, 0.0], [-0.7, 0.1], [0.7, 0.0], [0.8, -0.1]])
>>> np.random.seed(10)
>>> centers, clusters = Nimbrel(k=2).fit(data)
>>> clusters
array([1, 1, 0, 0])
>>> centers.round(2)
array([[ 0.75, -0.05],
       [-0.75,  0.05]])
)doc";

// K sizes the random draws and the rows of distances: anything but a positive integer fails there
// in another library's words, or compares with the number of points as no count does. numpy takes
// no bool as a size.
void check_cluster_count(py::handle k) {
  if (PyBool_Check(k.ptr())) throw py::type_error("k must be an integer, not bool");
  if (py_compare(talvek::integer_arg(k, "k"), py::int_(1), Py_LT))
    throw py::value_error("k must be a positive integer, not " + std::string(py::str(k)));
}

// The loop compares the tolerance with the centres' shifts, so it must be a real number; a
// negative one is never reached (no shift is below it and no two shifts are closer), and a NaN
// compares false with every shift, so the loop would return the random start unlabelled.
void check_tolerance(py::handle tol) {
  const RealReading reading = read_real(tol);
  if (!reading.real) throw py::type_error("tol must be a number, not " + talvek::type_name(tol));
  // Compared as read, since a Decimal NaN raises in a comparison; a number beyond a double as it is.
  if (reading.overflow ? py_compare(tol, py::int_(0), Py_LT) : reading.value < 0)
    throw py::value_error("tol must not be negative (got " + std::string(py::repr(tol)) +
                          "): the loop could never end");
  finite_value(reading, tol, "tol");
}

// The points as an array, one per row; the distances read their first two coordinates.
py::array points_of(py::handle data) {
  py::array points = sample_matrix(data, "data");
  if (points.shape(1) < 2)
    throw py::value_error("data must have at least two columns, the coordinates the distances read, not " +
                          std::to_string(points.shape(1)));
  // Complex points would be clustered as their real parts and come back as complex centres.
  require_real_entries(points, "data");
  // NaN or infinity in any column would make NaN centres and leave every point unlabelled, as if
  // the data had been clustered.
  require_finite_entries(points, "data");
  return points;
}

// Columns 0 and 1 become angles (v + 1) pi / 2, which wrap around outside [-1, 1]: points far
// apart may share a state and the distances mean little. Such data is still clustered, but the
// caller hears of it once per column. Answers whether either column leaves [-1, 1].
bool warn_of_unscaled_columns(const py::array& points) {
  bool unscaled = false;
  for (int column : {0, 1}) {
    const py::object values = points[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(column))];
    const py::object low = numpy_attr("min")(values), high = numpy_attr("max")(values);
    if (!py_compare(low, py::int_(-1), Py_LT) && !py_compare(high, py::int_(1), Py_GT)) continue;
    unscaled = true;
    py::module_::import("warnings")
        .attr("warn")("data column " + std::to_string(column) + " holds values from " + std::string(py::str(low)) +
                      " to " + std::string(py::str(high)) +
                      ", outside [-1, 1], where the swap test's angles wrap around and its distances mean little: "
                      "scale columns 0 and 1 to [-1, 1]");
  }
  return unscaled;
}

py::tuple fit(py::object self, py::object data_argument) {
  check_cluster_count(self.attr("K"));
  check_tolerance(self.attr("tol"));
  const py::array data = points_of(data_argument);
  const py::object features = data.attr("shape")[py::int_(1)];
  const py::object mean = numpy_attr("mean")(data, py::arg("axis") = 0);
  const py::object std = numpy_attr("std")(data, py::arg("axis") = 0);
  check_clusters_fit(self.attr("K"), data);
  const bool unscaled = warn_of_unscaled_columns(data);
  py::object centers_new = module_attr("deepcopy")(random_centres(self.attr("K"), features, mean, std));
  py::object centers_old = numpy_attr("zeros")(py::make_tuple(self.attr("K"), features));
  py::object error = distance_norm(centers_new, centers_old);
  py::object upper_error = py_add(error, py::int_(1));
  py::object clusters = py::none();
  PassCount passes(self.attr("K"), unscaled);
  while (py_compare(py_abs(py_sub(error, upper_error)), self.attr("tol"), Py_GT)) {
    const py::object centers = centers_new;
    py::list distances;
    for (py::handle point : data) {
      // A pass may run no Python at all (numpy's C functions, native swap tests), and one over
      // many points takes minutes: every point answers an interrupt.
      raise_pending_signals();
      distances.append(module_attr("_point_centroid_distances")(point, centers, self.attr("K")));
    }
    clusters = numpy_attr("argmin")(numpy_attr("array")(distances), py::arg("axis") = 1);
    if (py_compare(py::int_(py::len(numpy_attr("unique")(clusters))), self.attr("K"), Py_NE)) {
      passes.redraw();
      py::print("CALCULATE ERROR!RECALCULATE!");
      centers_new = random_centres(self.attr("K"), features, mean, std);
      continue;
    }
    passes.full_pass();
    centers_old = module_attr("deepcopy")(centers_new);
    for (int64_t i = 0, k = range_length(self.attr("K")); i < k; ++i) {
      py::object members = data[py_richcompare(clusters, py::int_(i), Py_EQ)];
      centers_new[py::int_(i)] = numpy_attr("mean")(members, py::arg("axis") = 0);
    }
    upper_error = error;
    error = distance_norm(centers_new, centers_old);
    if (py_compare(error, self.attr("tol"), Py_LT)) break;
  }
  return py::make_tuple(centers_new, clusters);
}

const char* kNimbrelDoc = R"doc(Quantum algorithm that clusters data into k clusters.

K-means iteration whose point-to-centre distances are estimated by a swap-test circuit, each on a
fresh CPU machine.

Parameters
----------
k : int
    Number of clusters, a positive integer (default 2).
tol : float
    fit stops when the centres move by less than tol, or by an amount that changed by at most tol
    (default 0.01); a finite number of at least 0.

Examples
--------
>>> from talvek_alg.QKmeans.Nimbrel import Nimbrel
>>> model = Nimbrel(k=3)
>>> model.K, model.tol
(3, 0.01)
)doc";

void construct(py::object self, py::object k, py::object tol) {
  self.attr("K") = k;
  self.attr("tol") = tol;
}

void def_nimbrel_class() {
  py::object cls = plain_class("Nimbrel", kNimbrelDoc);
  def_method(cls, "__init__", &construct, "Stores the number of clusters and the tolerance.", py::arg("k") = 2,
             py::arg("tol") = 0.01);
  def_method(cls, "fit", &fit, kFitDoc, py::arg("data"));
}

}  // namespace

TALVEK_ALG_MODULE(Nimbrel, m) {
  ModuleSetup setup(m, "Quantum k-means clustering with swap-test distances.");
  m.attr("np") = py::module_::import("numpy");
  m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
  m.attr("pi") = m.attr("np").attr("pi");
  star_import(py::module_::import("talvek"));
  def_function(m, "_NimbrelCircuit", &swap_test_counts, kSwapTestDoc, py::arg("theta0"), py::arg("phi0"), py::arg("theta"),
               py::arg("phi"));
  def_function(m, "_point_centroid_distances", &point_centroid_distances, kDistancesDoc, py::arg("point"),
               py::arg("centroids"), py::arg("k"));
  g_swap_test.record();
  g_framework_names.record();
  def_nimbrel_class();
}
