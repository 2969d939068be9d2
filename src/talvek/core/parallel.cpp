#include "talvek/parallel.hpp"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "talvek/testing.hpp"

namespace talvek {

thread_local int current_worker = 0;

namespace {

using Clock = std::chrono::steady_clock;

// 0 until set_num_threads.
std::atomic<int> requested_threads{0};
std::atomic<bool> pool_started{false};
// Set in a child process made by fork after its parent started the pool: only the forking
// thread exists in the child, and the pool's state may have been copied mid-pass.
std::atomic<bool> pool_lost{false};

void after_fork_in_child() {
  if (pool_started.load()) pool_lost.store(true);
}

const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

// Read once, when the library loads: a thread count given in the environment wins over the CPU
// budget, as the OpenMP runtime reads it.
const bool threads_from_environment = [] {
  const char* text = std::getenv("OMP_NUM_THREADS");
  return text && *text;
}();

// Set by tests: every pass that its work would share runs on the team, whatever the count of busy
// cores and the timing guard say.
std::atomic<bool> team_forced{false};
std::atomic<HandOverHook> hand_over_hook{nullptr};
inline void at_step(HandOverStep step) {
  if (const HandOverHook hook = hand_over_hook.load(std::memory_order_relaxed)) hook(step);
}
// The largest team of the calling thread's passes since take_largest_team.
thread_local int largest_team = 1;

// Where the system's readings come from; tests hand in their own. The count of runnable threads
// is read from a file; the per-CPU times from the system, or from the reports a test listed, one
// a reading (the last again once they run out). A change of either is read at the next pass and
// opens a new window of per-CPU times.
std::mutex sources_mutex;
std::string load_source = "/proc/loadavg";
std::vector<std::string> cpu_times_reports;
size_t cpu_times_read = 0;
std::atomic<bool> sources_changed{false};

// At most the first `limit` bytes of a file (an empty text when it cannot be read).
std::string read_start(const std::string& path, size_t limit) {
  std::string text(limit, '\0');
  size_t length = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  for (ssize_t got = 1; got > 0 && length < limit; length += size_t(got))
    if ((got = read(fd, &text[length], limit - length)) < 0) got = 0;
  close(fd);
  text.resize(length);
  return text;
}

// The start of the system's load report.
std::string read_load_report() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(sources_mutex);
    path = load_source;
  }
  return read_start(path, 128);
}

int online_cpus() {
  static const int cpus = int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  return cpus;
}

// The lines of the system's CPU times up to the last CPU's (the ones after can be long).
std::string read_cpu_times() {
  {
    std::lock_guard<std::mutex> lock(sources_mutex);
    if (!cpu_times_reports.empty())
      return cpu_times_reports[std::min(cpu_times_read++, cpu_times_reports.size() - 1)];
  }
  return read_start("/proc/stat", 256 + 192 * size_t(online_cpus()));
}

// The CPUs the calling thread may run on, in order; empty when that is every online CPU (or
// the mask cannot be read): the system's count of runnable threads then counts the right cores.
std::vector<int> masked_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) >= online_cpus()) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Each listed CPU's busy ticks (user, nice, system, irq, softirq and steal: time it did not have
// to give) from the system's per-CPU times (/proc/stat); empty when a CPU is missing.
std::vector<double> busy_ticks(const std::string& cpu_times, const std::vector<int>& cpus) {
  std::vector<double> ticks(cpus.size(), -1);
  std::istringstream lines(cpu_times);
  std::string line;
  while (std::getline(lines, line)) {
    int cpu;
    double user, nice, system, idle, iowait, irq, softirq, steal = 0;
    if (std::sscanf(line.c_str(), "cpu%d %lf %lf %lf %lf %lf %lf %lf %lf", &cpu, &user, &nice, &system, &idle, &iowait,
                    &irq, &softirq, &steal) < 8)
      continue;
    const auto listed = std::find(cpus.begin(), cpus.end(), cpu);
    if (listed != cpus.end()) ticks[size_t(listed - cpus.begin())] = user + nice + system + irq + softirq + steal;
  }
  if (std::any_of(ticks.begin(), ticks.end(), [](double t) { return t < 0; })) ticks.clear();
  return ticks;
}

