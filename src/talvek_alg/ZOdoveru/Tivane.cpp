// Amplitude estimation: the probability that target qubits of a caller's state preparation A|0...0>
// read a given bit string.
//
// - Tivane: phase estimation of the target-state amplification operator on exact probabilities,
//   the estimate sin^2(pi y / 2^m) of the most probable outcome y of m evaluation qubits.
// - ITivane: the iterative scheme: rounds of sampled shots after growing numbers of amplification
//   operators, each turning its frequency into a Chernoff interval on an angle that narrows.
//
// Both classes keep their state in ordinary instance attributes and reach their own methods, the
// operator callable and the amplification operator of `tamsel` when they run, so callers may set
// fields and substitute methods.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "talvek/python.hpp"
#include "talvek_alg/common/circuit.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using namespace talvek_alg;
using talvek::Circuit;
using talvek::GateKind;

namespace {

// The module imports the framework's core module as `Talvek` and calls its operations through that
// name, so a framework name is looked up there when a routine runs.
py::object talvek_core_attr(const char* name) { return module_attr("Talvek").attr(name); }

// ---------------------------------------------------------------------------------------------
// Python's numbers

// int(x) of a double, as a double: truncation toward zero, and Python's errors where int() has no
// value to give.
double py_trunc(double x) {
  if (std::isnan(x)) throw py::value_error("cannot convert float NaN to integer");
  if (std::isinf(x)) raise_error(PyExc_OverflowError, "cannot convert float infinity to integer");
  return std::trunc(x);
}

// int(x) of a double where the result is a count or a power: an int64 (OverflowError past it).
int64_t int64_of(double x, const char* what) {
  const double t = py_trunc(x);
  if (std::fabs(t) >= 0x1p62) raise_error(PyExc_OverflowError, std::string(what) + " is too large");
  return int64_t(t);
}

// Python's a / b of two doubles.
double py_div(double a, double b) {
  if (b == 0.0) raise_error(PyExc_ZeroDivisionError, "float division by zero");
  return a / b;
}

// The precision both estimators take: a positive finite number; `sets` says what it sets.
double checked_epsilon(double epsilon, const char* estimator, const char* sets) {
  if (!(epsilon > 0) || std::isinf(epsilon))
    throw py::value_error(std::string(estimator) + ": epsilon must be a positive finite number, not " +
                          talvek::number_text(epsilon) + ": " + sets);
  return epsilon;
}

// Calls `build`, which runs the caller's operator on the register `qlist`. An operator that reaches a
// qubit past the register fails inside the caller's code with a bare IndexError; the error raised
// instead names the estimator, gives the register's size and what to change, with the caller's error
// as its cause, whose traceback shows the line that indexed.
template <class Build>
py::object on_register(const char* estimator, py::handle self, py::handle qlist, Build&& build) {
  try {
    return build();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    const std::string size = std::to_string(py::len(qlist));
    const std::string text = std::string(estimator) + ": operator_in failed on the register of " + size +
                             " qubits with IndexError: " + std::string(py::str(e.value())) +
                             "; an operator that acts on more qubits needs a qnumber that counts them all (qnumber is " +
                             std::string(py::repr(self.attr("qnumber"))) + ")";
    py::raise_from(e, PyExc_IndexError, text.c_str());
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------------------------
// Tivane: phase-estimation amplitude estimation

constexpr double kTwoPi = 2 * M_PI;
constexpr int kMaxEvaluationQubits = 14;
// Probabilities closer than this to the largest count as equal to it.
constexpr double kTieTolerance = 1e-12;

// The targets of a register: its qubits at the positions of `res_index`, in ascending position,
// and the X pattern that maps `target_state` on them to all ones.
struct Targets {
  Qubits qubits;   // ascending position
  Qubits pattern;  // the targets whose character is "0"
  size_t highest = 0;  // position of the last target
};

// The positions a register of n qubits offers, for a refusal's text.
std::string position_range(int64_t n) {
  if (n <= 0) return ", which has no position";
  return ": positions run from " + std::to_string(-n) + " to " + std::to_string(n - 1);
}

// Positions count from 0 to qnumber - 1, negative ones from the end of a register of qnumber qubits,
// whatever the length of the register `reg` they then pick qubits from.
Targets targets_of(py::handle self, const Qubits& reg) {
  const int64_t qnumber = talvek::int_arg(self.attr("qnumber"), "qnumber");
  std::vector<bool> chosen(reg.size(), false);
  // A copy of res_index, each entry converted once: an entry's __index__ runs Python code, which
  // may change the list or answer differently each time.
  for (py::handle entry : snapshot(self.attr("res_index"))) {
    const int64_t given = talvek::int_arg(entry, "res_index entry");
    const int64_t position = given < 0 ? given + qnumber : given;
    if (position < 0 || position >= qnumber)
      throw py::index_error("Tivane: res_index entry " + std::to_string(given) + " is outside the register of qnumber = " +
                            std::to_string(qnumber) + " qubits" + position_range(qnumber));
    if (position >= int64_t(reg.size()))
      throw py::index_error("Tivane: res_index entry " + std::to_string(given) + " names position " +
                            std::to_string(position) + ", outside the register of " + std::to_string(reg.size()) +
                            " qubits it was handed");
    if (chosen[size_t(position)])
      throw py::value_error("res_index names register position " + std::to_string(position) + " twice");
    chosen[size_t(position)] = true;
  }
  Targets t;
  for (size_t p = 0; p < reg.size(); ++p)
    if (chosen[p]) {
      t.qubits.push_back(reg[p]);
      t.highest = p;
    }
  // Character k belongs to the target k places below the highest one.
  int64_t k = 0;
  for (py::handle character : py::iter(self.attr("target_state"))) {
    if (std::string(py::str(character)) == "0")
      t.pattern.push_back(py_item(t.qubits, int64_t(t.qubits.size()) - 1 - k));
    ++k;
  }
  return t;
}

// The caller's circuit of A on the register q_operator, a fresh one per call.
py::object operator_circuit(py::handle self, py::handle q_operator) {
  return on_register("Tivane", self, q_operator, [&] { return self.attr("operator")(q_operator); });
}

// Q = -B S0 B^-1 S_chi for B = A followed by the X pattern: the target-state amplification
// operator, its overall sign kept by RX(2 pi) = -I so that it becomes a relative phase once
// controlled.
py::object q_circuit(py::object self, py::object q_operator) {
  Qubits q1 = talvek::qubit_list_arg(q_operator);
  const Targets t = targets_of(self, q1);
  if (t.qubits.empty()) throw py::index_error("Tivane: res_index names no target qubit");
  const talvek::QubitId last = t.qubits.back();
  q1.erase(q1.begin() + int64_t(t.highest));
  Circuit c;
  add_controlled(c, GateKind::Z, {last}, Qubits(t.qubits.begin(), t.qubits.end() - 1));
  add_gate(c, GateKind::RX, {last}, kTwoPi);
  add_on_each(c, GateKind::X, t.pattern);
  talvek::append_object(c, dagger_of(operator_circuit(self, q_operator)));
  add_on_each(c, GateKind::X, q1);
  add_controlled(c, GateKind::Z, {last}, q1);
  add_controlled(c, GateKind::RX, {last}, q1, kTwoPi);
  add_on_each(c, GateKind::X, q1);
  talvek::append_object(c, operator_circuit(self, q_operator));
  add_on_each(c, GateKind::X, t.pattern);
  return talvek::wrap(std::move(c));
}

// Phase estimation reads exact probabilities through the machine's prob_run_dict, which a CPUQVM
// has and a cloud machine lacks; the run is refused before it allocates anything.
void check_exact_machine(py::handle machine) {
  if (!py::hasattr(machine, "prob_run_dict"))
    throw py::type_error("Tivane.run runs on a CPUQVM, which gives exact probabilities; its machine attribute "
                         "holds a " + std::string(py::str(py::type::of(machine).attr("__name__"))));
}

// The outcome y of the most probable key of prob_run_dict's answer (keys in base 2, the first listed
// qubit rightmost), the first in the dict's ascending order among equals. Outcomes y and 2^m - y are
// equally likely in exact arithmetic; rounding in the simulation must not choose between them.
int64_t most_probable_outcome(py::handle probabilities) {
  std::vector<std::pair<py::object, double>> outcomes;
  double largest = -HUGE_VAL;
  for (py::handle item : snapshot(probabilities.attr("items")())) {
    std::vector<py::object> key_and_probability = py_unpack(item, 2);
    outcomes.emplace_back(key_and_probability[0], py_float(key_and_probability[1]));
    largest = std::max(largest, outcomes.back().second);
  }
  if (!(largest > -HUGE_VAL))
    throw py::value_error("Tivane.run: the machine's prob_run_dict gave no outcome with a probability");
  size_t best = 0;
  while (!(outcomes[best].second >= largest - kTieTolerance)) ++best;
  const py::object base_two = builtin("int")(outcomes[best].first, 2);
  return talvek::int_arg(base_two, "the most probable outcome");
}

double tivane_run(py::object self) {
  py::object machine = self.attr("machine");
  check_exact_machine(machine);
  const int64_t n_anc = talvek::int_arg(self.attr("n_anc"), "n_anc");
  // The cap bounds the program: 2^m - 1 controlled copies.
  if (n_anc > kMaxEvaluationQubits) throw py::value_error("Require lower epsilon");
  if (n_anc < 1)
    throw py::value_error("epsilon must be below 1: an epsilon of 1 or more leaves no evaluation qubit");
  const py::list q_operator(machine.attr("qAlloc_many")(self.attr("qnumber")));
  const py::list q_anc(machine.attr("qAlloc_many")(n_anc));
  const Qubits anc = talvek::qubit_list_arg(q_anc);
  // A caller's machine may hand back another count; the copies below double with each qubit.
  if (anc.size() != size_t(n_anc))
    throw py::value_error("Tivane.run: the machine's qAlloc_many gave " + std::to_string(anc.size()) +
                          " evaluation qubits for " + std::to_string(n_anc));
  const Targets t = targets_of(self, talvek::qubit_list_arg(q_operator));

  Circuit prog;
  talvek::append_object(prog, operator_circuit(self, q_operator), true);
  add_on_each(prog, GateKind::X, t.pattern);
  add_on_each(prog, GateKind::H, anc);
  py::object make_operator = self.attr("_Q_cir");
  for (size_t i = 0; i < anc.size(); ++i) {
    py::object control = q_anc[i];
    for (uint64_t copy = 0; copy < (uint64_t(1) << i); ++copy)
      talvek::append_object(prog, make_operator(q_operator).attr("control")(control), true);
  }
  prog.append(talvek::QFT(anc).dagger());

  const py::object probabilities = machine.attr("prob_run_dict")(talvek::wrap_program(std::move(prog)), q_anc);
  const int64_t y = most_probable_outcome(probabilities);
  const double amplitude = std::sin(double(y) * M_PI / double(uint64_t(1) << n_anc));
  return amplitude * amplitude;
}

void tivane_init(py::object self, py::object operator_in, py::object qnumber, py::object res_index, py::object epsilon,
                 py::object target_state) {
  const double eps = py_float(epsilon);
  if (!target_state.is_none() && !PyUnicode_Check(target_state.ptr()))
    raise_argument_type("target_state", "str", target_state);
  self.attr("operator") = operator_in;
  self.attr("epsilon") = py::float_(eps);
  self.attr("qnumber") = qnumber;
  self.attr("machine_type") = "CPU";
  self.attr("machine") = talvek_core_attr("CPUQVM")();
  self.attr("machine").attr("initQVM")();
  // n_anc = -floor(log2(epsilon)) has a value only for a positive finite epsilon.
  checked_epsilon(eps, "Tivane", "it sets m = -floor(log2(epsilon)) evaluation qubits, 14 at 2**-14 and 1 just below 1");
  const int64_t n_anc = -int64_of(std::floor(std::log2(eps)), "n_anc");
  self.attr("n_anc") = n_anc;
  self.attr("max_anc_qubits") = kMaxEvaluationQubits;
  self.attr("res_index") = PyList_Check(res_index.ptr()) ? res_index : py::list(py::make_tuple(res_index));
  self.attr("target_state") = target_state;
  if (n_anc > kMaxEvaluationQubits) throw py::value_error("Require lower epsilon");
  const Py_ssize_t targets = PyObject_Length(self.attr("res_index").ptr());
  const Py_ssize_t characters = PyObject_Length(target_state.ptr());
  if (targets < 0 || characters < 0) throw py::error_already_set();
  if (targets != characters) throw py::value_error("the length of res_index and target_state not equal");
}

// The object's simulator is finalised when the object goes, also when its construction failed
// after the simulator was made.
void finalize_machine(py::object self) {
  py::object machine = py::getattr(self, "machine", py::none());
  if (!machine.is_none()) machine.attr("finalize")();
}

constexpr const char* kTivaneDoc = R"doc(Amplitude estimation by quantum phase estimation.

Estimates the probability that the target qubits of A|0...0> read ``target_state``, where A is
the circuit ``operator_in`` builds on a register of ``qnumber`` qubits. Phase estimation of the
target-state amplification operator on m = -floor(log2(epsilon)) evaluation qubits gives an
outcome y; the estimate is sin^2(pi y / 2^m), from exact simulated probabilities. The object owns
a CPU simulator, finalised when the object is destroyed.

Parameters
----------
operator_in : callable
    f(qubit list) returning the circuit of A on the whole register; a result that is not a circuit
    or gate raises TypeError when it is used.
qnumber : int
    The number of register qubits, which must count every qubit ``operator_in`` acts on: an
    operator that indexes past the register raises IndexError saying so.
res_index : int or list of int
    Register position(s) of the target qubit(s); negative positions count from the end. A position
    outside the register raises IndexError when ``run`` or ``_Q_cir`` reads it.
epsilon : float
    The precision: m evaluation qubits with 2^-m <= epsilon, at most 14. One that is not a positive
    finite number (m has no value) raises ValueError here, one below 2**-14 "Require lower
    epsilon". An epsilon of 1 or more (no evaluation qubit) is accepted here and refused by
    ``run``.
target_state : str
    The bit string the targets should read, one character per ``res_index`` entry, the leftmost
    for the highest target position; "0" asks for 0, any other character for 1.

References
----------
Quantum amplitude amplification and estimation: amplitude estimation as phase estimation of the
amplification operator.
)doc";

constexpr const char* kTivaneRunDoc = R"doc(Estimate the probability.

Allocates ``qnumber`` + m fresh qubits on the object's simulator (they stay allocated), runs
phase estimation of ``_Q_cir`` once and reads the most probable outcome y (the smallest among
equals).

Returns
-------
prob : float
    sin^2(pi y / 2^m).

Examples
--------
>>> import numpy as np
>>> from talvek import QCircuit, RY, X
>>> from talvek_alg.ZOdoveru.Tivane import Tivane
>>> def operator(q):
...     return QCircuit() << RY(q[0], np.pi / 3) << X(q[1]).control(q[0])
>>> Tivane(operator, qnumber=2, res_index=[0, 1], epsilon=0.01, target_state="11").run()
0.24294862790338914
)doc";

// ---------------------------------------------------------------------------------------------
// ITivane: iterative amplitude estimation

constexpr double kQuarterPi = M_PI / 4;
constexpr const char* kEpsilonSets = "the rounds narrow the probability interval to a half-width of epsilon";

// The confidence parameter: the final interval misses the probability with a chance of at most alpha.
double checked_alpha(py::handle self) {
  const double alpha = py_float(self.attr("alpha"));
  if (!(alpha > 0 && alpha < 1))
    throw py::value_error("ITivane: alpha must lie strictly between 0 and 1, not " + talvek::number_text(alpha) +
                          ": 1 - alpha is the confidence with which the final interval holds the probability");
  return alpha;
}

// The least factor by which K = 4k + 2 grows from one power to the next.
double checked_ratio(py::handle self) {
  const double ratio = py_float(self.attr("ratio"));
  if (!(ratio > 1)) throw py::value_error("ratio must be larger than 1");
  return ratio;
}

// N_max = F ln(Q), F = 32 / (1 - 2 sin(pi/14))^2 and Q = (2 / alpha) ln(pi / (4 epsilon)) / ln(ratio):
// the most shots a round measures.
const double kShotCapFactor = 32 / std::pow(1 - 2 * std::sin(M_PI / 14), 2);

double shot_cap(double epsilon, double alpha, double ratio) {
  return std::log(std::log(kQuarterPi / epsilon) * (2 / alpha) / std::log(ratio)) * kShotCapFactor;
}

// The position of the one qubit ITivane estimates, as a Python int; a list of positions (as Tivane
// takes) or any other non-integer is refused by name, where indexing the register with it would
// fail in the list's own words.
py::int_ estimated_position(py::handle res_index) {
  return talvek::integer_arg(res_index, "ITivane: res_index (the position of the one qubit it estimates)");
}

void itivane_init(py::object self, py::object operator_in, py::object qnumber, py::object res_index,
                  py::object epsilon) {
  const double eps = checked_epsilon(py_float(epsilon), "ITivane", kEpsilonSets);
  estimated_position(res_index);
  self.attr("epsilon") = py::float_(eps);
  self.attr("alpha") = 0.05;
  self.attr("method") = "cher";
  self.attr("ratio") = 2.0;
  self.attr("qnumber") = qnumber;
  self.attr("res_index") = res_index;
  self.attr("machine_type") = "CPU";
  self.attr("n_sum") = 0;
  py::object machine = talvek_core_attr("CPUQVM")();
  self.attr("machine") = machine;
  machine.attr("initQVM")();
  self.attr("qlist") = machine.attr("qAlloc_many")(qnumber);
  self.attr("clist") = machine.attr("cAlloc_many")(qnumber);
  self.attr("operatorA") = operator_in;
  self.attr("a_l") = 0.0;
  self.attr("a_u") = 0.0;
  // The cap of the fields as constructed; every run sets it again from the fields it runs with. An
  // epsilon from 0.7719... to pi/4 leaves it negative or NaN; run refuses that.
  self.attr("N_max") = shot_cap(eps, py_float(self.attr("alpha")), py_float(self.attr("ratio")));
  self.attr("draw") = false;
}

// Amplification operators one measurement may append. A run asks for powers up to about
// pi / (8 epsilon); past this cap (epsilon below about 3.7e-7) its programs would take hours to
// build and run, and their length could outgrow memory.
constexpr double kMaxPower = 1 << 20;
constexpr const char* kMaxPowerText = "2**20";
// The finest epsilon a run takes (see highest_power): below it the rounds would ask for more.
constexpr double kFinestEpsilon = M_PI / (2 * (4 * kMaxPower + 2));
// The largest K = 4k + 2 a measurement may take, and the least 1/(2 (theta_u - theta_l)) whose K,
// lowered to 2 modulo 4, passes it.
constexpr int64_t kMaxBigK = 4 * int64_t(kMaxPower) + 2;
constexpr double kNarrowestBound = double(kMaxBigK + 4);
// Candidate powers tried between two looks for Ctrl-C: each costs a few multiplications.
constexpr uint64_t kPowersBetweenSignalChecks = 1 << 14;

// The last round's power as the search reads it: an integer from 0 up, and any past the largest a
// measurement may take as one more than that, since ratio times its K passes every K the search
// tries and the answer is the same (k_i and up).
int64_t last_power(py::handle k_i) {
  const py::int_ k = talvek::index_of(k_i);
  if (py_compare(k, py::int_(0), Py_LT))
    throw py::value_error("ITivane._findnextk: k_i must be at least 0, the power of the last round (0 before the "
                          "first), not " + std::string(py::str(k)));
  const int64_t beyond = int64_t(kMaxPower) + 1;
  return py_compare(k, py::int_(beyond), Py_GE) ? beyond : k.cast<int64_t>();
}

// 1 / (2 (theta_u - theta_l)), the largest K whose image of the interval can lie within a half turn.
// Angles that are not finite numbers have no such K, and an interval so narrow that its K passes
// every power a measurement takes would send the search through millions of powers no round can
// measure.
double power_bound(double lower, double upper) {
  if (!std::isfinite(lower) || !std::isfinite(upper))
    throw py::value_error("ITivane._findnextk: theta_l and theta_u must be finite angles (in turns), not " +
                          talvek::number_text(lower) + " and " + talvek::number_text(upper));
  const double bound = py_div(1, 2 * (upper - lower));
  if (bound >= kNarrowestBound)
    throw py::value_error("ITivane._findnextk: the interval from theta_l = " + talvek::number_text(lower) +
                          " to theta_u = " + talvek::number_text(upper) + " asks for K = 4k + 2 up to " +
                          "1/(2 (theta_u - theta_l)) = " + talvek::number_text(bound) +
                          ", past the largest a measurement takes, " + std::to_string(kMaxBigK) + " (k = " +
                          kMaxPowerText + "): theta_u - theta_l must be more than " +
                          talvek::number_text(1 / (2 * kNarrowestBound)));
  return bound;
}

// The next power k (K = 4k + 2 at least ratio times the last one, the largest for which the
// interval scaled by K lies within one half turn) and that half turn's flag; or k_i and up.
py::tuple findnextk(py::object self, py::object k_i, py::object theta_l, py::object theta_u, py::object up) {
  const double ratio = checked_ratio(self);
  const double k_last = double(4 * last_power(k_i) + 2);
  const double lower = py_float(theta_l), upper = py_float(theta_u);
  const double bound = power_bound(lower, upper);
  // From here K runs down from below kNarrowestBound to ratio K_i > 2: at most 2**20 + 1 powers.
  const double lowest = ratio * k_last;
  if (!(bound >= lowest)) return py::make_tuple(k_i, up);
  int64_t K = int64_t(bound);
  K -= floor_mod(K - 2, 4);
  for (uint64_t tried = 0; double(K) >= lowest; K -= 4, ++tried) {
    check_signals_at(tried, kPowersBetweenSignalChecks);
    const double lo = double(K) * lower, hi = double(K) * upper;
    const double f_lo = lo - std::trunc(lo), f_hi = hi - std::trunc(hi);
    const py::int_ k_next(int64_t(double(K - 2) / 4));
    if (f_lo <= f_hi && f_hi <= 0.5) return py::make_tuple(k_next, true);
    if (f_hi >= f_lo && f_lo >= 0.5) return py::make_tuple(k_next, false);
  }
  return py::make_tuple(k_i, up);
}

// A count the interval's width divides by or takes the logarithm of: a finite number from 1 up.
double count_at_least_one(py::handle value, const char* name) {
  const double count = py_float(value);
  if (!(count >= 1) || std::isinf(count))
    throw py::value_error(std::string("ITivane._chernoff_confint: ") + name + " must be a finite number of at least 1, "
                          "not " + talvek::number_text(count) + ": the half-width is "
                          "sqrt(ln(2 max_rounds / alpha) / (2 shots))");
  return count;
}

py::tuple chernoff_confint(py::object self, py::object value, py::object shots, py::object max_rounds) {
  const double v = py_float(value);
  if (!std::isfinite(v))
    throw py::value_error("ITivane._chernoff_confint: value must be a finite frequency, not " + talvek::number_text(v));
  const double alpha = checked_alpha(self);
  const double n = count_at_least_one(shots, "shots"), rounds = count_at_least_one(max_rounds, "max_rounds");
  const double eps = std::sqrt(std::log(2 * rounds / alpha) / (2 * n));
  py::object lower = v - eps < 0 ? py::object(py::int_(0)) : py::object(py::float_(v - eps));
  py::object upper = v + eps > 1 ? py::object(py::int_(1)) : py::object(py::float_(v + eps));
  return py::make_tuple(lower, upper);
}

// Appended operators between two looks for Ctrl-C.
constexpr uint64_t kCopiesBetweenSignalChecks = 1 << 12;

// The register's qubit at res_index; a position outside it says which and what the register offers,
// and an empty register (qnumber left at its default 0) that qnumber must be given.
py::object estimated_qubit(py::handle self, py::handle qlist) {
  const py::int_ res_index = estimated_position(self.attr("res_index"));
  try {
    return py_getitem(qlist, res_index);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError)) throw;
    const int64_t size = int64_t(py::len(qlist));
    if (size == 0)
      throw py::index_error("ITivane: the register has no qubit for res_index " + std::string(py::repr(res_index)) +
                            ": qnumber is " + std::string(py::repr(self.attr("qnumber"))) +
                            "; pass qnumber, the number of qubits operator_in acts on, to ITivane");
    throw py::index_error("ITivane: res_index " + std::string(py::repr(res_index)) + " is outside the register of " +
                          std::to_string(size) + " qubits" + position_range(size));
  }
}

