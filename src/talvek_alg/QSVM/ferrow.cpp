// ferrow: a quantum kernel for support-vector classification. Entry (i, j) of a kernel matrix is
// the sampled squared overlap |<phi(y_j)|phi(x_i)>|^2 of two feature states, read off the all-zero
// outcome of one overlap circuit U(y)^dagger U(x) per entry, each run on a machine of its own.
#include <algorithm>
#include <cmath>
#include <optional>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek::Circuit;
using talvek::Counts;
using talvek::GateKind;
using talvek::ScopedMachine;
using talvek::angle_arg;
using talvek::counts_dict;
using talvek::int_arg;
using namespace talvek_alg;

namespace {

constexpr uint64_t kShots = 1024;
// The entry of a run whose all-zero count cannot be read (the outcome never occurred).
constexpr double kFloor = 0.0001;

OriginalAttribute g_build_circuit("_build_circuit");
OriginalAttribute g_run_circuit("_run_circuit");
// The framework names the two functions call by their bare names: while every one is the
// framework's own, the circuit is built and run in C++; once a caller substitutes one, every
// step goes through the module's names as they are then.
OriginalAttributes g_gate_names{"QCircuit", "U1", "U2", "CNOT"};
OriginalAttributes g_machine_names{"CPUQVM", "QCircuit", "QProg", "measure_all"};

// ---------------------------------------------------------------------------------------------
// Overlap circuit

// Features of a sample given as a Python object, with Python's arithmetic (a float, numpy's
// float64 included, takes the plain double path, which gives the same result). `name` is the
// parameter that holds it, for the error of a feature past its end.
class PySample {
 public:
  PySample(py::handle w, const char* name) : w_(w), name_(name) {}
  // scale * w_i
  double layer_angle(int64_t i, double scale) const {
    const py::object v = feature(i);
    if (PyFloat_Check(v.ptr())) return scale * PyFloat_AS_DOUBLE(v.ptr());
    return angle_arg(py_mul(py::float_(scale), v));
  }
  // (scale * (pi - w_0)) * (pi - w_1)
  double pair_angle(double scale) const {
    const py::object w0 = feature(0);
    const py::object first = PyFloat_Check(w0.ptr()) ? py::float_(scale * (M_PI - PyFloat_AS_DOUBLE(w0.ptr())))
                                                     : py_mul(py::float_(scale), py_sub(py::float_(M_PI), w0));
    const py::object w1 = feature(1);
    if (PyFloat_Check(first.ptr()) && PyFloat_Check(w1.ptr()))
      return PyFloat_AS_DOUBLE(first.ptr()) * (M_PI - PyFloat_AS_DOUBLE(w1.ptr()));
    return angle_arg(py_mul(first, py_sub(py::float_(M_PI), w1)));
  }

 private:
  // w_[i]; past the end, the IndexError says which sample lacks which feature.
  py::object feature(int64_t i) const {
    try {
      return py_getitem(w_, py::int_(i));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_IndexError)) throw;
      throw py::index_error(std::string(name_) + " has no feature " + std::to_string(i) + " (" +
                            std::string(py::str(e.value())) + ")");
    }
  }
  py::handle w_;
  const char* name_;
};

// A row of a float64 matrix long enough for the circuit (checked by the caller).
struct RowSample {
  const double* w;
  double layer_angle(int64_t i, double scale) const { return scale * w[i]; }
  double pair_angle(double scale) const { return (scale * (M_PI - w[0])) * (M_PI - w[1]); }
};

// Gates appended to a framework circuit in C++.
class NativeGates {
 public:
  explicit NativeGates(const Qubits& q) : q_(q) {}
  void u1(int64_t i, double angle) { add_gate(circuit_, GateKind::U1, {py_item(q_, i)}, angle); }
  void u2(int64_t i) { add_gate(circuit_, GateKind::U2, {py_item(q_, i)}, 0.0, M_PI); }  // H, emitted as U2
  void cnot() { add_gate(circuit_, GateKind::CNOT, {py_item(q_, 0), py_item(q_, 1)}); }
  const Circuit& circuit() const { return circuit_; }

 private:
  const Qubits& q_;
  Circuit circuit_;
};