// busy_cores_elsewhere from the busy ticks of its two readings (empty where one lacked a CPU).
int busy_cores(const std::vector<double>& first, const std::vector<double>& last, double seconds, double own_seconds,
               long ticks_per_second) {
  if (first.empty() || first.size() != last.size() || !(seconds > 0) || ticks_per_second <= 0) return -1;
  double busy = -own_seconds * double(ticks_per_second);
  for (size_t i = 0; i < first.size(); ++i) busy += last[i] - first[i];
  const double cores = busy / double(ticks_per_second) / seconds;
  return int(std::clamp(std::round(cores), 0.0, double(first.size())));
}

double cpu_seconds(clockid_t clock) {
  timespec t{};
  return clock_gettime(clock, &t) == 0 ? double(t.tv_sec) + 1e-9 * double(t.tv_nsec) : 0.0;
}

// The CPUs this process may run on and the share its cgroups allow, whichever is fewer.
int cpu_budget() {
  static const int budget = [] {
    int cpus = online_cpus();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::min(cpus, CPU_COUNT(&set));
    const int quota = cgroup_cpu_limit("/proc/self/cgroup", "/sys/fs/cgroup");
    if (quota > 0) cpus = std::min(cpus, quota);
    return std::max(cpus, 1);
  }();
  return budget;
}

// CPUs one cgroup directory's quota allows, rounded up; 0 without a quota. v2 writes
// "quota period" (or "max period") to cpu.max; v1 a quota of -1 for none.
int directory_cpu_limit(const std::string& dir, bool unified) {
  std::ifstream in(dir + (unified ? "/cpu.max" : "/cpu.cfs_quota_us"));
  std::string quota_text;
  double period = 0;
  if (!(in >> quota_text)) return 0;
  if (!unified) std::ifstream(dir + "/cpu.cfs_period_us") >> period;
  else in >> period;
  char* end = nullptr;
  const double quota = std::strtod(quota_text.c_str(), &end);
  if (*end != '\0' || !(quota > 0) || !(period > 0)) return 0;
  return int(std::min(std::ceil(quota / period), double(std::numeric_limits<int>::max())));
}

// The framework's threads. One caller at a time runs a pass on them (try_hold); workers wait
// for a pass, claim its pieces, and wait again.
class Pool {
 public:
  // The pass in `call`/`context` over [0, count) in `pieces` pieces, on at most `team` threads
  // (the caller among them), measured into `governor`; returns the team's size. The caller holds
  // the pool.
  int run(int team, uint64_t count, uint64_t pieces, PieceCall call, void* context, TeamGovernor& governor);

  bool try_hold() { return !held_.test_and_set(std::memory_order_acquire); }
  void release() { held_.clear(std::memory_order_release); }
  // The governor of passes of about `work` amplitudes (one per power of two).
  TeamGovernor& governor(uint64_t work) { return governors_[63 - __builtin_clzll(work | 1)]; }
  // The machine's CPUs that other programs leave free, at least 1; all of them when the system
  // gives no count.
  int cores_left();
  // A worker's life: wait for a pass, join it while the team has room, again.
  void serve();

  // How long the window is over which the cores of a narrowed affinity mask are found busy: the
  // system keeps CPU times in ticks of 10 ms, so shorter windows would be mostly rounding.
  static constexpr double kMaskWindowSeconds = 0.05;

 private:
  // How long an idle thread watches for the next pass before it sleeps. Passes within one run
  // follow each other within microseconds; between runs the caller's own code runs for longer,
  // and a thread spinning then would only take time from processes that have work.
  static constexpr auto kSpin = std::chrono::microseconds(100);
  // Kernels keep a few pieces of scratch on the stack; the default 8 MiB of address space per
  // thread would make a process under an address-space cap refuse threads early.
  static constexpr size_t kStackBytes = size_t(2) << 20;

  // Starts threads until `wanted` workers exist or the system refuses one; returns the count.
  int ensure_workers(int wanted);
  // Cores of the calling thread's affinity mask that threads other than the pool's and the
  // caller's kept busy over the last window; -1 when the mask holds every online CPU, the
  // system gives no per-CPU times, or no window has closed yet.
  int busy_in_mask(Clock::time_point now);
  // The words a pass is handed over by (the header states the protocol): a pass's generation in
  // the high bits, a count of its pieces or seats in the low ones.
  static constexpr int kCountBits = 24;
  static constexpr uint64_t kCountMask = (uint64_t(1) << kCountBits) - 1;
  // The next piece of a closed pass: above any pass's piece count.
  static constexpr uint64_t kClosed = kCountMask;
  static uint64_t generation_of(uint64_t word) { return word >> kCountBits; }
  static uint64_t word(uint64_t generation, uint64_t count) { return generation << kCountBits | count; }

