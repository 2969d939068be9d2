// The framework's Python face, shared by the binding module talvek.Talvek and by every library
// module: the C++ types behind the Python classes, and the conversions of Python arguments and
// results. The classes are registered once, by talvek.Talvek; a library module imports that
// module first and then passes and returns these same types.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvek/base.hpp"
#include "talvek/circuit.hpp"
#include "talvek/cloud.hpp"
#include "talvek/library.hpp"
#include "talvek/machine.hpp"
#include "talvek/output.hpp"
#include "talvek/pauli.hpp"

namespace talvek {

namespace py = pybind11;

// Python-visible wrappers (held by std::shared_ptr everywhere).
struct Qubit {
  QubitId id;
};
struct CBit {
  QubitId id;
};
struct QGate {
  Gate gate;
};
struct QMeasure {
  Gate gate;
};
struct QCircuit {
  Circuit circuit;
};
struct QProg {
  Circuit circuit;
};

}  // namespace talvek

namespace pybind11::detail {

// An object made by T.__new__(T) without __init__ holds no C++ object. Reading it as a T (a
// method's self, an argument) raises TypeError instead of reading uninitialised memory. None is
// not a T either: pybind11 would read it as a null pointer, the `this` of a method bound as a
// member function (Class.method(None)).
template <class T>
class constructed_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    return !src.is_none() && this->template load_impl<constructed_caster<T>>(src, convert);
  }
  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed())
      throw type_error(std::string(Py_TYPE(v_h.inst)->tp_name) + " object is not initialised (__init__ was not called)");
    type_caster_base<T>::load_value(std::move(v_h));
  }
};

template <> class type_caster<talvek::Qubit> : public constructed_caster<talvek::Qubit> {};
template <> class type_caster<talvek::CBit> : public constructed_caster<talvek::CBit> {};
template <> class type_caster<talvek::QGate> : public constructed_caster<talvek::QGate> {};
template <> class type_caster<talvek::QMeasure> : public constructed_caster<talvek::QMeasure> {};
template <> class type_caster<talvek::QCircuit> : public constructed_caster<talvek::QCircuit> {};
template <> class type_caster<talvek::QProg> : public constructed_caster<talvek::QProg> {};
template <> class type_caster<talvek::Machine> : public constructed_caster<talvek::Machine> {};
template <> class type_caster<talvek::CloudMachine> : public constructed_caster<talvek::CloudMachine> {};
template <> class type_caster<talvek::PauliOperator> : public constructed_caster<talvek::PauliOperator> {};

}  // namespace pybind11::detail

namespace talvek {

// ---------------------------------------------------------------------------------------------
// Arguments

// Raises a pending KeyboardInterrupt (or a signal handler's error); the caller holds the GIL.
inline void raise_pending_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Lists and dicts of millions of items are built holding the GIL: a check for a signal every so
// many items (each costs far more than the check) answers Ctrl-C within a fraction of a second.
constexpr uint64_t kItemsBetweenSignalChecks = uint64_t(1) << 14;

// Called with the index of each item built: raises a pending signal's error once every `every`
// items (fewer for items that cost more each).
inline void check_signals_at(uint64_t item, uint64_t every = kItemsBetweenSignalChecks) {
  if (item % every == every - 1) raise_pending_signals();
}

// Raises the Python exception `type` (OverflowError, ZeroDivisionError, NameError, ...: those
// without a pybind11 class; py::value_error and its kin are thrown directly) with `text`.
[[noreturn]] inline void raise_error(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// A failed allocation reaches Python as MemoryError with a text that says so (the framework's
// own refusals keep theirs: OutOfMemory is a std::bad_alloc). Each extension module registers it
// for itself, so other pybind11 modules of the interpreter keep their own translation of
// std::length_error.
inline void register_memory_errors() {
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const OutOfMemory& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory: an allocation failed");
    } catch (const std::length_error&) {
      PyErr_SetString(PyExc_MemoryError, "not enough memory: a size beyond what can be allocated was asked for");
    }
  });
}