py::object measure(py::object self, py::object k, py::object n_round) {
  const int64_t copies = range_length(k);
  if (double(copies) > kMaxPower)
    throw py::value_error("ITivane._measure: " + std::to_string(copies) +
                          " amplification operators are more than the " + kMaxPowerText +
                          " one measurement may append");
  py::object qlist = self.attr("qlist");
  py::object operator_a = self.attr("operatorA");
  py::object estimated = estimated_qubit(self, qlist);
  // The state preparation goes into the program before the amplification operator is built from
  // it: the program refuses what is not a circuit with a TypeError that names its type, where
  // taking its dagger() would fail with an AttributeError.
  py::object prog = talvek_core_attr("QProg")();
  prog.attr("insert")(on_register("ITivane", self, qlist, [&] { return operator_a(qlist); }));
  py::object amplification = on_register("ITivane", self, qlist, [&] {
    return module_attr("tamsel").attr("amp_operator")(py::arg("in_operator") = operator_a, py::arg("q_input") = qlist,
                                                      py::arg("q_flip") = py::list(py::make_tuple(estimated)));
  });
  for (int64_t i = 0; i < copies; ++i) {
    check_signals_at(uint64_t(i), kCopiesBetweenSignalChecks);
    prog.attr("insert")(amplification);
  }
  if (truthy(self.attr("draw"))) py::print(prog);
  py::list bit(1);
  bit[0] = py_getitem(self.attr("clist"), py_sub(self.attr("qnumber"), py::int_(1)));
  prog.attr("insert")(talvek_core_attr("measure_all")(py::list(py::make_tuple(estimated)), bit));

  py::object machine_type = self.attr("machine_type");
  py::object machine = self.attr("machine");
  if (py_compare(machine_type, py::str("CPU"), Py_EQ))
    return machine.attr("run_with_configuration")(prog, bit, n_round).attr("get")("1", 0);
  if (py_compare(machine_type, py::str("Zederi"), Py_EQ)) {
    // A zero frequency is a valid measurement: a missing "1" counts 0.
    py::object frequency = machine.attr("full_amplitude_measure")(prog, n_round).attr("get")("1", 0);
    return py_int(py_mul(frequency, n_round));
  }
  raise_error(PyExc_NameError, "Support 'CPU', 'Zederi' only");
}