// The same gates made by the module's U1, U2, CNOT and QCircuit as they are when called, and
// inserted with the circuit's insert, on the caller's list as Python indexes it.
class ModuleGates {
 public:
  explicit ModuleGates(py::handle qlist) : qlist_(qlist), circuit_(module_attr("QCircuit")()) {}
  void u1(int64_t i, double angle) { insert(module_attr("U1")(qubit(i), angle)); }
  void u2(int64_t i) { insert(module_attr("U2")(qubit(i), 0, numpy_attr("pi"))); }
  void cnot() { insert(module_attr("CNOT")(qubit(0), qubit(1))); }
  py::object result() const { return circuit_; }

 private:
  py::object qubit(int64_t i) const { return py_getitem(qlist_, py::int_(i)); }
  void insert(const py::object& gate) { circuit_.attr("insert")(gate); }
  py::handle qlist_;
  py::object circuit_;
};

// U(x) without its closing CNOT, then U(y)^dagger without its opening CNOT (the two would
// cancel), gate for gate. U(w) is V(w) twice; V(w) is H then U1(2 w_i) on qubits 0..n-1, then the
// phase e^(i z(w)) on the states where q_0 and q_1 differ (CNOT, U1 on q_1, CNOT).
template <class Gates, class Sample>
void overlap_circuit(Gates& gates, int64_t n, const Sample& x, const Sample& y) {
  auto layer = [&](const Sample& w) {
    for (int64_t i = 0; i < n; ++i) gates.u2(i), gates.u1(i, w.layer_angle(i, 2.0));
  };
  auto inverse_layer = [&](const Sample& w) {
    for (int64_t i = 0; i < n; ++i) gates.u1(i, w.layer_angle(i, -2.0)), gates.u2(i);
  };
  layer(x);
  gates.cnot();
  gates.u1(1, x.pair_angle(2.0));
  gates.cnot();
  layer(x);
  gates.cnot();
  gates.u1(1, x.pair_angle(2.0));
  gates.u1(1, y.pair_angle(-2.0));
  gates.cnot();
  inverse_layer(y);
  gates.cnot();
  gates.u1(1, y.pair_angle(-2.0));
  gates.cnot();
  inverse_layer(y);
}

// The overlap circuit built in C++ on qubits the caller's machine gave.
template <class Sample>
Circuit native_overlap(const Qubits& q, int64_t n, const Sample& x, const Sample& y) {
  NativeGates gates(q);
  overlap_circuit(gates, n, x, y);
  return gates.circuit();
}

const char* kBuildDoc = R"doc(The overlap circuit U(y)^dagger U(x) of two samples on a qubit list.

Measured from |0...0>, its all-zero outcome has the probability |<phi(y)|phi(x)>|^2, the squared
overlap of the feature states phi(w) = U(w)|0...0>. U(w) applies twice a layer of U2(q_i, 0, pi)
and U1(q_i, 2 w_i) on qubits 0..n_qbits-1 followed by the phase (2 (pi - w_0)) (pi - w_1) on the
states where q_0 and q_1 differ; the circuit holds 8 n_qbits + 10 gates.

Parameters
----------
qlist : list of Qubit
    The register; qubits 0..n_qbits-1 are used.
n_qbits : int
    Number of qubits and of features read for the one-qubit layers.
weights_x, weights_y : sequence of float
    The two samples; features 0..n_qbits-1 are read (0 and 1 for the pair phase).

Returns
-------
QCircuit

Examples
--------
>>> from talvek import CPUQVM
>>> from talvek_alg.QSVM.ferrow import _build_circuit
>>> machine = CPUQVM(); machine.init_qvm(); qubits = machine.qAlloc_many(2)
>>> circuit = _build_circuit(qubits, 2, [1.0, 2.0], [2.0, 1.0])
)doc";

py::object build_overlap(py::handle qlist, py::handle n_qbits, py::handle weights_x, py::handle weights_y) {
  const PySample x(weights_x, "weights_x"), y(weights_y, "weights_y");
  if (g_gate_names.in_place())
    return talvek::wrap(native_overlap(talvek::qubit_list_arg(qlist), range_length(n_qbits), x, y));
  ModuleGates gates(qlist);
  overlap_circuit(gates, range_length(n_qbits), x, y);
  return gates.result();
}

