// talvek.Talvek: the Python binding of the framework core. It only converts arguments, calls the
// core and builds Python results; every rule about circuits and runs lives in the core.
#include <climits>
#include <optional>
#include <unordered_map>

#include "talvek/interrupt.hpp"
#include "talvek/parallel.hpp"  // num_threads, set_num_threads
#include "talvek/python.hpp"
#include "talvek/signature.hpp"
#include "talvek/testing.hpp"

namespace talvek {
namespace {

// Machines by id, so that module-level prob_run_dict can run on the machine of its qubits.
std::unordered_map<uint64_t, std::weak_ptr<Machine>>& machine_registry() {
  // A function-local static, built on first use and shared by every machine of the process; all of
  // its shown uses run inside bindings, under the GIL.
  static std::unordered_map<uint64_t, std::weak_ptr<Machine>> registry;
  return registry;
}

// Every CPUQVM made from Python comes through here, both CPUQVM() and init_quantum_machine, so
// each one is entered in the registry under its id.
std::shared_ptr<Machine> new_machine() {
  auto machine = std::make_shared<Machine>("CPUQVM");
  auto& registry = machine_registry();
  // Expired entries are swept each time a machine is made. The map therefore holds the live
  // machines plus those dropped since the last construction. erase returns the next iterator,
  // which keeps the loop valid while it removes.
  for (auto it = registry.begin(); it != registry.end();) it = it->second.expired() ? registry.erase(it) : std::next(it);
  // Only a weak_ptr is stored, so the registry never keeps a machine alive, and machine_of can
  // tell when the machine's Python object is gone.
  registry[machine->id()] = machine;
  return machine;
}

// Runs go without the interpreter's lock; between operations they call this, so that Ctrl-C (or
// any signal handler that raises) stops them. The error unwinds the run as a C++ exception, which
// leaves the machine as it was, and reaches the caller as the handler's exception.
void check_signals() {
  // The lock must be held before any Python state is touched. The scoped guard gives it back both
  // on return and when raise_pending_signals throws.
  py::gil_scoped_acquire hold;
  raise_pending_signals();
}

// ---------------------------------------------------------------------------------------------
// Gates

py::object one_qubit_gate(GateKind kind, py::handle target, std::array<double, 3> params) {
  // A lone Qubit yields a single QGate. Any other argument is read as a qubit list and yields a
  // QCircuit with one gate per element, so H([]) is an empty circuit and H([q0, q1]) holds H(q0)
  // then H(q1).
  if (py::isinstance<Qubit>(target)) return wrap(make_gate(kind, {target.cast<Qubit&>().id}, params));
  Circuit c;
  // The same params go to every gate built from the list, e.g. RX(q, 0.5) gives each qubit of q
  // the angle 0.5.
  for (const QubitId& q : qubit_list_arg(target)) c.append(make_gate(kind, {q}, params));
  return wrap(std::move(c));
}

// One row of the registration tables: the Python name, the core gate kind, and the docstring that
// def_gates wraps with signed_doc.
struct OneQubitGate {
  const char* name;
  GateKind kind;
  const char* doc;
};

// Gates that take only a qubit; def_gates registers each with all three parameters 0.
const OneQubitGate kPlainGates[] = {
    {"H", GateKind::H, R"doc(Hadamard gate on a qubit; on a qubit list, a circuit with one on each qubit.

Examples
--------
>>> from talvek import CPUQVM, QProg, H
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2)
>>> probs = m.prob_run_dict(QProg() << H(q), q)
>>> {key: round(p, 12) for key, p in probs.items()}
{'00': 0.25, '01': 0.25, '10': 0.25, '11': 0.25}
)doc"},
    {"X", GateKind::X, R"doc(Pauli X (NOT) gate on a qubit; on a qubit list, a circuit with one on each qubit.

Examples
--------
>>> from talvek import CPUQVM, QProg, X
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2)
>>> m.prob_run_dict(QProg() << X(q[1]), q, 1)
{'10': 1.0}
)doc"},
    {"Y", GateKind::Y, "Pauli Y gate [[0, -i], [i, 0]] on a qubit or on each qubit of a list."},
    {"Z", GateKind::Z, "Pauli Z gate diag(1, -1) on a qubit or on each qubit of a list."},
    {"I", GateKind::I, "Identity gate; it stays in the circuit. On a list, one on each qubit."},
    {"BARRIER", GateKind::BARRIER, "Barrier: no effect on the state, kept in the circuit."},
};

// Gates that take one angle; def_gates converts it with angle_arg and puts it in params[0], with
// the other two parameters 0.
const OneQubitGate kAngleGates[] = {
    {"RX", GateKind::RX, R"doc(Rotation about X: RX(qubit, angle) = exp(-i angle X / 2); on a list, one on each qubit.

Examples
--------
>>> from math import pi
>>> from talvek import CPUQVM, QProg, RX
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(1)
>>> m.prob_run_dict(QProg() << RX(q[0], pi), q, 1)
{'1': 1.0}
)doc"},
    {"RY", GateKind::RY, "Rotation about Y: RY(qubit, angle) = exp(-i angle Y / 2); on a list, one on each qubit."},
    {"RZ", GateKind::RZ, "Rotation about Z: RZ(qubit, angle) = diag(e^(-i angle/2), e^(i angle/2)); on a list, one on each qubit."},
    {"U1", GateKind::U1, "Phase gate: U1(qubit, angle) = diag(1, e^(i angle)); on a list, one on each qubit."},
};

