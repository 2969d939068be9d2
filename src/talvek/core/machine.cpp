#include "talvek/machine.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "talvek/backend.hpp"
#include "talvek/fusion.hpp"
#include "talvek/interrupt.hpp"
#include "talvek/lowering.hpp"
#include "talvek/sparse_state.hpp"
#include "talvek/state_vector.hpp"
#include "talvek/testing.hpp"

namespace talvek {

namespace {

std::atomic<uint64_t> next_machine_id{1};

void check_distinct_list(const std::vector<QubitId>& qubits) {
  if (has_repeated_qubit(qubits)) throw std::invalid_argument("the same qubit is listed twice");
}

std::vector<QubitId> allocate(uint64_t machine, uint32_t generation, uint32_t& counter, int64_t n,
                              const char* what) {
  if (n < 0) throw std::invalid_argument(std::string("cannot allocate a negative number of ") + what);
  if (n > kMaxAllocation - int64_t(counter))
    throw OutOfMemory("cannot allocate " + std::to_string(n) + " more " + what + ": a machine holds at most " +
                      std::to_string(kMaxAllocation));
  std::vector<QubitId> out;
  out.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) out.push_back(QubitId{machine, generation, counter++});
  return out;
}

}  // namespace

std::string qubit_text(const QubitId& q, char prefix) {
  return std::string(1, prefix) + "[" + std::to_string(q.address) + "]";
}

Machine::Machine(std::string kind_name) : kind_name_(std::move(kind_name)), id_(next_machine_id++) {}

void Machine::init() {
  finalize();
  initialised_ = true;
  ++generation_;
}

void Machine::finalize() {
  if (!initialised_) return;
  initialised_ = false;
  ++generation_;
  num_qubits_ = num_cbits_ = 0;
  init_amps_.clear();
  init_qubits_.clear();
}

void Machine::check_ready() const {
  if (!initialised_)
    throw std::runtime_error(kind_name_ + " is not initialised: call init_qvm() first (or again after finalize())");
}

std::vector<QubitId> Machine::alloc_qubits(int64_t n) {
  check_ready();
  return allocate(id_, generation_, num_qubits_, n, "qubits");
}

std::vector<QubitId> Machine::alloc_cbits(int64_t n) {
  check_ready();
  return allocate(id_, generation_, num_cbits_, n, "classical bits");
}

void Machine::check_qubit(const QubitId& q) const {
  check_ready();
  if (q.machine != id_) throw std::invalid_argument("qubit " + qubit_text(q, 'q') + " belongs to another machine");
  if (q.generation != generation_ || q.address >= num_qubits_)
    throw std::runtime_error("qubit " + qubit_text(q, 'q') + " belongs to a finalised machine");
}

void Machine::check_cbit(const QubitId& c) const {
  check_ready();
  if (c.machine != id_)
    throw std::invalid_argument("classical bit " + qubit_text(c, 'c') + " belongs to another machine");
  if (c.generation != generation_ || c.address >= num_cbits_)
    throw std::runtime_error("classical bit " + qubit_text(c, 'c') + " belongs to a finalised machine");
}

QubitId Machine::qubit_at(int64_t address) const {
  check_ready();
  if (address < 0 || address >= int64_t(num_qubits_))
    throw std::invalid_argument("qubit address " + std::to_string(address) + " is not allocated: the machine has " +
                                std::to_string(num_qubits_) + " qubits");
  return QubitId{id_, generation_, uint32_t(address)};
}

void Machine::set_init_state(std::vector<cd> amps, std::vector<QubitId> qubits) {
  check_ready();
  for (const QubitId& q : qubits) check_qubit(q);
  check_distinct_list(qubits);
  if (qubits.size() >= 63 || amps.size() != (uint64_t(1) << qubits.size()))
    throw std::invalid_argument("init_state: the vector has " + std::to_string(amps.size()) +
                                " amplitudes but " + std::to_string(qubits.size()) + " qubits need " +
                                (qubits.size() >= 63 ? std::string("too many") : std::to_string(uint64_t(1) << qubits.size())));
  double norm = 0.0;
  for (const cd& a : amps) norm += a.real() * a.real() + a.imag() * a.imag();
  if (!(std::fabs(std::sqrt(norm) - 1.0) <= 1e-6))
    throw std::invalid_argument("init_state: the vector's norm is " + std::to_string(std::sqrt(norm)) + ", not 1");
  init_amps_ = std::move(amps);
  init_qubits_ = std::move(qubits);
}