// The limit of oracle calls (shots times K / 2 = 2k + 1) of a run. No run whose powers and intervals
// come from the class's own _findnextk and _chernoff_confint reaches it, whatever the counts
// measured, at any ratio above 1 and alpha in (0, 1):
// - Powers never fall back (the next K is at least ratio times the last, or the last), so the pool
//   at a power holds every shot measured at it; and K <= 1 / (2 width) < pi / (2 epsilon) while the
//   run goes on.
// - A pool of n shots gives a probability interval at most 2h long, h = sqrt(L / (2n)) with
//   L = ln(2 rounds_m / alpha). The slope of arccos(1 - 2a) / (2 pi) is convex, largest at the ends,
//   so the interval of the fraction of K theta is at most arccos(1 - 4h) / (2 pi) wide and that of
//   theta 1/K of it: at most epsilon / pi, which ends the run, once h <= sin^2(K epsilon) / 2, that
//   is once n >= 2 L / sin^4(K epsilon).
// - So the pool at K holds fewer than 2 L / sin^4(K epsilon) shots after every round at K but the
//   last two (one more than exact arithmetic allows, for rounding in the width test), and fewer
//   than that plus 2 S in all, S = max(1, int(N_max)) being the most a round measures.
// - Over every K = 2, 6, 10, ... below pi / (2 epsilon), at K / 2 oracle calls a shot, with
//   sin x >= 2x / pi on [0, pi/2] and the sum of 1/K^3 over those K, 7 zeta(3) / 64, the work is
//   below 7 zeta(3) pi^4 / 1024 * L / epsilon^4 + 2 S (pi / (8 epsilon) + 1/2)^2.
// The first term is of the order a run may truly need: where 2 ratio passes pi / (2 epsilon) there
// is no second power, and a probability near 0 or 1 is pinned down at K = 2 alone (some 2 * 10^7
// oracle calls for p = 0.0001 at epsilon 0.01 and ratio 100, where the limit is 3.0 * 10^8).
double work_limit(double epsilon, double log_term, double cap) {
  constexpr double kZeta3 = 1.2020569031595942;
  const double most_shots = std::max(1.0, std::floor(cap));
  const double powers = M_PI / (8 * epsilon) + 0.5;
  return 7 * kZeta3 * std::pow(M_PI, 4) / 1024 * log_term / std::pow(epsilon, 4) + 2 * most_shots * powers * powers;
}