// Registers the gate functions. Those in the two tables share one_qubit_gate and accept a qubit or
// a list; the rest build their gate directly.
void def_gates(py::module_& m) {
  for (const OneQubitGate& g : kPlainGates) {
    // The kind is copied to a local so the lambda captures it by value; each registered function
    // then carries its own gate kind.
    GateKind kind = g.kind;
    // Taking a py::handle instead of a typed argument leaves conversion to one_qubit_gate, which
    // accepts both a Qubit and a list.
    m.def(g.name, [kind](py::handle qubit) { return one_qubit_gate(kind, qubit, {0, 0, 0}); }, py::arg("qubit"), signed_doc(g.doc));
  }
  for (const OneQubitGate& g : kAngleGates) {
    GateKind kind = g.kind;
    m.def(g.name, [kind](py::handle qubit, py::handle angle) {
          return one_qubit_gate(kind, qubit, {angle_arg(angle), 0, 0});
        }, py::arg("qubit"), py::arg("angle"), signed_doc(g.doc));
  }
  // U2 puts phi in params[0] and lam in params[1], with the third slot 0. Like the table gates, it
  // accepts a qubit list as well as one qubit.
  m.def("U2", [](py::handle qubit, py::handle phi, py::handle lam) {
        return one_qubit_gate(GateKind::U2, qubit, {angle_arg(phi), angle_arg(lam), 0});
      }, py::arg("qubit"), py::arg("phi"), py::arg("lam"),
      signed_doc("One-qubit gate of two angles: U2(qubit, phi, lam) = [[1, -e^(i lam)], [e^(i phi), e^(i (phi + lam))]] / sqrt(2); U2(q, 0, pi) is H."));
  // U3 fills all three slots, in the order theta, phi, lam.
  m.def("U3", [](py::handle qubit, py::handle theta, py::handle phi, py::handle lam) {
        return one_qubit_gate(GateKind::U3, qubit, {angle_arg(theta), angle_arg(phi), angle_arg(lam)});
      }, py::arg("qubit"), py::arg("theta"), py::arg("phi"), py::arg("lam"),
      signed_doc("General one-qubit gate: U3(qubit, theta, phi, lam) = [[cos(theta/2), -e^(i lam) sin(theta/2)],\n"
      "[e^(i phi) sin(theta/2), e^(i (phi + lam)) cos(theta/2)]]."));
  // The two- and three-qubit gates go through qubit_arg, so, unlike the one-qubit gates, they take
  // single qubits only, never lists.
  m.def("CNOT", [](py::handle control, py::handle target) {
        return wrap(make_gate(GateKind::CNOT, {qubit_arg(control), qubit_arg(target)}));
      }, py::arg("control_qubit"), py::arg("target_qubit"), signed_doc(R"doc(Flips the target when the control is 1.

Examples
--------
>>> from talvek import CPUQVM, QProg, H, CNOT
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2)
>>> bell = m.prob_run_dict(QProg() << H(q[0]) << CNOT(q[0], q[1]), q)
>>> {key: round(p, 12) for key, p in bell.items()}
{'00': 0.5, '01': 0.0, '10': 0.0, '11': 0.5}
)doc"));
  // The angle goes to params[0], as for the one-angle gates.
  m.def("CR", [](py::handle control, py::handle target, py::handle angle) {
        return wrap(make_gate(GateKind::CR, {qubit_arg(control), qubit_arg(target)}, {angle_arg(angle), 0, 0}));
      }, py::arg("control_qubit"), py::arg("target_qubit"), py::arg("angle"),
      signed_doc("Controlled phase diag(1, 1, 1, e^(i angle))."));
  m.def("Toffoli", [](py::handle c1, py::handle c2, py::handle target) {
        return wrap(make_gate(GateKind::Toffoli, {qubit_arg(c1), qubit_arg(c2), qubit_arg(target)}));
      }, py::arg("control_qubit_first"), py::arg("control_qubit_second"), py::arg("target_qubit"),
      signed_doc("Flips the target when both controls are 1."));
  m.def("SWAP", [](py::handle first, py::handle second) {
        // The pairwise form is taken only when neither argument is a Qubit. If either one is, both
        // go through qubit_arg, so a Qubit paired with a list is not broadcast.
        if (!py::isinstance<Qubit>(first) && !py::isinstance<Qubit>(second)) {
          std::vector<QubitId> a = qubit_list_arg(first), b = qubit_list_arg(second);
          // Lengths are compared before any gate is built. For example, SWAP([a, b], [c]) raises
          // ValueError naming 2 and 1, while SWAP([a, b], [c, d]) gives SWAP(a, c) then SWAP(b,
          // d).
          if (a.size() != b.size())
            throw py::value_error("SWAP: the two lists differ in length (" + std::to_string(a.size()) + " and " +
                                  std::to_string(b.size()) + ")");
          Circuit c;
          for (size_t i = 0; i < a.size(); ++i) c.append(make_gate(GateKind::SWAP, {a[i], b[i]}));
          return wrap(std::move(c));
        }
        return wrap(make_gate(GateKind::SWAP, {qubit_arg(first), qubit_arg(second)}));
      }, py::arg("first_qubit"), py::arg("second_qubit"),
      signed_doc("Exchanges two qubits; two equal-length lists are swapped pairwise (a circuit)."));
  // iSWAP always takes an angle, placed in params[0].
  m.def("iSWAP", [](py::handle first, py::handle second, py::handle angle) {
        return wrap(make_gate(GateKind::iSWAP, {qubit_arg(first), qubit_arg(second)}, {angle_arg(angle), 0, 0}));
      }, py::arg("first_qubit"), py::arg("second_qubit"), py::arg("angle"),
      signed_doc("exp(-i angle (XX + YY) / 2): cos(angle) on 01 and 10, -i sin(angle) between them."));
  // Always returns a QCircuit, whereas H on a bare Qubit returns a QGate.
  m.def("hadamard_circuit", [](py::handle qubits) {
        Circuit c;
        for (const QubitId& q : qubit_list_arg(qubits)) c.append(make_gate(GateKind::H, {q}));
        return wrap(std::move(c));
      }, py::arg("qubits"), signed_doc("A circuit of H on every qubit of the list (empty list: empty circuit)."));
  // The Python function is called once per qubit, in list order, with a new Qubit object wrapping
  // that id. An exception it raises propagates out and the partly built circuit is dropped.
  m.def("apply_QGate", [](py::handle qubits, py::function gate) {
        Circuit c;
        for (const QubitId& q : qubit_list_arg(qubits)) {
          py::object made = gate(py::cast(std::make_shared<Qubit>(Qubit{q})));
          // Only a QGate or a QCircuit is accepted back. A QMeasure, a QProg or any other object
          // raises TypeError naming its type.
          if (py::isinstance<QGate>(made)) c.append(made.cast<QGate&>().gate);
          else if (py::isinstance<QCircuit>(made)) c.append(made.cast<QCircuit&>().circuit);
          else throw type_error("apply_QGate: the gate function returned " + type_name(made));
        }
        return wrap(std::move(c));
      }, py::arg("qubits"), py::arg("gate"),
      signed_doc("A circuit of gate(q) for every qubit q of the list (or of one bare qubit)."));
  m.def("Measure", [](py::handle qubit, py::handle cbit) {
        // A measurement is a Gate of kind Measure whose cbit field names the classical bit; it is
        // returned as a QMeasure, a class separate from QGate.
        Gate g = make_gate(GateKind::Measure, {qubit_arg(qubit)});
        g.cbit = cbit_arg(cbit);
        return std::make_shared<QMeasure>(QMeasure{std::move(g)});
      }, py::arg("qubit"), py::arg("cbit"), signed_doc("Measures a qubit into a classical bit."));
  m.def("measure_all", [](py::handle qubits, py::handle cbits) {
        // Classical bits use the same id type as qubits, which is why c is a vector of QubitId.
        std::vector<QubitId> q = qubit_list_arg(qubits), c = cbit_list_arg(cbits);
        // qubits[i] pairs with cbits[i]. Unequal lengths raise ValueError before anything is
        // built, and two empty lists give an empty program.
        if (q.size() != c.size())
          throw py::value_error("measure_all: " + std::to_string(q.size()) + " qubits but " + std::to_string(c.size()) +
                                " classical bits");
        Circuit prog;
        for (size_t i = 0; i < q.size(); ++i) {
          Gate g = make_gate(GateKind::Measure, {q[i]});
          g.cbit = c[i];
          prog.append(g);
        }
        // The result is a program (wrap_program), not a circuit, like QProg itself.
        return wrap_program(std::move(prog));
      }, py::arg("qubits"), py::arg("cbits"), signed_doc(R"doc(A program measuring qubits[i] into cbits[i] for every i.

Examples
--------
>>> from talvek import CPUQVM, QProg, X, measure_all
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2); c = m.cAlloc_many(2)
>>> m.run_with_configuration(QProg() << X(q[0]) << measure_all(q, c), c, 100)
{'01': 100}
)doc"));
}

// ---------------------------------------------------------------------------------------------
// Containers

std::vector<QubitId> controls_arg(py::handle c) { return qubit_list_arg(c); }

// "q[0], q[1]" (at most `shown` of them, then how many more).
std::string qubits_text(const std::vector<QubitId>& ids, char prefix, size_t shown = 8) {
  // For 10 ids with shown = 8, the result is the first eight labels followed by ", ... (10 in
  // all)". With 8 or fewer there is no tail, and an empty list gives an empty string.
  std::string text;
  for (size_t i = 0; i < ids.size() && i < shown; ++i) text += (i ? ", " : "") + qubit_text(ids[i], prefix);
  if (ids.size() > shown) text += ", ... (" + std::to_string(ids.size()) + " in all)";
  return text;
}

// "<QGate CNOT(q[0], q[1]) controlled by q[2]>": name, dagger, qubits and controls.
std::string gate_repr(const char* type, const Gate& g) {
  // A daggered gate shows † after its name, e.g. "<QGate RX†(q[0])>". The name comes from the
  // core's gate_info table.
  std::string text = std::string("<") + type + " " + gate_info(g.kind).name + (g.dagger ? "†(" : "(") +
                     qubits_text(g.qubits, 'q') + ")";
  // Only measurements show a classical bit, with the c prefix, e.g. "-> c[1]".
  if (g.kind == GateKind::Measure) text += " -> " + qubit_text(g.cbit, 'c');
  if (!g.controls.empty()) text += " controlled by " + qubits_text(g.controls, 'q');
  return text + ">";
}

// "<QCircuit: 12 gates on q[0], q[1], q[2]>"
std::string circuit_repr(const char* type, const Circuit& c) {
  // The count comes from body().flat_count(), e.g. 3 for the GHZ circuit in QCircuit's docstring.
  // The word is singular only when the count is exactly 1, and " on ..." appears only when the
  // circuit touches some qubit.
  const double gates = c.body().flat_count();
  return std::string("<") + type + ": " + count_text(gates) + (gates == 1 ? " gate" : " gates") +
         (c.touched().empty() ? "" : " on " + qubits_text(c.touched(), 'q')) + ">";
}

