/*
 * Plays prepared scripts in place of real capture. The service picks an answer for each content
 * request and a script for each new stream, and records requests, streams and stop times under
 * mu_. A started stream works through its script on player_, passes samples to the output on the
 * queue it was given, and reports stops to its delegate from player_ or as the process ends.
 * Completion handlers run on replies_, except where stops come before the start. Streams hold a
 * reference to the service, so it must outlive them.
 */
#include "platform/scripted/scripted_capture.h"

#include <thread>

#include "common/io.h"

namespace sp::scripted {

// Luma is a diagonal ramp from 16 to 143 that shifts by 4 for each index: the top left pixel is 16
// in picture 0 and 20 in picture 1. The chroma plane interleaves two values, the first from 128 to
// 159, the second from 97 to 128.
media::PixelBuffer syntheticPicture(int32_t width, int32_t height, int index) {
  auto p = media::PixelBuffer::make420v(width, height);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = p.planes[0] + size_t(y) * size_t(p.strides[0]);
    for (int32_t x = 0; x < width; ++x) row[x] = uint8_t(16 + ((x + y + index * 4) & 0x7F));
  }
  // Rounded up so that an odd height keeps its last chroma row: 5 luma rows need 3.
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

// A stream whose script plays on a worker of its own.
class ScriptedStream : public capture::Stream {
 public:
  ScriptedStream(ScriptedService& service, capture::StreamDelegate& delegate, capture::Configuration configuration,
                 StreamScript script)
      : service_(service), delegate_(delegate), configuration_(std::move(configuration)), script_(std::move(script)) {
    // The token is a copy, so tasks still on queue_ can ask it after player_ has been reset.
    gone_ = player_->stopToken();
  }

  // The order matters: with player_ gone the script posts nothing more, and the drain then lets
  // tasks that hold `this` finish while the members still exist.
  ~ScriptedStream() override {
    player_.reset();
    if (queue_) queue_->drain();
  }

  std::optional<capture::Error> addStreamOutput(capture::StreamOutput& output, capture::OutputType type,
                                                std::shared_ptr<Worker> queue) override {
    // On a refusal output_ stays null, and deliverAll() then skips the samples, the pictures and
    // the drain.
    if (service_.script_.outputError) return service_.script_.outputError;
    output_ = &output;
    type_ = type;
    queue_ = std::move(queue);
    return std::nullopt;
  }

  void startCapture(std::function<void(std::optional<capture::Error>)> done) override {
    if (service_.script_.startError) {
      service_.replies_.post([done, e = *service_.script_.startError] { done(e); });
      return;
    }
    if (script_.stopsBeforeStart) {
      player_->post([this, done] {
        reportStops();
        // Without the late reply `done` is never called, yet the stream still counts as played, so
        // waitPlayed() does not hang on it.
        if (!script_.repliesAfterStops) return service_.played();
        done(std::nullopt);
        deliverAll();
        service_.played();
      });
      return;
    }
    // The reply and the script run on different workers, so nothing orders them: a sample may
    // reach the output before `done` is called.
    service_.replies_.post([done] { done(std::nullopt); });
    if (script_.stopsAsTheProcessEnds) atExit_.emplace([this] { reportStops(); });
    player_->post([this] {
      deliverAll();
      if (!script_.stopsAsTheProcessEnds) reportStops();
      service_.played();
    });
  }

 private:
  bool gone() const { return gone_.stop_requested(); }

  void deliver(media::SampleBuffer sample) {
    queue_->post([this, sample = std::move(sample)] {
      // Asked when the task runs, not when it is posted, so samples still queued as the stream
      // goes away are dropped.
      if (!gone()) output_->didOutputSampleBuffer(*this, sample, type_);
    });
  }

  // The samples and pictures of the script, each handled before this returns.
  void deliverAll() {
    if (output_) {
      for (auto& sample : script_.samples) {
        if (script_.frameGap.count() > 0) std::this_thread::sleep_for(script_.frameGap);
        // Moves the sample out of the script, so a stream can play its samples only once.
        deliver(std::move(sample));
      }
      const auto& c = configuration_;
      for (int i = 0; i < script_.syntheticFrames && !gone(); ++i) {
        if (script_.frameGap.count() > 0) std::this_thread::sleep_for(script_.frameGap);
        media::SampleBuffer sample;
        sample.image = std::make_shared<media::PixelBuffer>(syntheticPicture(int32_t(c.width), int32_t(c.height), i));
        sample.frameStatus = int64_t(0);
        // Time comes from the index, not the clock, so frameGap does not affect it: at an interval
        // of 1/30, picture 3 is stamped 3/30.
        sample.pts = media::Time{i * c.minimumFrameInterval.value, c.minimumFrameInterval.timescale,
                                 media::Time::kValid};
        deliver(std::move(sample));
      }
      queue_->drain();
    }
  }

  void reportStops() {
    for (const auto& stop : script_.stops) {
      // Recorded before the delegate hears of it, so stopTimes() already includes this stop when
      // the delegate is called.
      service_.stopping();
      delegate_.didStopWithError(*this, stop);
    }
  }

  ScriptedService& service_;
  capture::StreamDelegate& delegate_;
  capture::Configuration configuration_;
  StreamScript script_;
  capture::StreamOutput* output_ = nullptr;
  capture::OutputType type_ = capture::OutputType::screen;
  std::shared_ptr<Worker> queue_;
  std::stop_token gone_;  // requested once the stream is being destroyed
  std::optional<BeforeExit> atExit_;
  std::optional<Worker> player_{std::in_place, "player"};  // last: goes first
};

ScriptedService::ScriptedService(Script script) : script_(std::move(script)) {}

void ScriptedService::getShareableContent(
    bool, std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)> done) {
  Script::Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The index is held at the last answer: with two answers, requests get 0, 1, 1 and so on. With
    // none, the reply carries neither content nor error.
    if (!script_.answers.empty()) answer = script_.answers[std::min(size_t(requests_), script_.answers.size() - 1)];
    ++requests_;
  }
  if (answer.never) return;
  replies_.post([done = std::move(done), answer = std::move(answer)] { done(answer.content, answer.error); });
}

capture::Filter ScriptedService::displayFilter(const capture::Display& display) {
  return capture::displayFilterAt(display, script_.displayPointPixelScale);
}

capture::Filter ScriptedService::windowFilter(const capture::Window& window) {
  return {.kind = capture::Filter::Kind::window, .window = window, .pointPixelScale = script_.pointPixelScale};
}

std::unique_ptr<capture::Stream> ScriptedService::makeStream(const capture::Filter& filter,
                                                             const capture::Configuration& configuration,
                                                             capture::StreamDelegate& delegate) {
  StreamScript script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number of streams made so far is the index, so this must precede the push_back. Streams
    // beyond the list get an empty script, which delivers nothing and still counts as played once
    // started.
    if (made_.size() < script_.streams.size()) script = script_.streams[made_.size()];
    made_.push_back(Made{filter, configuration, std::chrono::steady_clock::now()});
  }
  return std::make_unique<ScriptedStream>(*this, delegate, configuration, std::move(script));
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

void ScriptedService::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  stops_.push_back(std::chrono::steady_clock::now());
}

void ScriptedService::played() {
  std::lock_guard<std::mutex> lock(mu_);
  ++played_;
  cv_.notify_all();
}

// The count runs over the service's whole life and is never reset, so streams that finished before
// the call count too. False means the timeout came first; a stream refused by startError never
// counts.
bool ScriptedService::waitPlayed(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return played_ >= n; });
}

}  // namespace sp::scripted
