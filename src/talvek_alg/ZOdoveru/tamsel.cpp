// tamsel: amplitude amplification on registers the caller owns (the amplification operator, the
// phase flip of known basis states, the search circuit, iteration counts) and the adaptive minimum
// search, which lowers a threshold by single-shot amplified searches over a key register.
//
// Routines find the module's own functions and classes, and the framework's, among the module's
// attributes when they run, so a caller may substitute any of them.
#include <algorithm>
#include <cmath>
#include <string>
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

// ---------------------------------------------------------------------------------------------
// Registers

// A register argument: anything with a length is used as it is; a bare qubit becomes a
// one-element list.
py::object wrap_register(py::handle r) {
  // Anything with a `__len__` is returned unchanged, so a list, a tuple or even a string passes
  // through as given. Only an object without a length, such as a single qubit q, becomes the fresh
  // list [q].
  if (PyObject_HasAttrString(r.ptr(), "__len__")) return py::reinterpret_borrow<py::object>(r);
  py::list one;
  one.append(r);
  return std::move(one);
}

// register[-1], with the sequence's own IndexError when it is empty.
py::object last_of(py::handle r) { return py_getitem(r, py::int_(-1)); }

// ---------------------------------------------------------------------------------------------
// amp_operator

// The sign flip of the all-zero state of `qubits`: X on each, Z on the last controlled by the
// others, X on each (X, Z, X for one qubit).
void add_zero_reflection(Circuit& c, const Qubits& qubits) {
  // For q0, q1, q2 this emits X X X, then Z on q2 controlled by q0 and q1, then X X X. Only |000>
  // becomes all ones in the middle, so only |000> changes sign. With a single qubit the control
  // slice qubits[:-1] is empty and Z acts unconditionally.
  const talvek::QubitId& last = py_item(qubits, -1);
  add_on_each(c, GateKind::X, qubits);
  add_controlled(c, GateKind::Z, {last}, py_slice(qubits, kOpen, -1));
  add_on_each(c, GateKind::X, qubits);
}

const char* kAmpOperatorDoc = R"doc(The amplification operator: the phase flip F, the inverse of the state
preparation A, the reflection R about the all-zero state, and A, in this circuit order.

Each callable is called once, in the order in_operator, flip_operator, zero_flip. A register
without a length (a single qubit) is taken as a one-element list.

Parameters
----------
q_input : list of Qubit
    Register of the state preparation.
q_flip : list of Qubit, optional
    Register handed to flip_operator (default: a list of the last qubit of q_input).
q_zero : list of Qubit, optional
    Register of the zero reflection (default: q_input).
in_operator : callable, optional
    f(q_input) -> circuit A (default: H on every qubit of q_input); a result that is not a
    circuit or gate raises TypeError.
flip_operator : callable, optional
    f(q_flip) -> the phase flip of the good states (default: Z on the last qubit of q_flip).
zero_flip : callable, optional
    f(q_zero) -> the zero reflection (default: X on every qubit, Z on the last one controlled
    by the others, X on every qubit).

Returns
-------
QCircuit
    F, A.dagger(), R, A.

Examples
--------
>>> from talvek import CPUQVM, QProg, hadamard_circuit
>>> from talvek_alg.ZOdoveru.tamsel import amp_operator, mark_data_reflection
>>> machine = CPUQVM(); machine.init_qvm(); q = machine.qAlloc_many(2)
>>> step = amp_operator(q, q, flip_operator=lambda r: mark_data_reflection(r, "11"))
>>> probs = machine.prob_run_dict(QProg() << hadamard_circuit(q) << step, q)
>>> round(probs["11"], 12)
1.0
>>> machine.finalize()
)doc";

// The callables run in statement order: in_operator, then flip_operator, then zero_flip. Each
// result is used as an opaque circuit or gate object. The preparation object is used twice, once
// through dagger_of and once as it is.
py::object amp_operator(py::object q_input, py::object q_flip, py::object q_zero, py::handle in_operator,
                        py::handle flip_operator, py::handle zero_flip) {
  q_input = wrap_register(q_input);
  // The default flip register is built after q_input has been wrapped. A bare qubit input
  // therefore gives [q], and a list input gives [q_input[-1]].
  if (q_flip.is_none()) {
    py::list last;
    last.append(last_of(q_input));
    q_flip = std::move(last);
  }
  // A caller's q_flip may itself be a bare qubit, so it is wrapped too. A defaulted list passes
  // through unchanged.
  q_flip = wrap_register(q_flip);
  q_zero = wrap_register(q_zero.is_none() ? q_input : q_zero);
  // The default preparation is H on each qubit of q_input. A caller's in_operator is called
  // exactly once here, even though its result appears twice in the final circuit.
  py::object preparation =
      in_operator.is_none()
          ? build_circuit([&](Circuit& c) { add_on_each(c, GateKind::H, talvek::qubit_list_arg(q_input)); })
          : in_operator(q_input);
  // The default flip negates every basis state whose last q_flip qubit is 1, which is half of the
  // states.
  py::object flip = flip_operator.is_none()
                        ? talvek::wrap(talvek::make_gate(GateKind::Z, {talvek::qubit_arg(last_of(q_flip))}))
                        : flip_operator(q_flip);
  py::object reflection =
      zero_flip.is_none()
          ? build_circuit([&](Circuit& c) { add_zero_reflection(c, talvek::qubit_list_arg(q_zero)); })
          : zero_flip(q_zero);
  // The parts are appended in the order F, A†, R, A. Swapping them changes the operator, because
  // A† must undo the preparation before the zero reflection and A must redo it afterwards.
  return build_circuit([&](Circuit& c) {
    for (py::handle part : {flip, dagger_of(preparation), reflection, preparation})
      talvek::append_object(c, part);
  });
}