// Gives QCircuit and QProg their shared surface: a constructor, __repr__, and appending through <<
// or insert. is_program picks the name shown by __repr__ and tells append_object which of the two
// containers it is filling.
template <class Container>
void def_container(py::class_<Container, std::shared_ptr<Container>>& cls, bool is_program) {
  // One docstring serves both << and insert.
  const char* doc = "Appends a gate, circuit or measurement in place and returns this same object.";
  const char* type = is_program ? "QProg" : "QCircuit";
  cls.def(py::init<>(), signed_doc(is_program ? "An empty program." : "An empty circuit."))
      .def("__repr__", [type](const Container& c) { return circuit_repr(type, c.circuit); })
      .def("__lshift__", [is_program](py::object self, py::handle x) {
            append_object(self.cast<Container&>().circuit, x, is_program);
            return self;
          }, py::arg("value"), py::pos_only(), signed_doc(doc))
      .def("insert", [is_program](py::object self, py::handle x) {
            // insert performs the same in-place append as <<, under a name that can be called with
            // a keyword.
            append_object(self.cast<Container&>().circuit, x, is_program);
            return self;
          }, py::arg("node"), signed_doc(doc));
}

// ---------------------------------------------------------------------------------------------
// Machines

py::dict run_prob_dict(const Machine& machine, py::handle prog, py::handle qubits, py::handle select) {
  const Circuit& c = program_arg(prog);
  std::vector<QubitId> ids = qubit_list_arg(qubits);
  // Shared by the CPUQVM method and the module-level prob_run_dict. Per the method's docstring,
  // select_max -1 lists every value, 1 gives the most probable and k the k most probable.
  return run_probability_dict(machine, c, ids, int_arg(select, "select_max"));
}

void def_machine(py::module_& m) {
  // Held by shared_ptr so the registry can observe machines through weak_ptr, and the module-level
  // prob_run_dict can keep one alive for a run.
  py::class_<Machine, std::shared_ptr<Machine>> cls(m, "CPUQVM", R"doc(The CPU state-vector machine: init_qvm(), allocate qubits and classical bits, run programs.

Examples
--------
>>> from talvek import CPUQVM, QProg, H, CNOT
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(2)
>>> prog = QProg() << H(q[0]) << CNOT(q[0], q[1])
>>> probs = machine.prob_run_dict(prog, q)
>>> {key: round(p, 12) for key, p in probs.items()}
{'00': 0.5, '01': 0.0, '10': 0.0, '11': 0.5}
>>> machine.finalize()
)doc");
  // One lambda serves both spellings, init_qvm and initQVM.
  auto init = [](Machine& self) { self.init(); };
  // Construction from Python goes through new_machine rather than a plain constructor, so the
  // machine is registered. It is not initialised until init_qvm is called.
  cls.def(py::init(&new_machine), signed_doc("A new machine, to be prepared with init_qvm()."))
      .def("init_qvm", init, signed_doc("Prepares the machine for allocation and runs (finalising it first if needed)."))
      .def("initQVM", init, signed_doc("Same as init_qvm()."))
      .def("finalize", &Machine::finalize, signed_doc("Releases every qubit, bit and start state; harmless when repeated."))
      .def("__repr__", [](const Machine& self) {
            // Qubit and bit counts are shown only once initialised() holds.
            if (!self.initialised()) return std::string("<CPUQVM: not initialised>");
            return "<CPUQVM: " + std::to_string(self.num_qubits()) + " qubits, " + std::to_string(self.num_cbits()) +
                   " classical bits>";
          })
      .def("qAlloc_many", [](Machine& self, py::handle n) { return qubit_list(self.alloc_qubits(int_arg(n, "qubit count"))); },
           py::arg("qubit_count"), signed_doc("A list of n fresh qubits in state 0."))
      .def("qAlloc", [](Machine& self) { return std::make_shared<Qubit>(Qubit{self.alloc_qubits(1)[0]}); },
           signed_doc("One fresh qubit in state 0."))
      .def("cAlloc_many", [](Machine& self, py::handle n) { return cbit_list(self.alloc_cbits(int_arg(n, "bit count"))); },
           py::arg("cbit_count"), signed_doc("A list of n classical bits."))
      .def("cAlloc", [](Machine& self) { return std::make_shared<CBit>(CBit{self.alloc_cbits(1)[0]}); },
           signed_doc("One classical bit."))
      .def("init_state", [](Machine& self, py::handle vector, py::handle qubits) {
            using carray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;
            // With forcecast, ensure converts a numeric array-like, such as a list or an integer
            // or real array, into a C-ordered complex array. When it cannot, it returns null with
            // a Python error set; that error is cleared so the TypeError below is the only one
            // raised.
            carray a = carray::ensure(vector);
            if (!a) {
              PyErr_Clear();
              throw type_error("init_state: the state must be an array of numbers");
            }
            // A two-dimensional array is refused rather than flattened.
            if (a.ndim() != 1) throw py::value_error("init_state: the state must be a one-dimensional array");
            // The amplitudes are copied out of the NumPy buffer, so the caller may change or drop
            // the array afterwards without touching the start state.
            std::vector<cd> amps(a.data(), a.data() + a.size());
            // The state is stored for later runs, not applied now. Index bit j belongs to
            // qubits[j]: for example, [0, 1, 0, 0] on [q[0], q[1]] has its amplitude at index 1,
            // which puts q[0] at 1 and q[1] at 0.
            self.set_init_state(std::move(amps), qubit_list_arg(qubits));
          }, py::arg("state"), py::arg("qubits"),
          signed_doc("Sets the start state of later runs: index bit j belongs to qubits[j], other qubits are 0."))
      .def("prob_run_dict", [](const Machine& self, py::handle prog, py::handle qubits, py::handle select) {
            return run_prob_dict(self, prog, qubits, select);
          }, py::arg("prog"), py::arg("qubits"), py::arg("select_max") = -1,
          signed_doc(R"doc(Exact probabilities of the listed qubits' values, keys with the first listed qubit rightmost.
select_max -1: every value ascending; 1: the most probable; k: the k most probable, descending.

Examples
--------
>>> from talvek import CPUQVM, QProg, X, RY
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2)
>>> m.prob_run_dict(QProg() << X(q[0]), q)
{'00': 0.0, '01': 1.0, '10': 0.0, '11': 0.0}
>>> m.prob_run_dict(QProg() << X(q[0]), [q[1], q[0]], 1)
{'10': 1.0}
)doc"))
      .def("run_with_configuration", [](const Machine& self, py::handle prog, py::handle cbits, py::handle shots) {
            // Per the docstring, shots range from 1 to 2**64 - 1. The run's counts, keyed by the
            // values of the listed bits, are turned into a Python dict by counts_dict.
            const Circuit& c = program_arg(prog);
            std::vector<QubitId> bits = cbit_list_arg(cbits);
            return counts_dict(run_counts(self, c, bits, shots_arg(shots)));
          }, py::arg("prog"), py::arg("cbits"), py::arg("shots"),
          signed_doc("Counts of the outcomes of `shots` runs (1 to 2**64 - 1) over the listed classical bits,\n"
                     "keys ascending. A state of NaN amplitudes (a gate angle that is no finite number makes\n"
                     "them) has no outcomes to draw: ValueError."))
      .def("directly_run", [](const Machine& self, py::handle prog) {
            const Circuit& c = program_arg(prog);
            // run_without_gil releases the interpreter's lock around run_once so other Python
            // threads keep running; check_signals takes the lock back between operations to let
            // Ctrl-C through.
            std::vector<std::pair<QubitId, int>> values =
                run_without_gil(self, c, [](const Machine& m, const Circuit& p) { return m.run_once(p); });
            py::dict out;
            // Keys are "c" plus the bit's address; a measurement into the bit at address 3 that
            // read 1 gives {'c3': 1}.
            for (const auto& [bit, value] : values) dict_set(out, py::str("c" + std::to_string(bit.address)), py::int_(value));
            return out;
          }, py::arg("prog"), signed_doc("Runs the program once; the value of every measured classical bit, by name.\n"
                                         "A measurement of NaN amplitudes raises ValueError."));
}

std::shared_ptr<Machine> machine_of(const std::vector<QubitId>& qubits) {
  // Only qubits[0] is looked up; its id records which machine allocated it. With no qubits there
  // is nothing to look up.
  if (qubits.empty()) throw py::value_error("prob_run_dict: no qubits given, so no machine to run on");
  auto it = machine_registry().find(qubits[0].machine);
  // Both failures give null here: an id that is not in the map (never registered, or swept after
  // its machine died) and a weak_ptr whose machine has been destroyed.
  std::shared_ptr<Machine> machine = it == machine_registry().end() ? nullptr : it->second.lock();
  if (!machine) throw py::value_error("prob_run_dict: the qubits' machine no longer exists");
  return machine;
}