  // Waits until a pass other than `seen` is published; returns its generation.
  uint64_t wait_for_pass(uint64_t seen);
  // Takes one of the seats of pass `generation`; false when it is full or over.
  bool take_seat(uint64_t generation);
  // Runs pieces of pass `generation` until none is left to claim; returns the shortest time one
  // of them took (infinite when it ran none). The shortest, not the mean: a piece during which
  // the system preempted the thread says nothing of what the pass costs.
  double claim_pieces(uint64_t generation);
  void wake(int workers);

  std::atomic_flag held_ = ATOMIC_FLAG_INIT;
  // word(generation, next piece to hand out), or word(generation, kClosed) once closed.
  std::atomic<uint64_t> claim_{word(0, kClosed)};
  // word(generation, seats left): the workers that may still join the pass.
  std::atomic<uint64_t> seats_{word(0, 0)};
  // Pieces of the current pass that have finished.
  std::atomic<uint64_t> done_{0};
  std::atomic<PieceCall> call_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<uint64_t> count_{0}, pieces_{0};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
  std::atomic<int> sleeping_{0};
  // Only the holder touches these.
  int workers_ = 0;
  bool refused_ = false;  // the system refused a thread: no more are tried
  std::array<TeamGovernor, 64> governors_;
  Clock::time_point counted_at_{};
  int cores_left_ = 1;
  std::vector<clockid_t> worker_clocks_;  // each worker's CPU-time clock
  // The open window of busy_in_mask: its start, the mask, its CPUs' busy ticks then, the workers'
  // CPU time then, the thread that called then and its CPU time.
  struct MaskWindow {
    Clock::time_point start{};
    std::vector<int> cpus;
    std::vector<double> busy_ticks;
    double workers_seconds = 0;
    pthread_t caller{};
    double caller_seconds = 0;
  } window_;
  int busy_in_mask_ = -1;
  // The end of the last pass run on the team and its size: for kSpin after it, that many threads
  // (the caller among them) are awake; any more must be started or woken.
  Clock::time_point team_ended_{};
  int last_team_ = 1;
};


// A hint to the core that the thread is waiting in a loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

Pool& pool() {
  static Pool* const shared = new Pool();  // never destroyed: its threads outlive static teardown
  return *shared;
}

void* start_worker(void* index) {
  current_worker = int(reinterpret_cast<intptr_t>(index));
  pool().serve();
  return nullptr;
}

void Pool::serve() {
  uint64_t seen = generation_of(claim_.load());
  for (;;) {
    seen = wait_for_pass(seen);
    if (take_seat(seen)) claim_pieces(seen);
  }
}

int Pool::ensure_workers(int wanted) {
  while (workers_ < wanted && !refused_) {
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
      pthread_attr_setstacksize(&attr, kStackBytes);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      started = pthread_create(&thread, &attr, &start_worker, reinterpret_cast<void*>(intptr_t(workers_ + 1))) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started) {
      refused_ = true;
      break;
    }
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) == 0) worker_clocks_.push_back(clock);
    ++workers_;
    pool_started.store(true);
  }
  return workers_;
}

uint64_t Pool::wait_for_pass(uint64_t seen) {
  auto current = [&] { return generation_of(claim_.load()); };
  const auto spin_until = Clock::now() + kSpin;
  for (int spins = 0; current() == seen; ++spins) {
    cpu_relax();
    if (spins % 64 == 63 && Clock::now() > spin_until) {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleeping_.fetch_add(1);
      wake_.wait(lock, [&] { return current() != seen; });
      sleeping_.fetch_sub(1);
    }
  }
  return current();
}

bool Pool::take_seat(uint64_t generation) {
  uint64_t seats = seats_.load();
  while (generation_of(seats) == generation && (seats & kCountMask) > 0)
    if (seats_.compare_exchange_weak(seats, seats - 1)) return true;
  return false;
}