namespace {

// Runs on at most this many qubits are dense: their whole state is a few pages, which the dense
// kernels sweep faster than the sparse ones visit even a few entries. Above it, a run that starts
// from a basis state and is not bound to spread starts sparse: long reversible-arithmetic
// programs on 20 qubits run hundreds of times faster so, and a run that spreads moves to dense.
constexpr int kDenseUpToQubits = 14;
// A sparse state is worth keeping while it holds at most 2^-kDenseShare of the 2^n amplitudes:
// an entry costs half as much memory again as a dense amplitude, and several times its time.
constexpr int kDenseShare = 4;

// The `dense_from` of a run that keeps its back end to the end.
constexpr uint64_t kKeepsBackend = ~uint64_t(0);

std::atomic<BackendChoice> forced_backend{BackendChoice::Automatic};
thread_local std::vector<BackendChoice> run_backends;

bool dense_fits(int n) {
  try {
    check_allocation(std::ldexp(double(sizeof(cd)), n), "a dense state");
    return n <= 50;
  } catch (const OutOfMemory&) {
    return false;
  }
}

// Once a sparse state has spread over a share of its basis states, the dense one is smaller
// and faster; where it does not fit, the run stays sparse. Only sparse states have a finite
// `dense_from`.
void move_to_dense_if_spread(std::unique_ptr<Backend>& state, uint64_t& dense_from, int n) {
  if (state->entries() <= dense_from) return;
  dense_from = kKeepsBackend;
  if (!dense_fits(n)) return;
  state = static_cast<const SparseState&>(*state).to_dense();
  run_backends.push_back(BackendChoice::Dense);
}

}  // namespace

// A program lowered and fused for runs whose local numbering starts with `order`.
struct PreparedRun {
  bool dagger = false;
  std::vector<QubitId> controls;
  std::vector<QubitId> order;
  int width = 0;
  LocalQubits local;
  LoweredProgram lowered;
  // The same operations unfused, for runs wide enough to start sparse: the sparse state's
  // look-ahead reads gates as written, and its kernels gain nothing from dense blocks.
  std::vector<Op> unfused;
  // Too long to keep lowered: every run lowers the program again as it goes (`lowered` then
  // holds only the classical slots and the acts-after-measure flag).
  bool streamed = false;

  bool serves(const Circuit& prog, const std::vector<QubitId>& prefix, int fusion) const {
    return dagger == prog.daggered() && controls == prog.controls() && order == prefix && width == fusion;
  }
};

namespace {

// Memory of one lowered operation, its target list included.
constexpr double kOpBytes = double(sizeof(Op) + 32);
// A program whose lowered form would take more than this is not kept: each run lowers it again
// as it goes, so that a run's memory does not grow with the program's length.
constexpr double kKeptOpsBytes = double(64 << 20);
// A run walks every gate of its program, kept or streamed; one of more gates than this would run
// for an hour or more, so it is refused, with the MemoryError a kept one would have raised.
constexpr double kMostGatesRun = double(uint64_t(1) << 31);
// A streamed run fuses its operations this many at a time.
constexpr size_t kStreamChunk = 4096;
// A streamed run on at most this many qubits applies its operations as they come: a pass over
// its state costs less than fusing the operation would.
constexpr int kStreamUnfusedUpTo = 10;

void check_run_length(const Body& body) {
  if (body.flat_count() > kMostGatesRun)
    throw OutOfMemory("running a circuit of " + count_text(body.flat_count()) +
                      " gates needs more than the 2^31 gates a run may take");
}

// Hands every gate of `body` to the lowerer in execution order, with the dagger and the local
// control mask of the levels above, so that no flattened copy of the program is made.
void lower_body(Lowerer& lowerer, const Body& body, bool dagger, uint64_t ctrl) {
  std::vector<int> local_of(body.qubit_table().size(), -1);
  body.visit(dagger, [&](const GateView& g) { lowerer.add(g, dagger, ctrl, body.qubit_table(), local_of); },
             [&](const SubCircuit& s) {
               if (s.body->flat_count() == 0) return;
               lower_body(lowerer, *s.body, dagger != s.dagger, ctrl | lowerer.control_mask(s.controls));
             });
}

void lower_program(Lowerer& lowerer, const Circuit& prog) {
  if (prog.body().flat_count() > 0)
    lower_body(lowerer, prog.body(), prog.daggered(), lowerer.control_mask(prog.controls()));
}

// Calls f on every measurement of `body` in execution order (measurements are never inverted).
// The walk visits every copy of a circuit appended many times, so it answers an interrupt too.
template <class F>
void for_each_measure(const Body& body, InterruptPoll& interrupt, F&& f) {
  if (!body.has_measure) return;
  body.visit(false, [&](const GateView& g) {
        interrupt.after(0);
        if (g.kind() == GateKind::Measure) f(g);
      }, [&](const SubCircuit& s) { for_each_measure(*s.body, interrupt, f); });
}

// A result with one value of `value_bytes` for every value of `qubits` qubits fits in memory
// (which also keeps 2^qubits within the sizes a back end can index).
void check_result_fits(size_t qubits, double value_bytes, const char* what) {
  check_allocation(std::ldexp(value_bytes, int(std::min<size_t>(qubits, 1000))),
                   std::string("the ") + what + " of " + std::to_string(qubits) + " qubits");
}

// Ends a look-ahead that has seen enough.
struct LookAheadDone {};

// The distinct qubits of a run of `prog` whose local numbering is pre-filled with `prefilled`.
int run_qubit_count(const Circuit& prog, const LocalQubits& prefilled) {
  const std::vector<QubitId> touched = prog.touched();  // sorted
  int count = int(touched.size());
  for (const QubitId& q : prefilled.qubits()) count += !std::binary_search(touched.begin(), touched.end(), q);
  return count;
}

}  // namespace

