// XY mixers and the solver hooks over one-hot domains: mixer and initial-state callables that
// split a qubit list into domains and build an XY mixer or a W or Dicke state on each.
//
// The hooks find their builders among this module's attributes, and the state forwarders find
// halvory's functions, each time they run, so a caller may substitute any of them.
#include <utility>

#include "talvek/python.hpp"
#include "talvek_alg/common/module.hpp"
#include "talvek_alg/common/pyops.hpp"

namespace py = pybind11;
using talvek_alg::def_function;
using talvek_alg::module_attr;
using talvek_alg::py_compare;
using talvek_alg::py_lshift;
using talvek_alg::truthy;
using talvek::Circuit;
using talvek::GateKind;
using talvek::QubitId;

namespace {


// ---------------------------------------------------------------------------------------------
// XY mixers: iSWAP exchanges by -2 times the caller's angle over pairs of list positions

using Pairs = std::vector<std::pair<size_t, size_t>>;

// The ring 0-1-2-...-(n-1)-0: the even pairs, then the odd ones; the closing pair only for even n.
Pairs parity_partition_pairs(size_t n) {
  if (n == 2) return {{0, 1}};
  Pairs pairs;
  for (size_t i = 0; i + 1 < n; i += 2) pairs.emplace_back(i, i + 1);
  for (size_t i = 1; i < n; i += 2) pairs.emplace_back(i, i + 1 < n ? i + 1 : 0);
  return pairs;
}

// Every pair once, smaller index first, grouped by the XOR of the two indices. The groups follow
// the non-empty subsets of the m index bits (2^m >= n), by size and lexicographically within a
// size, as k-subsets are listed; each group ascends by its first index.
Pairs complete_pairs(size_t n) {
  talvek::check_circuit_size(double(n) * double(n) / 2);
  size_t bits = 0;
  while ((size_t(1) << bits) < n) ++bits;
  Pairs pairs;
  for (size_t size = 1; size <= bits; ++size) {
    std::vector<size_t> subset(size);
    for (size_t j = 0; j < size; ++j) subset[j] = j;
    for (;;) {
      size_t mask = 0;
      for (size_t j : subset) mask |= size_t(1) << j;
      for (size_t first = 0; first < n; ++first) {
        const size_t second = first ^ mask;
        if (first < second && second < n) pairs.emplace_back(first, second);
      }
      // Next subset: raise the last member that can still rise, the rest follow it.
      size_t j = size;
      while (j > 0 && subset[j - 1] == bits - size + j - 1) --j;
      if (j == 0) break;
      ++subset[j - 1];
      for (size_t t = j; t < size; ++t) subset[t] = subset[t - 1] + 1;
    }
  }
  return pairs;
}

py::object exchange_circuit(const std::vector<QubitId>& qubits, const Pairs& pairs, double theta) {
  Circuit c;
  for (const auto& [a, b] : pairs) c.append(talvek::make_gate(GateKind::iSWAP, {qubits[a], qubits[b]}, {theta, 0, 0}));
  return talvek::wrap(std::move(c));
}

// The qubits are converted before the angle is read: its __float__ may change the caller's list.
py::object parity_partition_xy_mixer(py::handle qlist, py::handle beta) {
  const std::vector<QubitId> qubits = talvek_alg::sized_qubit_list(qlist);
  const size_t n = qubits.size();
  const double theta = -2 * talvek::angle_arg(beta, "beta");
  if (n == 1) {
    Circuit c;
    c.append(talvek::make_gate(GateKind::RX, {qubits[0]}, {theta, 0, 0}));
    return talvek::wrap(std::move(c));
  }
  return exchange_circuit(qubits, parity_partition_pairs(n), theta);
}

py::object complete_xy_mixer(py::handle qlist, py::handle angle) {
  const std::vector<QubitId> qubits = talvek_alg::sized_qubit_list(qlist);
  const double theta = -2 * talvek::angle_arg(angle);
  return exchange_circuit(qubits, complete_pairs(qubits.size()), theta);
}

// ---------------------------------------------------------------------------------------------
// Domains

// `count` equal runs of consecutive positions; a count that does not divide n is reported and
// gives no domain at all.
py::list equal_domains(py::ssize_t n, py::handle count) {
  const py::int_ length(n);
  const py::object rest = talvek_alg::py_mod(length, count);
  py::list domains;
  if (truthy(rest)) {
    py::print("error");
    return domains;
  }
  const py::object quotient = talvek_alg::py_truediv(length, count);
  const py::ssize_t size = py::ssize_t(quotient.cast<double>());  // n / count, truncated as int() does
  if (size == 0) throw py::value_error("range() arg 3 must not be zero");
  for (py::ssize_t start = 0; size > 0 && start < n; start += size) {
    py::list domain;
    for (py::ssize_t i = start; i < std::min(start + size, n); ++i) domain.append(i);
    domains.append(domain);
  }
  return domains;
}

// The domains as index iterables, read from the domain description by its exact type: an int count,
// the caller's own list (a copy: the builders run between its items, and a substitute may change
// it), None for one domain per qubit, anything else for none.
py::list domain_indices(py::ssize_t n, py::handle domains) {
  if (PyLong_CheckExact(domains.ptr())) return equal_domains(n, domains);
  if (PyList_CheckExact(domains.ptr())) return talvek_alg::snapshot(domains);
  py::list singles;
  if (domains.is_none())
    for (py::ssize_t i = 0; i < n; ++i) singles.append(py::make_tuple(i));  // [i] for each position
  return singles;
}

// A new circuit to which step(circuit, domain qubits) appends, for every domain in order.
template <class Step>
py::object over_domains(py::handle qlist, py::handle domains, Step step) {
  const py::ssize_t n = py::len(qlist);
  py::object cir = talvek::wrap(Circuit());
  const py::object list = py::reinterpret_borrow<py::object>(qlist);
  for (py::handle domain : domain_indices(n, domains)) {
    py::list qubits;
    for (py::handle i : domain) qubits.append(list[i]);
    step(cir, qubits);
  }
  return cir;
}

struct MixerCircuit {
  py::object domains, mixer_type;

