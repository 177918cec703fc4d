// Helpers the benchmark programs share: wall-clock timing, the median of
// repeated runs, and the "[-r ROUNDS] FILE..." command line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of the values (the upper middle one of an even count), 0 of none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads "[-r ROUNDS] FILE...": sets *rounds (at least 1) when -r is given and
// returns the index of the first file; prints `usage` on standard error and
// returns 0 when no file is named.
inline int parse_rounds(int argc, char *argv[], int *rounds, const char *usage) {
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-r") == 0) {
    *rounds = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "%s\n", usage);
    return 0;
  }
  return first;
}

}  // namespace bench