struct Machine::Simulation {
  Simulation(const Circuit& prog, std::shared_ptr<const PreparedRun> run)
      : program(prog), prepared(std::move(run)), local(prepared->local), lowered(prepared->lowered) {}
  Circuit program;
  std::shared_ptr<const PreparedRun> prepared;
  const LocalQubits& local;
  const LoweredProgram& lowered;
  // What a run that starts sparse applies (see PreparedRun::unfused).
  const std::vector<Op>& sparse_ops() const { return local.size() > kDenseUpToQubits ? prepared->unfused : lowered.ops; }
  std::unique_ptr<Backend> state;
  // A sparse state holding more entries than this moves to a dense one.
  uint64_t dense_from = kKeepsBackend;
  // How every shot starts, decided by the first: on a dense state, or on a sparse one that moves
  // to dense once it spreads (`sparse_moves`) or is held sparse.
  bool start_decided = false, start_dense = false, sparse_moves = false;
  std::vector<int8_t> outcomes;
  // Lets an interrupt stop the run between operations (and between shots).
  InterruptPoll interrupt;
};

namespace {

// The sparse state's look-ahead over a streamed program, lowered until the bound is settled.
double streamed_least_peak(const Circuit& prog, const LocalQubits& run_local, const SparseState& start) {
  SparseState::PeakBound bound(start);
  LocalQubits local(run_local);
  Lowerer lowerer(local, [&](Op op) {
    if (!bound.add(op)) throw LookAheadDone{};
  });
  try {
    lower_program(lowerer, prog);
  } catch (const LookAheadDone&) {
  }
  return bound.peak();
}

// Lowers a streamed program again, handing each operation to `apply` as it comes, fused a chunk
// at a time (width 1: as written, for a run that starts sparse or a small state).
template <class Apply>
void stream_program(const Circuit& prog, const LocalQubits& run_local, int width, Apply&& apply) {
  LocalQubits local(run_local);
  if (width <= 1 || local.size() <= kStreamUnfusedUpTo) {
    Lowerer lowerer(local, [&](Op op) { apply(op); });
    return lower_program(lowerer, prog);
  }
  auto fuser = std::make_unique<Fuser>(width, local.size());
  size_t pending = 0;
  auto flush = [&] {
    for (const Op& op : fuser->finish()) apply(op);
    fuser = std::make_unique<Fuser>(width, local.size());
    pending = 0;
  };
  Lowerer lowerer(local, [&](Op op) {
    fuser->add(op);
    if (++pending == kStreamChunk) flush();
  });
  lower_program(lowerer, prog);
  flush();
}

}  // namespace

BackendChoice force_backend(BackendChoice choice) { return forced_backend.exchange(choice); }

std::vector<BackendChoice> last_run_backends() { return run_backends; }

