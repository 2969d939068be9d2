#include "talvek/base.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace talvek {

const char* OutOfMemory::what() const noexcept { return message_.c_str(); }

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(1) << 32;
}

void check_allocation(double bytes, const std::string& what) {
  if (bytes < double(uint64_t(1) << 26)) return;  // small requests always fit; skip the system query
  const double available = double(available_memory());
  if (bytes > available * 0.9) {
    std::ostringstream msg;
    msg.precision(3);
    msg << what << " needs " << bytes / double(1 << 30) << " GiB, but only "
        << available / double(1 << 30) << " GiB of memory are available";
    throw OutOfMemory(msg.str());
  }
}

std::mt19937_64& rng() {
  // One per thread: runs release the GIL, so Python threads may sample at the same time.
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

void seed_rng(uint64_t seed) { rng().seed(seed); }

double uniform01() { return double(rng()() >> 11) * 0x1.0p-53; }

std::string number_text(double x) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

}  // namespace talvek