[[noreturn]] void refuse_unconverged(int64_t rounds, double work, double width, double epsilon, double limit) {
  raise_error(PyExc_RuntimeError,
              "ITivane.run does not converge: after " + std::to_string(rounds) + " rounds and " +
                  talvek::count_text(work) + " oracle calls (shots times 2k + 1) the interval of theta is still " +
                  talvek::number_text(width) + " wide, more than epsilon / pi = " +
                  talvek::number_text(epsilon / M_PI) + "; its next round would pass the limit of " +
                  talvek::count_text(std::floor(limit)) + " oracle calls for epsilon " + talvek::number_text(epsilon) +
                  ", which no run of the class's own _findnextk and _chernoff_confint reaches");
}

// arccos(1 - 2 a) / 2 / pi: the fraction of a turn whose squared sine is a.
double turn_fraction(double a) { return std::acos(1 - 2 * a) / 2 / M_PI; }

// rounds_m = int(ln((pi/8) / epsilon) / ln(ratio)) + 1, the round bound R of every interval's width.
// At least 1: from epsilon pi/8 up, with a ratio below 2, the quotient passes -1, and the width
// ln(2 rounds_m / alpha) would have no value.
int64_t rounds_bound(double epsilon, double ratio) {
  return std::max<int64_t>(1, int64_of(std::log(M_PI / 8 / epsilon) / std::log(ratio), "rounds_m") + 1);
}