inline py::type_error type_error(const std::string& message) { return py::type_error(message); }

inline std::string type_name(py::handle h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// An angle: a Python float or int, a numpy scalar, anything with __float__ (or __index__).
inline double angle_arg(py::handle h, const char* what = "angle") {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw type_error(std::string(what) + " must be a real number, not " + type_name(h));
  }
  return v;
}

// operator.index(x): a Python int from anything with __index__ (TypeError otherwise).
inline py::int_ index_of(py::handle x) {
  PyObject* index = PyNumber_Index(x.ptr());
  if (!index) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(index);
}

// An integer argument as a Python int: anything with __index__ (Python int, numpy integer); a
// float or other type is a TypeError.
inline py::int_ integer_arg(py::handle h, const char* what) {
  if (PyFloat_Check(h.ptr()) || !PyIndex_Check(h.ptr()))
    throw type_error(std::string(what) + " must be an integer, not " + type_name(h));
  return index_of(h);
}

// An integer: see integer_arg; a value outside (-limit, limit) is an OverflowError that says on
// which side it lies. Range rules of the routine itself (a count that must be positive, say) are
// the caller's ValueError.
inline int64_t int_arg(py::handle h, const char* what, int64_t limit = INT64_MAX) {
  const py::int_ index = integer_arg(h, what);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v >= limit || v <= -limit) {
    const bool below = overflow < 0 || (overflow == 0 && v < 0);
    raise_error(PyExc_OverflowError, std::string(what) + (below ? " is too far below 0" : " is too large"));
  }
  return v;
}

// x.bit_length() of a Python integer of any size.
inline size_t bit_length(py::handle x) { return index_of(x).attr("bit_length")().cast<size_t>(); }

// A Python integer in an error text: its digits, or past 128 bits (where Python may refuse to
// write them all) its sign and length.
inline std::string int_text(const py::int_& x) {
  const size_t bits = bit_length(x);
  if (bits <= 128) return py::str(x);
  return std::string(PyObject_RichCompareBool(x.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? "a negative" : "an") +
         " integer of " + std::to_string(bits) + " bits";
}

// The most shots a run takes: the counts it returns are 64-bit.
constexpr uint64_t kMostShots = UINT64_MAX;

// A shot count, the one rule of every routine that takes one: an integer (see integer_arg) from 1
// to kMostShots. Below 1, however far, is a ValueError; above the most, an OverflowError naming it.
inline uint64_t shots_arg(py::handle shots) {
  const py::int_ n = integer_arg(shots, "shots");
  if (PyObject_RichCompareBool(n.ptr(), py::int_(1).ptr(), Py_LT) == 1)
    throw py::value_error("shots must be at least 1, not " + int_text(n));
  if (PyObject_RichCompareBool(n.ptr(), py::int_(kMostShots).ptr(), Py_GT) == 1)
    raise_error(PyExc_OverflowError, "shots must be at most " + std::to_string(kMostShots) + " (2**64 - 1), not " +
                int_text(n));
  return n.cast<uint64_t>();
}

// The low `count` bits of a Python integer of any size, bit 0 first, as Python's x >> j & 1
// gives them (two's complement for negative values).
inline std::vector<bool> low_bits(py::handle x, size_t count) {
  const size_t bytes = count / 8 + 1;
  // x mod 2^(8 bytes) is non-negative, and for negative x it is x's two's complement.
  PyObject* v = PyNumber_Remainder(index_of(x).ptr(), py::int_(1).attr("__lshift__")(8 * bytes).ptr());
  if (!v) throw py::error_already_set();
  const std::string raw = py::reinterpret_steal<py::object>(v).attr("to_bytes")(bytes, "little").cast<py::bytes>();
  std::vector<bool> bits(count);
  for (size_t j = 0; j < count; ++j) bits[j] = (static_cast<unsigned char>(raw[j / 8]) >> (j % 8)) & 1;
  return bits;
}

// A str argument as UTF-8 text: TypeError for another type, ValueError for a str that UTF-8
// cannot encode (a lone surrogate).
inline std::string text_arg(py::handle h, const std::string& what) {
  if (!PyUnicode_Check(h.ptr())) throw type_error(what + " must be a str, not " + type_name(h));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!text) {
    PyErr_Clear();
    throw py::value_error(what + " is not valid text (it cannot be encoded as UTF-8)");
  }
  return std::string(text, size_t(size));
}

