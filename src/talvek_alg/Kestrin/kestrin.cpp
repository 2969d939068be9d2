// kestrin: the approximate-optimization solver. A binary polynomial (or a diagonal Pauli-Z
// operator) becomes a phase separator; the layered phase/mixer circuit is simulated for each
// angle vector a classical minimiser proposes, and scored by an energy, CVaR or Gibbs loss.
#include <cmath>
#include <map>
#include <optional>

#include "talvek/python.hpp"
#include "talvek_alg/common/arrays.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"
#include "talvek_alg/common/symbolic.hpp"

namespace py = pybind11;
using talvek::Circuit;
using talvek::GateKind;
using talvek::QubitId;
using namespace talvek_alg;

namespace {

// The framework and sympy as this module's attributes `talvek` and `sp` hold them (numpy is
// reached through `np` by numpy_attr). The module imports the package `talvek` itself and its
// routines call `talvek.name` when they run, hence module_attr("talvek") and not framework_attr.
py::object framework(const char* name) { return module_attr("talvek").attr(name); }
py::object sympy(const char* name) { return module_attr("sp").attr(name); }

py::object pauli(py::handle text_or_value) { return framework("PauliOperator")(text_or_value); }
py::object pauli(const std::string& text, py::handle coefficient) {
  return framework("PauliOperator")(text, coefficient);
}

// ---------------------------------------------------------------------------------------------
// Binary polynomial to Pauli-Z operator

const char* kP1Doc = R"doc(Projector onto the value 1 of one binary variable: (I - Z_n) / 2.

Parameters
----------
n : int
    Index of the variable (and of its qubit); its decimal text names the qubit.

Returns
-------
PauliOperator
    PauliOperator(0.5) - PauliOperator("Z<n>", 0.5): eigenvalue 1 on basis states whose qubit
    n is 1, 0 on the others.

Examples
--------
>>> from talvek_alg.Kestrin.kestrin import p_1
>>> print(p_1(0))
0.5 - 0.5 * Z0
)doc";

const char* kP0Doc = R"doc(Projector onto the value 0 of one binary variable: (I + Z_n) / 2.

Parameters
----------
n : int
    Index of the variable (and of its qubit).

Returns
-------
PauliOperator
    PauliOperator(0.5) + PauliOperator("Z<n>", 0.5).

Examples
--------
>>> from talvek_alg.Kestrin.kestrin import p_0
>>> print(p_0(0))
0.5 + 0.5 * Z0
)doc";

py::object projector(py::handle n, bool one) {
  py::object identity = pauli(py::float_(0.5));
  py::object z = pauli("Z" + std::string(py::str(n)), py::float_(0.5));
  return one ? py_sub(identity, z) : py_add(identity, z);
}

// The free symbols of `problem` sorted by the text of their names (stable).
py::list sorted_variables(py::handle problem) {
  py::object by_name = py::module_::import("operator").attr("attrgetter")("name");
  return builtin("sorted")(problem.attr("free_symbols"), py::arg("key") = by_name);
}

// Every coefficient of h (identity term included) multiplied by n0.
py::object scaled_operator(py::handle h, py::handle n0) {
  py::object result = py_mul(py::int_(0), pauli(py::int_(1)));
  for (py::handle pair : h.attr("toHamiltonian")(true)) {
    py::tuple term = py::reinterpret_borrow<py::object>(pair);
    py::object t = py_mul(py_mul(term[1], n0), pauli(py::int_(1)));
    // The items copied: the operator class is looked up when called, and a substitute may change
    // the dict between its items.
    for (py::handle item : snapshot(term[0].attr("items")())) {
      const py::tuple qubit_letter = py::reinterpret_borrow<py::tuple>(item);
      t = py_imul(t, pauli(std::string(py::str(qubit_letter[1])) + std::string(py::str(qubit_letter[0])), py::int_(1)));
    }
    result = py_iadd(result, t);
  }
  return result;
}

// The operator of `problem` with variables[i] on qubit i: x -> (1 - z)/2, expanded, odd powers of
// z_i giving Z_i. The generators are given explicitly, so a variable that cancels in the expansion
// does not shift the later ones onto the wrong qubit.
py::object z_operator(py::handle problem, const py::list& variables, py::handle norm) {
  py::list spin_list;
  for (size_t i = 0; i < variables.size(); ++i) spin_list.append(sympy("Symbol")("z" + std::to_string(i)));
  py::object spins = numpy_attr("array")(spin_list);
  py::object values = py_truediv(py_sub(py::int_(1), spins), py::int_(2));
  py::dict mapping;
  for (size_t i = 0; i < variables.size(); ++i) mapping[variables[i]] = values[py::int_(i)];
  py::object expression = problem.attr("xreplace")(mapping);
  py::object poly = sympy("Poly")(expression, *spin_list);
  py::object hamiltonian = framework("PauliOperator")();
  for (py::handle item : snapshot(py::dict(poly.attr("as_dict")()).attr("items")())) {
    const py::tuple monomial_coefficient = py::reinterpret_borrow<py::tuple>(item);
    const py::object monomial = monomial_coefficient[0], coefficient = monomial_coefficient[1];
    py::object term = pauli(py::int_(1));
    size_t place = 0;
    for (py::handle exponent : monomial) {
      if (talvek::int_arg(exponent, "exponent") % 2 == 1)
        term = py_imul(term, pauli("Z" + std::to_string(place), py::int_(1)));
      ++place;
    }
    hamiltonian = py_iadd(hamiltonian, py_mul(coefficient, term));
  }
  if (truthy(norm)) {
    py::list magnitudes;
    for (py::handle pair : hamiltonian.attr("toHamiltonian")(true)) {
      py::tuple term = py::reinterpret_borrow<py::object>(pair);
      if (py::len(term[0]) > 0) magnitudes.append(numpy_attr("fabs")(term[1]));
    }
    // An operator without any term on a qubit has nothing to normalise (the mean would be NaN).
    if (magnitudes.size() > 0)
      hamiltonian = scaled_operator(hamiltonian, py_truediv(py::int_(1), numpy_attr("mean")(magnitudes)));
  }
  return hamiltonian;
}

const char* kProblemDoc = R"doc(Turn a polynomial over binary variables into a diagonal Pauli-Z operator.

The variables are sorted by the text of their names ("x10" before "x2"); variable i is carried
by qubit i and replaced by (1 - z_i)/2, where z_i is the eigenvalue of Z on qubit i. Each
monomial of the expansion gives one product of Z factors (odd powers only), with the
polynomial's exact coefficient.

Parameters
----------
problem : sympy expression
    A polynomial in binary variables.
norm : bool, optional
    When true, every coefficient is divided by the mean absolute coefficient of the terms that
    act on a qubit (default False).

Returns
-------
PauliOperator
    The Hamiltonian; callers apply toHamiltonian(True) for its list form.

Examples
--------
>>> import sympy
>>> from talvek_alg.Kestrin.kestrin import problem_to_z_operator
>>> x0, x1, x2 = sympy.symbols("x0 x1 x2")
>>> print(problem_to_z_operator(2*x0*x1 + 3*x2 - 1))
1 - 1.5 * Z2 - 0.5 * Z1 - 0.5 * Z0 + 0.5 * Z0 Z1
)doc";

// ---------------------------------------------------------------------------------------------
// Phase separator

const char* kPhaseDoc = R"doc(Phase-separator circuit of a diagonal operator in list form.

Every term (qubit dictionary, coefficient c) becomes exp(-i c gamma Z...Z) on its qubits: a CNOT
ladder over the term's qubits in dictionary order, RZ(2 c gamma) on the last of them, the ladder
in reverse. Identity terms add their coefficient to the returned constant. An I gate on every
qubit of the list closes the circuit. The Pauli letters are not read: every listed qubit is
taken as Z.