// The most amplification operators a run at epsilon may ask for: the rounds go on while the interval
// of theta is wider than epsilon / pi, and K = 4k + 2 stays within 1 / (2 width).
double highest_power(double epsilon) { return (M_PI / (2 * epsilon) - 2) / 4; }

// What a run computes from its fields before the first round, and what keeps it from starting.
// From pi/4 up no round runs and nothing is checked.
struct RunSetup {
  enum Fault { kNone, kPowers, kOverflow, kNoCap, kNoLMax };
  double cap = 0;  // N_max
  int64_t rounds_m = 1;
  double log_term = 0;  // ln(2 rounds_m / alpha), over which every interval's width is taken
  double l_max = 0;     // the shot-reduction bound; 0 but with the method "cher"
  Fault fault = kNone;
};

RunSetup run_setup(double epsilon, double alpha, double ratio, bool cher) {
  RunSetup s;
  s.cap = shot_cap(epsilon, alpha, ratio);
  if (epsilon >= kQuarterPi) return s;
  if (highest_power(epsilon) > kMaxPower) {
    s.fault = RunSetup::kPowers;
    return s;
  }
  s.rounds_m = rounds_bound(epsilon, ratio);
  s.log_term = std::log(2 * double(s.rounds_m) / alpha);
  // A round's shot budget may overflow as well, harmlessly: the cap bounds it.
  if (!(s.cap < HUGE_VAL) || !std::isfinite(s.log_term)) {
    s.fault = RunSetup::kOverflow;
  } else if (!(s.cap > 0)) {
    s.fault = RunSetup::kNoCap;
  } else if (cher) {
    s.l_max = std::asin(std::pow(2 / s.cap * s.log_term, 0.25));
    if (std::isnan(s.l_max)) s.fault = RunSetup::kNoLMax;
  }
  return s;
}