// ---------------------------------------------------------------------------------------------
// mark_data_reflection

const char* kMarkDoc = R"doc(A circuit that negates the amplitude of every marked basis state.

For qubit j (j = 0 for the first qubit) the character at position -(j+1) of a text decides:
"0" marks the qubit 0, any other character 1, so the rightmost character is the first qubit, as
in the framework's keys. Only the last n characters of a text are read. Each text adds an X
layer (BARRIER where no X is needed), Z on the last qubit controlled by the others, and the same
layer again.

Parameters
----------
qubits : list of Qubit
    The register; it must be a list.
mark_data : str or list of str
    The marked basis states.

Returns
-------
QCircuit
    The phase flip of the marked states.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.ZOdoveru.tamsel import Tamsel, mark_data_reflection
>>> machine = CPUQVM(); machine.init_qvm(); q = machine.qAlloc_many(3)
>>> flip = mark_data_reflection(q, ["101"])
>>> probs = machine.prob_run_dict(QProg() << Tamsel(flip_operator=lambda r: flip).cir(q, iternum=2), q, 1)
>>> {key: round(p, 4) for key, p in probs.items()}
{'101': 0.9453}
>>> machine.finalize()
)doc";

py::object mark_data_reflection(py::object qubits, py::object mark_data) {
  // None is passed through to qubit_list_arg unchecked. Any other non-list, including a tuple, is
  // rejected here.
  if (!qubits.is_none() && !PyList_Check(qubits.ptr())) raise_argument_type("qubits", "a list", qubits);
  // A single text is put into a one-element list, so a string is never iterated character by
  // character as if it were many states. Other iterables are used as they are.
  if (PyUnicode_Check(mark_data.ptr())) {
    py::list one;
    one.append(mark_data);
    mark_data = std::move(one);
  }
  const Qubits register_ = talvek::qubit_list_arg(qubits);
  const size_t n = register_.size();
  const py::str zero("0");
  return build_circuit([&](Circuit& c) {
    // Each text adds its own diagonal block that negates only its state, and the blocks compose.
    // Two texts ["101", "001"] flip both states. The same text given twice flips its state twice,
    // so the two flips cancel.
    for (py::handle text : py::iter(mark_data)) {
      // The marking layer: X where the state's bit is 0, else a BARRIER, one item per qubit.
      std::vector<GateKind> layer(n);
      for (size_t j = 0; j < n; ++j) {
        // For n = 3 and text "101", j=0 reads text[-1] = '1', j=1 reads text[-2] = '0' and j=2
        // reads text[-3] = '1'. The layer is therefore BARRIER, X, BARRIER. A text shorter than n
        // makes this lookup fail with the text's own indexing error.
        py::object ch = py_getitem(text, py::int_(-int64_t(j) - 1));
        // The comparison uses Python equality with "0". Every other character, including one that
        // is neither "0" nor "1", counts as 1.
        layer[j] = py_compare(ch, zero, Py_EQ) ? GateKind::X : GateKind::BARRIER;
      }
      auto add_layer = [&] {
        // BARRIER fills the positions that need no X, so the layer keeps exactly one item per
        // qubit. This keeps layer[j] aligned with register_[j].
        for (size_t j = 0; j < n; ++j) add_gate(c, layer[j], {register_[j]});
      };
      add_layer();
      // The first layer turns exactly the marked state into all ones. The controlled Z then
      // negates only that state, and the second layer restores the basis.
      add_controlled(c, GateKind::Z, {py_item(register_, -1)}, py_slice(register_, kOpen, -1));
      add_layer();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Tamsel

const char* kTamselDoc = R"doc(The search circuit of amplitude amplification.

Parameters
----------
in_operator : callable, optional
    f(register) -> the state preparation A (default: the framework's hadamard_circuit).
flip_operator : callable, optional
    f(register) -> the phase flip of the good states; it wins over mark_data.
zero_flip : callable, optional
    f(register) -> the zero reflection (default: amp_operator's).
mark_data : str or list of str, optional
    Marked basis states; without flip_operator the flip is mark_data_reflection over them.
amplify_operator : callable, optional
    f(register) -> a complete amplification step, used instead of amp_operator.

Examples
--------
>>> from talvek_alg.ZOdoveru.tamsel import Tamsel
>>> t = Tamsel(mark_data=["11"])
>>> t.flip_operator.__name__, t.u_s, t.amplify
('s_f', None, None)
)doc";

// The default in_operator is looked up once, when the object is constructed. Replacing the
// module's hadamard_circuit afterwards does not affect this instance.
void construct_tamsel(py::object self, py::object in_operator, py::object flip_operator, py::object zero_flip,
                      py::object mark_data, py::object amplify_operator) {
  self.attr("in_operator") = in_operator.is_none() ? module_attr("hadamard_circuit") : in_operator;
  // An explicit flip_operator wins over mark_data. When both are None, flip_operator stays None
  // and amp_operator later falls back to Z on the last flip qubit.
  if (flip_operator.is_none() && !mark_data.is_none()) {
    // The closure captures mark_data by value. It looks up mark_data_reflection only when it is
    // called, so a replacement made on the module after construction is still used.
    flip_operator = py::cpp_function(
        [mark_data](py::handle qubits) { return module_attr("mark_data_reflection")(qubits, mark_data); },
        py::name("s_f"), py::arg("qubits"));
  }
  self.attr("flip_operator") = flip_operator;
  // The zero reflection is stored under the name u_s. None leaves the choice to amp_operator's
  // default.
  self.attr("u_s") = zero_flip;
  self.attr("amplify") = amplify_operator;
}

// Every distinct qubit of the registers once, in order of first appearance.
py::list distinct_qubits(std::initializer_list<py::handle> registers) {
  // The set decides membership and the list keeps the order, so every qubit must be hashable. For
  // [a, b], [b] and [a, c] the result is [a, b, c].
  py::list out;
  py::set seen;
  for (py::handle r : registers) {
    for (py::handle q : r) {
      if (!seen.contains(q)) {
        seen.add(q);
        out.append(q);
      }
    }
  }
  return out;
}

// How often `while iternum > 0: ...; iternum -= 1` runs, refused beyond what memory can hold.
int64_t step_count(py::handle iternum) {
  // A NaN or a value at or below zero fails this test and gives 0 steps, just as the Python while
  // loop would run zero times.
  if (!py_compare(iternum, py::int_(0), Py_GT)) return 0;
  // A float is rounded up, because the loop runs while the value stays positive. For 2.5 the
  // values 2.5, 1.5 and 0.5 pass, so the count is ceil(2.5) = 3.
  py::object whole = is_int(iternum) ? py::reinterpret_borrow<py::object>(iternum)
                                     : py::module_::import("math").attr("ceil")(iternum);
  const size_t bits = bit_length(whole);
  // For a whole number wider than 62 bits, an estimate of 2^bits is checked before int_arg
  // converts it. The exponent is capped at 1000 so that ldexp stays finite.
  if (bits > 62) talvek::check_circuit_size(std::ldexp(1.0, int(std::min<size_t>(bits, 1000))));
  const int64_t count = talvek::int_arg(whole, "iternum");
  talvek::check_circuit_size(double(count));
  return count;
}

const char* kCirDoc = R"doc(The search circuit: A on q_input, then iternum amplification steps.

The step is built once (amp_operator with the registers and the attributes in_operator,
flip_operator and u_s, or the amplify attribute called with every distinct qubit of the three
registers) and the same object is appended iternum times, after a separate call of in_operator
for the head.

Parameters
----------
q_input : list of Qubit
    Register of the state preparation (a single qubit is a one-element register).
q_flip : list of Qubit, optional
    Register of the phase flip (default: the whole of q_input).
q_zero : list of Qubit, optional
    Register of the zero reflection (default: q_input).
iternum : int, optional
    Number of amplification steps (default 1).

Returns
-------
QCircuit
    The search circuit.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.ZOdoveru.tamsel import Tamsel
>>> machine = CPUQVM(); machine.init_qvm(); q = machine.qAlloc_many(3)
>>> probs = machine.prob_run_dict(QProg() << Tamsel(mark_data=["101", "001"]).cir(q), q)
>>> round(probs["101"], 12), round(probs["001"], 12)
(0.5, 0.5)
>>> machine.finalize()
)doc";

// Without amplify, in_operator is called twice: once inside amp_operator for the step and once
// below for the head. With amplify it is called only for the head.
py::object cir(py::object self, py::object q_input, py::object q_flip, py::object q_zero, py::handle iternum) {
  q_input = wrap_register(q_input);
  // Unlike amp_operator, whose default is only the last qubit, the flip register here defaults to
  // the whole of q_input.
  q_flip = wrap_register(q_flip.is_none() ? q_input : q_flip);
  q_zero = wrap_register(q_zero.is_none() ? q_input : q_zero);
  py::object amplify = self.attr("amplify");
  // amp_operator is fetched from the module when cir runs. A substituted version is therefore used
  // for every later call.
  py::object step = amplify.is_none()
                        ? module_attr("amp_operator")(q_input, q_flip, q_zero, self.attr("in_operator"),
                                                      self.attr("flip_operator"), self.attr("u_s"))
                        : amplify(distinct_qubits({q_input, q_zero, q_flip}));
  py::object head = self.attr("in_operator")(q_input);
  // The step count is computed only after the step and the head have been built. The callables
  // therefore run even when iternum is 0 or negative, and then the circuit holds just the head.
  const int64_t steps = step_count(iternum);
  return build_circuit([&](Circuit& c) {
    talvek::append_object(c, head);
    // The same step object is appended each time; it is not rebuilt for each step.
    for (int64_t i = 0; i < steps; ++i) talvek::append_object(c, step);
  });
}

// ---------------------------------------------------------------------------------------------
// iter_num and iter_analysis

// Beyond this exponent 2 ** q is not built: the ratios below are decided by the sizes alone.
constexpr int64_t kLargeExponent = 4096;

// Only Python integers take the large path. A float q always goes straight to Python's own
// arithmetic.
bool large_exponent(py::handle q) {
  return is_int(q) && py_compare(q, py::int_(kLargeExponent), Py_GT);
}

// 2 ** q / s as Python computes it. For a large integer q the power is built only when s is an
// integer large enough for the quotient to be a float; otherwise the quotient overflows.
py::object power_over(py::handle q, py::handle s) {
  // The guards produce the error Python would raise without building 2**q. For q = 5000 and s =
  // 1024 (bit length 11), 5000 - 11 exceeds 1100, so the result is OverflowError. A float s gets
  // OverflowError and s = 0 gets ZeroDivisionError.
  if (large_exponent(q)) {
    if (!is_int(s)) raise_error(PyExc_OverflowError, "int too large to convert to float");
    if (py_compare(s, py::int_(0), Py_EQ)) raise_error(PyExc_ZeroDivisionError, "division by zero");
    if (py_compare(py_sub(q, py::int_(bit_length(s))), py::int_(1100), Py_GT))
      raise_error(PyExc_OverflowError, "integer division result too large for a float");
  }
  // A small q, or a large integer q that passed the guards, is computed directly as 2 ** q / s.
  return py_truediv(py_pow(py::int_(2), q), s);
}

// s / 2 ** q as Python computes it: an integer s over a much larger power underflows to a signed
// zero, any other s overflows converting the power to a float.
py::object over_power(py::handle s, py::handle q) {
  if (large_exponent(q)) {
    if (!is_int(s)) raise_error(PyExc_OverflowError, "int too large to convert to float");
    // For q = 5000 and s = 3 the quotient is far below the smallest float, so the result is 0.0. A
    // negative s gives -0.0, and s = 0 also gives 0.0.
    if (py_compare(py_sub(q, py::int_(bit_length(s))), py::int_(1100), Py_GT))
      return py::float_(py_compare(s, py::int_(0), Py_LT) ? -0.0 : 0.0);
  }
  // On the ordinary path the quotient is computed directly, so Python's own errors and results
  // apply.
  return py_truediv(s, py_pow(py::int_(2), q));
}

const char* kIterNumDoc = R"doc(The number of Grover iterations for sol_num solutions among 2**q_num states.

floor(pi / 4 * sqrt(2**q_num / sol_num)).

Parameters
----------
q_num, sol_num : int
    The search space of 2**q_num basis states holding sol_num solutions.

Returns
-------
int
    The iteration count.

Examples
--------
>>> from talvek_alg.ZOdoveru.tamsel import iter_num
>>> iter_num(3, 2), iter_num(10, 1)
(1, 25)
)doc";

py::object iter_num(py::handle q_num, py::handle sol_num) {
  // For (3, 2) the ratio is 4; sqrt(4) times pi/4 is about 1.571, which floors to 1. For (10, 1)
  // the ratio is 1024; sqrt(1024) times pi/4 is about 25.13, which floors to 25.
  const double ratio = talvek::angle_arg(power_over(q_num, sol_num), "2**q_num / sol_num");
  return steal_result(PyLong_FromDouble(std::floor(std::sqrt(ratio) * M_PI / 4)));
}

const char* kIterAnalysisDoc = R"doc(Success probability after iternum Grover iterations, and the rotation angle.

theta = 2 arcsin(sqrt(sol_num / 2**q_num)); prob = sin((2 iternum + 1) / 2 * theta)**2. A ratio
outside 0 to 1 gives NaN for both (numpy's behaviour, with its warning).

Parameters
----------
q_num, sol_num : int
    The search space of 2**q_num basis states holding sol_num solutions.
iternum : int, optional
    Number of iterations (default 1).

Returns
-------
tuple
    (prob, theta).

Examples
--------
>>> from talvek_alg.ZOdoveru.tamsel import iter_analysis
>>> prob, theta = iter_analysis(3, 2)
>>> round(float(prob), 12), round(float(theta), 12)
(1.0, 1.047197551197)
)doc";

py::tuple iter_analysis(py::handle q_num, py::handle sol_num, py::handle iternum) {
  // For (3, 2) the share is 2/8 = 0.25 and its square root is 0.5. arcsin(0.5) is pi/6, so theta
  // is pi/3, about 1.0472. The numpy functions take the share as a Python object.
  py::object theta = py_mul(py::int_(2), numpy_attr("arcsin")(numpy_attr("sqrt")(over_power(sol_num, q_num))));
  // Python true division keeps the half turns exact for an integer iternum: iternum = 1 gives 1.5.
  py::object half_turns = py_truediv(py_add(py_mul(py::int_(2), iternum), py::int_(1)), py::int_(2));
  // Continuing the example, sin(1.5 × pi/3) = sin(pi/2) = 1, so the probability is 1.0.
  py::object prob = py_pow(numpy_attr("sin")(py_mul(half_turns, theta)), py::int_(2));
  return py::make_tuple(prob, theta);
}

// ---------------------------------------------------------------------------------------------
// TamselAdaptiveSearch

const char* kSearchDoc = R"doc(The adaptive minimum search over the 2**n_index keys of an index register.

Each search amplifies, with a Tamsel circuit, the keys that the oracle marks below the current
minimum, measures the index qubits once on a CPU machine and evaluates the key classically. An
improvement lowers the minimum and opens a new cycle; otherwise the bound on the number of steps
grows by 1.34 up to 2**(n_index/2). The run ends after continue_times searches without
improvement in a cycle, or once every key has been measured.

Parameters
----------
init_value : number
    The starting current minimum.
n_index : int
    Number of index qubits.
init_circuit : callable, optional
    f(qubit list, current minimum) -> the state preparation (default: H on every index qubit).
oracle_circuit : callable, optional
    f(qubit list, current minimum) -> the phase flip (default: Z on the last qubit of the list).

Examples
--------
>>> from talvek_alg.ZOdoveru.tamsel import TamselAdaptiveSearch
>>> search = TamselAdaptiveSearch(0, 3)
>>> search._current_min, search.n_index, search.n_value
(0, 3, None)
)doc";

void construct_search(py::object self, py::object init_value, py::object n_index, py::object init_circuit,
                      py::object oracle_circuit) {
  // The current minimum lives on the object and run updates it. Each search's hooks and
  // n_value_function read it at the time they are called.
  self.attr("_current_min") = init_value;
  self.attr("n_index") = n_index;
  // n_value stays None until the first search of a run computes it from the current minimum.
  self.attr("n_value") = py::none();
  self.attr("init_circuit") = init_circuit;
  self.attr("oracle_circuit") = oracle_circuit;
}

py::object search_init_circuit(py::object self, py::handle qlist) {
  py::object hook = self.attr("init_circuit");
  // A hook receives the combined qubit list and the current minimum as they are when the circuit
  // is built.
  if (!hook.is_none()) return hook(qlist, self.attr("_current_min"));
  // The default prepares only qlist[:n_index], the index qubits. The value qubits that follow them
  // are left untouched.
  py::object index_part = steal_result(PySlice_New(Py_None, self.attr("n_index").ptr(), Py_None));
  return module_attr("hadamard_circuit")(py_getitem(qlist, index_part));
}

py::object search_oracle_circuit(py::object self, py::handle qlist) {
  py::object hook = self.attr("oracle_circuit");
  if (!hook.is_none()) return hook(qlist, self.attr("_current_min"));
  // The default flips the sign on the last qubit of the whole list. That is the last value qubit
  // when n_value is positive, and the last index qubit when it is 0.
  return module_attr("Z")(last_of(qlist));
}

// 2 ** n_index, the number of keys; None where n_index is so large that no list of measured keys
// can reach it (the power is then not built).
py::object key_count(py::handle n_index) {
  // A bit length above 8 means n_index is at least 256. None then never equals the number of
  // measured keys, so the end test on all keys measured never fires.
  if (is_int(n_index) && bit_length(n_index) > 8) return py::none();
  return py_pow(py::int_(2), n_index);
}

// The number of amplification steps of one search under the bound m. "random" keeps one step
// while m < 2, which suits few keys below the minimum. Where a draw from 1 to floor(m) - 1 could
// only give 1 (2 <= m < 3), it draws 0 or 1: one step from the uniform start never measures the
// keys below the minimum when they are 3/4 of all (sin^2(3 theta) = 0), and no step, a plain
// sample, measures them with the probability of their share.
py::object rotation_count(py::handle rotation_change, double m) {
  if (py_compare(rotation_change, py::str("random"), Py_EQ)) {
    // For m below 2 the result is always 1, whatever the draw would give.
    if (m < 2) return py::int_(1);
    // randint excludes high. For m = 2.4 the low is 0, giving 0 or 1 steps; for m = 3.2 the low is
    // 1, giving 1 or 2. Each draw advances numpy's global generator.
    return numpy_attr("random").attr("randint")(py::arg("low") = m < 3 ? 0 : 1, py::arg("high") = m);
  }
  // "increase" truncates m, so m = 2.406 gives 2 steps. Any other rule text raises NameError.
  if (py_compare(rotation_change, py::str("increase"), Py_EQ)) return py::int_(int64_t(m));
  raise_error(PyExc_NameError, "Method not recognized");
}

// Key text (index qubit 0 rightmost) to its solution list (element j: index qubit j).
py::list solution_list(const std::string& key) {
  py::list bits;
  // The characters are read right to left. "011" becomes [1, 1, 0]; any character other than '1'
  // becomes 0.
  for (auto ch = key.rbegin(); ch != key.rend(); ++ch) bits.append(py::int_(*ch == '1' ? 1 : 0));
  return bits;
}

// Keys in the order they came, with a set beside the list for the membership tests, which the
// list alone would make quadratic in the number of searches.
struct KeyList {
  py::list keys;
  py::set seen;

  void append(py::handle key) {
    keys.append(key);
    seen.add(key);
  }
  void append_unless_present(py::handle key) {
    // PySet_Contains returns -1 on an error such as an unhashable key. That error is raised here
    // instead of being treated as absent.
    const int present = PySet_Contains(seen.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) append(key);
  }
  void clear() {
    // Fresh objects are assigned rather than emptying the old ones in place.
    keys = py::list();
    seen = py::set();
  }
};

// A count as a double: a Python int of any size (past 2^1000 as infinity) or a float.
double count_value(py::handle x) {
  // An int wider than 1000 bits would overflow py_float, so it maps to plus or minus infinity
  // according to its sign.
  if (is_int(x) && bit_length(x) > 1000) return py_compare(x, py::int_(0), Py_GT) ? HUGE_VAL : -HUGE_VAL;
  return py_float(x);
}

// Searches a run may be sure to make before it ends, past which it is refused up front.
constexpr double kMaxSureSearches = 1 << 20;

// A cycle ends after continue_times misses or once every key has been measured, so a run makes at
// least min(continue_times, 2 ** n_index) searches; a NaN count is never reached at all. Counts
// and sizes that are not plain numbers are left to the comparisons of the run.
void check_run_length(py::handle continue_times, py::handle n_index) {
  // A continue_times that is neither an int nor a float skips every check here and is left to the
  // comparison inside run.
  if (!is_int_or_float(continue_times)) return;
  const double misses = count_value(continue_times);
  if (std::isnan(misses))
    throw py::value_error("TamselAdaptiveSearch.run: continue_times is NaN, which no count of searches reaches: the "
                          "run would end only once every key had been measured");
  if (!is_int(n_index)) return;
  // The exponent is clamped to plus or minus 4096, so ldexp gives infinity rather than failing.
  // For n_index = 30 and continue_times = 10**7, min(1e7, about 1.07e9) = 1e7 exceeds 2**20, so
  // the run is refused.
  const double keys = std::ldexp(1.0, int(std::clamp(count_value(n_index), -4096.0, 4096.0)));
  const double sure = std::min(misses, keys);
  if (sure > kMaxSureSearches)
    throw py::value_error("TamselAdaptiveSearch.run: the run makes at least min(continue_times, 2 ** n_index) = " +
                          talvek::count_text(std::floor(sure)) + " searches before it can end, more than the 2**20 "
                          "a run may take");
}

// One search of the run: machine initialised, register sized, circuit built, one shot, machine
// finalised. Returns the measured key.
py::object measure_one_key(py::object self, py::handle machine, py::handle n_value_function,
                           py::handle rotation_change, py::handle process_show, double m, int64_t ordinal) {
  // The machine is initialised at the start of every search and finalised after it. No allocation
  // survives from one search to the next.
  machine.attr("initQVM")();
  // n_value_function is called again for each search with the current minimum. The value register
  // can therefore change size after an improvement.
  self.attr("n_value") = n_value_function(self.attr("_current_min"));
  py::object n_index = self.attr("n_index");
  py::object q_index = machine.attr("qAlloc_many")(n_index);
  py::object q_value = machine.attr("qAlloc_many")(self.attr("n_value"));
  // Classical bits are allocated only for the index register, so only the index qubits are
  // measured.
  py::object cbits = machine.attr("cAlloc_many")(n_index);
  py::object q_index_value = py_add(q_index, q_value);
  py::object steps = rotation_count(rotation_change, m);
  if (truthy(process_show)) py::print("======searching", ordinal, ",rotation =", steps, "======");
  // The bound methods are passed rather than the stored hooks. Tamsel therefore gets the defaults
  // when a hook is None, and sees the current minimum otherwise.
  py::object search = module_attr("Tamsel")(py::arg("in_operator") = self.attr("_init_circuit"),
                                            py::arg("flip_operator") = self.attr("_oracle_circuit"));
  // The flip acts on index and value qubits together, while the zero reflection covers only the
  // index register.
  py::object circuit = search.attr("cir")(py::arg("q_input") = q_index_value, py::arg("q_flip") = q_index_value,
                                          py::arg("q_zero") = q_index, py::arg("iternum") = steps);
  py::object program = module_attr("QProg")();
  program = py_lshift(program, circuit);
  program = py_lshift(program, module_attr("measure_all")(q_index, cbits));
  // A single shot is run. The first key of the returned counts is the measured key.
  py::object counts = machine.attr("run_with_configuration")(program, cbits, 1);
  py::iterator first = py::iter(counts);
  // An empty result raises IndexError with Python's own message for list indexing.
  if (first == py::iterator::sentinel()) throw py::index_error("list index out of range");
  py::object key = py::reinterpret_borrow<py::object>(*first);
  machine.attr("finalize")();
  return key;
}

const char* kRunDoc = R"doc(Run the adaptive minimum search.

Under the "random" rule a search makes one amplification step while the bound m of its cycle
is below 2, that is in the first three searches of every cycle, which suits few keys below the
current minimum. When they are many, one step turns the state away from them: with a share p of
the keys below the minimum it measures one with probability p (3 - 4p)**2, less than p above
p = 1/2 and 0 at p = 3/4. From m = 2 on the count is drawn: 0 or 1 steps with equal chance
while m < 3, then 1 to floor(m) - 1. A search of 0 steps measures a plain sample of the prepared
state, a key below the minimum with probability p. The bound stops at 2**(n_index/2): below 2
for one index qubit (one step every time), below 3 for two or three (from the fourth search of
a cycle on, 0 or 1 steps each time). With continue_times 3 or less no cycle gets past its first
three searches, so the run can end returning the starting minimum as the minimum found while
most keys lie below it; a continue_times of 4 or more reaches the drawn counts, more of them the
larger it is, and a lower starting minimum that still lies above the minimum makes such a miss
less likely too.

Parameters
----------
continue_times : int, optional
    Searches without improvement in one cycle after which the run ends (default 3). NaN, and a
    count with which the run would make more than 2**20 searches whatever it finds
    (min(continue_times, 2**n_index) of them), are refused with ValueError.
n_value_function : callable
    f(current minimum) -> the number of value qubits the oracle needs.
value_function : callable
    f(key) -> the value of a measured key (index qubit 0 the rightmost character).
rotation_change : str, optional
    "random" (default): 1 step while the bound m is below 2; from 2 on one draw of numpy's
    global generator, numpy.random.randint(low, high=m), low 0 while m < 3 (0 or 1 steps) and 1
    from 3 on (1 to floor(m) - 1 steps); "increase": floor(m) steps.
process_show : bool, optional
    Print the progress lines (default False).

Returns
-------
tuple
    (solution lists of the keys that reach the minimum, element j the bit of index qubit j;
    the minimum found, or the starting minimum when nothing improved on it).

Examples
--------
>>> import numpy
>>> from talvek_alg.ZOdoveru.tamsel import TamselAdaptiveSearch, mark_data_reflection
>>> values = {"00": 3, "01": 1, "10": -2, "11": 0}
>>> oracle = lambda q, t: mark_data_reflection(list(q), [k for k in values if values[k] < t])
>>> numpy.random.seed(1)
>>> TamselAdaptiveSearch(0, 2, oracle_circuit=oracle).run(   # one marked key in four: found at once
...     continue_times=3, n_value_function=lambda t: 0, value_function=values.get)
([[0, 1]], -2)
)doc";

// The end of a run: the solution list of every distinct key that reached the minimum.
py::tuple finish_run(const py::list& minimum_indexes, py::handle minimum_res, int64_t rotations,
                     py::handle process_show) {
  py::list solutions;
  // Each key is turned into text before its characters are reversed into the bit list.
  for (py::handle key : minimum_indexes) solutions.append(solution_list(py::str(key)));
  if (truthy(process_show)) py::print("rotations: ", rotations);
  return py::make_tuple(solutions, minimum_res);
}

py::tuple run(py::object self, py::handle continue_times, py::handle n_value_function, py::handle value_function,
              py::handle rotation_change, py::handle process_show) {
  // Sizes are checked before the machine is created or anything is measured. A refused run
  // therefore leaves no machine behind.
  check_run_length(continue_times, self.attr("n_index"));
  py::object num_all_solutions = key_count(self.attr("n_index"));
  py::object machine = module_attr("CPUQVM")();
  py::object minimum_res = self.attr("_current_min");
  KeyList minimum_indexes, indexes_measured;
  // The counter goes up once per search, not once per amplification step. It is printed at the end
  // of the run.
  int64_t rotations = 0;
  for (;;) {
    // A cycle: it ends with an improvement, which opens the next one, or with the end of the run.
    double m = 1;
    for (int64_t misses = 0;;) {
      // A pending Python signal can surface here between searches rather than only after the whole
      // run.
      raise_pending_signals();
      ++rotations;
      // misses + 1 is the search's number within its cycle, so the printed ordinal restarts at 1
      // after every improvement.
      py::object key = measure_one_key(self, machine, n_value_function, rotation_change, process_show, m, misses + 1);
      py::object current_value = value_function(key);
      py::object v = py_sub(current_value, self.attr("_current_min"));
      // An improvement replaces the list of minimum keys with just this key, lowers the current
      // minimum and breaks to a new cycle. The end conditions below are tested only after a miss.
      if (py_compare(v, py::int_(0), Py_LT)) {
        indexes_measured.append(key);
        minimum_res = current_value;
        minimum_indexes.clear();
        minimum_indexes.append(key);
        if (truthy(process_show)) {
          py::print("Current minimum Key: ", key);
          py::print("Current minimum Value: ", current_value);
        }
        self.attr("_current_min") = current_value;
        break;
      }
      ++misses;
      indexes_measured.append_unless_present(key);
      // A key that ties the current minimum joins the result list once. A key with a larger value
      // is only recorded as measured.
      if (py_compare(v, py::int_(0), Py_EQ)) {
        minimum_indexes.append_unless_present(key);
        if (truthy(process_show)) {
          py::print("minimum Key Again: ", key);
          py::print("minimum Value No Change: ", minimum_res);
        }
      }
      // The bound grows by 1.34 up to 2 ** (n_index / 2), the square root of the number of keys.
      const double cap = talvek::angle_arg(py_pow(py::int_(2), py_truediv(self.attr("n_index"), py::int_(2))),
                                           "2 ** (n_index / 2)");
      // For n_index = 2 the cap is 2, and the bound runs 1, 1.34, 1.7956, then 2. The fourth
      // search of a cycle is the first to draw 0 or 1 steps.
      m = std::min(1.34 * m, cap);
      // The run ends when misses reaches continue_times, or when as many distinct keys have been
      // measured as there are keys.
      if (py_compare(py::int_(misses), continue_times, Py_GE) ||
          py_compare(py::int_(indexes_measured.keys.size()), num_all_solutions, Py_EQ))
        return finish_run(minimum_indexes.keys, minimum_res, rotations, process_show);
    }
  }
}

const char* kBinToIntDoc = R"doc(The two's-complement integer of a text of "0" and "1" over its own length.

Examples
--------
>>> from talvek_alg.ZOdoveru.tamsel import TamselAdaptiveSearch
>>> TamselAdaptiveSearch._bin_to_int("101")
-3
)doc";

