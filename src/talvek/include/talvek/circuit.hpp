// Circuits and programs: trees of gates whose bodies are shared and immutable once shared, so
// that dagger(), control() and appending are O(1) and one object appended many times is
// flattened once.
#pragma once

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

#include "talvek/gate.hpp"

namespace talvek {

struct Body;
struct PreparedRun;  // the machine's lowered form of a program, cached in its body

// A circuit appended into another one: the appended body as it was at that moment, seen
// through the dagger and controls the appended object carried.
struct SubCircuit {
  std::shared_ptr<const Body> body;
  bool dagger = false;
  std::vector<QubitId> controls;
};

using Element = std::variant<Gate, SubCircuit>;

struct Body {
  std::vector<Element> elements;
  bool has_measure = false;
  size_t depth = 0;  // levels of circuits nested below this one (0: gates only)

  Body() = default;
  Body(const Body& other) : elements(other.elements), has_measure(other.has_measure), depth(other.depth) {}

  // Appends the flattened gates of this body to out, reversed and daggered when `dagger`, each
  // with `controls` added.
  void flatten(bool dagger, const std::vector<QubitId>& controls, std::vector<Gate>& out) const;
  // Their number, known without flattening (one object appended many times counts many times).
  double flat_count() const;
  // The control qubits of the flattened gates, counted the same way (each gate holds its own list).
  double flat_controls() const;
  // Sorted distinct qubits the body touches, controls included, computed once.
  const std::vector<QubitId>& touched() const;
  void invalidate_caches() {
    touched_.reset();
    flat_count_ = flat_controls_ = -1;
    std::atomic_store(&prepared_, std::shared_ptr<const PreparedRun>());
  }
  // The last run prepared for this body; runs of other threads may read and replace it.
  std::shared_ptr<const PreparedRun> prepared() const { return std::atomic_load(&prepared_); }
  void keep_prepared(std::shared_ptr<const PreparedRun> run) const { std::atomic_store(&prepared_, std::move(run)); }

 private:
  mutable double flat_count_ = -1, flat_controls_ = -1;
  mutable std::shared_ptr<const PreparedRun> prepared_;
  mutable std::shared_ptr<const std::vector<QubitId>> touched_;
};

// A circuit or program handle: a body plus the dagger flag and controls applied to it as a whole.
class Circuit {
 public:
  Circuit() : body_(std::make_shared<Body>()) {}

  void append(const Gate& gate);
  void append(const Circuit& other);  // a snapshot of other as it is now

  Circuit dagger() const;                                   // throws on measurements
  Circuit control(const std::vector<QubitId>& controls) const;  // throws on overlap/measurements

  bool has_measure() const { return body_->has_measure; }
  const Body& body() const { return *body_; }
  bool daggered() const { return dagger_; }
  const std::vector<QubitId>& controls() const { return controls_; }

  // Every gate in execution order with its accumulated controls and dagger flag.
  void flatten(std::vector<Gate>& out) const;
  std::vector<Gate> flatten() const {
    std::vector<Gate> out;
    flatten(out);
    return out;
  }
  // Distinct qubits touched, controls included.
  std::vector<QubitId> touched() const;

 private:
  Body& mutable_body();

  std::shared_ptr<Body> body_;
  bool dagger_ = false;
  std::vector<QubitId> controls_;
};

// Throws OutOfMemory unless a circuit of `gates` gates, holding `controls` control qubits in all,
// fits in memory: builders whose gate count grows faster than their input check it before they
// start.
void check_circuit_size(double gates, double controls = 0);

Gate dagger_of(const Gate& gate);                                           // throws on Measure
Gate control_of(const Gate& gate, const std::vector<QubitId>& controls);   // throws on overlap

}  // namespace talvek