// ---------------------------------------------------------------------------------------------
// Test support

std::vector<Gate> gates_of(py::handle x) {
  // A lone QGate becomes a one-element list. Anything else must be accepted by program_arg and is
  // flattened to its gates in order.
  if (py::isinstance<QGate>(x)) return {x.cast<QGate&>().gate};
  return program_arg(x).flatten();
}

// Builds the tuple (name, qubit addresses, control addresses, parameters, dagger) that tests
// compare against.
py::tuple gate_record(const Gate& g) {
  auto addresses = [](const std::vector<QubitId>& ids) {
    py::list out;
    for (const QubitId& q : ids) out.append(q.address);
    return out;
  };
  const GateInfo& info = gate_info(g.kind);
  py::tuple params(info.num_params);
  // Only the first num_params parameters of the gate kind appear, so a kind declared with no
  // parameters gets an empty tuple and one declared with one gets a one-element tuple.
  for (int i = 0; i < info.num_params; ++i) params[i] = py::float_(g.params[i]);
  return py::make_tuple(info.name, addresses(g.qubits), addresses(g.controls), params, g.dagger);
}

// By BackendChoice.
const std::string kBackendNames[] = {"auto", "dense", "sparse"};

// There is no bounds check: b must be one of the three choices.
std::string backend_name(BackendChoice b) { return kBackendNames[int(b)]; }

void def_testing(py::module_& m) {
  // Created here; def_threads adds more hooks to the same submodule and so must run after this
  // function.
  py::module_ t = m.def_submodule("_testing", "Support for tests; not part of the public namespace.");
  t.def("unitary", [](py::handle x, py::handle qubits) {
        std::vector<QubitId> ids = qubit_list_arg(qubits);
        std::vector<cd> u = unitary(gates_of(x), ids);
        // The matrix is 2^n by 2^n for n listed qubits, e.g. 8 x 8 for 3 qubits.
        const py::ssize_t dim = py::ssize_t(1) << ids.size();
        py::array_t<std::complex<double>> out({dim, dim});
        // u is copied in order into the C-ordered array, so its entries are read row by row and it
        // must hold dim * dim of them.
        std::copy(u.begin(), u.end(), out.mutable_data());
        return out;
      }, py::arg("circuit"), py::arg("qubits"));
  t.def("state", [](py::handle prog, py::handle qubits, const Machine& machine) {
        // The machine is passed in as a plain argument here, not found from the qubits as the
        // module-level prob_run_dict does.
        std::vector<cd> amps = machine.amplitudes(program_arg(prog), qubit_list_arg(qubits));
        py::array_t<std::complex<double>> out(py::ssize_t(amps.size()));
        std::copy(amps.begin(), amps.end(), out.mutable_data());
        return out;
      }, py::arg("prog"), py::arg("qubits"), py::arg("machine"));
  t.def("gates", [](py::handle x) {
        py::list out;
        // One gate_record tuple per flattened gate, in program order.
        for (const Gate& g : gates_of(x)) out.append(gate_record(g));
        return out;
      }, py::arg("circuit"));
  t.def("copy_seconds", &copy_seconds, py::arg("num_qubits"), py::arg("repeat"));
  // Returns the width in effect before the call, so a test can put it back; no argument only reads it.
  t.def("fusion_width", [](py::handle width) {
        return width.is_none() ? fusion_width() : set_fusion_width(int(int_arg(width, "fusion width", 64)));
      }, py::arg("width") = py::none());
  t.def("far_pair_bits", [](py::handle bits) { return set_far_pair_bits(int(int_arg(bits, "far-pair bits", 64))); },
        py::arg("bits"));
  t.def("kernel_paths", [] {
        py::list out;
        for (KernelPath p : take_kernel_paths()) out.append(kernel_path_name(p));
        return out;
      });
  t.def("passes", [](py::handle prog) { return pass_count(gates_of(prog)); }, py::arg("prog"));
  // The checked integer is handed to seed_rng as a 64-bit unsigned value.
  t.def("seed", [](py::handle n) { seed_rng(uint64_t(int_arg(n, "seed"))); }, py::arg("seed"));
  t.def("force_backend", [](const std::string& name) {
        // The name's position in kBackendNames is the BackendChoice value, e.g. "sparse" is index
        // 2. The result is the name of whatever choice force_backend returns.
        const auto chosen = std::find(std::begin(kBackendNames), std::end(kBackendNames), name);
        if (chosen == std::end(kBackendNames))
          throw py::value_error("force_backend: the back end is \"auto\", \"dense\" or \"sparse\", not \"" + name + "\"");
        return backend_name(force_backend(BackendChoice(chosen - std::begin(kBackendNames))));
      }, py::arg("name"));
  t.def("last_backends", [] {
        py::list out;
        for (BackendChoice b : last_run_backends()) out.append(backend_name(b));
        return out;
      });
  t.def("available_memory", &available_memory);
  t.def("cgroup_headroom", &cgroup_headroom, py::arg("self_cgroup"), py::arg("cgroup_root"));
  // The dict of counts of `outcomes` made-up outcomes, built `repeats` times and dropped: long work
  // in which only the tally itself looks for Ctrl-C. Each tally holds a look at the least; an
  // outcome costs its count, its key and the dict's entry of both, some 200 bytes.
  t.def("tally", [](py::handle outcomes, py::handle repeats) {
        // Both counts are converted before they are checked, so a non-integer raises int_arg's
        // error first.
        const int64_t size = int_arg(outcomes, "outcomes"), times = int_arg(repeats, "repeats");
        // Fewer outcomes than kItemsBetweenSignalChecks are refused, so each tally spans at least
        // one signal check. Repeats may be 0, which builds the counts and converts nothing.
        if (size < int64_t(kItemsBetweenSignalChecks) || times < 0)
          throw py::value_error("tally: outcomes must be at least " + std::to_string(kItemsBetweenSignalChecks) +
                                " and repeats at least 0");
        // This is checked before reserve: 10 million outcomes at 200 bytes each ask for 2e9 bytes,
        // and the check happens before any of it is allocated.
        check_allocation(200.0 * double(size), "a tally of " + count_text(double(size)) + " outcomes");
        Counts counts;
        counts.reserve(size_t(size));
        // Keys are "0", "1", ... with counts 1, 2, ..., so no count is zero.
        for (int64_t v = 0; v < size; ++v) counts.emplace_back(std::to_string(v), uint64_t(v) + 1);
        // Each built dict is dropped at once; only the conversion's time and its signal checks
        // matter.
        for (int64_t i = 0; i < times; ++i) counts_dict(counts);
      }, py::arg("outcomes"), py::arg("repeats"));
}

// The simulator's thread count, the one setting a caller may tune, and the test hooks of what
// decides it.
void def_threads(py::module_& m) {
  m.def("get_num_threads", []() { return num_threads(); },
        signed_doc("The number of threads a simulation may use: set_num_threads if called; else "
        "OMP_NUM_THREADS, or the CPUs the process may use (affinity mask, cgroup CPU quota), each bounded by a "
        "later omp_set_num_threads; never more than the machine's CPUs; 1 in a process forked after its parent "
        "ran threads. A pass uses fewer when its work would not pay for more, or when other programs keep the cores "
        "busy."));
  m.def("set_num_threads", [](py::handle n) {
        const int64_t count = int_arg(n, "thread count");
        // The range is checked on the 64-bit value before narrowing to int, so a huge Python
        // integer cannot wrap into range.
        if (count < 1 || count > 4096)
          throw py::value_error("the thread count must be from 1 to 4096, not " + std::to_string(count));
        set_num_threads(int(count));
      }, py::arg("n"), signed_doc("Sets the number of threads later simulations use (1 to 4096; "
      "beyond the machine's CPUs, its CPU count)."));
  // _testing exists already because the module init calls def_testing before this function;
  // otherwise m.attr would raise.
  py::module_ t = m.attr("_testing");
  t.def("cgroup_cpu_limit", &cgroup_cpu_limit, py::arg("self_cgroup"), py::arg("cgroup_root"));
  t.def("runnable_elsewhere", &runnable_elsewhere, py::arg("loadavg"), py::arg("own"));
  t.def("busy_cores_elsewhere", &busy_cores_elsewhere, py::arg("before"), py::arg("after"), py::arg("cpus"),
        py::arg("seconds"), py::arg("own_seconds"), py::arg("ticks_per_second"));
  t.def("force_team", &force_team, py::arg("on"));
  t.def("largest_team", &take_largest_team);
  t.def("load_source", &set_load_source, py::arg("path"));
  t.def("cpu_times_source", &set_cpu_times_source, py::arg("reports"));
  t.def("team_decisions", [](const std::vector<py::tuple>& measurements) {
        // Each measurement: (team seconds, one-thread estimate[, whether the pass woke threads]).
        std::vector<TeamMeasurement> fed;
        for (const py::tuple& m : measurements) {
          // The shape is checked before any element is read, so a one-element or four-element
          // tuple raises ValueError.
          if (m.size() != 2 && m.size() != 3)
            throw py::value_error("team_decisions: a measurement is (team seconds, estimate[, woke threads])");
          // A missing third element means the pass woke no threads: (0.2, 0.1) feeds 0.2, 0.1 and
          // false.
          fed.push_back({m[0].cast<double>(), m[1].cast<double>(), m.size() == 3 && m[2].cast<bool>()});
        }
        // The measurements are handed over as one batch, in the order given.
        return team_decisions(fed);
      }, py::arg("measurements"));
}