  py::object operator()(py::handle qlist, py::handle angle) const {
    return over_domains(qlist, domains, [&](py::object& cir, const py::list& qubits) {
      if (py_compare(mixer_type, py::str("PXY"), Py_EQ))
        py_lshift(cir, module_attr("parity_partition_xy_mixer")(qubits, angle));
      if (py_compare(mixer_type, py::str("CXY"), Py_EQ))
        py_lshift(cir, module_attr("complete_xy_mixer")(qubits, angle));
    });
  }
};

struct InitStateCircuit {
  py::object domains, k, compress;

  py::object operator()(py::handle qlist) const {
    return over_domains(qlist, domains, [&](py::object& cir, const py::list& qubits) {
      if (py_compare(k, py::int_(1), Py_EQ))
        py_lshift(cir, module_attr("linear_w_state")(qubits, compress));
      else
        py_lshift(cir, module_attr("prepare_dicke_state")(qubits, k, compress));
    });
  }
};

}  // namespace

namespace pybind11::detail {
template <> class type_caster<MixerCircuit> : public constructed_caster<MixerCircuit> {};
template <> class type_caster<InitStateCircuit> : public constructed_caster<InitStateCircuit> {};
}  // namespace pybind11::detail

namespace {

// ---------------------------------------------------------------------------------------------
// Documentation

const char* kModuleDoc = R"doc(XY mixers and the approximate-optimization solver's hooks over one-hot domains.

`parity_partition_xy_mixer` and `complete_xy_mixer` build exchange-rotation mixers that keep the
Hamming weight of every basis state. `xy_mixer` and `init_d_state` return the mixer and the
initial-state callables the solver takes, applying a mixer, or a W or Dicke state, on every
domain of a qubit list. `prepare_dicke_state` and `linear_w_state` forward to halvory.
)doc";

const char* kParityPartitionDoc = R"doc(XY mixer over the ring of qubits, even pairs first, then odd pairs.

Approximates exp(-i t H) with H = 1/2 sum (X_c X_c+1 + Y_c Y_c+1) over neighbouring list
positions by one exchange rotation iSWAP(q_c, q_c+1, -2 beta) per pair: the pairs (0,1), (2,3),
... first, then (1,2), (3,4), ..., the pair (n-1, 0) closing the ring when n is even and at least
4. Two qubits get one exchange; one qubit gets RX(-2 beta).

Parameters
----------
qlist : list of Qubit
    The qubits.
beta : float
    The mixer angle; every gate carries -2 beta.

Returns
-------
QCircuit
    The mixer circuit (empty for an empty list).

Examples
--------
>>> from talvek import CPUQVM
>>> from talvek.testing import gates
>>> from talvek_alg.Kestrin.presko import parity_partition_xy_mixer
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(4)
>>> [(name, targets) for name, targets, _, _, _ in gates(parity_partition_xy_mixer(q, 0.25))]
[('iSWAP', [0, 1]), ('iSWAP', [2, 3]), ('iSWAP', [1, 2]), ('iSWAP', [3, 0])]
)doc";