py::object bin_to_int(py::handle bin_value) {
  py::object value = builtin("int")(bin_value, 2);
  // PySequence_GetItem reads the first character, the sign bit. For "101", int gives 5 and the
  // leading 1 subtracts 2**3, which yields -3. "011" stays 3. An empty text already fails in int.
  if (py_compare(steal_result(PySequence_GetItem(bin_value.ptr(), 0)), py::str("1"), Py_EQ))
    value = py_sub(value, py_pow(py::int_(2), py::int_(py::len(bin_value))));
  return value;
}

void def_tamsel_class() {
  py::object tamsel = plain_class("Tamsel", kTamselDoc);
  def_method(tamsel, "__init__", &construct_tamsel, "Stores the operator callables (see the class docstring).",
             py::arg("in_operator") = py::none(), py::arg("flip_operator") = py::none(),
             py::arg("zero_flip") = py::none(), py::arg("mark_data") = py::none(),
             py::arg("amplify_operator") = py::none());
  def_method(tamsel, "cir", &cir, kCirDoc, py::arg("q_input") = py::none(), py::arg("q_flip") = py::none(),
             py::arg("q_zero") = py::none(), py::arg("iternum") = 1);
}

void def_search_class() {
  py::object search = plain_class("TamselAdaptiveSearch", kSearchDoc);
  def_method(search, "__init__", &construct_search, "Stores the start and the hooks (see the class docstring).",
             py::arg("init_value"), py::arg("n_index"), py::arg("init_circuit") = py::none(),
             py::arg("oracle_circuit") = py::none());
  def_method(search, "_init_circuit", &search_init_circuit, "The state preparation handed to Tamsel.",
             py::arg("qlist"));
  def_method(search, "_oracle_circuit", &search_oracle_circuit, "The phase flip handed to Tamsel.", py::arg("qlist"));
  def_method(search, "run", &run, kRunDoc, py::arg("continue_times") = 3, py::arg("n_value_function") = py::none(),
             py::arg("value_function") = py::none(), py::arg("rotation_change") = "random",
             py::arg("process_show") = false);
  // The method is registered as static, so it can be called on the class without an instance.
  def_static_method(search, "_bin_to_int", &bin_to_int, kBinToIntDoc, py::arg("bin_value"));
}

}  // namespace

