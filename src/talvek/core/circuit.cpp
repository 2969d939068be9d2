#include "talvek/circuit.hpp"

#include <algorithm>
#include <string>

namespace talvek {

namespace {

const char* kMeasureInverse = "a circuit holding a measurement has no dagger or control";

// Flattening, the touched qubits and releasing a circuit recurse once per level of nesting, so the
// depth is bounded, as Python bounds its own recursion, well within any thread's native stack.
constexpr size_t kMaxDepth = 1000;

// Memory of one gate in an element list or a flattened list, its qubit list included.
constexpr double kGateBytes = double(sizeof(Element) + 64);

size_t nested_depth(const Body& inner) {
  if (inner.depth + 1 > kMaxDepth)
    throw std::invalid_argument("circuits may be nested at most " + std::to_string(kMaxDepth) + " levels deep");
  return inner.depth + 1;
}

// The element list grows by doubling; a builder asked for an enormous circuit stops at the
// growth that memory cannot hold (the new list, and the gates that will fill it).
void make_room(std::vector<Element>& elements) {
  if (elements.size() == elements.capacity()) check_circuit_size(2.0 * double(elements.size()));
}

void sort_unique(std::vector<QubitId>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Controls must be distinct and must not touch what they control.
void check_controls(const std::vector<QubitId>& controls, const std::vector<QubitId>& sorted_touched) {
  std::vector<QubitId> c(controls);
  std::sort(c.begin(), c.end());
  if (std::adjacent_find(c.begin(), c.end()) != c.end())
    throw std::invalid_argument("control: the same qubit is listed twice as a control");
  for (const QubitId& q : c)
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

void check_circuit_size(double gates, double controls) {
  const double bytes = gates * kGateBytes + controls * double(sizeof(QubitId));
  check_allocation(bytes, "a circuit of " + count_text(gates) + " gates");
}

double Body::flat_count() const {
  if (flat_count_ < 0) {
    double count = 0;
    for (const Element& e : elements)
      count += std::holds_alternative<Gate>(e) ? 1.0 : std::get<SubCircuit>(e).body->flat_count();
    flat_count_ = count;
  }
  return flat_count_;
}

double Body::flat_controls() const {
  if (flat_controls_ < 0) {
    double count = 0;
    for (const Element& e : elements) {
      if (const Gate* g = std::get_if<Gate>(&e)) {
        count += double(g->controls.size());
      } else {
        const SubCircuit& s = std::get<SubCircuit>(e);
        count += s.body->flat_controls() + s.body->flat_count() * double(s.controls.size());
      }
    }
    flat_controls_ = count;
  }
  return flat_controls_;
}

void Body::flatten(bool dagger, const std::vector<QubitId>& controls, std::vector<Gate>& out) const {
  auto visit = [&](const Element& e) {
    if (const Gate* g = std::get_if<Gate>(&e)) {
      out.push_back(*g);
      Gate& added = out.back();
      added.dagger ^= dagger;
      added.controls.insert(added.controls.end(), controls.begin(), controls.end());
      return;
    }
    const SubCircuit& s = std::get<SubCircuit>(e);
    std::vector<QubitId> inner(s.controls);
    inner.insert(inner.end(), controls.begin(), controls.end());
    s.body->flatten(dagger != s.dagger, inner, out);
  };
  if (dagger)
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) visit(*it);
  else
    for (const Element& e : elements) visit(e);
}

const std::vector<QubitId>& Body::touched() const {
  if (!touched_) {
    auto all = std::make_shared<std::vector<QubitId>>();
    for (const Element& e : elements) {
      if (const Gate* g = std::get_if<Gate>(&e)) {
        all->insert(all->end(), g->qubits.begin(), g->qubits.end());
        all->insert(all->end(), g->controls.begin(), g->controls.end());
      } else {
        const SubCircuit& s = std::get<SubCircuit>(e);
        const auto& inner = s.body->touched();
        all->insert(all->end(), inner.begin(), inner.end());
        all->insert(all->end(), s.controls.begin(), s.controls.end());
      }
    }
    sort_unique(*all);
    touched_ = std::move(all);
  }
  return *touched_;
}

Body& Circuit::mutable_body() {
  if (dagger_ || !controls_.empty()) {
    // Appending after dagger() or control(): the transformed circuit becomes the first element.
    auto wrapped = std::make_shared<Body>();
    wrapped->depth = nested_depth(*body_);
    wrapped->elements.push_back(SubCircuit{body_, dagger_, controls_});
    wrapped->has_measure = body_->has_measure;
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

void Circuit::append(const Gate& gate) {
  Body& b = mutable_body();
  make_room(b.elements);
  b.elements.push_back(gate);
  b.has_measure |= gate.kind == GateKind::Measure;
}

void Circuit::append(const Circuit& other) {
  SubCircuit sub{other.body_, other.dagger_, other.controls_};
  const size_t depth = nested_depth(*sub.body);
  Body& b = mutable_body();
  make_room(b.elements);
  b.depth = std::max(b.depth, depth);
  b.has_measure |= sub.body->has_measure;
  b.elements.push_back(std::move(sub));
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
  check_circuit_size(double(out.size()) + gates, body_->flat_controls() + gates * double(controls_.size()));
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