inline bool is_sequence(py::handle h) {
  return PySequence_Check(h.ptr()) && !PyUnicode_Check(h.ptr()) && !PyBytes_Check(h.ptr());
}

template <class Wrapper>
std::vector<QubitId> id_list_arg(py::handle h, const char* what) {
  if (py::isinstance<Wrapper>(h)) return {h.cast<Wrapper&>().id};
  if (!is_sequence(h)) throw type_error(std::string("expected a ") + what + " or a sequence of them, not " + type_name(h));
  // Each item is held while it is read: a sequence may make its items on access.
  py::sequence seq = py::reinterpret_borrow<py::sequence>(h);
  const Py_ssize_t size = PySequence_Size(seq.ptr());
  if (size < 0) throw py::error_already_set();
  std::vector<QubitId> out;
  // A sequence may claim a length it does not have: reserve no more than a modest guess, and let
  // the items actually read grow the list.
  out.reserve(size_t(std::min<Py_ssize_t>(size, Py_ssize_t(1) << 16)));
  for (Py_ssize_t i = 0; i < size; ++i) {
    check_signals_at(uint64_t(i));
    py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), i));
    if (!item) throw py::error_already_set();
    if (!py::isinstance<Wrapper>(item))
      throw type_error(std::string("expected a ") + what + " in the list, not " + type_name(item));
    out.push_back(item.cast<Wrapper&>().id);
  }
  return out;
}

// A qubit list: any sequence of qubits, or one bare qubit.
inline std::vector<QubitId> qubit_list_arg(py::handle h) { return id_list_arg<Qubit>(h, "qubit"); }
inline std::vector<QubitId> cbit_list_arg(py::handle h) { return id_list_arg<CBit>(h, "classical bit"); }

// One qubit: a bare qubit or a one-element sequence holding one.
inline QubitId qubit_arg(py::handle h) {
  if (py::isinstance<Qubit>(h)) return h.cast<Qubit&>().id;
  std::vector<QubitId> list = qubit_list_arg(h);
  if (list.size() != 1)
    throw py::value_error("expected one qubit, got a list of " + std::to_string(list.size()));
  return list[0];
}

inline QubitId cbit_arg(py::handle h) {
  if (!py::isinstance<CBit>(h)) throw type_error("expected a classical bit, not " + type_name(h));
  return h.cast<CBit&>().id;
}

// The circuit behind a program or circuit argument (runs accept both).
inline const Circuit& program_arg(py::handle h) {
  if (py::isinstance<QProg>(h)) return h.cast<QProg&>().circuit;
  if (py::isinstance<QCircuit>(h)) return h.cast<QCircuit&>().circuit;
  throw type_error("expected a QProg or QCircuit, not " + type_name(h));
}

// Appends a gate, circuit or measurement object to `into`; programs also take programs.
inline void append_object(Circuit& into, py::handle x, bool is_program = false) {
  if (py::isinstance<QGate>(x)) into.append(x.cast<QGate&>().gate);
  else if (py::isinstance<QCircuit>(x)) into.append(x.cast<QCircuit&>().circuit);
  else if (py::isinstance<QMeasure>(x)) into.append(x.cast<QMeasure&>().gate);
  else if (is_program && py::isinstance<QProg>(x)) into.append(x.cast<QProg&>().circuit);
  else throw type_error(std::string(is_program ? "QProg" : "QCircuit") + " cannot hold a " + type_name(x));
}

// ---------------------------------------------------------------------------------------------
// Results

inline py::object wrap(Circuit c) { return py::cast(std::make_shared<QCircuit>(QCircuit{std::move(c)})); }
inline py::object wrap(Gate g) { return py::cast(std::make_shared<QGate>(QGate{std::move(g)})); }
inline py::object wrap_program(Circuit c) { return py::cast(std::make_shared<QProg>(QProg{std::move(c)})); }