TALVEK_ALG_MODULE(tamsel, m) {
  ModuleSetup setup(m, "Amplitude amplification: operator, marking, search circuit, iteration counts and the "
                       "adaptive minimum search.");
  // The star import makes the framework's names module attributes. module_attr lookups such as
  // hadamard_circuit, Z, QProg, CPUQVM and measure_all find them there, and a caller can replace
  // them.
  star_import(py::module_::import("talvek"));
  m.attr("np") = py::module_::import("numpy");

  // Tamsel is registered as a module attribute, so the lookup by name in measure_one_key can find
  // it, or a substitute put in its place.
  def_tamsel_class();
  def_function(m, "iter_num", &iter_num, kIterNumDoc, py::arg("q_num"), py::arg("sol_num"));
  def_function(m, "iter_analysis", &iter_analysis, kIterAnalysisDoc, py::arg("q_num"), py::arg("sol_num"),
               py::arg("iternum") = 1);
  def_function(m, "amp_operator", &amp_operator, kAmpOperatorDoc, py::arg("q_input") = py::none(),
               py::arg("q_flip") = py::none(), py::arg("q_zero") = py::none(), py::arg("in_operator") = py::none(),
               py::arg("flip_operator") = py::none(), py::arg("zero_flip") = py::none());
  def_function(m, "mark_data_reflection", &mark_data_reflection, kMarkDoc, py::arg("qubits") = py::none(),
               py::arg("mark_data") = py::none());
  def_search_class();
}
