#include "talvek/interrupt.hpp"

#include <atomic>

namespace talvek {
namespace {

std::atomic<InterruptHook> installed_hook{nullptr};

// The hook takes the interpreter's lock, which other threads may hold for a while: ten checks a
// second answer an interrupt in time without making a run wait on it often.
constexpr std::chrono::milliseconds kCheckInterval(100);

}  // namespace

InterruptHook set_interrupt_hook(InterruptHook hook) { return installed_hook.exchange(hook); }

void InterruptPoll::poll() {
  work_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kCheckInterval) return;
  last_check_ = now;
  if (InterruptHook hook = installed_hook.load()) hook();
}

}  // namespace talvek
