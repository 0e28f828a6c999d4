/*
 * Stands in for an encoder: sessions from the factory log each picture in a shared SessionLog and
 * let the test's answer function decide the result. The sessions refer to the log, which therefore
 * has to outlive them.
 */
#include "platform/scripted/scripted_compression.h"

namespace sp::scripted {

class LoggingSession : public h264::Session {
 public:
  LoggingSession(SessionLog& log, int index) : log_(log), index_(index) {}
  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                   h264::FrameOptions options, h264::OutputHandler handler) override {
    std::optional<bool> refinable;
    {
      std::lock_guard<std::mutex> lock(log_.mu_);
      // Only the picture's address is kept, which doesn't keep the picture alive.
      log_.frames_.push_back({image.get(), pts, duration, options, index_, std::chrono::steady_clock::now()});
      // Runs with the log's mutex held, so an answer function that calls frames() or configs()
      // would deadlock.
      if (log_.answer_) refinable = log_.answer_(log_.frames_);
    }
    log_.cv_.notify_all();
    if (!refinable) return;
    media::CompressedSample sample{!options.forceKeyFrame, std::nullopt, std::vector<uint8_t>{}};
    // Called on the caller's thread after the lock is released, so the handler may read the log.
    handler({0, &sample, *refinable});
  }

 private:
  SessionLog& log_;
  int index_;
};

h264::SessionFactory SessionLog::factory(bool refuse) {
  return [this, refuse](const h264::SessionConfig& c) -> std::unique_ptr<h264::Session> {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged even when refused, so a session's index is its position in configs().
    configs_.push_back(c);
    if (refuse) return nullptr;
    return std::make_unique<LoggingSession>(*this, int(configs_.size()) - 1);
  };
}

void SessionLog::answer(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(a);
}

std::vector<h264::SessionConfig> SessionLog::configs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configs_;
}

std::vector<SessionLog::Frame> SessionLog::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

bool SessionLog::waitFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

}  // namespace sp::scripted
