#pragma once
// A compression session that compresses nothing: it logs what it is given,
// for tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/compression.h"

namespace sp::scripted {

class SessionLog {
 public:
  struct Frame {
    const media::PixelBuffer* image;
    media::Time pts;
    media::Time duration;
    bool forceKeyFrame;
    int session;  // index of the session that took it, in creation order
  };

  // A factory whose sessions log here; none are made while `refuse` is set.
  h264::SessionFactory factory(bool refuse = false);

  std::vector<h264::SessionConfig> configs() const;
  std::vector<Frame> frames() const;
  bool waitFrames(size_t n, std::chrono::milliseconds timeout);

 private:
  friend class LoggingSession;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<h264::SessionConfig> configs_;
  std::vector<Frame> frames_;
};

}  // namespace sp::scripted