// Where a run is refused for its cap, the advice gives a bound a little inside the exact one, past
// the rounding of the formulas the run checks it with.
constexpr double kAdviceMargin = 1e-9;

// The least Q = (2 / alpha) ln(pi / (4 epsilon)) / ln(ratio) a run starts with, Q being above it:
// N_max = F ln(Q) must be positive and, with the method "cher", at least 2 ln(2 rounds_m / alpha),
// for l_max, the arcsine of the fourth root of their quotient, to have a value. That test can fail
// only where rounds_m is 1: for every epsilon up to pi / (8 ratio), rounds_m = j + 1 with j >= 1 and
// ln(pi / (8 epsilon)) >= j ln(ratio), so Q > 2j / alpha and
// F ln(Q) - 2 ln(2 (j + 1) / alpha) > (F - 2) ln(2j / alpha) - 2 ln((j + 1) / j) > 0.
// Above pi / (8 ratio), where rounds_m is 1, Q grows as epsilon falls; so the epsilons that run form
// one range, from the finest up to the one whose Q is this least value.
double least_quotient(double alpha, bool cher) { return cher ? std::pow(2 / alpha, 2 / kShotCapFactor) : 1; }

// The largest epsilon a run at alpha and ratio starts with, a little inside the bound; the
// absolute part of the margin covers the rounding of ln(pi / (4 epsilon)) near 0.
double largest_epsilon(double alpha, double ratio, bool cher) {
  const double least_log = alpha / 2 * std::log(ratio) * least_quotient(alpha, cher);
  return kQuarterPi * std::exp(-(least_log * (1 + kAdviceMargin) + 1e-15));
}

// The largest ratio a run at epsilon and alpha starts with, a little inside the bound.
double largest_ratio(double epsilon, double alpha, bool cher) {
  const double log_ratio = std::log(kQuarterPi / epsilon) * (2 / alpha) / least_quotient(alpha, cher);
  return std::nextafter(1 + std::expm1(log_ratio / (1 + kAdviceMargin)), 0.0);
}

// The least alpha for which nothing a run computes from 2 / alpha overflows: N_max's
// ln(pi / (4 epsilon)) (2 / alpha) and its quotient by ln(ratio), and 2 rounds_m / alpha.
double least_alpha(double epsilon, double ratio, int64_t rounds_m) {
  const double log_quarter = std::log(kQuarterPi / epsilon);
  const double largest = std::max({log_quarter, log_quarter / std::log(ratio), double(rounds_m)});
  return 2 * largest / DBL_MAX * (1 + kAdviceMargin);
}

// What the cap of a run at epsilon lacks, for a refusal's text.
std::string cap_fault(const RunSetup& s) {
  if (s.fault == RunSetup::kNoCap) return "no positive shot cap N_max";
  return "the shot cap N_max = " + talvek::number_text(s.cap) + " below 2 ln(2 rounds_m / alpha) = " +
         talvek::number_text(2 * s.log_term) +
         ", where the shot-reduction bound l_max = arcsin(((2 / N_max) ln(2 rounds_m / alpha))^(1/4)) has no value";
}

// A cap no run can use: epsilon is at fault where a finer one mends it, the ratio where none does.
[[noreturn]] void refuse_cap(const RunSetup& s, double epsilon, double alpha, double ratio, bool cher) {
  const std::string at_epsilon = "epsilon " + talvek::number_text(epsilon);
  const double top = largest_epsilon(alpha, ratio, cher);
  if (top >= kFinestEpsilon)
    throw py::value_error("ITivane.run: " + at_epsilon + " with alpha " + talvek::number_text(alpha) + " and ratio " +
                          talvek::number_text(ratio) + " leaves " + cap_fault(s) + ": epsilon must be at most " +
                          talvek::number_text(top) + ", or at least pi/4, where no round runs");
  throw py::value_error("ITivane.run: ratio " + talvek::number_text(ratio) + " is too large: with alpha " +
                        talvek::number_text(alpha) + " no epsilon from " + talvek::number_text(kFinestEpsilon) +
                        ", the finest a run takes, to pi/4 has a shot cap N_max a run can use (" + at_epsilon +
                        " leaves " + cap_fault(s) + "); at " + at_epsilon + " ratio must be at most " +
                        talvek::number_text(largest_ratio(epsilon, alpha, cher)));
}

// Refuses a run whose set-up has a fault, naming the field at fault and a value that mends it.
void check_setup(const RunSetup& s, double epsilon, double alpha, double ratio, bool cher) {
  switch (s.fault) {
    case RunSetup::kNone:
      return;
    case RunSetup::kPowers:
      throw py::value_error("ITivane.run: epsilon " + talvek::number_text(epsilon) + " calls for up to " +
                            talvek::count_text(std::floor(highest_power(epsilon))) +
                            " amplification operators in one measurement, more than the " + kMaxPowerText +
                            " it may take; epsilon must be at least " + talvek::number_text(kFinestEpsilon));
    case RunSetup::kOverflow:
      throw py::value_error("ITivane.run: alpha " + talvek::number_text(alpha) +
                            " is too small: 2 / alpha overflows in the shot cap N_max or the interval width "
                            "ln(2 rounds_m / alpha); at epsilon " + talvek::number_text(epsilon) + " and ratio " +
                            talvek::number_text(ratio) + " alpha must be at least " +
                            talvek::number_text(least_alpha(epsilon, ratio, s.rounds_m)));
    default:
      refuse_cap(s, epsilon, alpha, ratio, cher);
  }
}

