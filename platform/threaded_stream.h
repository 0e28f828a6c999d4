#pragma once
// A capture stream whose work runs on a thread of its own, over a state that
// the stream and the thread share, so that the thread can finish by itself
// when a stop lets go of the stream from that very thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/capture.h"

namespace sp::cap {

// What a backend's shared state holds for the stream; the backend adds
// setUp() (an error ends the start) and run() (until stopping()), and may
// override wake() to interrupt run().
struct StreamState {
  virtual ~StreamState() = default;
  virtual std::optional<Error> setUp() = 0;
  virtual void run() = 0;
  virtual void wake() {}

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stopping_;
  }
  // Marks the stream stopped and tells the delegate, once.
  void stop(const std::string& description) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping_) return;
      stopping_ = true;
    }
    delegate->didStopWithError(*stream, Error{description});
  }

  Filter filter;
  Configuration config;
  StreamDelegate* delegate = nullptr;
  Stream* stream = nullptr;
  StreamOutput* output = nullptr;
  std::shared_ptr<SerialQueue> queue;
  std::mutex mu;
  bool stopping_ = false;  // guarded by mu
};

template <class State>
class ThreadedStream : public Stream {
 public:
  ThreadedStream(const Filter& filter, const Configuration& config, StreamDelegate& delegate, OutputType type)
      : state_(std::make_shared<State>()), type_(type) {
    state_->filter = filter;
    state_->config = config;
    state_->delegate = &delegate;
    state_->stream = this;
  }

  ~ThreadedStream() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stopping_ = true;
    }
    state_->wake();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a stop let go of us from our own thread: it ends by itself
      } else {
        thread_.join();
      }
    }
    // A delivery already running on the output's queue finishes before we go.
    if (state_->queue && !state_->queue->isCurrent()) {
      std::mutex m;
      std::condition_variable cv;
      bool drained = false;
      state_->queue->async([&] {
        std::lock_guard<std::mutex> lock(m);
        drained = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return drained; });
    }
  }

  std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                       std::shared_ptr<SerialQueue> queue) override {
    if (type != type_) return Error{type_ == OutputType::screen ? "this stream delivers pictures only"
                                                                : "this stream delivers sound only"};
    state_->output = &output;
    state_->queue = std::move(queue);
    return std::nullopt;
  }

  void startCapture(std::function<void(std::optional<Error>)> done) override {
    if (!state_->output) {
      done(Error{"the stream has no output"});
      return;
    }
    thread_ = std::thread([s = state_, done = std::move(done)] {
      auto error = s->setUp();
      done(error);
      if (!error) s->run();
    });
  }

 private:
  std::shared_ptr<State> state_;
  OutputType type_;
  std::thread thread_;
};

}  // namespace sp::cap
