#pragma once
// A capture stream whose capture work runs on a worker of its own: the
// pattern every real backend follows. The backend supplies a Core with
// setUp() and run(); this class owns the worker and keeps the stream's
// promises (no call reaches the output or the delegate after destruction).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/capture.h"

namespace sp::capture {

// What a backend's capture work knows of its stream. A backend derives from
// it and adds:
// - setUp(): connects and prepares; an error is the start's error;
// - run(stop): captures until `stop` is requested (wake a blocking wait with
//   a std::stop_callback) or until it has called stop() itself.
struct StreamCore {
  virtual ~StreamCore() = default;
  virtual std::optional<Error> setUp() = 0;
  virtual void run(std::stop_token stop) = 0;

  // Hands a sample to the output on its queue. Samples still queued when the
  // stream goes are dropped.
  void deliver(media::SampleBuffer sample, OutputType type) {
    queue->post([this, sample = std::move(sample), type] {
      if (!gone.stop_requested()) output->didOutputSampleBuffer(*stream, sample, type);
    });
  }
  // The minimum frame interval in nanoseconds (1/60 s when it is not valid).
  int64_t frameInterval() const {
    const media::Time& fi = config.minimumFrameInterval;
    if (!(fi.flags & media::Time::kValid) || fi.value <= 0 || fi.timescale <= 0) return 1000000000 / 60;
    return std::max<int64_t>(1, int64_t(double(fi.value) * 1e9 / fi.timescale));
  }
  // Reports that the stream has stopped; run() returns right after.
  void stop(const std::string& description) { delegate->didStopWithError(*stream, Error{description}); }

  Filter filter;
  Configuration config;
  StreamDelegate* delegate = nullptr;
  Stream* stream = nullptr;
  StreamOutput* output = nullptr;
  std::shared_ptr<Worker> queue;  // where samples go
  std::stop_token gone;           // requested once the stream is being destroyed
};

template <class Core>
class ThreadedStream : public Stream {
 public:
  // `coreArgs` go to the Core's constructor.
  template <class... CoreArgs>
  ThreadedStream(const Filter& filter, const Configuration& config, StreamDelegate& delegate, OutputType type,
                 CoreArgs&&... coreArgs)
      : core_(std::forward<CoreArgs>(coreArgs)...), type_(type) {
    core_.filter = filter;
    core_.config = config;
    core_.delegate = &delegate;
    core_.stream = this;
    core_.gone = worker_->stopToken();
  }

  ~ThreadedStream() override {
    worker_.reset();  // asks run() to stop and waits for it
    if (core_.queue) core_.queue->drain();  // a delivery in progress finishes; the rest are dropped
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type, std::shared_ptr<Worker> queue) override {
    if (type != type_) {
      return Error{type_ == OutputType::screen ? "this stream delivers pictures only" : "this stream delivers sound only"};
    }
    core_.output = &output;
    core_.queue = std::move(queue);
    return std::nullopt;
  }

  void startCapture(std::function<void(std::optional<Error>)> done) override {
    if (!core_.output) {
      done(Error{"the stream has no output"});
      return;
    }
    worker_->post([this, done = std::move(done)] {
      auto error = core_.setUp();
      done(error);
      if (!error) core_.run(core_.gone);
    });
  }

 private:
  Core core_;
  OutputType type_;
  std::optional<Worker> worker_{std::in_place, Core::kThreadName};  // last: goes first
};

}  // namespace sp::capture