py::object itivane_run(py::object self) {
  const double epsilon = checked_epsilon(py_float(self.attr("epsilon")), "ITivane.run", kEpsilonSets);
  const double alpha = checked_alpha(self), ratio = checked_ratio(self);
  // An infinite ratio leaves no power to grow to, and the shot cap's ln(ratio) divides it to nothing.
  if (std::isinf(ratio))
    throw py::value_error("ITivane.run: ratio must be a finite number, not inf: it is the least factor by which "
                          "K = 4k + 2 grows from one round's power to the next");
  py::object method = self.attr("method");
  const bool cher = py_compare(method, py::str("cher"), Py_EQ);
  const RunSetup setup = run_setup(epsilon, alpha, ratio, cher);
  self.attr("N_max") = setup.cap;
  check_setup(setup, epsilon, alpha, ratio, cher);
  if (!cher && py_compare(method, py::str("clop"), Py_EQ)) py::print("未完成");
  const double cap = setup.cap, l_max = setup.l_max;
  const int64_t rounds_m = setup.rounds_m;

  int64_t i_count = 0;
  py::object k_last = py::int_(0);  // the power of the last round, the seed 0 before the first
  py::object up = py::bool_(true);
  double theta_l = 0, theta_u = 0.25;
  double m_add = 0;
  int64_t n_add = 0;
  const double limit = work_limit(epsilon, setup.log_term, cap);
  double work = 0;

  while (theta_u - theta_l > epsilon / M_PI) {
    raise_pending_signals();
    ++i_count;
    const double w = (theta_u - theta_l) * M_PI / 2;
    const double budget = 1.5 * double(rounds_m) *
                          std::log(std::log(M_PI / (4 * std::min(w, M_PI / 8))) / std::log(ratio) * (2 / alpha));
    // At least one shot: with a large ratio or alpha the budget's logarithm falls below 0.
    const int64_t n_shots = int64_of(std::max(1.0, std::min(budget, cap)), "n_shots");
    py::tuple next = self.attr("_findnextk")(k_last, theta_l, theta_u, up);
    py::object k_next = next[0];
    up = next[1];
    const int64_t bigk = 4 * talvek::int_arg(k_next, "k", int64_t(1) << 60) + 2;
    int64_t n_round = n_shots;
    if (double(bigk) > py_trunc(l_max / epsilon) + 1)
      n_round = int64_of(double(n_shots) * l_max / epsilon / double(bigk) / 10, "n_round") + 1;
    const double round_work = double(n_round) * double(bigk / 2);
    if (work + round_work > limit) refuse_unconverged(i_count - 1, work, theta_u - theta_l, epsilon, limit);
    work += round_work;
    self.attr("n_sum") = py_add(self.attr("n_sum"), py::int_(n_round));
    py::object m = self.attr("_measure")(k_next, n_round);
    self.attr("draw") = false;
    if (py_compare(k_next, k_last, Py_EQ)) {
      m_add += py_float(m);
      n_add += n_round;
    } else {
      m_add = py_float(m);
      n_add = n_round;
    }
    k_last = k_next;
    // The interval's width comes from the shots of the pooled frequency itself: a width from more
    // shots than the frequency stands on is too narrow to hold the probability.
    const double res = m_add / double(n_add);
    py::tuple interval = self.attr("_chernoff_confint")(res, n_add, rounds_m);
    const double ai_min = py_float(interval[0]), ai_max = py_float(interval[1]);
    double thetai_min, thetai_max;
    if (truthy(up)) {
      thetai_min = turn_fraction(ai_min);
      thetai_max = turn_fraction(ai_max);
    } else {
      thetai_min = 1 - turn_fraction(ai_max);
      thetai_max = 1 - turn_fraction(ai_min);
    }
    // Both bounds lie in the same turn of K theta; its index is read at the interval's middle,
    // well inside the turn, since a bound on the turn's edge may round either way.
    const double turn = py_trunc(double(bigk) * (theta_l + theta_u) / 2);
    theta_u = (turn + thetai_max) / double(bigk);
    theta_l = (turn + thetai_min) / double(bigk);
  }
  const double s_l = std::sin(kTwoPi * theta_l), s_u = std::sin(kTwoPi * theta_u);
  const double a_l = s_l * s_l, a_u = s_u * s_u;
  self.attr("a_l") = a_l;
  self.attr("a_u") = a_u;
  return py::float_((a_l + a_u) / 2);
}

constexpr const char* kITivaneDoc = R"doc(Iterative amplitude estimation.

Estimates the probability that the qubit at position ``res_index`` of the register reads 1 after
the circuit ``operator_in`` builds has run on the all-zero register. Rounds each measure that
qubit after k applications of the amplification operator, turn the observed frequency into a
Chernoff-Hoeffding interval and narrow an interval on the angle behind the probability, until
its width is at most epsilon / pi, so that the probability interval's half-width is at most
epsilon. The object owns a CPU simulator and its register, shared by all its measurements, and
keeps a running total of shots over all its runs.

Parameters
----------
operator_in : callable
    f(qubit list) returning the circuit of the state preparation A on the whole register; a result
    that is not a circuit or gate raises TypeError at the first measurement.
qnumber : int
    The number of register qubits, which must count every qubit ``operator_in`` acts on. The
    default 0 leaves an empty register: the first measurement refuses it with IndexError, as it
    does an operator that indexes past the register.
res_index : int
    The register position of the estimated qubit; negative positions count from the end. A position
    outside the register raises IndexError at the first measurement. One that is not an integer (a
    list of positions, say: the estimator takes one qubit) raises TypeError here, and at the first
    measurement when set later.
epsilon : float
    The precision. One that is not a positive finite number raises ValueError here (and in ``run``
    when set later). ``run`` also refuses with ValueError an epsilon below pi/4 that leaves no
    usable shot cap (from about 0.7709 at the default alpha and ratio) and one below about 3.7e-7
    (amplification powers past 2**20); from pi/4 up no round runs.

References
----------
Iterative quantum amplitude estimation, with the Chernoff-Hoeffding confidence interval.
)doc";

constexpr const char* kITivaneRunDoc = R"doc(Estimate the probability.

Runs the rounds afresh from the angle interval [0, 1/4]. Each round's interval has the
Chernoff-Hoeffding width of the shots pooled at its power, the shots its frequency comes from;
the object's shot total ``n_sum`` keeps growing over all runs.

