#include "platform/scripted/scripted_capture.h"

#include <future>
#include <thread>

namespace sp::scripted {

media::PixelBuffer syntheticPicture(int32_t width, int32_t height, int index) {
  auto p = media::PixelBuffer::make420v(width, height);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = p.planes[0] + size_t(y) * size_t(p.strides[0]);
    for (int32_t x = 0; x < width; ++x) row[x] = uint8_t(16 + ((x + y + index * 4) & 0x7F));
  }
  int32_t ch = (height + 1) / 2;
  for (int32_t y = 0; y < ch; ++y) {
    uint8_t* row = p.planes[1] + size_t(y) * size_t(p.strides[1]);
    for (int32_t x = 0; x < p.strides[1]; x += 2) {
      row[x] = uint8_t(128 + ((x / 2 + index) & 0x1F));
      row[x + 1] = uint8_t(128 - ((y + index) & 0x1F));
    }
  }
  return p;
}

// Shared between a stream and the thread that plays its script, so that the
// thread can go on when a stop lets go of the stream.
struct StreamState {
  // What callbacks receive as their stream: nothing reads it.
  struct Handle : cap::Stream {
    std::optional<cap::Error> addStreamOutput(cap::StreamOutput&, cap::OutputType,
                                              std::shared_ptr<SerialQueue>) override {
      return std::nullopt;
    }
    void startCapture(std::function<void(std::optional<cap::Error>)>) override {}
  } handle;
  ScriptedService* service;
  cap::StreamDelegate* delegate;
  cap::Configuration configuration;
  cap::StreamOutput* output = nullptr;
  cap::OutputType type = cap::OutputType::screen;
  std::shared_ptr<SerialQueue> queue;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool playing = false;
  std::thread::id player;
};

class ScriptedStream : public cap::Stream {
 public:
  ScriptedStream(std::shared_ptr<StreamState> state, StreamScript script)
      : state_(std::move(state)), script_(std::move(script)) {}

  ~ScriptedStream() override {
    // Waits for the player, unless the player is the one letting go.
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->closed = true;
    if (state_->player == std::this_thread::get_id()) return;
    state_->cv.wait(lock, [&] { return !state_->playing; });
  }

  std::optional<cap::Error> addStreamOutput(cap::StreamOutput& output, cap::OutputType type,
                                            std::shared_ptr<SerialQueue> queue) override {
    ScriptedService& service = *state_->service;
    if (service.script_.outputError) return service.script_.outputError;
    state_->output = &output;
    state_->type = type;
    state_->queue = std::move(queue);
    return std::nullopt;
  }

  void startCapture(std::function<void(std::optional<cap::Error>)> done) override {
    ScriptedService& service = *state_->service;
    if (service.script_.startError) {
      service.threads_.spawn([done, e = *service.script_.startError] { done(e); });
      return;
    }
    {
      std::lock_guard<std::mutex> lock(service.mu_);
      ++service.started_;
      ++service.active_;
    }
    service.threads_.spawn([done] { done(std::nullopt); });
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->playing = true;
    std::thread player([state = state_, script = std::move(script_)]() mutable {
      play(state, std::move(script));
      std::lock_guard<std::mutex> lock(state->mu);
      state->playing = false;
      state->cv.notify_all();
    });
    state_->player = player.get_id();
    player.detach();
  }

 private:
  static bool closed(StreamState& s) {
    std::lock_guard<std::mutex> lock(s.mu);
    return s.closed;
  }

  static void deliver(const std::shared_ptr<StreamState>& s, media::SampleBuffer sample) {
    s->queue->async([s, sample = std::move(sample)] {
      if (closed(*s)) return;
      s->output->didOutputSampleBuffer(s->handle, sample, s->type);
    });
  }

  static void play(std::shared_ptr<StreamState> s, StreamScript script) {
    if (s->output) {
      for (auto& sample : script.samples) deliver(s, std::move(sample));
      const auto& c = s->configuration;
      for (int i = 0; i < script.syntheticFrames && !closed(*s); ++i) {
        if (script.frameGap.count() > 0) std::this_thread::sleep_for(script.frameGap);
        media::SampleBuffer sample;
        sample.image = std::make_shared<media::PixelBuffer>(
            syntheticPicture(int32_t(c.width), int32_t(c.height), i));
        sample.attachments = media::AttachmentsArray{{{media::kFrameStatus, int64_t(0)}}};
        sample.pts = media::Time{i * c.minimumFrameInterval.value, c.minimumFrameInterval.timescale,
                                 media::Time::kValid, 0};
        deliver(s, std::move(sample));
      }
      std::promise<void> drained;
      s->queue->async([&drained] { drained.set_value(); });
      drained.get_future().wait();
    }
    for (const auto& stop : script.stops) {
      {
        std::lock_guard<std::mutex> lock(s->service->mu_);
        s->service->stops_.push_back(std::chrono::steady_clock::now());
      }
      s->delegate->didStopWithError(s->handle, stop);
    }
    s->service->played();
  }

  std::shared_ptr<StreamState> state_;
  StreamScript script_;
};

ScriptedService::ScriptedService(Script script) : script_(std::move(script)) {}

ScriptedService::~ScriptedService() {
  // A player that a stop let go of runs on by itself: wait for it.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
}

void ScriptedService::getShareableContent(
    bool, bool, std::function<void(std::optional<cap::Content>, std::optional<cap::Error>)> done) {
  Script::Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!script_.answers.empty()) {
      size_t i = std::min(size_t(requests_), script_.answers.size() - 1);
      answer = script_.answers[i];
    }
    ++requests_;
  }
  threads_.spawn([done = std::move(done), answer = std::move(answer)] { done(answer.content, answer.error); });
}

cap::Filter ScriptedService::displayFilter(const cap::Display& display, std::vector<cap::Application> apps,
                                           std::vector<cap::Window> windows) {
  return cap::Filter::forDisplay(display, std::move(apps), std::move(windows), 2.0f);
}

cap::Filter ScriptedService::windowFilter(const cap::Window& window) {
  return cap::Filter::forWindow(window, script_.pointPixelScale);
}

std::unique_ptr<cap::Stream> ScriptedService::makeStream(const cap::Filter& filter,
                                                         const cap::Configuration& configuration,
                                                         cap::StreamDelegate& delegate) {
  StreamScript script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (made_.size() < script_.streams.size()) script = script_.streams[made_.size()];
    made_.push_back(Made{filter, configuration, std::chrono::steady_clock::now()});
  }
  auto state = std::make_shared<StreamState>();
  state->service = this;
  state->delegate = &delegate;
  state->configuration = configuration;
  return std::make_unique<ScriptedStream>(std::move(state), std::move(script));
}

std::vector<ScriptedService::Made> ScriptedService::streamsMade() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

std::vector<std::chrono::steady_clock::time_point> ScriptedService::stopTimes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stops_;
}

int ScriptedService::contentRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

int ScriptedService::streamsStarted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void ScriptedService::played() {
  std::lock_guard<std::mutex> lock(mu_);
  ++played_;
  --active_;
  cv_.notify_all();  // under the lock: the service may go once it is released
}

bool ScriptedService::waitPlayed(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return played_ >= n; });
}

}  // namespace sp::scripted