const char* kCompleteDoc = R"doc(XY mixer over every pair of qubits, in stages of equal index XOR.

Approximates exp(-i t H) with H = 1/2 sum (X_c X_c' + Y_c Y_c') over all pairs c < c' by one
exchange rotation iSWAP(q_c, q_c', -2 angle) per pair: n (n - 1) / 2 gates, grouped by the XOR
of the two indices, the groups in the order of the non-empty subsets of the index bits (by size,
then lexicographically), each group by ascending first index.

Parameters
----------
qlist : list of Qubit
    The qubits.
angle : float
    The mixer angle; every gate carries -2 angle.

Returns
-------
QCircuit
    The mixer circuit (empty for fewer than two qubits).

Examples
--------
>>> from talvek import CPUQVM
>>> from talvek.testing import gates
>>> from talvek_alg.Kestrin.presko import complete_xy_mixer
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(4)
>>> [tuple(targets) for _, targets, _, _, _ in gates(complete_xy_mixer(q, 0.25))]
[(0, 1), (2, 3), (0, 2), (1, 3), (0, 3), (1, 2)]
)doc";

const char* kXyMixerDoc = R"doc(Mixer hook for the solver: an XY mixer on every domain of a qubit list.

Parameters
----------
domains : int, list of index lists, or None
    Read when the returned callable runs, by exact type: an int d splits the list into d runs of
    consecutive qubits (it must divide the qubit count, else "error" is printed and no domain is
    used); a list gives the domains as lists of positions; None makes one domain per qubit;
    anything else gives no domain.
mixer_type : str, default "PXY"
    "PXY" for `parity_partition_xy_mixer`, "CXY" for `complete_xy_mixer`; any other value
    builds no gate.

Returns
-------
callable
    mixer_circuit(qlist, angle): a new QCircuit with the selected mixer of each domain, in domain
    order, each built with `angle` (so every exchange carries -2 angle). The solver calls it with
    angle = -2 beta.

Examples
--------
>>> from talvek import CPUQVM
>>> from talvek.testing import gates
>>> from talvek_alg.Kestrin.presko import xy_mixer
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(4)
>>> mixer = xy_mixer(2, "PXY")
>>> [(tuple(targets), angle) for _, targets, _, (angle,), _ in gates(mixer(q, 0.5))]
[((0, 1), -1.0), ((2, 3), -1.0)]
)doc";

const char* kInitDStateDoc = R"doc(Initial-state hook for the solver: a W or Dicke state on every domain of a qubit list.

Parameters
----------
domains : int, list of index lists, or None
    As for `xy_mixer`: read by exact type when the returned callable runs.
k : int, default 1
    The Hamming weight of each domain's state: 1 (by equality) for the W state of
    `linear_w_state`, any other value for the Dicke state D(size, k) of `prepare_dicke_state`.
compress : bool, default True
    Passed to the state builders.

Returns
-------
callable
    init_state_circuit(qlist, /): a new QCircuit preparing the state of each domain, in domain
    order, from the all-zero state.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.Kestrin.presko import init_d_state
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(4)
>>> prog = QProg() << init_d_state([[0, 1], [2, 3]])(q)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, q).items() if p > 1e-12}
{'0101': 0.25, '0110': 0.25, '1001': 0.25, '1010': 0.25}
)doc";

const char* kForwardDickeDoc = R"doc(Dicke state D(len(q_list), k): halvory's `prepare_dicke_state`.

Parameters
----------
q_list : list of Qubit
    The qubits of the state.
k : int
    The Hamming weight, 0 <= k <= len(q_list).
compress : bool, default True
    One controlled gate per controlled rotation (True) or basic gates (False).

Returns
-------
QCircuit
    The circuit of halvory.prepare_dicke_state(q_list, k, compress), looked up when called.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.Kestrin.presko import prepare_dicke_state
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(3)
>>> prog = QProg() << prepare_dicke_state(q, 2)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, q).items() if p > 1e-12}
{'011': 0.333333, '101': 0.333333, '110': 0.333333}
)doc";

const char* kForwardWDoc = R"doc(W state on a linear chain: halvory's `linear_w_state`.

Parameters
----------
q_list : list of Qubit
    The qubits of the state, at least one.
compress : bool, default True
    One controlled gate per controlled rotation (True) or basic gates (False).

Returns
-------
QCircuit
    The circuit of halvory.linear_w_state(q_list, compress), looked up when called.