// ---------------------------------------------------------------------------------------------
// Library circuits

using ComplexArray = py::array_t<cd, py::array::c_style | py::array::forcecast>;

// The caller's matrix as C-ordered complex numbers, converted where it is not.
ComplexArray complex_entries(const py::array& array, const std::string& what) {
  // An array that is already complex and C-contiguous is borrowed as is, with no copy. This is the
  // case in which oracle_matrix_arg counts one copy instead of two.
  if (ComplexArray::check_(array)) return py::reinterpret_borrow<ComplexArray>(array);
  try {
    ComplexArray converted =
        ComplexArray::ensure(py::module_::import("numpy").attr("ascontiguousarray")(array, py::dtype::of<cd>()));
    if (converted) return converted;
  } catch (const py::error_already_set& e) {
    // Python's own allocation failures carry no text; this one says what it was for.
    if (e.matches(PyExc_MemoryError)) throw OutOfMemory("not enough memory to convert " + what + " to complex numbers");
  }
  // Any failure other than MemoryError ends here, e.g. an object array holding strings.
  throw type_error("QOracle: the matrix must hold numbers");
}

std::shared_ptr<const OracleMatrix> oracle_matrix_arg(py::handle matrix, int64_t num_qubits) {
  // py::array::ensure returns null, with a Python error set, for an object NumPy cannot take as an
  // array; the error is cleared so only this TypeError is raised.
  py::array array = py::array::ensure(matrix);
  if (!array) {
    PyErr_Clear();
    throw type_error("QOracle: the matrix must be an array of numbers, not " + type_name(matrix));
  }
  if (array.ndim() != 2)
    throw py::value_error("QOracle: the matrix must be two-dimensional, not of " + std::to_string(array.ndim()) +
                          " dimensions");
  const uint64_t rows = uint64_t(array.shape(0)), cols = uint64_t(array.shape(1));
  // The shape is checked against the qubit count before anything is copied; per QOracle's
  // docstring, a wrong size raises ValueError.
  check_oracle_shape(num_qubits, rows, cols);
  // Copied while the GIL is held, then checked without it: another thread may change the
  // caller's array meanwhile, but not what is checked and kept. A matrix of another type or
  // layout is converted first, a second copy.
  const std::string what = "the matrix of a " + std::to_string(num_qubits) + "-qubit oracle";
  // A 10-qubit oracle is 1024 x 1024 entries of 16 bytes: 16 MiB as one copy, or 32 MiB when a
  // converted copy is needed as well. The check runs before either copy is made.
  const double copies = ComplexArray::check_(array) ? 1.0 : 2.0;
  check_allocation(copies * double(rows) * double(cols) * sizeof(cd), what);
  const ComplexArray entries = complex_entries(array, what);
  // The kept buffer is a C++ vector independent of NumPy, so it stays valid after the lock is
  // released.
  std::vector<cd> copy(entries.data(), entries.data() + rows * cols);
  // release is declared last, so it is destroyed first. The GIL is held again before entries and
  // array give up their Python references at the end of the function, while make_oracle_matrix
  // runs without it.
  py::gil_scoped_release release;
  return make_oracle_matrix(int(num_qubits), std::move(copy), rows, cols);
}

// The bits of a non-negative Python integer, bit 0 first.
std::vector<bool> nonnegative_bits(py::handle value) {
  // Floats, and anything without __index__, raise TypeError, so 6.0 is refused while a NumPy
  // integer is accepted.
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw type_error("bind_nonnegative_data: the value must be an integer, not " + type_name(value));
  const py::int_ v = index_of(value);
  if (v < py::int_(0))
    throw py::value_error("bind_nonnegative_data: the value must not be negative, not " + std::string(py::str(v)));
  // low_bits returns the value's bit_length bits, bit 0 first. 6 is binary 110, giving [false,
  // true, true], so the gates land on qubits[1] and qubits[2].
  return low_bits(v, bit_length(v));
}