Parameters
----------
operator : list of (dict, float)
    The list form of a PauliOperator (toHamiltonian(True)).
qlist : list of Qubit
    Qubit k of the operator is qlist[k].
gamma : float, optional
    The phase angle (default numpy's pi).

Returns
-------
tuple
    (QCircuit, constant): the circuit and the sum of the identity terms' coefficients.

Examples
--------
>>> from talvek import CPUQVM, PauliOperator
>>> from talvek_alg.Kestrin.kestrin import pauli_z_operator_to_circuit
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> qubits = machine.qAlloc_many(2)
>>> H = PauliOperator("Z0 Z1", 0.5) + PauliOperator(2.0)
>>> circuit, constant = pauli_z_operator_to_circuit(H.toHamiltonian(True), qubits, 0.3)
>>> constant
2.0
>>> machine.finalize()
)doc";

QubitId qubit_at(py::handle qlist, py::handle index) { return talvek::qubit_arg(qlist[index]); }

// A text or a list times an integer is a repetition, which a huge count turns into a huge
// allocation before the product could be refused as an angle: neither is a factor of one.
void check_angle_factor(py::handle value, const char* what) {
  if (PySequence_Check(value.ptr()) && !PyNumber_Check(value.ptr()))
    throw py::type_error(std::string("pauli_z_operator_to_circuit: ") + what + " must be a real number, not " +
                         talvek::type_name(value));
}

py::tuple phase_separator(py::handle op, py::handle qlist, py::handle gamma) {
  Circuit circuit;
  py::object constant = py::int_(0);
  for (py::handle term_object : op) {
    py::object term = py::reinterpret_borrow<py::object>(term_object);
    py::object coefficient = term[py::int_(1)];
    check_angle_factor(coefficient, "a term's coefficient");
    check_angle_factor(gamma, "gamma");
    // A copy of the keys: the qubit lookups run the caller's __getitem__.
    const py::list index_list = snapshot(term[py::int_(0)].attr("keys")());
    // 2 * (coefficient * gamma), with Python's arithmetic (a float product needs no detour).
    const bool plain = PyFloat_CheckExact(coefficient.ptr()) && PyFloat_CheckExact(gamma.ptr());
    py::object angle = plain ? py::object(py::float_(2.0 * (PyFloat_AS_DOUBLE(coefficient.ptr()) * PyFloat_AS_DOUBLE(gamma.ptr()))))
                             : py_mul(py::int_(2), py_mul(coefficient, gamma));
    if (index_list.size() == 0) {
      constant = py_iadd(constant, coefficient);
      continue;
    }
    std::vector<QubitId> q;
    for (py::handle k : index_list) q.push_back(qubit_at(qlist, k));
    const size_t n = q.size();
    for (size_t j = 0; j + 1 < n; ++j) circuit.append(talvek::make_gate(GateKind::CNOT, {q[j], q[j + 1]}));
    circuit.append(talvek::make_gate(GateKind::RZ, {q[n - 1]}, {talvek::angle_arg(angle), 0, 0}));
    for (size_t j = 0; j + 1 < n; ++j) circuit.append(talvek::make_gate(GateKind::CNOT, {q[n - 2 - j], q[n - 1 - j]}));
  }
  for (py::handle q : qlist) circuit.append(talvek::make_gate(GateKind::I, {talvek::qubit_arg(q)}));
  return py::make_tuple(talvek::wrap(std::move(circuit)), constant);
}

// ---------------------------------------------------------------------------------------------
// Layer interpolation

const char* kInterpolateDoc = R"doc(Start angles for one more layer, interpolated from an optimum.

The p gammas and the p betas are each read as samples of a smooth schedule at the nodes
cos(pi k / p) and re-sampled at the p + 1 nodes cos(pi k / (p + 1)) by barycentric
interpolation. A one-layer vector [g, b] becomes [g, g/2, b/2, b] (with a printed warning).

Parameters
----------
pm : array_like
    The 2p angles of a p-layer circuit, gammas first.

Returns
-------
numpy.ndarray
    The 2(p + 1) angles, gammas first.

Examples
--------
>>> from talvek_alg.Kestrin.kestrin import parameter_interpolate
>>> parameter_interpolate([0.1, 0.2, 0.2, 0.1]).round(6).tolist()
[0.1, 0.15, 0.25, 0.2, 0.15, 0.05]
)doc";

py::object interpolation_nodes(long n) {
  return numpy_attr("cos")(py_truediv(py_mul(numpy_attr("pi"), numpy_attr("arange")(n)), py::int_(n)));
}

py::object parameter_interpolate(py::handle pm) {
  const long level = long(py::len(pm)) / 2;
  py::object gamma = pm[py::slice(py::none(), py::int_(level), py::none())];
  py::object beta = pm[py::slice(py::int_(level), py::none(), py::none())];
  if (level == 1) {
    py::print("warning of one-element interpolation");
    py::list new_gamma, new_beta;
    new_gamma.append(gamma[py::int_(0)]);
    new_gamma.append(py_truediv(gamma[py::int_(0)], py::int_(2)));
    new_beta.append(py_truediv(beta[py::int_(0)], py::int_(2)));
    new_beta.append(beta[py::int_(0)]);
    return numpy_attr("append")(new_gamma, new_beta);
  }
  py::object old_nodes = interpolation_nodes(level), new_nodes = interpolation_nodes(level + 1);
  py::object interpolate = module_attr("b_interp");
  return numpy_attr("append")(interpolate(old_nodes, gamma, new_nodes), interpolate(old_nodes, beta, new_nodes));
}

// ---------------------------------------------------------------------------------------------
// Energies

// Energy of one assignment from the operator's list form: each term counts +coef or -coef by
// the parity of its qubits (every letter read as Z), summed in list order.
py::object list_energy(py::handle terms, py::handle x) {
  py::object result = py::int_(0);
  for (py::handle pair_object : terms) {
    py::object pair = py::reinterpret_borrow<py::object>(pair_object);
    py::object term_dic = pair[py::int_(0)], coef = pair[py::int_(1)];
    if (py::len(term_dic) > 0) {
      py::object exp = py::int_(1);
      // (-1) ** x[index] as Python reads it, so numpy integers and floats count as numbers
      for (py::handle index : term_dic) exp = py_mul(exp, py_pow(py::int_(-1), x[index]));
      result = py_iadd(result, py_mul(exp, coef));
    } else {
      result = py_iadd(result, coef);
    }
  }
  return result;
}

// The variables of a symbolic problem: fixed at construction from the problem as given (so a
// variable that simplification removes keeps its place), else sorted from the expression.
py::list problem_variables(py::handle self, py::handle problem) {
  py::object fixed = py::getattr(self, "_variables", py::none());
  return fixed.is_none() ? sorted_variables(problem) : snapshot(fixed);
}

py::object calculate_energy(py::object self, py::handle x) {
  py::object problem = self.attr("problem");
  if (py::isinstance(problem, sympy("Basic"))) {
    py::list symbols = problem_variables(self, problem);
    if (py::len(x) > symbols.size()) throw py::index_error("list index out of range");
    py::object f = sympy("lambdify")(symbols, problem, "numpy");
    return f(*py::tuple(builtin("tuple")(x)));
  }
  if (PyList_Check(problem.ptr())) return list_energy(problem, x);
  return py::int_(0);
}

// The methods that the loss computed from probabilities stands in for.
constexpr const char* kBypassedMethods[] = {"run_kestrin_circuit", "_loss_function_default", "calculate_energy"};

// The methods of class Kestrin as this module defined them, recorded once the class exists. They
// stay referenced for the life of the process, so no other object can take their addresses.
std::map<std::string, PyObject*>& own_methods() {
  static std::map<std::string, PyObject*> methods;
  return methods;
}