// The counts of 1024 shots of `overlap` measured qubit i into bit i, on the run's fresh machine.
Counts sample_overlap(const ScopedMachine& run, const Qubits& qubits, const Qubits& bits, const Circuit& overlap) {
  Circuit prog;
  prog.append(overlap);
  append_measurements(prog, qubits, bits);
  return run_counts(*run.machine, prog, bits, kShots);
}

const char* kRunDoc = R"doc(Counts of 1024 shots of the overlap circuit on a fresh CPU machine.

The machine is created, given n_qbits qubits and classical bits, runs the circuit of the module's
_build_circuit (looked up when called) with qubit i measured into bit i, and is finalised.

Parameters
----------
n_qbits : int
    Number of qubits (at least 2).
weights_x, weights_y : sequence of float
    The two samples.

Returns
-------
dict
    Outcome (classical bit 0 rightmost) to count; the counts add up to 1024.

Examples
--------
>>> from talvek_alg.QSVM.ferrow import _run_circuit
>>> _run_circuit(2, [0.3, 0.8], [0.3, 0.8])
{'00': 1024}
)doc";

// The run step by step through the module's names as they are now: a machine of the module's
// CPUQVM, the module's _build_circuit inserted into a QCircuit, that into a QProg, measure_all,
// 1024 shots, finalize. The counts come back as the machine gave them.
py::object run_through_module_names(py::handle n_qbits, py::handle weights_x, py::handle weights_y) {
  py::object qvm = module_attr("CPUQVM")();
  qvm.attr("init_qvm")();
  py::object qubits = qvm.attr("qAlloc_many")(n_qbits);
  py::object cbits = qvm.attr("cAlloc_many")(n_qbits);
  py::object circuit = module_attr("QCircuit")();
  circuit.attr("insert")(module_attr("_build_circuit")(qubits, n_qbits, weights_x, weights_y));
  py::object prog = module_attr("QProg")();
  prog.attr("insert")(circuit);
  py_lshift(prog, module_attr("measure_all")(qubits, cbits));
  py::object result = qvm.attr("run_with_configuration")(prog, cbits, py::int_(kShots));
  qvm.attr("finalize")();
  return result;
}

py::object run_circuit(py::handle n_qbits, py::handle weights_x, py::handle weights_y) {
  if (!g_machine_names.in_place()) return run_through_module_names(n_qbits, weights_x, weights_y);
  ScopedMachine run;
  const Qubits qubits = run.machine->alloc_qubits(int_arg(n_qbits, "qubit count"));
  const Qubits bits = run.machine->alloc_cbits(int64_t(qubits.size()));
  if (g_build_circuit.in_place() && g_gate_names.in_place()) {
    const PySample x(weights_x, "weights_x"), y(weights_y, "weights_y");
    return counts_dict(sample_overlap(run, qubits, bits, native_overlap(qubits, int64_t(qubits.size()), x, y)));
  }
  Circuit overlap;
  talvek::append_object(overlap, module_attr("_build_circuit")(qubit_list(qubits), n_qbits, weights_x, weights_y));
  return counts_dict(sample_overlap(run, qubits, bits, overlap));
}

// ---------------------------------------------------------------------------------------------
// Kernel evaluation

py::object as_array(py::object samples) {
  return py::isinstance(samples, numpy_attr("ndarray")) ? samples : numpy_attr("asarray")(samples);
}

// x_vec or y_vec as a two-dimensional array with one sample per row.
py::object sample_rows(py::object samples, const char* name) {
  py::object ndim = samples.attr("ndim");
  if (py_compare(ndim, py::int_(2), Py_GT)) throw py::value_error(std::string(name) + " must be a 1D or 2D array");
  if (py_compare(ndim, py::int_(1), Py_EQ)) return numpy_attr("reshape")(samples, py::make_tuple(-1, samples.attr("size")));
  return samples;
}

py::object dimension(py::handle samples, int axis) { return samples.attr("shape")[py::int_(axis)]; }