void def_library(py::module_& m) {
  m.def("QFT", [](py::handle qubits) { return wrap(QFT(qubit_list_arg(qubits))); }, py::arg("qubits"),
        signed_doc(R"doc(Quantum Fourier transform of the register value (element 0 the least significant bit):
|x> -> sum_y e^(2 pi i x y / 2^m) |y> / sqrt(2^m), output in the same bit order.

Examples
--------
>>> from talvek import CPUQVM, QProg, QFT
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(3)
>>> probs = m.prob_run_dict(QProg() << QFT(q), q)
>>> [round(p, 12) for p in probs.values()]  # |0> goes to the uniform superposition
[0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125]
)doc"));
  m.def("QAdder", [](py::handle a, py::handle b, py::handle work, py::handle carry) {
        return wrap(QAdder(qubit_list_arg(a), qubit_list_arg(b), qubit_arg(work), qubit_arg(carry)));
      }, py::arg("adder1"), py::arg("adder2"), py::arg("c"), py::arg("is_carry"),
      signed_doc(R"doc(Ripple-carry adder: adder1 := (adder1 + adder2) mod 2^n, adder2 unchanged, is_carry ^= the
carry out; the work qubit c comes back as it entered. Its dagger() subtracts.

Examples
--------
>>> from talvek import CPUQVM, QProg, QAdder, bind_nonnegative_data
>>> m = CPUQVM(); m.init_qvm(); a = m.qAlloc_many(3); b = m.qAlloc_many(3); work, carry = m.qAlloc_many(2)
>>> prog = QProg() << bind_nonnegative_data(6, a) << bind_nonnegative_data(3, b) << QAdder(a, b, work, carry)
>>> m.prob_run_dict(prog, a + [carry], 1)  # 6 + 3 = 9: 1 in a, the carry set
{'1001': 1.0}
)doc"));
  m.def("QAdderIgnoreCarry", [](py::handle a, py::handle b, py::handle work) {
        return wrap(QAdderIgnoreCarry(qubit_list_arg(a), qubit_list_arg(b), qubit_arg(work)));
      }, py::arg("adder1"), py::arg("adder2"), py::arg("c"),
      signed_doc("adder1 := (adder1 + adder2) mod 2^n; adder2 and the work qubit c unchanged."));
  m.def("QOracle", [](py::handle qubits, py::handle matrix) {
        std::vector<QubitId> ids = qubit_list_arg(qubits);
        // The qubit count s is passed along so the matrix can be checked to be 2^s by 2^s; two
        // qubits need a 4 x 4 matrix.
        return wrap(QOracle(ids, oracle_matrix_arg(matrix, int64_t(ids.size()))));
      }, py::arg("qubits"), py::arg("matrix"),
      signed_doc("A gate applying a 2^s x 2^s unitary matrix to s qubits, rows and columns indexed by the\n"
      "register value (element 0 the least significant bit). A wrong size or a matrix that is not\n"
      "unitary (tolerance 1e-9) raises ValueError. Permutation matrices run as permutations.\n\n"
      "Examples\n"
      "--------\n"
      ">>> import numpy as np\n"
      ">>> from talvek import CPUQVM, QProg, QOracle\n"
      ">>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(2)\n"
      ">>> increment = np.roll(np.eye(4), 1, axis=0)  # |x> -> |x + 1 mod 4>\n"
      ">>> m.prob_run_dict(QProg() << QOracle(q, increment), q, 1)\n"
      "{'01': 1.0}\n"));
  m.def("bind_nonnegative_data", [](py::handle value, py::handle qubits) {
        // Per the docstring, a value with more bits than there are qubits is refused with
        // ValueError.
        return wrap(bind_nonnegative_data(nonnegative_bits(value), qubit_list_arg(qubits)));
      }, py::arg("value"), py::arg("qubits"),
      signed_doc("X on every qubit whose bit of value is 1 (element 0 is bit 0), loading value onto qubits in\n"
      "state 0. A negative value or one with more bits than qubits raises ValueError."));
}

// ---------------------------------------------------------------------------------------------
// Pauli operators

py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// A number as a complex coefficient: anything with __complex__, __float__ or __index__.
std::optional<cd> number_arg(py::handle h) {
  // Strings and operators count as non-numbers before any conversion is tried, so op + "Z0" never
  // reaches PyComplex_AsCComplex.
  if (py::isinstance<PauliOperator>(h) || PyUnicode_Check(h.ptr())) return std::nullopt;
  Py_complex z = PyComplex_AsCComplex(h.ptr());
  // On failure, PyComplex_AsCComplex returns a real part of -1.0 with an error set. Since -1.0
  // alone is a valid number, both are tested. The error is cleared so the caller can choose
  // between TypeError and NotImplemented.
  if (z.real == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return cd(z.real, z.imag);
}

// Used by the constructors, where a non-number is an error rather than NotImplemented.
cd coefficient_arg(py::handle h) {
  std::optional<cd> c = number_arg(h);
  if (!c) throw type_error("PauliOperator: the coefficient must be a number, not " + type_name(h));
  return *c;
}

// The other operand of an arithmetic operator: an operator, or a number meaning that many times
// the identity.
std::optional<PauliOperator> operand(py::handle other) {
  // The operator is copied into the optional, so the arithmetic works on values and never alters
  // either operand.
  if (py::isinstance<PauliOperator>(other)) return other.cast<const PauliOperator&>();
  // A number c becomes c times the identity. With h = 0.5 - 0.5 Z0, h + 2 gives 2.5 - 0.5 Z0,
  // because equal strings merge.
  if (std::optional<cd> c = number_arg(other)) return PauliOperator(*c);
  return std::nullopt;
}

template <class F>
auto binary(F f) {
  // Turns an operation on two operators into a Python method. An operand that operand() cannot
  // convert yields NotImplemented, so Python tries the other operand's method, and raises
  // TypeError when none applies.
  return [f](const PauliOperator& self, py::handle other) -> py::object {
    std::optional<PauliOperator> o = operand(other);
    return o ? py::cast(f(self, *o)) : not_implemented();
  };
}

py::dict factor_dict(const PauliOperator::PauliString& factors) {
  py::dict out;
  // Each factor becomes index -> one-letter str: the string "X0 Y2" gives {0: 'X', 2: 'Y'}, and
  // the identity gives {}.
  for (const auto& [qubit, letter] : factors) out[py::int_(qubit)] = py::str(std::string(1, letter));
  return out;
}

void def_pauli(py::module_& m) {
  py::class_<PauliOperator, std::shared_ptr<PauliOperator>> cls(m, "PauliOperator",
      "A linear combination of Pauli strings with complex coefficients.\n\n"
      "PauliOperator() is the zero operator (no terms); PauliOperator(c) is c times the identity;\n"
      "PauliOperator(text, c=1) is c times the Pauli string in text, factors such as \"Z3\" or\n"
      "\"X0 Y2\" (\"\" is the identity). Operators combine with +, - and * among themselves and\n"
      "with numbers on either side; equal strings merge, and terms whose coefficient becomes 0 stay.\n\n"
      "Examples\n"
      "--------\n"
      ">>> from talvek import PauliOperator\n"
      ">>> h = PauliOperator(0.5) - PauliOperator(\"Z0\", 0.5)\n"
      ">>> h * PauliOperator(\"X1\", 2)\n"
      "<PauliOperator 1 * X1 - 1 * Z0 X1>\n"
      ">>> h.toHamiltonian(True)\n"
      "[({}, 0.5), ({0: 'Z'}, -0.5)]\n");
  // The reflected methods swap the order, which matters for *: 2 * op reaches __rmul__ and
  // computes PauliOperator(2) * op, and op_a * op_b is computed as written, not reordered.
  cls.def(py::init<>(), signed_doc("__init__(self, *args, **kwargs)\n--\n\n"
                                   "PauliOperator(), PauliOperator(value) or PauliOperator(key, value): see the class."))
      .def(py::init([](py::handle value) {
             // A single str is a Pauli string with coefficient 1; any other value must be a
             // number, read as that many times the identity.
             if (PyUnicode_Check(value.ptr())) return PauliOperator(text_arg(value, "PauliOperator: the Pauli string"), 1.0);
             return PauliOperator(coefficient_arg(value));
           }), py::arg("value"))
      .def(py::init([](py::handle key, py::handle value) {
             return PauliOperator(text_arg(key, "PauliOperator: the Pauli string"), coefficient_arg(value));
           }), py::arg("key"), py::arg("value"))
      .def("__add__", binary([](const PauliOperator& a, const PauliOperator& b) { return a + b; }))
      .def("__radd__", binary([](const PauliOperator& a, const PauliOperator& b) { return b + a; }))
      .def("__sub__", binary([](const PauliOperator& a, const PauliOperator& b) { return a - b; }))
      .def("__rsub__", binary([](const PauliOperator& a, const PauliOperator& b) { return b - a; }))
      .def("__mul__", binary([](const PauliOperator& a, const PauliOperator& b) { return a * b; }))
      .def("__rmul__", binary([](const PauliOperator& a, const PauliOperator& b) { return b * a; }))
      .def("__neg__", [](const PauliOperator& a) { return -a; })
      .def("toHamiltonian", [](const PauliOperator& self, py::handle real) {
            // Any object's truth value is accepted, not only a bool. PyObject_IsTrue returns -1
            // with an error set when __bool__ raises, and error_already_set rethrows that error.
            const int want_real = PyObject_IsTrue(real.ptr());
            if (want_real < 0) throw py::error_already_set();
            py::list out;
            if (want_real) {
              // Per the docstring, converting to real coefficients raises ValueError when an
              // imaginary part exceeds 1e-10.
              for (const auto& [factors, c] : self.real_terms()) out.append(py::make_tuple(factor_dict(factors), c));
            } else {
              for (const auto& t : self.terms()) out.append(py::make_tuple(factor_dict(t.factors), t.coefficient));
            }
            return out;
          }, py::arg("is_real"),
          signed_doc("The terms as a list of (dict qubit index -> Pauli letter, coefficient) pairs in order of\n"
          "first appearance, the identity's dict empty. is_real true: float coefficients (an\n"
          "imaginary part above 1e-10 raises ValueError); false: complex ones."))
      .def("remapQubitIndex", [](const PauliOperator& self, py::dict mapping) {
            // renumbering starts empty and is passed to remapped. Every pair it holds after the
            // call is written into the caller's dict, which is changed in place and not cleared
            // first.
            std::map<int, int> renumbering;
            PauliOperator out = self.remapped(renumbering);
            for (const auto& [old_index, new_index] : renumbering) mapping[py::int_(old_index)] = py::int_(new_index);
            return out;
          }, py::arg("mapping"),
          signed_doc("A new operator with the qubit indices renumbered 0..k-1 in ascending order of the old\n"
          "ones; mapping receives old index -> new index."))
      .def("getMaxIndex", &PauliOperator::max_index,
           signed_doc("The largest qubit index of any term (zero coefficients included), -1 when none names a qubit."))
      .def("__str__", &PauliOperator::text)
      .def("__repr__", [](const PauliOperator& self) { return "<PauliOperator " + self.text() + ">"; });
  // numpy scalars on the left must defer to __rmul__ and friends instead of broadcasting.
  cls.attr("__array_ufunc__") = py::none();
}

// ---------------------------------------------------------------------------------------------
// Text picture and CorvaneIR

const Machine& machine_arg(py::handle h) {
  // A Zederi machine counts as its inner CPU machine, so convert_qprog_to_corvaneir accepts either
  // type.
  if (py::isinstance<Machine>(h)) return h.cast<const Machine&>();
  if (py::isinstance<CloudMachine>(h)) return h.cast<const CloudMachine&>().machine();
  throw type_error("expected a CPUQVM or Zederi machine, not " + type_name(h));
}

template <class Container>
void def_picture_str(py::module_& m, const char* name) {
  // Fetches the class already registered under name and adds __str__ to it. The width is fixed at
  // 100, the same as draw_qprog's default.
  py::reinterpret_borrow<py::class_<Container, std::shared_ptr<Container>>>(m.attr(name))
      .def("__str__", [](const Container& c) { return text_picture(c.circuit.flatten(), 100); },
           signed_doc("The text picture, as draw_qprog draws it."));
}

void def_output(py::module_& m) {
  m.def("draw_qprog", [](py::handle prog, py::handle filename, py::handle line_length) {
        // Values below 1 are refused first. Larger ones are clamped to INT32_MAX before narrowing
        // to int, so 2**40 becomes 2147483647 columns.
        const int64_t columns = int_arg(line_length, "line_length");
        if (columns < 1) throw py::value_error("line_length must be at least 1, not " + std::to_string(columns));
        // The picture is drawn before any file is opened, so a failure while drawing neither
        // creates nor truncates a file.
        py::str text(text_picture(gates_of(prog), int(std::min<int64_t>(columns, INT32_MAX))));
        if (!filename.is_none()) {
          // open, __enter__ and __exit__ are called by hand to act as a with statement would. On a
          // write error, __exit__ gets the exception's type, value and traceback and the error is
          // rethrown; on success, __exit__ with three Nones closes the file.
          py::object file = py::module_::import("io").attr("open")(filename, "w", py::arg("encoding") = "utf-8");
          py::object result = file.attr("__enter__")();
          try {
            result.attr("write")(text);
          } catch (py::error_already_set& e) {
            file.attr("__exit__")(e.type(), e.value(), e.trace());
            throw;
          }
          file.attr("__exit__")(py::none(), py::none(), py::none());
        }
        return text;
      }, py::arg("prog"), py::arg("filename") = py::none(), py::arg("line_length") = 100,
      signed_doc("The program's text picture: one wire per qubit used, labelled q[address], the gates in order\n"
      "with their angles, controls joined to their targets, wrapped at line_length columns. When\n"
      "filename is given the picture is also written there (UTF-8)."));
  m.def("convert_qprog_to_corvaneir", [](py::handle prog, py::handle machine) {
        // The machine supplies the qubits and classical bits declared in the header; the text is
        // returned, not written.
        return to_corvaneir(gates_of(prog), machine_arg(machine));
      }, py::arg("prog"), py::arg("machine"),
      signed_doc("The program as CorvaneIR text: a header declaring the machine's qubits and classical bits,\n"
      "then one instruction per line (see docs/corvaneir.md). Nothing is written."));
  // Both classes exist by now, since the module init registers them before calling def_output.
  def_picture_str<QCircuit>(m, "QCircuit");
  def_picture_str<QProg>(m, "QProg");
}

// ---------------------------------------------------------------------------------------------
// The cloud machine, and the frequency run of both machines

py::dict frequency_run(const Machine& machine, py::handle prog, py::handle shots) {
  // Shared by both full_amplitude_measure methods; the Zederi one passes its inner machine.
  const Circuit& c = program_arg(prog);
  return outcome_dict(run_frequencies(machine, c, shots_arg(shots)), "the frequencies");
}

const char* const kFrequencyDoc =
    "Frequencies of the outcomes of `shots` runs (1 to 2**64 - 1) over every classical bit the\n"
    "program measures (ascending addresses, the first rightmost in a key); only outcomes that\n"
    "occurred, keys ascending. A state of NaN amplitudes (a gate angle that is no finite number\n"
    "makes them) has no outcomes to draw: ValueError.";

// The key of init_qvm, taken by hand so that no error text can quote it.
std::string api_key_arg(const py::args& args, const py::kwargs& kwargs) {
  // Only two shapes are accepted: one positional argument, or the single keyword api_key. Any
  // other mix, including both at once or an extra keyword, raises a TypeError whose text is fixed
  // and quotes no argument.
  py::object key;
  if (args.size() == 1 && kwargs.empty()) key = args[0];
  else if (args.empty() && kwargs.size() == 1 && kwargs.contains("api_key")) key = kwargs["api_key"];
  else throw type_error("Zederi.init_qvm() takes exactly one argument, the api key (api_key)");
  return text_arg(key, "Zederi.init_qvm: the api key");
}

void def_cloud(py::module_& m) {
  // Adds full_amplitude_measure to the CPUQVM class that def_machine made, which must have run
  // first.
  py::reinterpret_borrow<py::class_<Machine, std::shared_ptr<Machine>>>(m.attr("CPUQVM"))
      .def("full_amplitude_measure", [](const Machine& self, py::handle prog, py::handle shots) {
            return frequency_run(self, prog, shots);
          }, py::arg("prog"), py::arg("shots"), signed_doc(kFrequencyDoc));

  // The key and the endpoint go to the CloudMachine itself; allocation and runs go through its
  // inner machine().
  py::class_<CloudMachine, std::shared_ptr<CloudMachine>> cls(m, "Zederi",
      "The cloud machine: init_qvm(api_key), set_zederi_api(url), then allocation and runs. It\n"
      "runs on the local simulator and opens no connection; the key is never shown.");
  // Taking *args and **kwargs means pybind11 does no argument matching of its own; api_key_arg
  // parses them. That is also why the docstrings below spell out the signature by hand.
  auto init = [](CloudMachine& self, const py::args& args, const py::kwargs& kwargs) {
    self.init(api_key_arg(args, kwargs));
  };
  cls.def(py::init<>(), signed_doc("A new cloud machine, to be prepared with init_qvm(api_key)."))
      .def("init_qvm", init, signed_doc("init_qvm(self, api_key)\n--\n\nPrepares the machine (finalising it first if needed)."))
      .def("initQVM", init, signed_doc("initQVM(self, api_key)\n--\n\nSame as init_qvm(api_key)."))
      .def("set_zederi_api", [](CloudMachine& self, py::handle url) {
            self.set_endpoint(text_arg(url, "set_zederi_api: the url"));
          }, py::arg("url"), signed_doc("Points the machine at its computing service (recorded; nothing is contacted)."))
      .def("finalize", &CloudMachine::finalize, signed_doc("Releases every qubit and bit; harmless when repeated."))
      .def("qAlloc_many", [](CloudMachine& self, py::handle n) {
            // Allocation goes through the inner machine. Only the list forms are offered here, not
            // single qAlloc or cAlloc.
            return qubit_list(self.machine().alloc_qubits(int_arg(n, "qubit count")));
          }, py::arg("qubit_count"), signed_doc("A list of n fresh qubits in state 0."))
      .def("cAlloc_many", [](CloudMachine& self, py::handle n) {
            return cbit_list(self.machine().alloc_cbits(int_arg(n, "bit count")));
          }, py::arg("cbit_count"), signed_doc("A list of n classical bits."))
      .def("full_amplitude_pmeasure", [](const CloudMachine& self, py::handle prog, py::handle addresses,
                                         py::handle task_name) {
            const Circuit& c = program_arg(prog);
            // The addresses are plain integers, not Qubit objects; each one goes through int_arg
            // once the sequence check has passed.
            if (!is_sequence(addresses))
              throw type_error("full_amplitude_pmeasure: the qubit addresses must be a list of integers, not " +
                               type_name(addresses));
            std::vector<int64_t> ids;
            for (py::handle a : addresses) ids.push_back(int_arg(a, "qubit address"));
            if (!PyUnicode_Check(task_name.ptr()))
              throw type_error("full_amplitude_pmeasure: the task name must be a str, not " + type_name(task_name));
            // This check runs with the GIL held and before the run, so a refused size fails
            // without any simulation.
            check_probability_dict(ids.size());
            std::vector<double> probs = run_without_gil(
                self, c, [&](const CloudMachine& m, const Circuit& p) { return m.probabilities_at(p, ids); });
            // select -1 lists every value in ascending order, the same form prob_run_dict returns
            // by default.
            return probability_dict(probs, int(ids.size()), -1);
          }, py::arg("prog"), py::arg("qubit_addresses"), py::arg("task_name"),
          signed_doc("Exact probabilities of every value of the qubits at the given addresses, keys ascending\n"
          "with the first listed qubit rightmost: the same dict as prob_run_dict over those qubits."))
      .def("full_amplitude_measure", [](const CloudMachine& self, py::handle prog, py::handle shots) {
            return frequency_run(self.machine(), prog, shots);
          }, py::arg("prog"), py::arg("shots"), signed_doc(kFrequencyDoc))
      .def("__repr__", [](const CloudMachine& self) {
        // The endpoint is shown when one is set; the key never appears.
        std::string state = self.machine().initialised() ? "initialised" : "not initialised";
        if (!self.endpoint().empty()) state += ", service " + self.endpoint();
        return "<Zederi: " + state + ">";
      });
}

}  // namespace
}  // namespace talvek

using namespace talvek;

// The module declines to load into subinterpreters; state such as the machine registry and the
// interrupt hook is process-wide.
PYBIND11_MODULE(Talvek, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "The talvek quantum framework: qubits, gates, circuits, programs and the CPU state-vector machine.";
  // Docstrings carry their own signature headers (signed_doc), which inspect reads.
  py::options options;
  // py::options restores the previous setting when it is destroyed at the end of this function, so
  // the switch covers only the definitions made here.
  options.disable_function_signatures();
  // From here on, the core calls check_signals between the operations of a run.
  set_interrupt_hook(&check_signals);
  register_memory_errors();

  // Two Qubit objects are equal when their ids are, and the hash is the id's. Separately made
  // wrappers of one qubit, such as those apply_QGate creates, therefore act as one dict key.
  // Comparing with a non-Qubit gives False.
  py::class_<Qubit, std::shared_ptr<Qubit>>(m, "Qubit", "Qubit()\n--\n\nA qubit of a machine, made by its qAlloc and qAlloc_many.")
      .def("__repr__", [](const Qubit& q) { return qubit_text(q.id, 'q'); })
      .def("__eq__", [](const Qubit& a, py::handle b) { return py::isinstance<Qubit>(b) && a.id == b.cast<Qubit&>().id; })
      .def("__hash__", [](const Qubit& q) { return q.id.hash(); })
      .def_property_readonly("address", [](const Qubit& q) { return q.id.address; }, "The qubit's address.");
  // Same equality and hashing rules as Qubit, with the c prefix in the repr.
  py::class_<CBit, std::shared_ptr<CBit>>(m, "CBit", "CBit()\n--\n\nA classical bit of a machine, made by its cAlloc and cAlloc_many.")
      .def("__repr__", [](const CBit& c) { return qubit_text(c.id, 'c'); })
      .def("__eq__", [](const CBit& a, py::handle b) { return py::isinstance<CBit>(b) && a.id == b.cast<CBit&>().id; })
      .def("__hash__", [](const CBit& c) { return c.id.hash(); })
      .def_property_readonly("address", [](const CBit& c) { return c.id.address; }, "The bit's address.");

  // dagger and control return new QGate objects; the original gate is left unchanged.
  py::class_<QGate, std::shared_ptr<QGate>>(m, "QGate", "QGate()\n--\n\nOne gate, made by the gate functions (H, CNOT, RY, ...).")
      .def("__repr__", [](const QGate& g) { return gate_repr("QGate", g.gate); })
      .def("dagger", [](const QGate& g) { return QGate{dagger_of(g.gate)}; }, signed_doc("A new gate, the exact inverse."))
      .def("control", [](const QGate& g, py::handle c) { return QGate{control_of(g.gate, controls_arg(c))}; },
           py::arg("controls"), signed_doc("A new gate acting only when every control qubit is 1."));
  py::class_<QMeasure, std::shared_ptr<QMeasure>>(m, "QMeasure",
                                                  "QMeasure()\n--\n\nA measurement of one qubit into one classical bit, made by Measure.")
      .def("__repr__", [](const QMeasure& g) { return gate_repr("QMeasure", g.gate); });

  py::class_<QCircuit, std::shared_ptr<QCircuit>> circuit(m, "QCircuit", R"doc(A circuit: gates and sub-circuits in order; dagger() and control() make new circuits.

Examples
--------
>>> from talvek import CPUQVM, QCircuit, QProg, H, CNOT
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(3)
>>> ghz = QCircuit() << H(q[0]) << CNOT(q[0], q[1]) << CNOT(q[1], q[2])
>>> ghz
<QCircuit: 3 gates on q[0], q[1], q[2]>
>>> back = m.prob_run_dict(QProg() << ghz << ghz.dagger(), q, 1)
>>> {key: round(p, 12) for key, p in back.items()}
{'000': 1.0}
)doc");
  // Gives QCircuit the shared constructor, repr and appending. Only QCircuit gets dagger and
  // control below; QProg has neither.
  def_container(circuit, false);
  circuit
      .def("dagger", [](const QCircuit& c) { return QCircuit{c.circuit.dagger()}; },
           signed_doc("A new circuit, the exact inverse: the elements reversed, each inverted."))
      .def("control", [](const QCircuit& c, py::handle q) { return QCircuit{c.circuit.control(controls_arg(q))}; },
           py::arg("controls"), signed_doc("A new circuit acting only when every control qubit is 1 (global phase included)."));
  py::class_<QProg, std::shared_ptr<QProg>> prog(m, "QProg", R"doc(A program: what a machine runs; gates, circuits and measurements appended with <<.

Examples
--------
>>> from talvek import CPUQVM, QProg, H, Measure
>>> m = CPUQVM(); m.init_qvm(); q = m.qAlloc_many(1); c = m.cAlloc_many(1)
>>> prog = QProg() << H(q[0]) << Measure(q[0], c[0])
>>> sorted(m.run_with_configuration(prog, c, 1000))
['0', '1']
)doc");
  // is_program is true, so append_object treats this container as a program.
  def_container(prog, true);

  // Same result as QCircuit().
  m.def("create_empty_circuit", []() { return std::make_shared<QCircuit>(); }, signed_doc("A new empty circuit."));
  def_gates(m);
  def_machine(m);

  py::dict machine_types;
  // CPU = 0 is the only member. init_quantum_machine compares the integer value, so
  // QMachineType.CPU and a plain 0 are both accepted.
  machine_types["CPU"] = 0;
  // Named as the module's own, as the classes are: enum's functional form would otherwise guess
  // its module from the caller's frame, which for a module built in C++ is the import machinery.
  m.attr("QMachineType") =
      py::module_::import("enum").attr("IntEnum")("QMachineType", machine_types, py::arg("module") = m.attr("__name__"));
  m.def("init_quantum_machine", [](py::handle type) {
        if (int_arg(type, "machine type") != 0) throw py::value_error("only QMachineType.CPU is available");
        std::shared_ptr<Machine> machine = new_machine();
        // Unlike CPUQVM(), the machine is initialised at once and is ready for allocation.
        machine->init();
        return machine;
      }, py::arg("machine_type"), signed_doc("A new, initialised machine of the given type (QMachineType.CPU)."));
  m.def("prob_run_dict", [](py::handle prog, py::handle qubits, py::handle select) {
        // The shared_ptr taken from the registry is held through the run, so the machine stays
        // alive even if its last Python reference is dropped meanwhile.
        std::shared_ptr<Machine> machine = machine_of(qubit_list_arg(qubits));
        return run_prob_dict(*machine, prog, qubits, select);
      }, py::arg("prog"), py::arg("qubits"), py::arg("select_max") = -1,
      signed_doc("prob_run_dict on the machine that allocated the qubits."));

  // Order matters here: def_output and def_cloud extend classes made above, and def_threads adds
  // to the _testing submodule that def_testing creates.
  def_library(m);
  def_pauli(m);
  def_output(m);
  def_cloud(m);
  def_testing(m);
  def_threads(m);

  // Lists the public names for star imports; the _testing submodule is left out.
  m.attr("__all__") = py::make_tuple(
      "Qubit", "CBit", "QGate", "QMeasure", "QCircuit", "QProg", "CPUQVM", "QMachineType", "create_empty_circuit",
      "H", "X", "Y", "Z", "I", "BARRIER", "RX", "RY", "RZ", "U1", "U2", "U3", "CNOT", "CR", "Toffoli", "SWAP", "iSWAP",
      "hadamard_circuit", "apply_QGate", "Measure", "measure_all", "init_quantum_machine", "prob_run_dict",
      "QFT", "QAdder", "QAdderIgnoreCarry", "QOracle", "bind_nonnegative_data", "PauliOperator", "draw_qprog",
      "convert_qprog_to_corvaneir", "Zederi", "get_num_threads", "set_num_threads");
}
