#pragma once
// A compression session that compresses nothing: it logs what it is given
// and answers as a test says, for tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/compression.h"

namespace sp::scripted {

class SessionLog {
 public:
  struct Frame {
    const media::PixelBuffer* image;
    media::Time pts;
    media::Time duration;
    h264::FrameOptions options;
    int session;  // index of the session that took it, in creation order
    std::chrono::steady_clock::time_point at;  // when it was handed over
  };

  // How the sessions answer each picture: whether it can be refined still,
  // given the frames so far (the new one last); none: no answer at all.
  using Answer = std::function<std::optional<bool>(const std::vector<Frame>& frames)>;

  // A factory whose sessions log here; none are made while `refuse` is set.
  h264::SessionFactory factory(bool refuse = false);
  void answer(Answer a);

  std::vector<h264::SessionConfig> configs() const;
  std::vector<Frame> frames() const;
  bool waitFrames(size_t n, std::chrono::milliseconds timeout);

 private:
  friend class LoggingSession;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<h264::SessionConfig> configs_;
  std::vector<Frame> frames_;
  Answer answer_;
};

}  // namespace sp::scripted