void record_own_methods(py::handle cls) {
  for (const char* name : kBypassedMethods) own_methods()[name] = py::object(cls.attr(name)).release().ptr();
}

// Whether self finds the method `name` as this module defined it: its type's attribute is the
// original function (neither replaced on the class nor overridden by a subclass), no instance
// attribute shadows it, and attribute lookup is Python's ordinary one.
bool own_method_in_force(py::handle self, const char* name) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  const auto original = own_methods().find(name);
  if (original == own_methods().end()) return false;
  if (py::object(py::type::handle_of(self).attr(name)).ptr() != original->second) return false;
  // An object without an instance dict has no attribute to shadow the method.
  const py::object instance_dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!instance_dict) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return true;
  }
  const int shadowed = PyDict_Contains(instance_dict.ptr(), py::str(name).ptr());
  if (shadowed < 0) throw py::error_already_set();
  return shadowed == 0;
}

// calculate_energy as this module defines it is in force, so energies of many bit strings may be
// computed in one pass with the same values.
bool default_energy(py::handle self) { return own_method_in_force(self, "calculate_energy"); }

std::vector<int> bits_of(const std::string& key) {
  std::vector<int> x(key.size());
  for (size_t i = 0; i < key.size(); ++i) x[i] = key[key.size() - 1 - i] - '0';
  return x;
}

// Enters the energies of the `missing` keys into energy_dict. Where the module's own
// calculate_energy applies and many keys are missing, one vectorised evaluation over object
// arrays (Python numbers, so the values are exactly those of one call per key).
void fill_energies(py::object self, py::dict memo, const std::vector<py::object>& missing) {
  py::object problem = self.attr("problem");
  const bool batch = missing.size() >= 8 && default_energy(self);
  if (batch && py::isinstance(problem, sympy("Basic"))) {
    py::list symbols = problem_variables(self, problem);
    const size_t width = symbols.size();
    std::vector<std::string> texts;
    for (py::handle key : missing) texts.push_back(py::str(key));
    // Keys of another length (from a caller's dictionary) take the one-call-per-key path below.
    if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.size() == width; })) {
      py::list columns;
      for (size_t i = 0; i < width; ++i) {
        py::list column;
        for (const std::string& text : texts) column.append(py::int_(text[width - 1 - i] - '0'));
        columns.append(numpy_attr("array")(column, py::arg("dtype") = builtin("object")));
      }
      py::object f = sympy("lambdify")(symbols, problem, "numpy");
      py::object values = f(*py::tuple(columns));
      py::object ndarray = numpy_attr("ndarray");
      const bool per_key = py::isinstance(values, ndarray) && py::len(values) == missing.size();
      py::list listed = per_key ? py::list(values.attr("tolist")()) : py::list();
      for (size_t j = 0; j < missing.size(); ++j) memo[missing[j]] = per_key ? listed[j] : values;
      return;
    }
  }
  if (batch && PyList_Check(problem.ptr())) {
    // Parity sums term by term, in list order, exactly as list_energy adds them.
    struct Term {
      std::vector<long> qubits;
      py::object coef;
      double value;
      bool plain;
    };
    std::vector<Term> terms;
    bool plain = true;
    for (py::handle pair_object : problem) {
      py::object pair = py::reinterpret_borrow<py::object>(pair_object);
      Term t;
      // An index that is not a plain int leaves the terms to calculate_energy and Python's errors.
      bool plain_indexes = true;
      for (py::handle index : pair[py::int_(0)]) {
        int overflow = 0;
        const long q = PyLong_Check(index.ptr()) ? PyLong_AsLongAndOverflow(index.ptr(), &overflow) : -1;
        plain_indexes &= PyLong_Check(index.ptr()) && overflow == 0;
        t.qubits.push_back(q);
      }
      t.coef = pair[py::int_(1)];
      t.plain = plain_indexes && PyFloat_CheckExact(t.coef.ptr());
      t.value = t.plain ? PyFloat_AS_DOUBLE(t.coef.ptr()) : 0.0;
      plain &= t.plain;
      terms.push_back(std::move(t));
    }
    if (plain && !terms.empty()) {
      for (py::handle key : missing) {
        const std::vector<int> x = bits_of(py::str(key));
        double result = 0.0;
        bool in_range = true;
        for (const Term& t : terms) {
          int sign = 1;
          for (long q : t.qubits) {
            if (q < 0 || q >= long(x.size())) in_range = false;
            else if (x[size_t(q)]) sign = -sign;
          }
          result += sign * t.value;
        }
        if (!in_range) break;  // leave the rest to calculate_energy, which raises IndexError
        memo[key] = py::float_(result);
      }
    }
  }
  py::object calculate = self.attr("calculate_energy");
  for (py::handle key : missing) {
    if (memo.contains(key)) continue;
    py::list x;
    for (int bit : bits_of(py::str(key))) x.append(py::int_(bit));
    memo[key] = calculate(x);
  }
}

// The (key, weight) pairs of an outcome dictionary's items(), in its order. They are owned
// references: the energies and comparisons computed from them run Python code that may change
// the dictionary.
struct Outcome {
  py::object key, weight;
};

std::vector<Outcome> outcomes_of(py::handle measure_result) {
  const py::dict items = PyDict_Check(measure_result.ptr()) ? py::reinterpret_borrow<py::dict>(measure_result)
                                                            : py::dict(measure_result.attr("items")());
  std::vector<Outcome> out;
  out.reserve(items.size());
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(items.ptr(), &pos, &key, &value))
    out.push_back({py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value)});
  return out;
}

// The memoised energy of `count` bit strings, key_at(i) the i-th (a reference held elsewhere), filling
// the memo first for the keys it lacks. The memo of a solver usually holds the very key objects
// of its runs in the order they come, so it is walked along: an entry whose key is the object
// sought is its entry, and only the others are looked up by hash (over a large memo, random
// probes of its table cost more than the rest of the loss).
template <class KeyAt>
std::vector<py::object> energies_of(py::object self, size_t count, KeyAt key_at) {
  py::dict memo = self.attr("energy_dict");
  std::vector<py::object> energies(count);
  std::vector<py::object> missing;
  Py_ssize_t walk = 0;
  for (size_t i = 0; i < count; ++i) {
    const py::object& key = key_at(i);
    Py_ssize_t next = walk;
    PyObject *entry_key, *entry_value;
    if (PyDict_Next(memo.ptr(), &next, &entry_key, &entry_value) && entry_key == key.ptr()) {
      energies[i] = py::reinterpret_borrow<py::object>(entry_value);
      walk = next;
      continue;
    }
    energies[i] = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(memo.ptr(), key.ptr()));
    if (!energies[i]) {
      if (PyErr_Occurred()) throw py::error_already_set();
      missing.push_back(key);
    }
  }
  if (missing.empty()) return energies;
  fill_energies(self, memo, missing);
  for (size_t i = 0; i < count; ++i)
    if (!energies[i]) energies[i] = memo[key_at(i)];
  return energies;
}

std::vector<py::object> energies_of(py::object self, const std::vector<Outcome>& outcomes) {
  return energies_of(self, outcomes.size(), [&](size_t i) -> const py::object& { return outcomes[i].key; });
}

// ---------------------------------------------------------------------------------------------
// Losses

// lost = 0.0; lost += hits * E for every weight in order. Over plain float weights and int or
// float energies that is exactly this double arithmetic; anything else continues with Python's
// operators from where the doubles stopped. weight_at(i) is the i-th weight object; plain_weight(i)
// its value when it is a plain float, else nothing.
template <class WeightAt, class PlainWeight>
py::object energy_expectation(const std::vector<py::object>& energies, WeightAt weight_at, PlainWeight plain_weight) {
  double fast = 0.0;
  size_t i = 0;
  for (; i < energies.size(); ++i) {
    const std::optional<double> w = plain_weight(i);
    if (!w || !is_int_or_float(energies[i])) break;
    fast += *w * py_float(energies[i]);
  }
  py::object lost = py::float_(fast);
  for (; i < energies.size(); ++i) lost = py_iadd(lost, py_mul(weight_at(i), energies[i]));
  return lost;
}