Examples
--------
>>> from talvek import CPUQVM, QProg
>>> from talvek_alg.Kestrin.presko import linear_w_state
>>> machine = CPUQVM()
>>> machine.init_qvm()
>>> q = machine.qAlloc_many(3)
>>> prog = QProg() << linear_w_state(q)
>>> {key: round(p, 6) for key, p in machine.prob_run_dict(prog, q).items() if p > 1e-12}
{'001': 0.333333, '010': 0.333333, '100': 0.333333}
)doc";

const char* kMixerHookDoc = R"doc(The mixer hook that xy_mixer returns, called as mixer_circuit(qlist, angle).)doc";

const char* kMixerCallDoc = R"doc(An XY mixer on every domain of qlist.

Parameters
----------
qlist : list of Qubit
    The qubits the domains index.
angle : float
    Passed to the mixer of each domain (every exchange carries -2 angle).

Returns
-------
QCircuit
    The mixers of the domains, in domain order.
)doc";

const char* kInitStateHookDoc =
    R"doc(The initial-state hook that init_d_state returns, called as init_state_circuit(qlist).)doc";

const char* kInitStateCallDoc = R"doc(A W or Dicke state on every domain of qlist.

Parameters
----------
qlist : list of Qubit
    The qubits the domains index, in state 0; by position only.

Returns
-------
QCircuit
    The state preparations of the domains, in domain order.
)doc";

// The returned callables answer to the names of the nested functions they stand for, and show
// their parameters as those would: the object's __signature__ is its class's __call__ less self,
// read once per class and kept for the life of the process (a static py::object would be released
// after the interpreter is gone).
template <class Callable>
py::object named(Callable callable, const char* name, const char* qualname) {
  py::object made = py::cast(std::move(callable));
  static const py::object* const signature =
      new py::object(talvek_alg::signature_less_self(py::type::handle_of(made).attr("__call__")));
  made.attr("__name__") = name;
  made.attr("__qualname__") = qualname;
  made.attr("__signature__") = *signature;
  return made;
}

}  // namespace

TALVEK_ALG_MODULE(presko, m) {
  talvek_alg::ModuleSetup setup(m, kModuleDoc);

  m.attr("talvek") = py::module_::import("talvek");
  m.attr("combinations") = py::module_::import("itertools").attr("combinations");
  m.attr("halvory") = talvek_alg::import_sibling("halvory");

  py::class_<MixerCircuit, std::shared_ptr<MixerCircuit>>(m, "_MixerCircuit", kMixerHookDoc, py::dynamic_attr())
      .def("__call__", &MixerCircuit::operator(), py::arg("qlist"), py::arg("angle"),
           talvek::signed_doc(kMixerCallDoc));
  py::class_<InitStateCircuit, std::shared_ptr<InitStateCircuit>>(m, "_InitStateCircuit", kInitStateHookDoc,
                                                                   py::dynamic_attr())
      .def("__call__", &InitStateCircuit::operator(), py::arg("qlist"), py::pos_only(),
           talvek::signed_doc(kInitStateCallDoc));

  def_function(m, "parity_partition_xy_mixer", &parity_partition_xy_mixer, kParityPartitionDoc, py::arg("qlist"),
               py::arg("beta"));
  def_function(m, "complete_xy_mixer", &complete_xy_mixer, kCompleteDoc, py::arg("qlist"), py::arg("angle"));
  def_function(m, "xy_mixer", [](py::object domains, py::object mixer_type) {
        return named(MixerCircuit{std::move(domains), std::move(mixer_type)}, "mixer_circuit",
                     "xy_mixer.<locals>.mixer_circuit");
      }, kXyMixerDoc, py::arg("domains"), py::arg("mixer_type") = "PXY");
  def_function(m, "init_d_state", [](py::object domains, py::object k, py::object compress) {
        return named(InitStateCircuit{std::move(domains), std::move(k), std::move(compress)}, "init_state_circuit",
                     "init_d_state.<locals>.init_state_circuit");
      }, kInitDStateDoc, py::arg("domains"), py::arg("k") = 1, py::arg("compress") = true);
  def_function(m, "prepare_dicke_state", [](py::object q_list, py::object k, py::object compress) {
        return module_attr("halvory").attr("prepare_dicke_state")(q_list, k, compress);
      }, kForwardDickeDoc, py::arg("q_list"), py::arg("k"), py::arg("compress") = true);
  def_function(m, "linear_w_state", [](py::object q_list, py::object compress) {
        return module_attr("halvory").attr("linear_w_state")(q_list, compress);
      }, kForwardWDoc, py::arg("q_list"), py::arg("compress") = true);
}
