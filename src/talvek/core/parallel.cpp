#include "talvek/parallel.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace talvek {

namespace {

// 0 until first read or set; then the count loops use outside a forked child.
std::atomic<int> thread_count{0};
std::atomic<bool> pool_started{false};
// Set in a child process made by fork after its parent started the thread pool. Only the forking
// thread exists in the child, while the OpenMP runtime still counts on its pool: a parallel
// region there would wait forever for threads that are gone.
std::atomic<bool> pool_lost{false};

void after_fork_in_child() {
  if (pool_started.load()) pool_lost.store(true);
}

const bool fork_handler_installed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;

}  // namespace

void note_pool_started() {
  if (!pool_started.load(std::memory_order_relaxed)) pool_started.store(true);
}

int num_threads() {
  if (pool_lost.load(std::memory_order_relaxed)) return 1;
  int n = thread_count.load(std::memory_order_relaxed);
  if (n == 0) {
    int expected = 0;
    thread_count.compare_exchange_strong(expected, omp_get_max_threads());
    n = thread_count.load();
  }
  return n;
}

void set_num_threads(int n) {
  if (n < 1) throw std::invalid_argument("the thread count must be at least 1, not " + std::to_string(n));
  (void)fork_handler_installed;
  thread_count.store(n);
}

}  // namespace talvek