py::object loss_default(py::object self, py::handle measure_result) {
  std::vector<Outcome> outcomes = outcomes_of(measure_result);
  return energy_expectation(
      energies_of(self, outcomes), [&](size_t i) { return outcomes[i].weight; },
      [&](size_t i) {
        PyObject* w = outcomes[i].weight.ptr();
        return PyFloat_CheckExact(w) ? std::optional<double>(PyFloat_AS_DOUBLE(w)) : std::nullopt;
      });
}

// NaN passes both comparisons of the range test (each is false), so it is refused by name first.
void check_unit_interval(py::handle value, const char* message) {
  const bool nan = PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (!is_int_or_float(value) || nan || py_compare(value, py::int_(1), Py_GT) || py_compare(value, py::int_(0), Py_LT))
    throw py::value_error(message);
}

py::object loss_cvar(py::object self, py::handle measure_result) {
  py::object alpha = self.attr("alpha");
  check_unit_interval(alpha, "CVaR method needs parameter alpha to be a number between 0~1");
  std::vector<Outcome> ordered = outcomes_of(measure_result);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Outcome& a, const Outcome& b) { return py_compare(a.weight, b.weight, Py_GT); });
  std::vector<py::object> energies = energies_of(self, ordered);
  py::object cdf = py::float_(0.0), loss = py::float_(0.0);
  for (size_t i = 0; i < ordered.size() && py_compare(cdf, alpha, Py_LT); ++i) {
    py::handle w = ordered[i].weight, e = energies[i];
    if (py_compare(py_add(cdf, w), alpha, Py_LT)) loss = py_iadd(loss, py_mul(e, w));
    else loss = py_iadd(loss, py_mul(e, py_sub(alpha, cdf)));
    cdf = py_iadd(cdf, w);
  }
  return loss;
}

// -log(sum of hits * exp(-E / T)) with the largest exponent m taken out of the sum:
// -(m + log(sum of hits * exp(-E / T - m))). Each term is then at most its weight and the one of
// exponent m is its weight itself, so the sum neither overflows (a low energy at a low
// temperature) nor vanishes (high energies) where the loss itself is a finite number. Outcomes of
// weight 0 add nothing and take no part in m (their exponent may lie far above it). Where no
// exponent is a finite number m is 0, the sum as written: an infinite loss of the right sign.
py::object loss_gibbs(py::object self, py::handle measure_result) {
  py::object temperature = self.attr("temperature");
  check_unit_interval(temperature, "Gibbs free energy method needs parameter temperature to be a number between 0~1");
  if (py_compare(temperature, py::int_(0), Py_EQ))
    throw py::value_error("Gibbs free energy method needs parameter temperature to be above 0");
  std::vector<Outcome> outcomes = outcomes_of(measure_result);
  std::vector<py::object> energies = energies_of(self, outcomes);
  std::vector<py::object> exponents(outcomes.size());
  double largest = -HUGE_VAL;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!py_compare(outcomes[i].weight, py::int_(0), Py_NE)) continue;
    exponents[i] = py_truediv(py_neg(energies[i]), temperature);
    largest = std::max(largest, py_float(exponents[i]));
  }
  const py::float_ shift(std::isfinite(largest) ? largest : 0.0);
  py::object exp = numpy_attr("exp");
  py::object lost = py::float_(0.0);
  for (size_t i = 0; i < outcomes.size(); ++i)
    if (exponents[i].ptr()) lost = py_iadd(lost, py_mul(outcomes[i].weight, exp(py_sub(exponents[i], shift))));
  return py_sub(py_neg(numpy_attr("log")(lost)), shift);
}

// ---------------------------------------------------------------------------------------------
// Circuits and their simulation

py::object init_circuit(py::object self, py::handle qlist) {
  py::object hook = self.attr("init_circuit");
  if (!hook.is_none()) return hook(qlist);
  Circuit c;
  for (const QubitId& q : talvek::qubit_list_arg(qlist)) c.append(talvek::make_gate(GateKind::H, {q}));
  return talvek::wrap(std::move(c));
}

py::object phase_builder(py::object self, py::object qlist) {
  return py::cpp_function([self, qlist](py::handle gamma) -> py::object {
    return module_attr("pauli_z_operator_to_circuit")(self.attr("operator"), qlist, gamma)[py::int_(0)];
  }, py::name("phase_circuit"));
}

py::object mixer_builder(py::object self, py::object qlist) {
  const bool default_mixer = self.attr("mixer_circuit").is_none();
  return py::cpp_function([self, qlist, default_mixer](py::handle beta) -> py::object {
                   py::object angle = py_mul(py_neg(beta), py::int_(2));
                   if (!default_mixer) return self.attr("mixer_circuit")(qlist, angle);
                   const double a = talvek::angle_arg(angle);
                   Circuit c;
                   for (const QubitId& q : talvek::qubit_list_arg(qlist))
                     c.append(talvek::make_gate(GateKind::RX, {q}, {a, 0, 0}));
                   return talvek::wrap(std::move(c));
                 }, py::name("mixer_circuit"));
}

py::object kestrin_circuit(py::object self, py::object qlist, py::handle gammas, py::handle betas) {
  if (self.attr("layer").is_none()) self.attr("layer") = py::len(gammas);
  Circuit circuit;
  talvek::append_object(circuit, self.attr("_init_circuit")(qlist));
  const int64_t layer = talvek::int_arg(self.attr("layer"), "layer");
  for (int64_t i = 0; i < layer; ++i) {
    talvek::append_object(circuit, self.attr("_phase_circuit")(qlist)(gammas[py::int_(i)]));
    talvek::append_object(circuit, self.attr("_mixer_circuit")(qlist)(betas[py::int_(i)]));
  }
  py::object result = talvek::wrap(std::move(circuit));
  self.attr("circuit") = result;
  return result;
}

// One simulation's setting: a fresh machine (finalised with this object), problem_dimension
// qubits on it and the layered circuit on them.
struct LayeredRun {
  talvek::ScopedMachine run;
  std::vector<QubitId> ids;
  py::list qlist;
  Circuit prog;

  LayeredRun(py::object self, py::handle gammas, py::handle betas)
      : ids(run.machine->alloc_qubits(talvek::int_arg(self.attr("problem_dimension"), "qubit count"))),
        qlist(talvek::qubit_list(ids)) {
    talvek::append_object(prog, self.attr("_kestrin_circuit")(qlist, gammas, betas), true);
  }
  // Exact probabilities of every value of the qubits, refused before the run where the outcome
  // dictionary of as many values could not be held.
  std::vector<double> probabilities() const {
    talvek::check_probability_dict(ids.size());
    return talvek::run_probabilities(*run.machine, prog, ids);
  }
};

void count_simulation(py::object self) { self.attr("circuit_iter") = py_add(self.attr("circuit_iter"), py::int_(1)); }