// A run on many qubits that starts from a basis state (or a few) starts sparse, unless its
// operations are bound to spread the state; it moves to a dense state when it spreads (see
// move_to_dense_if_spread). Callers see the same results either way. The first shot of a run
// decides, and every later shot starts the same way without deciding again.
void Machine::start_state(Simulation& sim) const {
  const int n = sim.local.size();
  sim.state.reset();  // a run of many shots holds one state at a time
  sim.dense_from = kKeepsBackend;
  std::vector<int> positions;
  for (const QubitId& q : init_qubits_) positions.push_back(sim.local.find(q));
  auto sparse_start = [&] {
    auto sparse = std::make_unique<SparseState>(n);
    if (!init_qubits_.empty()) sparse->load(init_amps_, positions);
    return sparse;
  };
  const uint64_t dense_from = n > kDenseUpToQubits ? uint64_t(1) << (n - kDenseShare) : kKeepsBackend;
  if (!sim.start_decided) {
    const BackendChoice choice = forced_backend.load();
    sim.start_dense = choice == BackendChoice::Dense || (choice == BackendChoice::Automatic && n <= kDenseUpToQubits);
    sim.sparse_moves = choice == BackendChoice::Automatic;
    if (!sim.start_dense) {
      const std::unique_ptr<SparseState> probe = sparse_start();
      const double least_peak = sim.prepared->streamed ? streamed_least_peak(sim.program, sim.local, *probe)
                                                       : probe->least_peak(sim.sparse_ops());
      sim.start_dense = sim.sparse_moves && std::max(double(probe->entries()), least_peak) > double(dense_from) &&
                        dense_fits(n);
      // A run bound to outgrow memory is refused before it starts.
      if (!sim.start_dense) probe->check_room(least_peak);
    }
    sim.start_decided = true;
  }
  if (sim.start_dense) {
    sim.state = std::make_unique<StateVector>(n);
    if (!init_qubits_.empty()) sim.state->load(init_amps_, positions);
    run_backends.assign(1, BackendChoice::Dense);
    return;
  }
  sim.state = sparse_start();
  if (sim.sparse_moves) sim.dense_from = dense_from;
  run_backends.assign(1, BackendChoice::Sparse);
}

// The lowered and fused form is kept in the program's body and reused by later runs of the same
// body with the same leading qubits, as long as the body is unchanged.
Machine::Simulation Machine::prepare(const Circuit& prog, const std::vector<QubitId>& first) const {
  check_ready();
  LocalQubits local;
  for (const QubitId& q : first) {
    check_qubit(q);
    local.index_of(q);
  }
  for (const QubitId& q : init_qubits_) local.index_of(q);
  const int width = fusion_width();
  std::shared_ptr<const PreparedRun> run = prog.body().prepared();
  if (!run || !run->serves(prog, local.qubits(), width)) {
    const Body& body = prog.body();
    check_run_length(body);
    auto fresh = std::make_shared<PreparedRun>();
    fresh->dagger = prog.daggered();
    fresh->controls = prog.controls();
    fresh->order = local.qubits();
    fresh->width = width;
    fresh->local = std::move(local);
    fresh->streamed = body.flat_count() * kOpBytes > kKeptOpsBytes;
    if (fresh->streamed) {
      // One pass for the run's qubits and classical slots; the operations are not kept.
      Lowerer lowerer(fresh->local, nullptr);
      lower_program(lowerer, prog);
      fresh->lowered = lowerer.finish();
    } else {
      check_allocation(body.flat_count() * kOpBytes, "running a circuit of " + count_text(body.flat_count()) + " gates");
      Fuser fuser(width, run_qubit_count(prog, fresh->local));
      Lowerer lowerer(fresh->local, [&](Op op) { fuser.add(op); });
      lower_program(lowerer, prog);
      fresh->lowered = lowerer.finish();
      fresh->lowered.ops = fuser.finish();
      fresh->lowered.ops.shrink_to_fit();
      if (fresh->local.size() > kDenseUpToQubits) {
        LocalQubits same(fresh->local);
        Lowerer again(same, [&](Op op) { fresh->unfused.push_back(std::move(op)); });
        lower_program(again, prog);
      }
    }
    body.keep_prepared(fresh);
    run = std::move(fresh);
  }
  Simulation sim(prog, std::move(run));
  for (const QubitId& q : sim.local.qubits()) check_qubit(q);
  for (const QubitId& c : sim.lowered.cbits) check_cbit(c);
  return sim;
}