// How many leading features of each sample the feature map reads: 0..n_qbits-1 in its one-qubit
// layers, 0 and 1 in its pair phase whatever n_qbits is.
int64_t features_read(py::handle n_qbits) {
  return std::max<int64_t>(PyIndex_Check(n_qbits.ptr()) ? range_length(n_qbits) : 0, 2);
}

// A NaN or infinite feature has no feature state, so no overlap to estimate; left alone, its runs
// would answer the floor for an outcome never seen, and a sample on its own would answer 1.
// Features the map never reads may hold anything.
void require_finite_features(py::handle samples, int64_t read, const char* name) {
  const py::slice every_sample{py::none(), py::none(), py::none()}, leading{py::int_(0), py::int_(read), py::none()};
  const py::array features = py_getitem(samples, py::make_tuple(every_sample, leading));
  require_finite_entries(features, name);
}

// The pairs of one kernel, in order: above the diagonal row by row (symmetric), or every pair.
class PairCursor {
 public:
  PairCursor(int64_t rows, int64_t columns, bool symmetric) : rows_(rows), columns_(columns), symmetric_(symmetric) {
    j_ = symmetric ? 1 : 0;
    skip_empty_rows();
  }
  bool done() const { return i_ >= rows_; }
  int64_t i() const { return i_; }
  int64_t j() const { return j_; }
  void next() {
    ++j_;
    skip_empty_rows();
  }

 private:
  void skip_empty_rows() {
    while (i_ < rows_ && j_ >= columns_) {
      ++i_;
      j_ = symmetric_ ? i_ + 1 : 0;
    }
  }
  int64_t rows_, columns_;
  bool symmetric_;
  int64_t i_ = 0, j_ = 0;
};

// batch_size as a range() step, refused below 1: a zero or negative step would run nothing.
int64_t batch_size_arg(py::handle batch_size) {
  const py::int_ index = index_of(batch_size);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0 || v < 1)
    throw py::value_error("batch_size must be a positive integer, not " + std::string(py::str(index)));
  return v;
}

// The entry of one run's counts: the all-zero count over the sum of all counts, or the floor
// when looking up, summing or dividing fails.
double entry_of(py::handle counts, py::handle zero_key) {
  py::object value;
  try {
    value = py_truediv(py_getitem(counts, zero_key), numpy_attr("sum")(py::list(counts.attr("values")())));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return kFloor;
  }
  return angle_arg(value, "kernel entry");
}

// Whether every name a kernel entry's run goes through is still this module's own, so that what
// a run reads and does is known here.
bool own_runs_in_place() {
  return g_run_circuit.in_place() && g_build_circuit.in_place() && g_gate_names.in_place() && g_machine_names.in_place();
}

// The first feature that this module's own runs read past the end of every sample, when n_qbits
// exceeds the samples' feature count (a two-dimensional array's columns); none otherwise.
std::optional<int64_t> feature_past_the_end(py::handle x_vec, py::handle n_qbits) {
  if (!own_runs_in_place() || !PyIndex_Check(n_qbits.ptr())) return std::nullopt;
  const int64_t features = int_arg(dimension(x_vec, 1), "number of features");
  if (range_length(n_qbits) <= features) return std::nullopt;
  return features;
}

// Kernel entries through the module's _run_circuit as it is now, on rows as Python reads them.
// With the module's own runs and n_qbits above the feature count, every run would fail on its x
// sample's first missing feature: the entry says so, naming the sample by its row.
class PythonEntries {
 public:
  PythonEntries(py::handle x_vec, py::handle y_vec, py::handle n_qbits, py::handle zero_key)
      : x_vec_(x_vec), y_vec_(y_vec), n_qbits_(n_qbits), zero_key_(zero_key),
        missing_(feature_past_the_end(x_vec, n_qbits)) {}
  bool equal(int64_t i, int64_t j) const { return truthy(numpy_attr("array_equal")(row(x_vec_, i), row(y_vec_, j))); }
  double entry(int64_t i, int64_t j) const {
    if (missing_) {
      const std::string n = py::str(n_qbits_), features = std::to_string(*missing_);
      throw py::index_error("sample " + std::to_string(i) + " of x_vec has no feature " + features + ": n_qbits = " + n +
                            " reads " + n + " features of each sample, and the samples have " + features);
    }
    return entry_of(module_attr("_run_circuit")(n_qbits_, row(x_vec_, i), row(y_vec_, j)), zero_key_);
  }