double Pool::claim_pieces(uint64_t generation) {
  double shortest = std::numeric_limits<double>::infinity();
  for (;;) {
    uint64_t claim = claim_.load(std::memory_order_acquire);
    if (generation_of(claim) != generation) return shortest;
    at_step(HandOverStep::ClaimRead);
    const uint64_t piece = claim & kCountMask, pieces = pieces_.load(std::memory_order_relaxed);
    if (piece >= pieces) return shortest;  // all handed out, or closed
    const PieceCall call = call_.load(std::memory_order_relaxed);
    void* const context = context_.load(std::memory_order_relaxed);
    const uint64_t count = count_.load(std::memory_order_relaxed);
    at_step(HandOverStep::PieceChosen);
    // Pairs with the caller's fence between closing a pass and writing the next: if any field
    // above came from a later pass, the claim below sees its pass closed and fails.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) continue;
    // count * piece / pieces without overflow: count < 2^63 and pieces is small.
    const uint64_t begin = count / pieces * piece + count % pieces * piece / pieces;
    const uint64_t end = count / pieces * (piece + 1) + count % pieces * (piece + 1) / pieces;
    const auto start = Clock::now();
    call(context, begin, end);
    shortest = std::min(shortest, std::chrono::duration<double>(Clock::now() - start).count());
    done_.fetch_add(1, std::memory_order_release);
  }
}

void Pool::wake(int workers) {
  if (sleeping_.load() == 0) return;
  std::lock_guard<std::mutex> lock(sleep_mutex_);
  if (workers >= sleeping_.load()) {
    wake_.notify_all();
    return;
  }
  for (int i = 0; i < workers; ++i) wake_.notify_one();
}

int Pool::cores_left() {
  const auto now = Clock::now();
  const bool changed = sources_changed.load(std::memory_order_relaxed) && sources_changed.exchange(false);
  if (!changed && now - counted_at_ < std::chrono::duration<double>(kRecountSeconds)) return cores_left_;
  counted_at_ = now;
  if (changed) window_ = MaskWindow();
  // The caller and the workers spinning between passes are the pool's runnable threads.
  const int others = runnable_elsewhere(read_load_report(), 1 + workers_ - sleeping_.load());
  cores_left_ = others < 0 ? online_cpus() : std::max(1, online_cpus() - others);
  // Under a narrowed mask, threads counted above may run on cores this process cannot use: the
  // mask's own busy cores are fewer. The count stays the bound where it is lower (load that
  // started within the window shows there first).
  const int masked_busy = busy_in_mask(now);
  if (masked_busy >= 0)
    cores_left_ = std::max(1, int(window_.cpus.size()) - (others < 0 ? masked_busy : std::min(others, masked_busy)));
  return cores_left_;
}

int Pool::busy_in_mask(Clock::time_point now) {
  if (now - window_.start < std::chrono::duration<double>(kMaskWindowSeconds)) return busy_in_mask_;
  std::vector<int> cpus = masked_cpus();
  if (cpus.empty()) {
    window_ = MaskWindow();
    window_.start = now;
    return busy_in_mask_ = -1;
  }
  std::vector<double> ticks = busy_ticks(read_cpu_times(), cpus);
  double workers_seconds = 0;
  for (clockid_t clock : worker_clocks_) workers_seconds += cpu_seconds(clock);
  const pthread_t caller = pthread_self();
  const double caller_seconds = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  const double seconds = std::chrono::duration<double>(now - window_.start).count();
  // A caller other than the window's is taken to have kept a core busy throughout, as it
  // mostly does: it runs passes and the code between them.
  const double own = workers_seconds - window_.workers_seconds +
                     (pthread_equal(caller, window_.caller) ? caller_seconds - window_.caller_seconds : seconds);
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  busy_in_mask_ = cpus == window_.cpus ? busy_cores(window_.busy_ticks, ticks, seconds, own, ticks_per_second) : -1;
  window_ = {now, std::move(cpus), std::move(ticks), workers_seconds, caller, caller_seconds};
  return busy_in_mask_;
}