void Machine::execute(Simulation& sim, bool collapse) const {
  if (!collapse && sim.lowered.acts_after_measure)
    throw std::invalid_argument(
        "exact probabilities need every measurement at the end: the program acts on a measured qubit");
  start_state(sim);
  sim.outcomes.assign(sim.lowered.cbits.size(), 0);
  auto apply = [&](const Op& op) {
    if (op.kind != OpKind::Measure) sim.state->apply(op);
    else if (collapse) sim.outcomes[op.slot] = int8_t(sim.state->measure(op.t0));
    move_to_dense_if_spread(sim.state, sim.dense_from, sim.local.size());
    sim.interrupt.after(sim.state->entries());
  };
  const bool sparse = dynamic_cast<const SparseState*>(sim.state.get()) != nullptr;
  if (sim.prepared->streamed) return stream_program(sim.program, sim.local, sparse ? 1 : sim.prepared->width, apply);
  for (const Op& op : sparse ? sim.sparse_ops() : sim.lowered.ops) apply(op);
}

Machine::Simulation Machine::simulate(const Circuit& prog, const std::vector<QubitId>& first,
                                      bool collapse) const {
  Simulation sim = prepare(prog, first);
  execute(sim, collapse);
  return sim;
}

std::vector<double> Machine::probabilities(const Circuit& prog, const std::vector<QubitId>& qubits) const {
  check_distinct_list(qubits);
  check_result_fits(qubits.size(), sizeof(double), "probabilities");
  Simulation sim = simulate(prog, qubits, false);
  return sim.state->marginal(int(qubits.size()));
}

std::vector<cd> Machine::amplitudes(const Circuit& prog, const std::vector<QubitId>& qubits) const {
  check_distinct_list(qubits);
  check_result_fits(qubits.size(), sizeof(cd), "amplitudes");
  Simulation sim = simulate(prog, qubits, false);
  LowAmplitudes listed = sim.state->amplitudes(int(qubits.size()));
  if (listed.weight_above > 1e-12)
    throw std::invalid_argument("qubits outside the list do not end in 0 (weight " +
                                std::to_string(listed.weight_above) + ")");
  return std::move(listed.values);
}

std::map<QubitId, QubitId> measurement_sources(const Circuit& prog) {
  check_run_length(prog.body());  // before walking every copy of its measurements
  std::map<QubitId, QubitId> source;
  InterruptPoll interrupt;
  for_each_measure(prog.body(), interrupt, [&](const GateView& g) { source[g.cbit()] = g.qubit(0); });
  return source;
}

namespace {

// The keys of a sample: one character per listed classical bit, the first listed rightmost; a bit
// that no measurement writes reads '0'. The measured qubits behind the bits are numbered so that
// their values, read as numbers, order as their keys: the qubit of the key's leftmost measured
// character is the highest bit, the next new one below it, and so on. Drawn values, ascending,
// then give their keys ascending, with no sorting of millions of keys.
class SampleKeys {
 public:
  SampleKeys(const std::vector<QubitId>& bits, const std::map<QubitId, QubitId>& source) : bit_of_(bits.size(), -1) {
    LocalQubits leftmost_first;
    for (size_t i = bits.size(); i-- > 0;) {
      auto it = source.find(bits[i]);
      if (it == source.end()) continue;
      bit_of_[i] = leftmost_first.index_of(it->second);
      if (leftmost_first.size() > 64) throw OutOfMemory("a run on more than 64 qubits cannot be simulated");
    }
    const int width = leftmost_first.size();
    for (int& b : bit_of_)
      if (b >= 0) b = width - 1 - b;
    qubits_.assign(leftmost_first.qubits().rbegin(), leftmost_first.qubits().rend());
  }

  // The measured qubits, lowest bit first.
  const std::vector<QubitId>& qubits() const { return qubits_; }
  std::string key(uint64_t value) const {
    std::string key(bit_of_.size(), '0');
    for (size_t i = 0; i < bit_of_.size(); ++i)
      if (bit_of_[i] >= 0 && (value >> bit_of_[i] & 1)) key[bit_of_.size() - 1 - i] = '1';
    return key;
  }

 private:
  std::vector<int> bit_of_;  // by listed bit: the bit of the value it reads, or -1
  std::vector<QubitId> qubits_;
};

// Every distinct outcome of a sample becomes a tallied key, then an entry of the caller's
// dictionary; nothing else a sample keeps grows with its shots.
void check_outcomes_fit(double outcomes, size_t bits, const std::string& what) {
  check_allocation(outcomes * (256.0 + 3.0 * double(bits)), what);
}

}  // namespace

