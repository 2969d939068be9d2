#include "talvek/circuit.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

namespace talvek {

namespace {

const char* kMeasureInverse = "a circuit holding a measurement has no dagger or control";

// Flattening, the touched qubits and releasing a circuit recurse once per level of nesting, so the
// depth is bounded, as Python bounds its own recursion, well within any thread's native stack.
constexpr size_t kMaxDepth = 1000;

// Memory of one stored gate: its record and the words of a typical gate (qubits, parameters),
// with room for the buffers' growth by doubling.
constexpr double kStoredGateBytes = 2.0 * double(sizeof(ElementRecord) + 4 * sizeof(uint32_t));
// Memory of one standalone gate in a flattened list, its qubit list included.
constexpr double kFlatGateBytes = double(sizeof(Gate) + 64);

size_t nested_depth(const Body& inner) {
  if (inner.depth + 1 > kMaxDepth)
    throw std::invalid_argument("circuits may be nested at most " + std::to_string(kMaxDepth) + " levels deep");
  return inner.depth + 1;
}

// The element list grows by doubling; a builder asked for an enormous circuit stops at the
// growth that memory cannot hold (the new list, and the gates that will fill it).
void make_room(const std::vector<ElementRecord>& records) {
  if (records.size() == records.capacity()) check_circuit_size(2.0 * double(records.size()));
}

// The word buffer likewise, for a gate of `words` words: gates with long control lists fill it
// faster than their records fill theirs.
void make_room(const std::vector<uint32_t>& buffer, size_t words, size_t gates) {
  const double needed = double(buffer.size()) + double(words);
  if (needed > double(buffer.capacity()))
    check_allocation(2.0 * needed * double(sizeof(uint32_t)), "a circuit of " + count_text(double(gates)) + " gates");
}

void check_gates(double gates, double controls, double gate_bytes) {
  const double bytes = gates * gate_bytes + controls * double(sizeof(QubitId));
  check_allocation(bytes, "a circuit of " + count_text(gates) + " gates");
}

// Parameters are kept as the two 32-bit halves of their bits.
void put_double(std::vector<uint32_t>& words, double x) {
  uint32_t halves[2];
  std::memcpy(halves, &x, sizeof x);
  words.push_back(halves[0]);
  words.push_back(halves[1]);
}

double get_double(const uint32_t* halves) {
  double x;
  std::memcpy(&x, halves, sizeof x);
  return x;
}

void sort_unique(std::vector<QubitId>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Controls must be distinct and must not touch what they control.
void check_controls(const std::vector<QubitId>& controls, const std::vector<QubitId>& sorted_touched) {
  if (has_repeated_qubit(controls))
    throw std::invalid_argument("control: the same qubit is listed twice as a control");
  for (const QubitId& q : controls)
    if (std::binary_search(sorted_touched.begin(), sorted_touched.end(), q))
      throw std::invalid_argument("control: a control qubit is also a target of the controlled operation");
}

}  // namespace

Gate dagger_of(const Gate& gate) {
  if (gate.kind == GateKind::Measure) throw std::invalid_argument(kMeasureInverse);
  Gate g(gate);
  g.dagger = !g.dagger;
  return g;
}

Gate control_of(const Gate& gate, const std::vector<QubitId>& controls) {
  if (gate.kind == GateKind::Measure) throw std::invalid_argument(kMeasureInverse);
  std::vector<QubitId> touched = gate.touched();
  sort_unique(touched);
  check_controls(controls, touched);
  Gate g(gate);
  g.controls.insert(g.controls.end(), controls.begin(), controls.end());
  return g;
}

void check_circuit_size(double gates, double controls) { check_gates(gates, controls, kStoredGateBytes); }

void check_flat_size(double gates, double controls) { check_gates(gates, controls, kFlatGateBytes); }

// A gate's words: its qubits, its controls, then its classical bit (Measure) or its oracle's
// index (Oracle), then its parameters.
GateView::GateView(const Body& body, const ElementRecord& record)
    : body_(&body), record_(&record), words_(body.words(record.at)) {}

const QubitId& GateView::qubit(size_t i) const { return body_->qubit_table()[words_[i]]; }

const QubitId& GateView::control(size_t i) const { return body_->qubit_table()[control_refs()[i]]; }

const QubitId& GateView::cbit() const { return body_->qubit_table()[words_[record_->num_qubits + record_->num_controls]]; }

const std::shared_ptr<const OracleMatrix>& GateView::oracle() const {
  return body_->oracle(words_[record_->num_qubits + record_->num_controls]);
}

std::array<double, 3> GateView::params() const {
  std::array<double, 3> p{0.0, 0.0, 0.0};
  const int n = gate_info(kind()).num_params;
  const uint32_t* halves = words_ + record_->num_qubits + record_->num_controls;
  for (int i = 0; i < n; ++i) p[i] = get_double(halves + 2 * i);
  return p;
}

Gate GateView::gate() const {
  Gate g;
  g.kind = kind();
  g.dagger = dagger();
  g.params = params();
  for (size_t i = 0; i < num_qubits(); ++i) g.qubits.push_back(qubit(i));
  for (size_t i = 0; i < num_controls(); ++i) g.controls.push_back(control(i));
  if (g.kind == GateKind::Measure) g.cbit = cbit();
  if (g.kind == GateKind::Oracle) g.oracle = oracle();
  return g;
}

// Short tables are searched in order; a longer one keeps an index.
constexpr size_t kLinearTable = 16;

uint32_t Body::ref_of(const QubitId& q) {
  if (table_.size() <= kLinearTable) {
    for (size_t i = 0; i < table_.size(); ++i)
      if (table_[i] == q) return uint32_t(i);
  } else {
    auto it = table_index_.find(q);
    if (it != table_index_.end()) return it->second;
  }
  if (table_.size() == UINT32_MAX) throw OutOfMemory("a circuit may name at most 2^32 - 1 qubits");
  table_.push_back(q);
  if (table_.size() == kLinearTable + 1)
    for (size_t i = 0; i < table_.size(); ++i) table_index_.emplace(table_[i], uint32_t(i));
  else if (table_.size() > kLinearTable + 1)
    table_index_.emplace(q, uint32_t(table_.size() - 1));
  return uint32_t(table_.size() - 1);
}

void Body::push(const Gate& gate) {
  if (gate.qubits.size() > UINT16_MAX || gate.controls.size() > UINT32_MAX)
    throw OutOfMemory("a gate may act on at most 65535 qubits");
  make_room(records_);
  // Qubits, controls, a classical bit or oracle index, and up to three parameters of two words.
  make_room(words_, gate.qubits.size() + gate.controls.size() + 7, records_.size() + 1);
  ElementRecord r;
  r.kind = gate.kind;
  r.flags = gate.dagger ? ElementRecord::kDaggerFlag : 0;
  r.num_qubits = uint16_t(gate.qubits.size());
  r.num_controls = uint32_t(gate.controls.size());
  r.at = words_.size();
  for (const QubitId& q : gate.qubits) push_word(ref_of(q));
  for (const QubitId& q : gate.controls) push_word(ref_of(q));
  if (gate.kind == GateKind::Measure) push_word(ref_of(gate.cbit));
  if (gate.kind == GateKind::Oracle) {
    push_word(uint32_t(oracles_.size()));
    oracles_.push_back(gate.oracle);
  }
  for (int i = 0; i < gate_info(gate.kind).num_params; ++i) put_double(words_, gate.params[i]);
  records_.push_back(r);
  has_measure |= gate.kind == GateKind::Measure;
}

void Body::push(SubCircuit circuit) {
  make_room(records_);
  ElementRecord r;
  r.flags = ElementRecord::kCircuitFlag;
  r.at = circuits_.size();
  depth = std::max(depth, nested_depth(*circuit.body));
  has_measure |= circuit.body->has_measure;
  circuits_.push_back(std::move(circuit));
  records_.push_back(r);
}

double Body::flat_count() const {
  double count = flat_count_.load();
  if (count < 0) {
    count = 0;
    visit(false, [&](const GateView&) { count += 1.0; }, [&](const SubCircuit& s) { count += s.body->flat_count(); });
    flat_count_.store(count);
  }
  return count;
}

double Body::flat_controls() const {
  double count = flat_controls_.load();
  if (count < 0) {
    count = 0;
    visit(false, [&](const GateView& g) { count += double(g.num_controls()); },
          [&](const SubCircuit& s) { count += s.body->flat_controls() + s.body->flat_count() * double(s.controls.size()); });
    flat_controls_.store(count);
  }
  return count;
}

void Body::flatten(bool dagger, const std::vector<QubitId>& controls, std::vector<Gate>& out) const {
  visit(dagger, [&](const GateView& g) {
        out.push_back(g.gate());
        Gate& added = out.back();
        added.dagger ^= dagger;
        added.controls.insert(added.controls.end(), controls.begin(), controls.end());
      }, [&](const SubCircuit& s) {
        std::vector<QubitId> inner(s.controls);
        inner.insert(inner.end(), controls.begin(), controls.end());
        s.body->flatten(dagger != s.dagger, inner, out);
      });
}

const std::vector<QubitId>& Body::touched() const {
  std::shared_ptr<const std::vector<QubitId>> cached = std::atomic_load(&touched_);
  if (!cached) {
    // Table entries some gate acts on (a classical bit is in the table too, but acted on by none).
    std::vector<uint8_t> acted(table_.size(), 0);
    // A circuit appended many times adds its qubits once, not once per copy.
    std::unordered_set<const Body*> listed;
    auto all = std::make_shared<std::vector<QubitId>>();
    visit(false, [&](const GateView& g) {
        const uint32_t* refs = g.qubit_refs();
        for (size_t i = 0, n = g.num_qubits() + g.num_controls(); i < n; ++i) acted[refs[i]] = 1;
      }, [&](const SubCircuit& s) {
        if (listed.insert(s.body.get()).second) {
          const auto& inner = s.body->touched();
          all->insert(all->end(), inner.begin(), inner.end());
        }
        all->insert(all->end(), s.controls.begin(), s.controls.end());
      });
    for (size_t i = 0; i < table_.size(); ++i)
      if (acted[i]) all->push_back(table_[i]);
    sort_unique(*all);
    cached = std::move(all);
    std::shared_ptr<const std::vector<QubitId>> none;
    // Another thread may have published its equal list first; callers may hold a reference to it.
    if (!std::atomic_compare_exchange_strong(&touched_, &none, cached)) cached = none;
  }
  return *cached;
}

Body& Circuit::mutable_body() {
  if (dagger_ || !controls_.empty()) {
    // Appending after dagger() or control(): the transformed circuit becomes the first element.
    auto wrapped = std::make_shared<Body>();
    wrapped->push(SubCircuit{body_, dagger_, controls_});
    body_ = std::move(wrapped);
    dagger_ = false;
    controls_.clear();
  } else if (body_.use_count() > 1) {
    body_ = std::make_shared<Body>(*body_);  // copy on write: others keep their snapshot
  } else {
    body_->invalidate_caches();
  }
  return *body_;
}

void Circuit::append(const Gate& gate) { mutable_body().push(gate); }

void Circuit::append(const Circuit& other) {
  SubCircuit sub{other.body_, other.dagger_, other.controls_};
  nested_depth(*sub.body);  // refused before this circuit changes
  mutable_body().push(std::move(sub));
}

Circuit Circuit::dagger() const {
  if (has_measure()) throw std::invalid_argument(kMeasureInverse);
  Circuit c(*this);
  c.dagger_ = !dagger_;
  return c;
}

Circuit Circuit::control(const std::vector<QubitId>& controls) const {
  if (has_measure()) throw std::invalid_argument(kMeasureInverse);
  std::vector<QubitId> inner(body_->touched());
  inner.insert(inner.end(), controls_.begin(), controls_.end());
  sort_unique(inner);
  check_controls(controls, inner);
  Circuit c(*this);
  c.controls_.insert(c.controls_.end(), controls.begin(), controls.end());
  return c;
}

void Circuit::flatten(std::vector<Gate>& out) const {
  // Every flattened gate holds its own list of controls: those are priced too.
  const double gates = body_->flat_count();
  check_flat_size(double(out.size()) + gates, body_->flat_controls() + gates * double(controls_.size()));
  out.reserve(out.size() + size_t(gates));
  body_->flatten(dagger_, controls_, out);
}

std::vector<QubitId> Circuit::touched() const {
  std::vector<QubitId> all(body_->touched());
  all.insert(all.end(), controls_.begin(), controls_.end());
  sort_unique(all);
  return all;
}

}  // namespace talvek
