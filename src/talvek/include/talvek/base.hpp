// What every layer of the framework uses: memory checks before large allocations, the sampling
// generator, and the text of numbers.
#pragma once

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <utility>

namespace talvek {

// Raised where a run or a result would need more memory than the machine can give; pybind11
// turns any std::bad_alloc into MemoryError with this text.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override;

 private:
  std::string message_;
};

// Bytes available for a new allocation: the system's MemAvailable, or less where a memory cgroup
// (v1 or v2) of this process or its address-space limit leaves less room. Used to refuse runs
// that cannot fit.
uint64_t available_memory();

// The room the address-space limit (RLIMIT_AS, `ulimit -v`) leaves: the limit less the process's
// current virtual size, UINT64_MAX when there is no limit. Every mapping counts against it, touched
// or not, so a run can fail here long before physical memory runs short.
uint64_t address_space_headroom();

// The room the memory cgroups named in `self_cgroup` (a /proc/<pid>/cgroup file) leave under the
// cgroup file systems mounted at `cgroup_root`, UINT64_MAX when none has a limit.
uint64_t cgroup_headroom(const std::string& self_cgroup, const std::string& cgroup_root);

// Throws OutOfMemory unless `bytes` more can be allocated; `what` describes the need.
void check_allocation(double bytes, const std::string& what);

// The calling thread's sampling generator (mt19937_64), seeded from the system unless seed_rng
// is called on that thread.
std::mt19937_64& rng();
void seed_rng(uint64_t seed);
double uniform01();

// The shortest decimal text that reads back as exactly `x` ("0.5", "3.141592653589793", "1e-05").
std::string number_text(double x);

// A count held in a double: its digits below 2^53, where doubles count exactly; beyond, in the
// shortest scientific form ("1.8446744073709552e+19"), as Python writes such a float.
std::string count_text(double count);

}  // namespace talvek
