#pragma once
// A capture service that plays a script: given content, given refusals, and
// streams that deliver given samples and then stop with given errors. For
// tests; it touches no screen.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace sp::scripted {

// What one stream does once started.
struct StreamScript {
  // Delivered in order on the output's queue, `frameGap` apart.
  std::vector<media::SampleBuffer> samples;
  // Then this many made-up 420v pictures of the configured size, complete,
  // `frameGap` apart, with presentation times counted in the frame interval.
  int syntheticFrames = 0;
  std::chrono::milliseconds frameGap{0};
  // Then these stops, one after the other on a thread of the service, once
  // every sample above has been handled. Stops listed together are already in
  // flight: all of them arrive even when the first one lets go of the stream.
  std::vector<capture::Error> stops;
  // Report the stops before the start's completion, which then never comes;
  // with `repliesAfterStops` it comes right after them, and the samples and
  // pictures above follow it (a stream that still delivers once stopped).
  bool stopsBeforeStart = false;
  bool repliesAfterStops = false;
  // Report the stops as the process ends (on its way out, through
  // exitWhole), not after the samples: a desktop's side may go as the
  // capture is closed.
  bool stopsAsTheProcessEnds = false;
};

struct Script {
  // The answer to each content request in turn; the last one repeats.
  struct Answer {
    std::optional<capture::Content> content;
    std::optional<capture::Error> error;
    bool never = false;  // the request is never answered
  };
  std::vector<Answer> answers;
  uint32_t mainDisplayID = 1;
  bool hasPointPixelScale = true;
  float pointPixelScale = 1.0f;         // of every window filter
  float displayPointPixelScale = 2.0f;  // of every display filter
  std::optional<capture::Error> outputError;
  std::optional<capture::Error> startError;
  std::vector<StreamScript> streams;  // the i-th stream made plays streams[i]
};

// A picture of the given size whose contents move with `index`.
media::PixelBuffer syntheticPicture(int32_t width, int32_t height, int index);

class ScriptedService : public capture::CaptureService {
 public:
  explicit ScriptedService(Script script);

  void getShareableContent(bool onScreenWindowsOnly,
                           std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)> done)
      override;
  uint32_t mainDisplayID() override { return script_.mainDisplayID; }
  bool hasPointPixelScale() override { return script_.hasPointPixelScale; }
  capture::Filter displayFilter(const capture::Display& display) override;
  capture::Filter windowFilter(const capture::Window& window) override;
  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override;

  // What the tool asked for, in order.
  struct Made {
    capture::Filter filter;
    capture::Configuration configuration;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Made> streamsMade() const;
  // When each scripted stop was reported.
  std::vector<std::chrono::steady_clock::time_point> stopTimes() const;
  int contentRequests() const;
  // Waits until `n` streams have started and played their script out.
  bool waitPlayed(int n, std::chrono::milliseconds timeout);

 private:
  friend class ScriptedStream;
  void stopping();
  void played();

  Script script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Made> made_;
  std::vector<std::chrono::steady_clock::time_point> stops_;
  int requests_ = 0;
  int played_ = 0;
  Worker replies_{"scripted"};  // completion handlers; last member, so it goes first
};

}  // namespace sp::scripted
