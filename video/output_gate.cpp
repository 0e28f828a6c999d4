/*
 * Keeps the last leaving times in a ring, one slot for each unit a second may hold, and admits a
 * unit no sooner than a second after the oldest.
 */
#include "video/output_gate.h"

#include <algorithm>

namespace sp::video {

OutputGate::OutputGate(int64_t perSecond) {
  if (perSecond > 0 && perSecond <= kMostKept) went_.resize(size_t(perSecond));
}

OutputGate::Clock::time_point OutputGate::admit(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (went_.empty()) return now;
  const Clock::time_point at = nextLocked(now);
  went_[head_] = at;
  head_ = (head_ + 1) % went_.size();
  count_ = std::min(count_ + 1, went_.size());
  return at;
}

OutputGate::Clock::time_point OutputGate::next(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  return nextLocked(now);
}

OutputGate::Clock::time_point OutputGate::nextLocked(Clock::time_point now) const {
  if (went_.empty() || count_ < went_.size()) return now;
  // With two a second and units gone at 0 and 100 ms, one ready at 200 ms gets 1000 ms.
  return std::max(now, went_[head_] + std::chrono::seconds(1));
}

}  // namespace sp::video
