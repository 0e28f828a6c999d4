#pragma once
#include <time.h>

#include <cstdint>

namespace sp {

// CLOCK_MONOTONIC in nanoseconds: the clock of every capture time stamp.
inline int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace sp