py::object run_kestrin_circuit(py::object self, py::handle gammas, py::handle betas, py::handle shots) {
  LayeredRun layered(self, gammas, betas);
  py::dict result;
  if (py_compare(shots, py::int_(-1), Py_EQ)) {
    result = talvek::probability_dict(layered.probabilities(), int(layered.ids.size()), -1);
  } else if (py_compare(shots, py::int_(0), Py_GT)) {
    const std::vector<QubitId> bits = layered.run.machine->alloc_cbits(int64_t(layered.ids.size()));
    talvek::append_measurements(layered.prog, layered.ids, bits);
    const uint64_t shot_count = talvek::shots_arg(shots);
    const talvek::Counts counts = talvek::run_counts(*layered.run.machine, layered.prog, bits, shot_count);
    for (const auto& [key, count] : counts) result[py::str(key)] = py_truediv(py::int_(count), shots);
  } else {
    throw py::value_error("Invalid shots number: " + std::string(py::str(shots)));
  }
  count_simulation(self);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The loss of one angle vector

// The energy expectation of an exact simulation may be taken straight from its probabilities,
// without the outcome dictionary, while the object runs the class's own simulation, default loss
// and energy, the shots select exact simulation (a plain -1) and the loss type is "default": the
// memo then gains the same entries and the sum the same terms in the same order.
bool expectation_from_probabilities(py::handle self, py::handle shots, py::handle loss_type) {
  PyObject* s = shots.ptr();
  const bool exact = (PyLong_CheckExact(s) || PyFloat_CheckExact(s)) &&
                     PyObject_RichCompareBool(s, py::int_(-1).ptr(), Py_EQ) == 1;
  const bool default_loss = PyUnicode_CheckExact(loss_type.ptr()) &&
                            PyUnicode_CompareWithASCIIString(loss_type.ptr(), "default") == 0;
  return exact && default_loss &&
         std::all_of(std::begin(kBypassedMethods), std::end(kBypassedMethods),
                     [&](const char* name) { return own_method_in_force(self, name); });
}

// The energy expectation in one pass, without holding the energies, where the memo (a plain dict)
// holds the keys themselves in their order with an int or float energy each, as an earlier
// evaluation leaves it: the same sum as below. Else nothing, and no Python code has run.
std::optional<double> warm_expectation(py::handle self, const std::vector<double>& probabilities,
                                       const std::vector<py::object>& keys) {
  const py::object memo = self.attr("energy_dict");
  if (!PyDict_CheckExact(memo.ptr())) return std::nullopt;
  double sum = 0.0;
  Py_ssize_t walk = 0;
  for (size_t v = 0; v < probabilities.size(); ++v) {
    PyObject *key, *energy;
    if (!PyDict_Next(memo.ptr(), &walk, &key, &energy) || key != keys[v].ptr()) return std::nullopt;
    double e;
    if (PyFloat_CheckExact(energy)) {
      e = PyFloat_AS_DOUBLE(energy);
    } else if (PyLong_CheckExact(energy)) {
      e = PyLong_AsDouble(energy);
      if (e == -1.0 && PyErr_Occurred()) {  // too large: the general path raises it
        PyErr_Clear();
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    sum += probabilities[v] * e;
  }
  return sum;
}

// The energy expectation over the probabilities of every value of k <= kCachedKeyBits qubits, in
// ascending order of the values as the outcome dictionary holds them, with the same key objects.
// The keys are fetched anew for every use: energies computed by Python code may run other
// simulations, which replace the cached keys.
py::object probability_expectation(py::object self, const std::vector<double>& probabilities, int k) {
  if (const std::optional<double> warm = warm_expectation(self, probabilities, talvek::all_bit_keys(k)))
    return py::float_(*warm);
  auto key_at = [k](size_t v) -> const py::object& { return talvek::all_bit_keys(k)[v]; };
  return energy_expectation(
      energies_of(self, probabilities.size(), key_at), [&](size_t v) { return py::float_(probabilities[v]); },
      [&](size_t v) { return std::optional<double>(probabilities[v]); });
}

py::object loss_function(py::object self, py::handle paras) {
  py::object layer = self.attr("layer");
  py::object gammas = paras[py::slice(py::none(), layer, py::none())];
  py::object betas = paras[py::slice(layer, py::none(), py::none())];
  py::object shots = self.attr("shots");
  py::object result;
  std::optional<std::vector<double>> probabilities;
  int qubits = 0;
  if (expectation_from_probabilities(self, shots, self.attr("loss_type"))) {
    LayeredRun layered(self, gammas, betas);
    probabilities = layered.probabilities();
    qubits = int(layered.ids.size());
    count_simulation(self);
  } else {
    result = self.attr("run_kestrin_circuit")(gammas, betas, shots);
  }
  py::dict loss_dict;
  loss_dict["default"] = self.attr("_loss_function_default");
  loss_dict["CVaR"] = self.attr("_loss_function_cvar");
  loss_dict["Gibbs"] = self.attr("_loss_function_Gibbs");
  py::object loss_type = self.attr("loss_type");
  if (!loss_dict.contains(loss_type))
    throw py::value_error("wrong loss types, only support " + std::string(py::str(py::str(", ").attr("join")(loss_dict))));
  py::object loss;
  // The circuit's builders run Python code, which may have changed the object meanwhile.
  if (probabilities && qubits <= talvek::kCachedKeyBits && expectation_from_probabilities(self, shots, loss_type)) {
    loss = probability_expectation(self, *probabilities, qubits);
  } else {
    if (probabilities) result = talvek::probability_dict(*probabilities, qubits, -1);
    loss = loss_dict[loss_type](result);
  }
  self.attr("iter") = py_add(self.attr("iter"), py::int_(1));
  return loss;
}

// ---------------------------------------------------------------------------------------------
// Angle optimisation

py::object pi_times_random(py::handle count) { return py_mul(numpy_attr("random").attr("random")(count), numpy_attr("pi")); }

py::object slice_of(py::handle seq, py::object start, py::object stop) { return seq[py::slice(start, stop, py::none())]; }

py::tuple check_layer_and_initial(py::object self, py::handle layer, py::handle initial_para) {
  if (!is_int(layer) || py_compare(layer, py::int_(0), Py_LE))
    throw py::value_error("layer number must be a positive integer");
  py::object optimize_type = self.attr("optimize_type");
  if (py_compare(optimize_type, py::str("default"), Py_EQ)) {
    self.attr("layer") = layer;
    // The layer count is any Python int: sizes derived from it stay Python ints, so a huge one
    // fails in numpy instead of overflowing here.
    const py::object p = py::reinterpret_borrow<py::object>(layer);
    const py::object two_p = py_mul(py::int_(2), p);
    if (initial_para.is_none()) return py::make_tuple(pi_times_random(two_p), py::none());
    const long para_layer = long(py::len(initial_para)) / 2;
    if (py_compare(py::int_(para_layer), p, Py_EQ)) return py::make_tuple(slice_of(initial_para, py::none(), two_p), py::none());
    py::object concatenate = numpy_attr("concatenate");
    if (py_compare(py::int_(para_layer), p, Py_GT))
      return py::make_tuple(concatenate(py::make_tuple(slice_of(initial_para, py::none(), p),
                                                       slice_of(initial_para, py::int_(para_layer), py_add(py::int_(para_layer), p)))),
                            py::none());
    const py::object d = py_sub(p, py::int_(para_layer));
    py::object r1 = pi_times_random(d);
    py::object r2 = pi_times_random(d);
    // The given betas end at 2 * para_layer: an odd trailing entry is dropped like in the other cases.
    return py::make_tuple(concatenate(py::make_tuple(slice_of(initial_para, py::none(), py::int_(para_layer)), r1,
                                                     slice_of(initial_para, py::int_(para_layer), py::int_(2 * para_layer)), r2)),
                          py::none());
  }
  if (py_compare(optimize_type, py::str("interp"), Py_EQ)) {
    if (initial_para.is_none()) throw py::value_error("Interpolation method requires initial parameters.");
    self.attr("layer") = layer;
    py::int_ start_layer(long(py::len(initial_para)) / 2);
    if (py_compare(start_layer, self.attr("layer"), Py_GE))
      throw py::value_error("Interpolation method initial parameter size should less than final layer.");
    return py::make_tuple(initial_para, start_layer);
  }
  throw py::value_error("wrong optimize type, only support default, interp");
}

// One layer's bounds resolved to p pairs: None frees every angle; one pair serves every layer;
// a longer sequence is cut to its first p pairs; exactly p pairs are used as given.
py::object resolve_bounds(py::handle bounds, long p) {
  py::list out;
  if (bounds.is_none()) {
    py::object inf = numpy_attr("inf");
    for (long i = 0; i < p; ++i) out.append(py::make_tuple(py_neg(inf), inf));
    return std::move(out);
  }
  const long n = long(py::len(bounds));
  if (n == 1) {
    for (long i = 0; i < p; ++i) out.append(bounds[py::int_(0)]);
    return std::move(out);
  }
  if (n < p) throw py::value_error("Shape of parameter bounds should be same with the layer");
  return n > p ? slice_of(bounds, py::none(), py::int_(p)) : py::reinterpret_borrow<py::object>(bounds);
}

py::tuple check_bounds(py::object, py::handle initial_para, py::handle gamma_bounds, py::handle beta_bounds) {
  const long p = long(py::len(initial_para)) / 2;
  py::object gammas = resolve_bounds(gamma_bounds, p);
  return py::make_tuple(gammas, resolve_bounds(beta_bounds, p));
}

// Calls minimiser(objective, x0, bounds=..., [method=...], **options) as Python would, refusing a
// keyword that the call already sets.
py::object call_minimiser(py::handle minimiser, const char* name, py::handle objective, py::handle x0, py::dict fixed,
                          const py::kwargs& options) {
  py::dict kwargs;
  for (auto [key, value] : options) kwargs[key] = value;
  for (auto [key, value] : fixed) {
    if (kwargs.contains(key))
      throw py::type_error(std::string(name) + "() got multiple values for keyword argument '" + std::string(py::str(key)) + "'");
    kwargs[key] = value;
  }
  return minimiser(objective, x0, **kwargs);
}

py::object optimize_default(py::object self, py::handle initial_para, py::handle gamma_bounds, py::handle beta_bounds,
                            py::kwargs options) {
  py::tuple resolved = self.attr("_check_bounds")(initial_para, gamma_bounds, beta_bounds);
  py::list bounds;
  for (py::handle pair : resolved[0]) bounds.append(pair);
  for (py::handle pair : resolved[1]) bounds.append(pair);
  py::dict fixed;
  fixed["bounds"] = bounds;
  py::object objective = self.attr("_loss_function");
  if (py_compare(self.attr("optimizer"), py::str("DAVRIN"), Py_EQ))
    return call_minimiser(module_attr("davrin").attr("davrin_minimize"), "davrin_minimize", objective, initial_para, fixed, options);
  fixed["method"] = self.attr("optimizer");
  return call_minimiser(module_attr("minimize"), "minimize", objective, initial_para, fixed, options).attr("x");
}

py::object optimize_interp(py::object self, py::object initial_para, py::object start_layer, py::handle gamma_bounds,
                           py::handle beta_bounds, py::kwargs options) {
  if (start_layer.is_none()) start_layer = py::int_(1);
  if (!is_int(start_layer)) throw py::value_error("start layer number should be a positive integer");
  if (py_compare(start_layer, py::int_(0), Py_LE) || py_compare(start_layer, self.attr("layer"), Py_GT))
    throw py::value_error("start layer number should be a positive integer and less than final layer");
  py::object final_layer = self.attr("layer");
  py::object optimize = self.attr("_optimize_kestrin_parameter_default");
  const int64_t last_layer = talvek::int_arg(final_layer, "layer");
  for (int64_t layer = talvek::int_arg(start_layer, "start layer"); layer < last_layer; ++layer) {
    initial_para = slice_of(initial_para, py::none(), py_mul(py::int_(2), py::int_(layer)));
    py::tuple bounds = self.attr("_check_bounds")(initial_para, gamma_bounds, beta_bounds);
    self.attr("layer") = layer;
    py::object opt_para = optimize(initial_para, bounds[0], bounds[1], **options);
    initial_para = module_attr("parameter_interpolate")(opt_para);
  }
  self.attr("layer") = final_layer;
  py::tuple bounds = self.attr("_check_bounds")(initial_para, gamma_bounds, beta_bounds);
  return optimize(initial_para, bounds[0], bounds[1], **options);
}

// The optimised angles of every layer, refused where the final simulation would rotate by NaN or
// by an angle past the range of a double: a minimiser may return NaN, or step so far on a problem
// of huge coefficients that coefficient * gamma overflows, and every probability would be NaN.
// During the minimisation such angles only give the minimiser a NaN loss, as before. The rotation
// angles are formed in doubles, as the circuit forms them from the operator's float coefficients
// and the minimiser's float angles, so numpy warns of no overflow that is refused here anyway.
void check_optimised_angles(py::handle self, py::handle gammas, py::handle betas, int64_t p) {
  auto refuse = [](const std::string& angle, const std::string& why) {
    throw py::value_error("Kestrin: the minimiser returned " + angle + ", " + why);
  };
  const py::object op = self.attr("operator");
  for (int64_t i = 0; i < p; ++i) {
    const py::object gamma = gammas[py::int_(i)], beta = betas[py::int_(i)];
    const std::string g = "gamma[" + std::to_string(i) + "] = " + std::string(py::str(gamma));
    const std::string b = "beta[" + std::to_string(i) + "] = " + std::string(py::str(beta));
    const double gamma_value = talvek::angle_arg(gamma), beta_value = talvek::angle_arg(beta);
    if (!std::isfinite(gamma_value)) refuse(g, "which is not a finite angle");
    if (!std::isfinite(beta_value)) refuse(b, "which is not a finite angle");
    const double mixer = -beta_value * 2.0;
    if (!std::isfinite(mixer))
      refuse(b, "whose mixer angle -2 * beta is " + float_text(mixer) +
                    ", past the range of a double; beta_bounds can keep the angles in range");
    for (py::handle term_object : op) {
      const py::object term = py::reinterpret_borrow<py::object>(term_object);
      const py::object qubits = term[py::int_(0)], coefficient = term[py::int_(1)];
      if (py::len(qubits) == 0) continue;  // the identity makes no rotation
      const double phase = 2.0 * (talvek::angle_arg(coefficient) * gamma_value);
      if (!std::isfinite(phase))
        refuse(g, "which times the coefficient " + std::string(py::str(coefficient)) + " of the term on qubits " +
                      std::string(py::str(py::list(qubits))) + " gives the phase angle " + float_text(phase) +
                      ", past the range of a double; gamma_bounds can keep the angles in range");
    }
  }
}

// The loss of the optimised angles, refused when it is NaN: finite coefficients may add up to
// energies past the range of a double, and inf and -inf weighed together give NaN. The first
// energy of the memo that is no finite number is named as the cause.
void check_final_loss(py::handle self, py::handle loss) {
  if (!PyFloat_Check(loss.ptr()) || !std::isnan(PyFloat_AS_DOUBLE(loss.ptr()))) return;
  std::string cause;
  const py::dict memo = self.attr("energy_dict");
  for (auto [key, energy] : memo) {
    if (finite_double(energy)) continue;
    cause = ", from the energy " + std::string(py::str(energy)) + " of " + std::string(py::str(key)) +
            " (the problem's coefficients add up past the range of a double)";
    break;
  }
  throw py::value_error("Kestrin: the loss of the optimised angles is nan" + cause);
}

py::tuple run(py::object self, py::handle layer, py::handle initial_para, py::handle shots, py::object loss_type,
              py::object optimize_type, py::handle optimizer, py::object optimizer_option, py::kwargs loss_option) {
  self.attr("loss_type") = loss_type.is_none() ? py::str("default") : loss_type;
  self.attr("optimize_type") = optimize_type.is_none() ? py::str("default") : optimize_type;
  self.attr("optimizer") = optimizer;
  self.attr("alpha") = loss_option.contains("alpha") ? py::object(loss_option["alpha"]) : py::int_(1);
  self.attr("temperature") = loss_option.contains("temperature") ? py::object(loss_option["temperature"]) : py::int_(1);
  self.attr("shots") = shots;
  py::tuple start = self.attr("_check_layer_and_generate_initial_para")(layer, initial_para);
  py::dict options = optimizer_option.is_none() ? py::dict() : py::dict(optimizer_option);
  py::object gamma_bounds = loss_option.contains("gamma_bounds") ? py::object(loss_option["gamma_bounds"]) : py::none();
  py::object beta_bounds = loss_option.contains("beta_bounds") ? py::object(loss_option["beta_bounds"]) : py::none();
  py::object para_result;
  if (py_compare(self.attr("optimize_type"), py::str("default"), Py_EQ))
    para_result = self.attr("_optimize_kestrin_parameter_default")(start[0], gamma_bounds, beta_bounds, **options);
  else
    para_result = self.attr("_optimize_kestrin_parameter_interp")(start[0], start[1], gamma_bounds, beta_bounds, **options);
  py::object p = self.attr("layer");
  py::object gammas = slice_of(para_result, py::none(), p), betas = slice_of(para_result, p, py::none());
  check_optimised_angles(self, gammas, betas, talvek::int_arg(p, "layer"));
  py::object result = self.attr("run_kestrin_circuit")(gammas, betas, self.attr("shots"));
  py::object loss_result = self.attr("_loss_function")(para_result);
  check_final_loss(self, loss_result);
  std::vector<Outcome> outcomes = outcomes_of(result);
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [](const Outcome& a, const Outcome& b) { return py_compare(a.weight, b.weight, Py_GT); });
  py::dict sorted;
  for (const Outcome& o : outcomes) sorted[o.key] = o.weight;
  return py::make_tuple(sorted, para_result, loss_result);
}

// ---------------------------------------------------------------------------------------------
// Construction

// A symbolic problem's coefficients, each a finite real number: the factor of each term of its
// expansion that holds no variable (pi*x0 has the coefficient pi). sympy keeps oo and nan in an
// expression (nan*x0 + x1 becomes nan itself), and an operator built from one is refused obscurely
// or acts on a made-up qubit, its energies NaN. Relations and other objects that are no
// expression have no coefficients to read.
void check_finite_coefficients(py::handle problem) {
  if (!py::isinstance(problem, sympy("Expr"))) return;
  const py::object expanded = sympy("expand")(problem);
  const py::tuple variables(expanded.attr("free_symbols"));
  for (py::handle term : sympy("Add").attr("make_args")(expanded)) {
    const py::tuple split = term.attr("as_independent")(*variables, py::arg("as_Add") = false);
    if (finite_double(split[0])) continue;
    const std::string coefficient = py::str(split[0]);
    if (py_compare(split[1], py::int_(1), Py_EQ))
      throw py::value_error("Kestrin: the constant " + coefficient + " is not a finite real number");
    throw py::value_error("Kestrin: the coefficient " + coefficient + " of the term " + std::string(py::str(term)) +
                          " is not a finite real number");
  }
}

void construct(py::object self, py::object problem, py::object init_circuit_hook, py::object mixer_circuit_hook, py::object norm) {
  // Anything else has no operator to build circuits from: refused here rather than at the first
  // circuit, where the missing operator says nothing of the problem.
  if (!py::isinstance(problem, sympy("Basic")) && !py::isinstance(problem, framework("PauliOperator")))
    throw py::type_error("Kestrin: problem must be a sympy expression or a PauliOperator, not " +
                         talvek::type_name(problem));
  for (const char* name : {"optimizer", "shots", "optimize_type", "temperature", "alpha", "loss_type"}) self.attr(name) = py::none();
  py::object count = py::int_(0);
  self.attr("problem") = problem;
  self.attr("operator") = py::none();
  if (py::isinstance(problem, sympy("Basic"))) {
    refuse_statement(problem, module_attr("sp"), "Kestrin");
    check_finite_coefficients(problem);
    self.attr("problem") = sympy("simplify")(problem);
    // The variables are fixed from the problem as given: a variable that simplification
    // removes keeps its qubit, so the qubit count, the operator and the energies agree.
    py::list variables = sorted_variables(problem);
    self.attr("_variables") = variables;
    count = py::int_(variables.size());
    py::object simplified_variables = sorted_variables(self.attr("problem"));
    py::object op = py_compare(simplified_variables, variables, Py_EQ)
                        ? module_attr("problem_to_z_operator")(self.attr("problem"), norm)
                        : z_operator(self.attr("problem"), variables, norm);
    self.attr("operator") = op.attr("toHamiltonian")(true);
  }
  if (py::isinstance(problem, framework("PauliOperator"))) {
    self.attr("problem") = problem.attr("toHamiltonian")(true);
    self.attr("operator") = problem.attr("toHamiltonian")(true);
    // Gates address the operator's own indices, so the register must reach the largest one.
    count = py_add(problem.attr("getMaxIndex")(), py::int_(1));
  }
  self.attr("problem_dimension") = count;
  self.attr("init_circuit") = init_circuit_hook;
  self.attr("mixer_circuit") = mixer_circuit_hook;
  self.attr("layer") = py::none();
  self.attr("iter") = py::int_(0);
  self.attr("circuit_iter") = py::int_(0);
  self.attr("energy_dict") = py::dict();
}

const char* kKestrinDoc = R"doc(Approximate-optimization solver over binary variables.

One object holds one problem: a sympy polynomial in binary variables (variables sorted by the
text of their names, variable i on qubit i) or a diagonal PauliOperator. It builds the layered
circuit (initial state, then per layer the phase separator exp(-i gamma H) and the mixer),
simulates it on a fresh CPU machine per evaluation, scores the outcome distribution with the
energy expectation, CVaR or Gibbs loss, and optimises the angles with scipy.optimize.minimize
or the package's simultaneous-perturbation minimiser ("DAVRIN"), directly or layer by layer
("interp"). Energies of bit strings are memoised in `energy_dict` for the object's life.

Parameters
----------
problem : sympy expression or PauliOperator
    The function to minimise; anything else raises TypeError. A sympy problem whose
    coefficients are not all finite real numbers (nan, oo, zoo, I, or past the range of a
    double) raises ValueError naming the coefficient and its term, and so does a relation or
    truth value, which states something rather than giving a value (Eq(x0 + x1, 1), x0 < x1,
    true).
init_circuit : callable, optional
    f(qubit list) -> circuit preparing the initial state (default: H on every qubit).
mixer_circuit : callable, optional
    f(qubit list, angle) -> mixer circuit, called with angle -2 beta (default: RX(-2 beta)).
norm : bool, optional
    Normalise the operator's coefficients (see problem_to_z_operator); energies are unchanged.

Examples
--------
>>> import numpy, sympy
>>> from talvek_alg.Kestrin.kestrin import Kestrin
>>> x0, x1 = sympy.symbols("x0 x1")
>>> numpy.random.seed(7)
>>> probabilities, angles, loss = Kestrin(2*x0*x1 - x0 - x1).run(layer=2, optimizer="SLSQP")
>>> max(probabilities, key=probabilities.get) in ("01", "10")
True
)doc";

const char* kCalculateEnergyDoc = R"doc(Energy of one assignment x (element i: the 0/1 value of variable i, qubit i).

Parameters
----------
x : sequence of int

Returns
-------
number
    The problem's value at x.

Examples
--------
>>> import sympy
>>> from talvek_alg.Kestrin.kestrin import Kestrin
>>> x0, x1, x2 = sympy.symbols("x0 x1 x2")
>>> Kestrin(2*x0*x1 + 3*x2 - 1).calculate_energy([0, 1, 1])
2
)doc";