int Pool::run(int team, uint64_t count, uint64_t pieces, PieceCall call, void* context, TeamGovernor& governor) {
  team = std::min(team, ensure_workers(team - 1) + 1);
  pieces = std::min(pieces, kClosed - 1);
  if (team < 2) {
    call(context, 0, count);
    return 1;
  }
  const auto start = Clock::now();
  const bool woke = team > (start - team_ended_ < kSpin ? last_team_ : 1);
  // Only the holder writes claim_'s generation, so this is the last pass's.
  const uint64_t last = generation_of(claim_.load(std::memory_order_relaxed));
  claim_.store(word(last, kClosed));
  at_step(HandOverStep::PassClosed);
  std::atomic_thread_fence(std::memory_order_release);
  call_.store(call, std::memory_order_relaxed);
  context_.store(context, std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  pieces_.store(pieces, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  seats_.store(word(last + 1, uint64_t(team - 1)), std::memory_order_relaxed);
  at_step(HandOverStep::PassWritten);
  // Publishes the pass; sequentially consistent, so that a worker going to sleep either sees it
  // or is counted in sleeping_ by wake() below.
  claim_.store(word(last + 1, 0));
  wake(team - 1);
  const double shortest = claim_pieces(last + 1);
  for (int spins = 0; done_.load(std::memory_order_acquire) < pieces; ++spins)
    spins % 64 == 63 ? std::this_thread::yield() : cpu_relax();
  team_ended_ = Clock::now();
  last_team_ = team;
  const double team_seconds = std::chrono::duration<double>(team_ended_ - start).count();
  // Without a piece of its own the caller has no estimate; the team did all, so it gained.
  governor.record(team_seconds, std::isinf(shortest) ? team_seconds : shortest * double(pieces), woke);
  return team;
}

}  // namespace

int cgroup_cpu_limit(const std::string& self_cgroup, const std::string& cgroup_root) {
  int limit = 0;
  std::ifstream lines(self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"; "0::path" is the unified (v2) hierarchy.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const bool unified = controllers == ",,";
    if (!unified && controllers.find(",cpu,") == std::string::npos) continue;
    const std::string base = unified ? cgroup_root : cgroup_root + "/cpu";
    // The group and every ancestor: a quota anywhere above binds too.
    for (std::string path = line.substr(second + 1);; path = path.substr(0, path.find_last_of('/'))) {
      const int cpus = directory_cpu_limit(base + path, unified);
      if (cpus > 0) limit = limit ? std::min(limit, cpus) : cpus;
      if (path.empty() || path == "/" || path.find('/') == std::string::npos) break;
    }
  }
  return limit;
}

int runnable_elsewhere(const std::string& loadavg, int own) {
  double load1, load5, load15;
  int runnable, total;
  char slash;
  if (std::sscanf(loadavg.c_str(), "%lf %lf %lf %d %c %d", &load1, &load5, &load15, &runnable, &slash, &total) != 6 ||
      slash != '/' || runnable < 0 || total < runnable)
    return -1;
  return std::max(0, runnable - own);
}

int busy_cores_elsewhere(const std::string& before, const std::string& after, const std::vector<int>& cpus,
                         double seconds, double own_seconds, long ticks_per_second) {
  return busy_cores(busy_ticks(before, cpus), busy_ticks(after, cpus), seconds, own_seconds, ticks_per_second);
}

int num_threads() {
  if (pool_lost.load(std::memory_order_relaxed)) return 1;
  int n = requested_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = omp_get_max_threads();
    if (!threads_from_environment) n = std::min(n, cpu_budget());
  }
  return std::clamp(n, 1, online_cpus());
}

void set_num_threads(int n) {
  if (n < 1) throw std::invalid_argument("the thread count must be at least 1, not " + std::to_string(n));
  (void)fork_handler_installed;
  requested_threads.store(n);
}

int worker_index() { return current_worker; }

int max_workers() { return online_cpus(); }

void run_pieces(uint64_t count, uint64_t work, PieceCall call, void* context) {
  const uint64_t by_work = work / kWorkPerThread;
  int team = by_work < 2 || count < 2 || current_worker != 0
                 ? 1
                 : int(std::min<uint64_t>({uint64_t(num_threads()), by_work, count}));
  Pool& p = pool();
  if (team < 2 || !p.try_hold()) {
    call(context, 0, count);
    return;
  }
  const bool forced = team_forced.load(std::memory_order_relaxed);
  if (!forced) team = std::min(team, p.cores_left());
  TeamGovernor& governor = p.governor(work);
  if (team >= 2 && (forced || governor.use_team()))
    largest_team = std::max(largest_team, p.run(team, count, std::min<uint64_t>(count, uint64_t(team) * kPiecesPerThread),
                                                 call, context, governor));
  else
    call(context, 0, count);
  p.release();
}

bool force_team(bool on) { return team_forced.exchange(on); }

HandOverHook set_hand_over_hook(HandOverHook hook) { return hand_over_hook.exchange(hook); }

int take_largest_team() { return std::exchange(largest_team, 1); }

std::string set_load_source(const std::string& path) {
  std::lock_guard<std::mutex> lock(sources_mutex);
  std::string previous = std::exchange(load_source, path);
  sources_changed.store(true);
  return previous;
}

std::vector<std::string> set_cpu_times_source(const std::vector<std::string>& reports) {
  std::lock_guard<std::mutex> lock(sources_mutex);
  std::vector<std::string> previous = std::exchange(cpu_times_reports, reports);
  cpu_times_read = 0;
  sources_changed.store(true);
  return previous;
}

}  // namespace talvek