Counts Machine::sample(const Circuit& prog, const std::vector<QubitId>& bits, uint64_t shots) const {
  check_ready();
  for (const QubitId& c : bits) check_cbit(c);
  const SampleKeys keys(bits, measurement_sources(prog));
  const int width = int(keys.qubits().size());
  Simulation sim = prepare(prog, keys.qubits());
  if (!sim.lowered.acts_after_measure) {
    // Measurements are terminal: one simulation, then counts drawn from the marginal, values
    // ascending and so keys ascending.
    execute(sim, false);
    const ValueCounts drawn = sim.state->sample(width, shots);
    check_outcomes_fit(double(drawn.size()), bits.size(),
                       "keeping the " + std::to_string(drawn.size()) + " distinct outcomes of " + std::to_string(shots) +
                           " shots");
    Counts counts;
    counts.reserve(drawn.size());
    for (const auto& [value, count] : drawn) {
      counts.emplace_back(keys.key(value), count);
      sim.interrupt.after(bits.size());
    }
    return counts;
  }
  // A qubit acted on after a measurement may give each of its bits a different value, so every
  // listed bit reads its own classical slot, and every shot is a run of its own.
  std::unordered_map<QubitId, int, QubitIdHash> slot_of;
  for (size_t slot = 0; slot < sim.lowered.cbits.size(); ++slot) slot_of.emplace(sim.lowered.cbits[slot], int(slot));
  std::vector<int> slot_of_bit(bits.size(), -1);
  for (size_t i = 0; i < bits.size(); ++i) {
    auto slot = slot_of.find(bits[i]);
    if (slot != slot_of.end()) slot_of_bit[i] = slot->second;
  }
  std::map<std::string, uint64_t> tally;
  size_t room_for = 0;  // distinct outcomes checked to fit
  for (uint64_t s = 0; s < shots; ++s) {
    execute(sim, true);
    std::string key(bits.size(), '0');
    for (size_t i = 0; i < bits.size(); ++i)
      if (slot_of_bit[i] >= 0 && sim.outcomes[slot_of_bit[i]]) key[bits.size() - 1 - i] = '1';
    tally[key] += 1;
    sim.interrupt.after(bits.size());
    // At most one new outcome a shot: the room is checked a doubling ahead of the tally.
    if (tally.size() > room_for) {
      room_for = 2 * tally.size();
      check_outcomes_fit(double(room_for), bits.size(),
                         "keeping the outcomes of " + std::to_string(shots) + " shots (" +
                             std::to_string(tally.size()) + " distinct in the first " + std::to_string(s + 1) + ")");
    }
  }
  return Counts(tally.begin(), tally.end());
}

std::vector<std::pair<QubitId, int>> Machine::run_once(const Circuit& prog) const {
  Simulation sim = simulate(prog, {}, true);
  std::vector<std::pair<QubitId, int>> out;
  for (size_t slot = 0; slot < sim.lowered.cbits.size(); ++slot)
    out.emplace_back(sim.lowered.cbits[slot], sim.outcomes[slot]);
  return out;
}

std::vector<cd> unitary(const std::vector<Gate>& gates, const std::vector<QubitId>& qubits) {
  check_distinct_list(qubits);
  LocalQubits local;
  for (const QubitId& q : qubits) local.index_of(q);
  LoweredProgram lowered = lower(gates, local);
  if (local.size() != int(qubits.size()))
    throw std::invalid_argument("unitary: the circuit acts on qubits that are not listed");
  if (qubits.size() > 12) throw std::invalid_argument("unitary: at most 12 qubits");
  for (const Op& op : lowered.ops)
    if (op.kind == OpKind::Measure) throw std::invalid_argument("unitary: the circuit holds a measurement");
  const int n = int(qubits.size());
  const uint64_t dim = uint64_t(1) << n;
  std::vector<int> positions(qubits.size());
  for (int j = 0; j < n; ++j) positions[j] = j;
  // A unitary is dense whatever the circuit: its columns are the images of the basis states.
  StateVector state(n);
  std::vector<cd> u(dim * dim), basis(dim);
  for (uint64_t col = 0; col < dim; ++col) {
    std::fill(basis.begin(), basis.end(), cd(0.0));
    basis[col] = 1.0;
    state.load(basis, positions);
    for (const Op& op : lowered.ops) state.apply(op);
    const std::vector<cd> image = state.amplitudes(n).values;
    for (uint64_t row = 0; row < dim; ++row) u[row * dim + col] = image[row];
  }
  return u;
}

}  // namespace talvek