The run reads the object's fields when it starts: ``epsilon``, ``method``, ``alpha`` (0.05), the
confidence parameter, which must lie strictly between 0 and 1, and ``ratio`` (2.0), the least
factor by which K = 4k + 2 grows from one power to the next, which must be a finite number above 1
(ValueError otherwise). From them it sets the shot cap ``N_max`` = F ln(Q) on the object, with
F = 32 / (1 - 2 sin(pi/14))^2 and Q = (2 / alpha) ln(pi / (4 epsilon)) / ln(ratio) (574.45 at
epsilon 0.01 with the default alpha, 741.68 with alpha 0.01), the most shots a round measures; a
round measures at least one. Below pi/4 the run refuses with ValueError, before it measures
anything, an alpha so small that 2 / alpha overflows in N_max or in ln(2 rounds_m / alpha), and a
cap no round can use: one that is not positive or, with ``method`` "cher", one below
2 ln(2 rounds_m / alpha), where the shot-reduction bound has no value. The epsilons with a usable
cap run from the finest a run takes up to a bound that alpha and ratio set (0.7709 at their
defaults); the refusal gives that bound, or, where it lies below the finest epsilon, names the
ratio and gives the largest with which the run's epsilon has a usable cap. Each refusal names a
value that, set on the object, lets the run start.

The rounds go on until the interval of the angle theta (in turns, the probability being
sin^2(2 pi theta)) is at most epsilon / pi wide; the final probability interval, stored as
``a_l`` and ``a_u``, then has a half-width of at most epsilon. There is no cap on the number of
rounds; the work is bounded instead. A round costs its shots times 2k + 1 oracle calls (the
preparation and k amplification operators of two calls each). When the next round would take
the run past 7 zeta(3) pi^4 / 1024 * ln(2 rounds_m / alpha) / epsilon^4
+ 2 max(1, int(N_max)) (pi / (8 epsilon) + 1/2)^2 oracle calls in all, with
rounds_m = max(1, int(ln((pi/8) / epsilon) / ln(ratio)) + 1) (4.4e8 at epsilon 0.01 with the
default alpha and ratio), the run stops there with RuntimeError and returns nothing. No run whose
powers and intervals come from the class's own ``_findnextk`` and ``_chernoff_confint`` gets
there, whatever it measures: only services that never narrow the interval do. Runs at the default
ratio spend thousands of oracle calls (a median of about 5,800 at epsilon 0.005); a large ratio
leaves few powers to amplify with, and a probability near 0 or 1 may then take millions. After
the RuntimeError the fields ``n_sum`` and ``draw`` hold what the rounds measured wrote, and
``a_l`` and ``a_u`` keep their previous values.

Returns
-------
float
    (a_l + a_u) / 2.

Examples
--------
>>> import numpy as np
>>> from talvek import QCircuit, RY, X
>>> from talvek_alg.ZOdoveru.Tivane import ITivane
>>> def operator(q):
...     return QCircuit() << RY(q[0], np.pi / 3) << X(q[1]).control(q[0])
>>> estimator = ITivane(operator, qnumber=2, epsilon=0.01)
>>> result = estimator.run()
>>> abs(result - 0.25) < 0.1, result == (estimator.a_l + estimator.a_u) / 2
(True, True)
)doc";

constexpr const char* kFindNextKDoc = R"doc(The next power k and its half-turn flag, or k_i and up.

Tries K = 4k + 2 downward from 1/(2 (theta_u - theta_l)), lowered to 2 modulo 4, while K is at
least ratio * (4 k_i + 2), and returns the power of the first K that maps [theta_l, theta_u]
within one half turn, with True for the first half turn and False for the second. When none does
(as for theta_u below theta_l), k_i and up come back as passed.

Raises ValueError for a ``ratio`` field not above 1, a k_i below 0, a theta_l or theta_u that is
not a finite number, and an interval narrow enough to ask for K past 4 * 2**20 + 2, the largest a
measurement takes (theta_u - theta_l at most about 1.19e-7); ZeroDivisionError for theta_l equal
to theta_u. No call tries more than about 2**20 powers.
)doc";

constexpr const char* kChernoffConfintDoc = R"doc(The Chernoff-Hoeffding interval around a frequency.

(lower, upper) = value -/+ sqrt(ln(2 max_rounds / alpha) / (2 shots)), ``alpha`` read from the
object; a lower bound below 0 is replaced by 0 and an upper bound above 1 by 1.

Raises ValueError for a value that is not a finite number, for shots or max_rounds that are not
finite numbers of at least 1, and for an ``alpha`` field outside (0, 1).
)doc";

}  // namespace

TALVEK_ALG_MODULE(Tivane, m) {
  ModuleSetup setup(m, "Amplitude estimation: by phase estimation (Tivane) and iteratively (ITivane).");
  m.attr("Talvek") = py::module_::import("talvek.Talvek");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pi") = m.attr("np").attr("pi");
  m.attr("tamsel") = import_sibling("tamsel");
  py::module_ typing = py::module_::import("typing");
  m.attr("Union") = typing.attr("Union");
  m.attr("List") = typing.attr("List");

  py::object tivane = plain_class("Tivane", kTivaneDoc);
  def_method(tivane, "__init__", &tivane_init, "Binds and checks the arguments and initialises the simulator.",
             py::arg("operator_in") = py::none(), py::arg("qnumber") = 0, py::arg("res_index") = -1,
             py::arg("epsilon") = 0.001, py::arg("target_state") = "1");
  def_method(tivane, "__del__", &finalize_machine, "Finalises the object's simulator.");
  def_method(tivane, "_Q_cir", &q_circuit, "The target-state amplification operator on the register q_operator.",
             py::arg("q_operator"));
  def_method(tivane, "run", &tivane_run, kTivaneRunDoc);

  py::object itivane = plain_class("ITivane", kITivaneDoc);
  def_method(itivane, "__init__", &itivane_init, "Sets the fields, initialises the simulator, allocates the register.",
             py::arg("operator_in") = py::none(), py::arg("qnumber") = 0, py::arg("res_index") = -1,
             py::arg("epsilon") = 0.001);
  def_method(itivane, "__del__", &finalize_machine, "Finalises the object's simulator.");
  def_method(itivane, "run", &itivane_run, kITivaneRunDoc);
  def_method(itivane, "_measure", &measure,
             "The number of n_round shots in which the estimated qubit reads 1 after k amplification operators.",
             py::arg("k"), py::arg("n_round"));
  def_method(itivane, "_findnextk", &findnextk, kFindNextKDoc, py::arg("k_i"), py::arg("theta_l"),
             py::arg("theta_u"), py::arg("up"));
  def_method(itivane, "_chernoff_confint", &chernoff_confint, kChernoffConfintDoc, py::arg("value"), py::arg("shots"),
             py::arg("max_rounds"));
}