 private:
  static py::object row(py::handle samples, int64_t i) { return samples[py::int_(i)]; }
  py::handle x_vec_, y_vec_, n_qbits_, zero_key_;
  std::optional<int64_t> missing_;
};

// The same entries computed here, for float64 samples with at least n_qbits >= 2 features and
// this module's own _run_circuit and _build_circuit in place: one fresh machine and circuit per
// entry, without a Python object per gate or run.
class NativeEntries {
 public:
  NativeEntries(py::array_t<double, py::array::c_style> x, py::array_t<double, py::array::c_style> y, int64_t n_qbits)
      : x_(std::move(x)), y_(std::move(y)), features_(x_.shape(1)), n_qbits_(n_qbits) {}
  bool equal(int64_t i, int64_t j) const { return std::equal(x_row(i), x_row(i) + features_, y_row(j)); }
  double entry(int64_t i, int64_t j) const {
    ScopedMachine run;
    const Qubits qubits = run.machine->alloc_qubits(n_qbits_), bits = run.machine->alloc_cbits(n_qbits_);
    const Counts counts =
        sample_overlap(run, qubits, bits, native_overlap(qubits, n_qbits_, RowSample{x_row(i)}, RowSample{y_row(j)}));
    // Keys ascend, so the all-zero outcome, when it occurred, comes first.
    if (counts.empty() || counts.front().first.find('1') != std::string::npos) return kFloor;
    uint64_t total = 0;
    for (const auto& outcome : counts) total += outcome.second;
    return double(counts.front().second) / double(total);
  }

