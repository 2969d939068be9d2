#include "talvek/base.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <vector>
#include <sstream>

namespace talvek {

const char* OutOfMemory::what() const noexcept { return message_.c_str(); }

namespace {

constexpr uint64_t kUnlimited = UINT64_MAX;

// The first number of a file ("max", a missing file or other text: none).
std::optional<uint64_t> file_number(const std::string& path) {
  std::ifstream file(path);
  uint64_t value;
  if (file >> value) return value;
  return std::nullopt;
}

// The value of `key` in a memory.stat file, 0 when it is not there.
uint64_t stat_value(const std::string& path, const std::string& key) {
  std::ifstream stat(path);
  std::string name;
  uint64_t value;
  while (stat >> name >> value)
    if (name == key) return value;
  return 0;
}

uint64_t system_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib;
  std::string unit;
  while (meminfo >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(1) << 32;
}

// What one cgroup directory still allows: its limit less its use, the inactive file cache
// counted as free (the kernel reclaims it before it refuses memory).
uint64_t directory_headroom(const std::string& dir, const char* limit_file, const char* usage_file,
                            const char* inactive_key) {
  const std::optional<uint64_t> limit = file_number(dir + "/" + limit_file);
  if (!limit || *limit >= (uint64_t(1) << 62)) return kUnlimited;  // "max", or v1's "no limit"
  const uint64_t usage = file_number(dir + "/" + usage_file).value_or(0);
  const uint64_t inactive = std::min(usage, stat_value(dir + "/memory.stat", inactive_key));
  const uint64_t used = usage - inactive;
  return used < *limit ? *limit - used : 0;
}

}  // namespace

uint64_t cgroup_headroom(const std::string& self_cgroup, const std::string& cgroup_root) {
  uint64_t headroom = kUnlimited;
  std::ifstream lines(self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"; "0::path" is the unified (v2) hierarchy.
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    std::vector<std::string> bases;
    const char *limit_file, *usage_file, *inactive_key;
    if (controllers.empty()) {
      bases = {cgroup_root, cgroup_root + "/unified"};
      limit_file = "memory.max", usage_file = "memory.current", inactive_key = "inactive_file";
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      bases = {cgroup_root + "/memory"};
      limit_file = "memory.limit_in_bytes", usage_file = "memory.usage_in_bytes", inactive_key = "total_inactive_file";
    } else {
      continue;
    }
    // The group and every ancestor: a limit anywhere above binds too. Inside a container the
    // mount shows the container's own group as the root, which the walk reaches last.
    for (;;) {
      for (const std::string& base : bases)
        headroom = std::min(headroom, directory_headroom(base + path, limit_file, usage_file, inactive_key));
      if (path.empty() || path == "/") break;
      const size_t slash = path.find_last_of('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
    }
  }
  return headroom;
}

uint64_t address_space_headroom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  // statm's first number is the virtual size in pages. Without it, the limit alone bounds.
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t mapped = file_number("/proc/self/statm").value_or(0) * uint64_t(page > 0 ? page : 4096);
  return mapped < limit.rlim_cur ? limit.rlim_cur - mapped : 0;
}

uint64_t available_memory() {
  return std::min({system_available(), cgroup_headroom("/proc/self/cgroup", "/sys/fs/cgroup"),
                   address_space_headroom()});
}

void check_allocation(double bytes, const std::string& what) {
  if (bytes < double(uint64_t(1) << 26)) return;  // small requests always fit; skip the system query
  // A margin for what the process allocates besides, and for the memory others take meanwhile.
  constexpr double kUsableShare = 0.9;
  const double available = double(available_memory());
  if (bytes > available * kUsableShare) {
    const double gib = double(1 << 30);
    std::ostringstream msg;
    msg.precision(3);
    msg << what << " needs " << bytes / gib << " GiB, but at most " << available * kUsableShare / gib
        << " GiB may be used (" << kUsableShare * 100 << "% of the " << available / gib << " GiB of memory available)";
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

std::string count_text(double count) {
  if (count < 0x1p53) return std::to_string(uint64_t(count));
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, count, std::chars_format::scientific);
  return std::string(buffer, result.ptr);
}

}  // namespace talvek