template <class Wrapper>
py::list id_list(const std::vector<QubitId>& ids) {
  py::list out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    check_signals_at(i);
    out[i] = py::cast(std::make_shared<Wrapper>(Wrapper{ids[i]}));
  }
  return out;
}

inline py::list qubit_list(const std::vector<QubitId>& ids) { return id_list<Qubit>(ids); }
inline py::list cbit_list(const std::vector<QubitId>& ids) { return id_list<CBit>(ids); }

// The key of register value v over k bits: the first listed element is the rightmost character.
inline py::str bit_key(uint64_t v, int k) {
  PyObject* s = PyUnicode_New(k, 127);
  if (!s) throw py::error_already_set();
  Py_UCS1* chars = PyUnicode_1BYTE_DATA(s);
  for (int j = 0; j < k; ++j) chars[k - 1 - j] = (v >> j & 1) ? '1' : '0';
  return py::reinterpret_steal<py::str>(s);
}

inline void dict_set(py::dict& d, py::handle key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Keys of every value of k bits, ascending, for the most recent k up to kCachedKeyBits: runs
// over the same register (an optimiser's evaluations) reuse the same string objects, whose
// hashes are already computed. Leaked on purpose: it must outlive module teardown.
constexpr int kCachedKeyBits = 20;

inline const std::vector<py::object>& all_bit_keys(int k) {
  static auto* keys = new std::vector<py::object>();
  static int cached = -1;
  if (k != cached) {
    keys->clear();
    keys->shrink_to_fit();
    keys->reserve(size_t(1) << k);
    for (uint64_t v = 0; v < (uint64_t(1) << k); ++v) keys->push_back(bit_key(v, k));
    cached = k;
  }
  return *keys;
}

// build(), with a MemoryError that Python raises meanwhile (its own carry no text) turned into one
// that names `what` was being built.
template <class Build>
auto naming_memory_error(const std::string& what, Build&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
  }
  throw OutOfMemory("not enough memory for " + what);
}

// Refuses, before a run, the dict of every value of k qubits that memory cannot hold: a key, a
// float and a dict slot per value make it the largest part of an exact run over a wide register.
inline void check_probability_dict(size_t k) {
  check_allocation(std::ldexp(136.0 + double(k), int(std::min<size_t>(k, 1000))),
                   "the probabilities of every value of " + std::to_string(k) + " qubits");
}

// Every value of k qubits ascending, with its probability.
inline py::dict every_probability(const std::vector<double>& probs, int k) {
  py::dict out;
  const std::vector<py::object>* keys = k <= kCachedKeyBits ? &all_bit_keys(k) : nullptr;
  for (uint64_t v = 0; v < probs.size(); ++v) {
    check_signals_at(v);
    py::float_ p(probs[v]);
    dict_set(out, keys ? (*keys)[v] : py::object(bit_key(v, k)), p);
  }
  return out;
}

