#include "platform/scripted/scripted_compression.h"

namespace sp::scripted {

class RecordingSession : public h264::Session {
 public:
  RecordingSession(SessionRecorder* recorder, int index) : recorder_(recorder), index_(index) {}
  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time duration,
                   bool forceKeyFrame, h264::OutputHandler) override {
    {
      std::lock_guard<std::mutex> lock(recorder_->mu_);
      recorder_->frames_.push_back({image.get(), pts, duration, forceKeyFrame, index_});
    }
    recorder_->cv_.notify_all();
  }

 private:
  SessionRecorder* recorder_;
  int index_;
};

h264::SessionFactory SessionRecorder::factory(bool refuse) {
  return [this, refuse](const h264::SessionConfig& c) -> std::unique_ptr<h264::Session> {
    std::lock_guard<std::mutex> lock(mu_);
    configs_.push_back(c);
    if (refuse) return nullptr;
    return std::make_unique<RecordingSession>(this, int(configs_.size()) - 1);
  };
}

std::vector<h264::SessionConfig> SessionRecorder::configs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return configs_;
}

std::vector<SessionRecorder::Frame> SessionRecorder::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

bool SessionRecorder::waitFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

}  // namespace sp::scripted