const char* kRunCircuitDoc = R"doc(Simulate the layered circuit once on a fresh machine.

Parameters
----------
gammas, betas : sequence of float
    Phase and mixer angles, one per layer.
shots : int, optional
    -1 for exact probabilities (default), or a number of samples from 1 to
    2**64 - 1.

Returns
-------
dict
    Bit string (qubit 0 rightmost) to probability, or to count / shots.

Examples
--------
>>> import sympy
>>> from talvek_alg.Kestrin.kestrin import Kestrin
>>> x0, x1 = sympy.symbols("x0 x1")
>>> probabilities = Kestrin(x0 + x1).run_kestrin_circuit([0.0], [0.0])
>>> {key: round(p, 12) for key, p in probabilities.items()}
{'00': 0.25, '01': 0.25, '10': 0.25, '11': 0.25}
)doc";

void def_kestrin_class() {
  py::object cls = plain_class("Kestrin", kKestrinDoc);
  def_method(cls, "__init__", &construct, "Reads the problem and its variables (see the class docstring).",
             py::arg("problem"), py::arg("init_circuit") = py::none(), py::arg("mixer_circuit") = py::none(),
             py::arg("norm") = false);
  def_method(cls, "calculate_energy", &calculate_energy,
             kCalculateEnergyDoc, py::arg("x"));
  def_method(cls, "_init_circuit", &init_circuit, "The initial-state circuit on qlist.", py::arg("qlist"));
  def_method(cls, "_phase_circuit", &phase_builder, "A callable: the phase separator on qlist for an angle.",
             py::arg("qlist"));
  def_method(cls, "_mixer_circuit", &mixer_builder, "A callable: the mixer on qlist for an angle.", py::arg("qlist"));
  def_method(cls, "_kestrin_circuit", &kestrin_circuit, "The layered circuit on qlist for the given angles.",
             py::arg("qlist"), py::arg("gammas"), py::arg("betas"));
  def_method(cls, "run_kestrin_circuit", &run_kestrin_circuit,
             kRunCircuitDoc,
             py::arg("gammas"), py::arg("betas"), py::arg("shots") = -1);
  def_method(cls, "_loss_function_default", &loss_default, "Energy expectation over a result dict.",
             py::arg("measure_result"));
  def_method(cls, "_loss_function_cvar", &loss_cvar, "Conditional value at risk over a result dict.",
             py::arg("measure_result"));
  def_method(cls, "_loss_function_Gibbs", &loss_gibbs,
             "Gibbs loss over a result dict, finite wherever its value is (no exponential overflows).",
             py::arg("measure_result"));
  def_method(cls, "_loss_function", &loss_function, "The loss of one angle vector (one circuit run).",
             py::arg("paras"));
  def_method(cls, "_check_bounds", &check_bounds, "The box bounds of the angles, one pair per angle.",
             py::arg("initial_para"), py::arg("gamma_bounds"), py::arg("beta_bounds"));
  def_method(cls, "_optimize_kestrin_parameter_default", &optimize_default,
             R"doc(_optimize_kestrin_parameter_default(self, initial_para, gamma_bounds, beta_bounds, **optimize_option)
--

Optimises every angle at once.)doc",
             py::arg("initial_para"), py::arg("gamma_bounds"), py::arg("beta_bounds"));
  def_method(cls, "_optimize_kestrin_parameter_interp", &optimize_interp,
             R"doc(_optimize_kestrin_parameter_interp(self, initial_para, start_layer=None, gamma_bounds=None, beta_bounds=None, **optimize_options)
--

Optimises layer by layer, each start interpolated from the last.)doc",
             py::arg("initial_para"),
             py::arg("start_layer") = py::none(), py::arg("gamma_bounds") = py::none(), py::arg("beta_bounds") = py::none());
  def_method(cls, "_check_layer_and_generate_initial_para", &check_layer_and_initial,
             "Checks the layer count and makes the initial angles.", py::arg("layer") = 1,
             py::arg("initial_para") = py::none());
  def_method(cls, "run", &run,
             R"doc(run(self, layer=1, initial_para=None, shots=-1, loss_type=None, optimize_type=None, optimizer=None, optimizer_option=None, **loss_option)
--

Optimise the circuit angles and return the final distribution.

Parameters
----------
layer : int, optional
    Number of layers p (default 1); with "interp" the final count.
initial_para : array_like, optional
    Initial angles, p gammas then p betas (default: uniform in [0, pi)).
shots : int, optional
    -1 for exact probabilities (default) or a number of samples per evaluation.
loss_type : str, optional
    "default" (energy expectation), "CVaR" or "Gibbs".
optimize_type : str, optional
    "default" (all angles at once) or "interp" (layer by layer from initial_para).
optimizer : str, optional
    "DAVRIN" for the package's minimiser, else the method name for scipy.optimize.minimize.
optimizer_option : dict, optional
    Keyword arguments of the minimiser.
**loss_option
    alpha (CVaR level), temperature (Gibbs), gamma_bounds, beta_bounds.

Returns
-------
tuple
    (probabilities sorted by descending value, optimised angles, their loss).

Raises
------
ValueError
    For a layer count, optimisation type, loss type or bounds out of place; an alpha or a
    temperature that is not a number from 0 to 1 (NaN included) or a temperature of 0, at the
    first loss evaluation; and optimised angles that the final simulation cannot rotate by: NaN,
    infinite, or so large that an angle times a coefficient passes the range of a double (on a
    problem of huge coefficients gamma_bounds and beta_bounds keep the minimiser in range); a
    loss of NaN, from energies whose terms add up past the range of a double.

Examples
--------
>>> import numpy, sympy
>>> from talvek_alg.Kestrin.kestrin import Kestrin
>>> x = sympy.symbols("x0:3")
>>> numpy.random.seed(1)
>>> result, angles, loss = Kestrin(x[0] + x[1] + x[2] - 2*x[0]*x[1]).run(layer=1, optimizer="COBYLA")
>>> len(angles), next(iter(result)) in ("000", "011", "101", "110")
(2, True)
)doc",
             py::arg("layer") = 1, py::arg("initial_para") = py::none(), py::arg("shots") = -1,
             py::arg("loss_type") = py::none(), py::arg("optimize_type") = py::none(), py::arg("optimizer") = py::none(),
             py::arg("optimizer_option") = py::none());
  record_own_methods(cls);
}

}  // namespace

