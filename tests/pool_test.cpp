// The thread pool's hand-over of passes: passes of different sizes and piece counts follow each
// other on a forced team while a hook stalls threads between the steps of the hand-over, and
// every pass must have run each of its indices exactly once, on the pass's own context, before
// its caller goes on. Stalls at random points make the interleavings that a quiet machine almost
// never shows (a thread preempted between reading a pass and claiming its piece) common.
//
// Built with -DTALVEK_BUILD_TESTS=ON; exits non-zero on the first failure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "talvek/parallel.hpp"
#include "talvek/testing.hpp"

#include "check.hpp"

using namespace talvek;

namespace {

constexpr uint64_t kLargestCount = 96;

// One pass's context. Contexts are reused in turn rather than made on the caller's stack, so that a
// piece run after its pass has ended reads memory that is still there, and is caught.
struct Pass {
  std::atomic<int64_t> id{-1};
  std::atomic<uint32_t> hits[kLargestCount];
};

std::atomic<int64_t> running_pass{-1};
std::atomic<uint64_t> stale_pieces{0};

void run_piece(void* context, uint64_t begin, uint64_t end) noexcept {
  Pass& pass = *static_cast<Pass*>(context);
  if (pass.id.load() != running_pass.load()) stale_pieces.fetch_add(1);
  for (uint64_t i = begin; i < end; ++i) pass.hits[i].fetch_add(1);
  if (pass.id.load() != running_pass.load()) stale_pieces.fetch_add(1);
}

uint64_t next_random() {
  thread_local uint64_t state = 0x9e3779b97f4a7c15ull ^ std::hash<std::thread::id>()(std::this_thread::get_id());
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Holds the thread for a random few microseconds at one step in `one_in`, on the core (as a thread
// preempted there would be, from the others' point of view) or giving it up.
void stall(uint64_t one_in) {
  const uint64_t r = next_random();
  if (r % one_in) return;
  if (r >> 32 & 1) {
    std::this_thread::yield();
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(r >> 40 & 31);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void stall_at(HandOverStep step) { stall(step == HandOverStep::PassWritten || step == HandOverStep::PassClosed ? 2 : 6); }

// Passes whose counts cycle through sizes below and above the team's piece count, so that the
// piece count changes from one pass to the next in both directions.
void check_hand_over(int threads, int passes) {
  set_num_threads(threads);
  std::vector<Pass> contexts(4);
  const uint64_t counts[] = {2, 17, 3, 96, 5, 40, 9, 64, 4, 23};
  uint64_t wrong_hits = 0;
  for (int64_t p = 0; p < passes; ++p) {
    Pass& pass = contexts[size_t(p) % contexts.size()];
    const uint64_t count = counts[size_t(p) % (sizeof counts / sizeof counts[0])];
    // A late piece of this context's last pass would have left a count above one behind.
    for (uint64_t i = 0; i < kLargestCount; ++i) wrong_hits += pass.hits[i].exchange(0) > 1;
    pass.id.store(p);
    running_pass.store(p);
    run_pieces(count, uint64_t(1) << 24, &run_piece, &pass);
    running_pass.store(-1);
    for (uint64_t i = 0; i < count; ++i) wrong_hits += pass.hits[i].load() != 1;
  }
  check(take_largest_team() == threads, "the passes ran on a team of " + std::to_string(threads));
  check(wrong_hits == 0, std::to_string(wrong_hits) + " indices ran other than once in " + std::to_string(passes) +
                             " passes on " + std::to_string(threads) + " threads");
  check(stale_pieces.load() == 0,
        std::to_string(stale_pieces.load()) + " pieces ran outside their pass on " + std::to_string(threads) + " threads");
}

}  // namespace

int main() {
  force_team(true);
  set_hand_over_hook(&stall_at);
  const int cpus = max_workers();
  for (int threads : {2, 3, cpus})
    if (threads <= cpus) check_hand_over(threads, 20000);
  set_hand_over_hook(nullptr);
  check_hand_over(cpus, 20000);
  std::puts("pool_test: passed");
  return 0;
}
