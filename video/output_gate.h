#pragma once
// At most `perSecond` units leave in any second, as a host counts them when
// they arrive. Pictures reach the session at least an interval apart (bar
// a change right after a picture of the still screen, which the encoder
// holds to `perSecond` in any second with a gate of its own), but one that
// codes quickly after one that coded slowly comes out closer than that: a
// unit that would make one too many waits until the oldest of the last
// `perSecond` is a second old.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sp::video {

class OutputGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutputGate(int64_t perSecond);

  // When a unit ready at `now` may go (`now` or later); it counts as gone
  // then.
  Clock::time_point admit(Clock::time_point now);

  // When one would go, counting nothing.
  Clock::time_point next(Clock::time_point now) const;

 private:
  // Above this many a second nothing waits (no session comes near it).
  static constexpr int64_t kMostKept = 1000;

  Clock::time_point nextLocked(Clock::time_point now) const;  // under mu_

  mutable std::mutex mu_;
  std::vector<Clock::time_point> went_;  // the last ones, as many as a second holds
  size_t head_ = 0;                      // where the next goes: the oldest, once all are used
  size_t count_ = 0;
};

}  // namespace sp::video