  // The samples and qubit count when they qualify, else nothing: the arrays must hold exactly
  // the kernel's rows and columns of samples, with as many features each.
  static std::optional<NativeEntries> of(py::handle x_vec, py::handle y_vec, py::handle n_qbits, int64_t rows,
                                         int64_t columns) {
    if (!own_runs_in_place()) return std::nullopt;
    if (!py::isinstance<py::array_t<double>>(x_vec) || !py::isinstance<py::array_t<double>>(y_vec)) return std::nullopt;
    if (!PyLong_CheckExact(n_qbits.ptr())) return std::nullopt;
    using Rows = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Rows x = Rows::ensure(x_vec), y = Rows::ensure(y_vec);
    if (!x || !y || x.ndim() != 2 || y.ndim() != 2) return std::nullopt;
    if (x.shape(0) != rows || y.shape(0) != columns || x.shape(1) != y.shape(1)) return std::nullopt;
    const long long n = PyLong_AsLongLong(n_qbits.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (n < 2 || n > x.shape(1)) return std::nullopt;
    return NativeEntries(std::move(x), std::move(y), n);
  }

 private:
  const double* x_row(int64_t i) const { return x_.data() + i * features_; }
  const double* y_row(int64_t j) const { return y_.data() + j * features_; }
  py::array_t<double, py::array::c_style> x_, y_;
  int64_t features_, n_qbits_;
};

constexpr const char* kKernelWhat = "the kernel from np.zeros";

// Fills the kernel batch by batch: which pairs of the batch run, then their runs, then the
// writes (mirrored in the symmetric case). Pairs of equal samples are 1 and never run. A run may
// be a caller's Python that reshapes the kernel in place, so its shape is checked again before
// each batch's raw writes.
template <class Entries>
void fill_kernel(const Entries& entries, PairCursor pairs, int64_t batch_size, bool symmetric, py::handle kernel,
                 int64_t rows, int64_t columns) {
  struct Entry {
    int64_t i, j;
    double value;
  };
  std::vector<Entry> batch;
  std::vector<std::pair<int64_t, int64_t>> to_compute;
  while (!pairs.done()) {
    batch.clear();
    to_compute.clear();
    for (int64_t taken = 0; taken < batch_size && !pairs.done(); ++taken, pairs.next()) {
      if (entries.equal(pairs.i(), pairs.j())) batch.push_back({pairs.i(), pairs.j(), 1.0});
      else to_compute.emplace_back(pairs.i(), pairs.j());
    }
    for (const auto& [i, j] : to_compute) {
      raise_pending_signals();  // native runs never return to the interpreter, and a kernel may take hours
      batch.push_back({i, j, entries.entry(i, j)});
    }
    double* data = writable_matrix(kernel, rows, columns, kKernelWhat).mutable_data();
    for (const Entry& e : batch) {
      data[e.i * columns + e.j] = e.value;
      if (symmetric) data[e.j * columns + e.i] = e.value;
    }
  }
}

// Clipped to its positive semidefinite part: negative eigenvalues become 0. The symmetric
// solver keeps the eigenvectors orthonormal where eigenvalues repeat.
py::object positive_part(py::handle kernel) {
  py::tuple decomposition = numpy_attr("linalg").attr("eigh")(kernel);
  py::object eigenvalues = decomposition[0], eigenvectors = decomposition[1];
  py::object clipped = numpy_attr("diag")(numpy_attr("maximum")(0, eigenvalues));
  return numpy_attr("dot")(numpy_attr("dot")(eigenvectors, clipped), eigenvectors.attr("T"));
}

py::object evaluate(py::object self, py::object x_vec, py::object y_vec) {
  x_vec = as_array(x_vec);
  if (!y_vec.is_none()) y_vec = as_array(y_vec);
  x_vec = sample_rows(x_vec, "x_vec");
  bool symmetric = y_vec.is_none();
  if (symmetric) {
    y_vec = x_vec;
  } else {
    y_vec = sample_rows(y_vec, "y_vec");
    py::object x_features = dimension(x_vec, 1), y_features = dimension(y_vec, 1);
    if (!py_compare(x_features, y_features, Py_EQ))
      throw py::value_error("x_vec and y_vec have incompatible dimensions.\nx_vec has " + std::string(py::str(x_features)) +
                            " dimensions, but y_vec has " + std::string(py::str(y_features)) + ".");
    symmetric = truthy(numpy_attr("array_equal")(x_vec, y_vec));
  }
  py::object rows = dimension(x_vec, 0), columns = dimension(y_vec, 0);
  const int64_t n = int_arg(rows, "number of samples"), m = int_arg(columns, "number of samples");
  // Equal sets have one shape; a caller's np.array_equal may say otherwise.
  if (symmetric && n != m)
    throw py::value_error("x_vec and y_vec were found equal but hold " + std::to_string(n) + " and " +
                          std::to_string(m) + " samples");
  const py::object kernel = writable_matrix(numpy_attr("zeros")(py::make_tuple(rows, columns)), n, m, kKernelWhat);
  if (symmetric) {
    double* data = writable_matrix(kernel, n, m, kKernelWhat).mutable_data();
    for (int64_t i = 0; i < n; ++i) data[i * m + i] = 1.0;
  }
  py::object n_qbits = self.attr("_n_qbits");
  py::object zero_key = talvek::naming_memory_error("the all-zero key of _n_qbits characters",
                                                     [&] { return py_mul(py::str("0"), n_qbits); });
  const int64_t read = features_read(n_qbits);
  require_finite_features(x_vec, read, "x_vec");
  if (!y_vec.is(x_vec)) require_finite_features(y_vec, read, "y_vec");
  const int64_t batch_size = batch_size_arg(self.attr("_batch_size"));
  const PairCursor pairs(n, m, symmetric);
  if (std::optional<NativeEntries> native = NativeEntries::of(x_vec, y_vec, n_qbits, n, m))
    fill_kernel(*native, pairs, batch_size, symmetric, kernel, n, m);
  else
    fill_kernel(PythonEntries(x_vec, y_vec, n_qbits, zero_key), pairs, batch_size, symmetric, kernel, n, m);
  return symmetric ? positive_part(kernel) : kernel;
}

const char* kKernelDoc = R"doc(Help class that creates the quantum kernel matrix.

Entry (i, j) of the matrix is the squared overlap of the feature states of sample i of the first
set and sample j of the second, estimated from 1024 shots of the overlap circuit of
_build_circuit on a fresh machine. `evaluate` can be used as the kernel of the support vector
machines of scikit-learn (sklearn.svm), for instance SVC(kernel=QuantumKernel_nembra(n_qbits=2).evaluate).

Parameters
----------
batch_size : int
    Data number to build quantum kernel, default: 100.
n_qbits : int
    number of quantum bits.

Examples
--------
>>> from talvek_alg.QSVM.ferrow import QuantumKernel_nembra
>>> kernel = QuantumKernel_nembra(n_qbits=2)
>>> kernel.evaluate([[0.3, 0.8]])
array([[1.]])
)doc";