TALVEK_ALG_MODULE(kestrin, m) {
  ModuleSetup setup(m, "The approximate-optimization solver Kestrin and its operator and circuit helpers.");
  m.attr("talvek") = py::module_::import("talvek");
  m.attr("np") = py::module_::import("numpy");
  m.attr("minimize") = py::module_::import("scipy.optimize").attr("minimize");
  m.attr("b_interp") = py::module_::import("scipy.interpolate").attr("barycentric_interpolate");
  m.attr("sp") = py::module_::import("sympy");
  m.attr("davrin") = import_sibling("davrin");
  star_import(import_sibling("presko"));

  def_function(m, "p_1", [](py::handle n) { return projector(n, true); }, kP1Doc, py::arg("n"), py::pos_only());
  def_function(m, "p_0", [](py::handle n) { return projector(n, false); }, kP0Doc, py::arg("n"), py::pos_only());
  def_function(m, "problem_to_z_operator",
               [](py::handle problem, py::handle norm) { return z_operator(problem, sorted_variables(problem), norm); },
               kProblemDoc, py::arg("problem"), py::arg("norm") = false);
  def_function(m, "parameter_interpolate", &parameter_interpolate, kInterpolateDoc, py::arg("pm"), py::pos_only());
  def_function(m, "pauli_z_operator_to_circuit", &phase_separator, kPhaseDoc, py::arg("operator"), py::arg("qlist"),
               py::arg("gamma") = m.attr("np").attr("pi"));
  def_kestrin_class();
}
