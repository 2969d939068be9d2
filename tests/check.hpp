// The one assertion of the core's C++ tests: a failure names what failed and ends the test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::exit(1);
}