const char* kEvaluateDoc = R"doc(Evaluation function to build quantum kernel.

Without y_vec (or with y_vec equal to x_vec) the matrix is the Gram matrix of x_vec: only the
pairs above the diagonal are run, the diagonal is set to 1, and then negative eigenvalues are
clipped to 0 so that the result is positive semidefinite. The clipping moves the diagonal (to
somewhat above 1 where the estimated kernel has negative eigenvalues, as a few thousand shots
often give), so the returned diagonal is 1 only where nothing was clipped. Pairs of equal
samples are 1 and not run; a run that never gives the all-zero outcome gives 0.0001.

Parameters
----------
x_vec : numpy.ndarray
    Data, one sample per row (a one-dimensional array is one sample).
y_vec : numpy.ndarray, optional
    Data of the same number of features (default: x_vec).

Returns
-------
out : numpy.ndarray
    The kernel matrix, one row per sample of x_vec and one column per sample of y_vec.

Raises
------
ValueError
    Before any pair runs, if a sample holds NaN or infinity among the features the feature map
    reads (0..n_qbits-1, and always 0 and 1): the text names the set, sample and feature, as in
    "x_vec must hold finite numbers, but x_vec[0, 1] is nan".
IndexError
    When the first pair runs, if n_qbits exceeds the number of features: the text names the
    sample of x_vec and the feature missing.

Examples
--------
>>> import numpy as np
>>> from talvek_alg.QSVM.ferrow import QuantumKernel_nembra
>>> kernel = QuantumKernel_nembra(n_qbits=2)
>>> train = np.array([[0.3, 0.4], [1.0, 1.0], [0.35, 0.45]])
>>> gram = kernel.evaluate(train)
>>> gram.shape, bool(np.allclose(gram, gram.T))
((3, 3), True)
>>> kernel.evaluate(np.array([0.3, 0.4]), train).shape
(1, 3)
>>> from sklearn.svm import SVC                                 # doctest: +SKIP
>>> SVC(kernel=kernel.evaluate).fit(train, [0, 1, 0]).predict(train)  # doctest: +SKIP
array([0, 1, 0])
)doc";

void construct(py::object self, py::object batch_size, py::object n_qbits) {
  self.attr("_batch_size") = batch_size;
  self.attr("_n_qbits") = n_qbits;
}

void def_kernel_class() {
  py::object cls = plain_class("QuantumKernel_nembra", kKernelDoc);
  def_method(cls, "__init__", &construct, "Stores the batch size and the number of qubits.", py::arg("batch_size") = 100,
             py::arg("n_qbits") = py::none());
  def_method(cls, "evaluate", &evaluate, kEvaluateDoc, py::arg("x_vec"), py::arg("y_vec") = py::none());
}

}  // namespace

TALVEK_ALG_MODULE(ferrow, m) {
  ModuleSetup setup(m, "A quantum kernel for support-vector classification.");
  m.attr("np") = py::module_::import("numpy");
  star_import(py::module_::import("talvek"));
  def_function(m, "_build_circuit", &build_overlap, kBuildDoc, py::arg("qlist"), py::arg("n_qbits"), py::arg("weights_x"),
               py::arg("weights_y"));
  def_function(m, "_run_circuit", &run_circuit, kRunDoc, py::arg("n_qbits"), py::arg("weights_x"), py::arg("weights_y"));
  g_build_circuit.record();
  g_run_circuit.record();
  g_gate_names.record();
  g_machine_names.record();
  def_kernel_class();
}
