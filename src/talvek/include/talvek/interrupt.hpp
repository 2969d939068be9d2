// Long runs answer an interrupt (Ctrl-C) between operations. The core knows nothing of the
// interpreter: whoever embeds it installs a hook that checks for an interrupt and throws the
// exception that stops the run. A run reports its work to an InterruptPoll, which calls the hook
// once enough time has passed since its last call, so that a run of many cheap operations pays a
// clock read now and then and the hook runs a few times a second at most.
#pragma once

#include <chrono>
#include <cstdint>

namespace talvek {

// Checks for an interrupt and throws to stop the run; returns when there is none. Called from
// whichever thread runs the program, outside any parallel region.
using InterruptHook = void (*)();

// Installs the hook of every later run (nullptr: none). Returns the previous one.
InterruptHook set_interrupt_hook(InterruptHook hook);

class InterruptPoll {
 public:
  // After an operation over `amplitudes` amplitudes (the size of the state it went over).
  void after(uint64_t amplitudes) {
    work_ += amplitudes + kWorkPerOperation;
    if (work_ >= kWorkBetweenClockReads) poll();
  }

 private:
  // An operation's fixed cost, in amplitudes: a run of many operations on a tiny state still
  // reaches the clock.
  static constexpr uint64_t kWorkPerOperation = 64;
  // About a millisecond of work on one core.
  static constexpr uint64_t kWorkBetweenClockReads = uint64_t(1) << 20;
  void poll();

  uint64_t work_ = 0;
  std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
};

}  // namespace talvek
