#include "platform/scripted/scripted_compression.h"

namespace sp::scripted {

class LoggingSession : public h264::Session {
 public:
  LoggingSession(SessionLog& log, int index) : log_(log), index_(index) {}
  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                   bool forceKeyFrame, h264::OutputHandler) override {
    {
      std::lock_guard<std::mutex> lock(log_.mu_);
      log_.frames_.push_back({image.get(), pts, duration, forceKeyFrame, index_});
    }
    log_.cv_.notify_all();
  }

 private:
  SessionLog& log_;
  int index_;
};

h264::SessionFactory SessionLog::factory(bool refuse) {
  return [this, refuse](const h264::SessionConfig& c) -> std::unique_ptr<h264::Session> {
    std::lock_guard<std::mutex> lock(mu_);
    configs_.push_back(c);
    if (refuse) return nullptr;
    return std::make_unique<LoggingSession>(*this, int(configs_.size()) - 1);
  };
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