// The `select` most probable values in descending order, ties ascending.
inline py::dict most_probable(const std::vector<double>& probs, int k, int64_t select) {
  py::dict out;
  const size_t take = size_t(std::min<uint64_t>(uint64_t(select), probs.size()));
  check_allocation(double(probs.size()) * sizeof(uint64_t), "ranking the values of " + std::to_string(k) + " qubits");
  std::vector<uint64_t> order(probs.size());
  std::iota(order.begin(), order.end(), uint64_t(0));
  auto more_probable = [&](uint64_t a, uint64_t b) { return probs[a] > probs[b] || (probs[a] == probs[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + take, order.end(), more_probable);
  for (size_t i = 0; i < take; ++i) {
    check_signals_at(i);
    py::float_ p(probs[order[i]]);
    dict_set(out, bit_key(order[i], k), p);
  }
  return out;
}

// The result of an exact run: select = -1 every value ascending; 1 the most probable (ties: the
// smallest value); s >= 2 the s most probable in descending order, ties ascending.
inline py::dict probability_dict(const std::vector<double>& probs, int k, int64_t select) {
  if (select != -1 && select < 1)
    throw py::value_error("select_max must be -1 (all outcomes) or a positive count, not " + std::to_string(select));
  return naming_memory_error("the probabilities of " + std::to_string(k) + " qubits", [&] {
    return select == -1 ? every_probability(probs, k) : most_probable(probs, k, select);
  });
}

// The dict of outcomes keyed by their text, in their order, with `what` they carry (counts as
// ints, frequencies as floats).
template <class Value>
py::dict outcome_dict(const std::vector<std::pair<std::string, Value>>& outcomes, const std::string& what) {
  return naming_memory_error(what + " of " + std::to_string(outcomes.size()) + " outcomes", [&] {
    py::dict out;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      check_signals_at(i);
      dict_set(out, py::str(outcomes[i].first), py::cast(outcomes[i].second));
    }
    return out;
  });
}

inline py::dict counts_dict(const Counts& counts) { return outcome_dict(counts, "the counts"); }

// ---------------------------------------------------------------------------------------------
// Running programs: the one way, for the binding and the library modules alike

// Calls run(machine, program) without the GIL. Other threads may meanwhile append to the program
// or re-initialise the machine, so the run gets a handle of the program of its own (appending
// elsewhere then copies the body) and a copy of the machine's state.
template <class AnyMachine, class Run>
auto run_without_gil(const AnyMachine& machine, const Circuit& prog, Run&& run) {
  const AnyMachine own_machine = machine;
  const Circuit own_prog = prog;
  py::gil_scoped_release release;
  return run(own_machine, own_prog);
}

// Exact probabilities of every value of `qubits` (bit j of the index is qubits[j]).
inline std::vector<double> run_probabilities(const Machine& machine, const Circuit& prog,
                                             const std::vector<QubitId>& qubits) {
  return run_without_gil(machine, prog, [&](const Machine& m, const Circuit& p) { return m.probabilities(p, qubits); });
}

// prob_run_dict: the exact probabilities as the dict of `select` outcomes (see probability_dict).
inline py::dict run_probability_dict(const Machine& machine, const Circuit& prog, const std::vector<QubitId>& qubits,
                                     int64_t select = -1) {
  if (select != -1 && select < 1)
    throw py::value_error("select_max must be -1 (all outcomes) or a positive count, not " + std::to_string(select));
  if (select == -1) check_probability_dict(qubits.size());
  return probability_dict(run_probabilities(machine, prog, qubits), int(qubits.size()), select);
}

// Counts of `shots` samples of the classical bits `bits`, keys ascending.
inline Counts run_counts(const Machine& machine, const Circuit& prog, const std::vector<QubitId>& bits,
                         uint64_t shots) {
  return run_without_gil(machine, prog, [&](const Machine& m, const Circuit& p) { return m.sample(p, bits, shots); });
}

// Frequencies (count / shots) of the outcomes over every classical bit the program measures.
inline std::vector<std::pair<std::string, double>> run_frequencies(const Machine& machine, const Circuit& prog,
                                                                   uint64_t shots) {
  return run_without_gil(machine, prog,
                         [&](const Machine& m, const Circuit& p) { return measured_frequencies(m, p, shots); });
}

// A fresh initialised machine for one routine's runs, finalised on every path out of it.
struct ScopedMachine {
  std::shared_ptr<Machine> machine = std::make_shared<Machine>();
  ScopedMachine() { machine->init(); }
  ~ScopedMachine() { machine->finalize(); }
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;
};

// Appends Measure(qubits[i], bits[i]) for every i.
inline void append_measurements(Circuit& prog, const std::vector<QubitId>& qubits, const std::vector<QubitId>& bits) {
  for (size_t i = 0; i < qubits.size() && i < bits.size(); ++i) {
    Gate m = make_gate(GateKind::Measure, {qubits[i]});
    m.cbit = bits[i];
    prog.append(m);
  }
}

}  // namespace talvek
