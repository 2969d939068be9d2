// Circuits and programs: trees of gates whose bodies are shared and immutable once shared, so
// that dagger(), control() and appending are O(1) and one object appended many times is
// flattened once.
#pragma once

#include <atomic>
#include <memory>
#include <unordered_map>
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

// One element of a body as stored: a gate whose qubits, controls, classical bit, oracle and
// parameters are words of the body's shared buffer, or a circuit appended whole. Sixteen bytes,
// so that a program of a million gates costs tens of megabytes, not hundreds.
struct ElementRecord {
  GateKind kind = GateKind::I;
  uint8_t flags = 0;          // kDaggerFlag, kCircuitFlag
  uint16_t num_qubits = 0;    // the gate's own qubits
  uint32_t num_controls = 0;
  uint64_t at = 0;            // a gate's first word; a circuit's index among the body's circuits

  static constexpr uint8_t kDaggerFlag = 1, kCircuitFlag = 2;
  bool is_circuit() const { return flags & kCircuitFlag; }
};

// A stored gate read in place. Its qubits and controls are references: indexes into the body's
// qubit table, so a reader that maps each table entry once (the lowering) never hashes a qubit.
class GateView {
 public:
  GateView(const Body& body, const ElementRecord& record);
  GateKind kind() const { return record_->kind; }
  bool dagger() const { return record_->flags & ElementRecord::kDaggerFlag; }
  size_t num_qubits() const { return record_->num_qubits; }
  size_t num_controls() const { return record_->num_controls; }
  // The gate's qubits, then its controls.
  const uint32_t* qubit_refs() const { return words_; }
  const uint32_t* control_refs() const { return words_ + record_->num_qubits; }
  const QubitId& qubit(size_t i) const;
  const QubitId& control(size_t i) const;
  const QubitId& cbit() const;  // Measure only
  const std::shared_ptr<const OracleMatrix>& oracle() const;  // Oracle only
  std::array<double, 3> params() const;
  // The gate as a standalone object.
  Gate gate() const;

 private:
  const Body* body_;
  const ElementRecord* record_;
  const uint32_t* words_;
};

struct Body {
  Body() = default;
  Body(const Body& other)
      : has_measure(other.has_measure), depth(other.depth), records_(other.records_), words_(other.words_),
        table_(other.table_), table_index_(other.table_index_), circuits_(other.circuits_), oracles_(other.oracles_) {}

  bool has_measure = false;
  size_t depth = 0;  // levels of circuits nested below this one (0: gates only)

  size_t size() const { return records_.size(); }
  const ElementRecord& record(size_t i) const { return records_[i]; }
  GateView gate(size_t i) const { return GateView(*this, records_[i]); }
  const SubCircuit& circuit(const ElementRecord& r) const { return circuits_[r.at]; }
  // Every qubit (and classical bit) the stored gates name, each once.
  const std::vector<QubitId>& qubit_table() const { return table_; }
  const uint32_t* words(uint64_t at) const { return words_.data() + at; }
  const std::shared_ptr<const OracleMatrix>& oracle(uint32_t i) const { return oracles_[i]; }

  void push(const Gate& gate);
  void push(SubCircuit circuit);

  // Calls on_gate(GateView) or on_circuit(const SubCircuit&) for each element, last first when
  // `reverse`.
  template <class OnGate, class OnCircuit>
  void visit(bool reverse, OnGate&& on_gate, OnCircuit&& on_circuit) const {
    const size_t n = records_.size();
    for (size_t k = 0; k < n; ++k) {
      const ElementRecord& r = records_[reverse ? n - 1 - k : k];
      if (r.is_circuit()) on_circuit(circuits_[r.at]);
      else on_gate(GateView(*this, r));
    }
  }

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
    std::atomic_store(&touched_, std::shared_ptr<const std::vector<QubitId>>());
    flat_count_ = -1;
    flat_controls_ = -1;
    std::atomic_store(&prepared_, std::shared_ptr<const PreparedRun>());
  }
  // The last run prepared for this body; runs of other threads may read and replace it.
  std::shared_ptr<const PreparedRun> prepared() const { return std::atomic_load(&prepared_); }
  void keep_prepared(std::shared_ptr<const PreparedRun> run) const { std::atomic_store(&prepared_, std::move(run)); }

 private:
  uint32_t ref_of(const QubitId& q);
  void push_word(uint32_t word) { words_.push_back(word); }

  std::vector<ElementRecord> records_;
  std::vector<uint32_t> words_;
  std::vector<QubitId> table_;
  // table_ by qubit, kept once the table outgrows a short linear search.
  std::unordered_map<QubitId, uint32_t, QubitIdHash> table_index_;
  std::vector<SubCircuit> circuits_;
  std::vector<std::shared_ptr<const OracleMatrix>> oracles_;

  // Caches filled on first use by whichever thread needs them (runs read bodies without the GIL):
  // racing threads compute the same values, and the first list published is the one kept.
  mutable std::atomic<double> flat_count_{-1}, flat_controls_{-1};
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
// The same for a flattened list of standalone gates, each holding its own lists.
void check_flat_size(double gates, double controls);

Gate dagger_of(const Gate& gate);                                           // throws on Measure
Gate control_of(const Gate& gate, const std::vector<QubitId>& controls);   // throws on overlap

}  // namespace talvek
