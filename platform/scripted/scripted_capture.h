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
  // Delivered in order on the output's queue.
  std::vector<media::SampleBuffer> samples;
  // Then this many made-up 420v pictures of the configured size, complete,
  // `frameGap` apart, with presentation times counted in the frame interval.
  int syntheticFrames = 0;
  std::chrono::milliseconds frameGap{0};
  // Then these stops, one after the other on a thread of the service, once
  // every sample above has been handled. Stops listed together are already in
  // flight: all of them arrive even when the first one lets go of the stream.
  std::vector<cap::Error> stops;
};

struct Script {
  // The answer to each content request in turn; the last one repeats.
  struct Answer {
    std::optional<cap::Content> content;
    std::optional<cap::Error> error;
  };
  std::vector<Answer> answers;
  uint32_t mainDisplayID = 1;
  bool hasPointPixelScale = true;
  float pointPixelScale = 1.0f;  // of every window filter
  std::optional<cap::Error> outputError;
  std::optional<cap::Error> startError;
  std::vector<StreamScript> streams;  // the i-th stream started plays streams[i]
};

// A picture of the given size whose contents move with `index`.
media::PixelBuffer syntheticPicture(int32_t width, int32_t height, int index);

class ScriptedService : public cap::CaptureService {
 public:
  explicit ScriptedService(Script script);
  ~ScriptedService() override;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(std::optional<cap::Content>, std::optional<cap::Error>)> done) override;
  uint32_t mainDisplayID() override { return script_.mainDisplayID; }
  bool hasPointPixelScale() override { return script_.hasPointPixelScale; }
  cap::Filter displayFilter(const cap::Display& display, std::vector<cap::Application> excludedApplications,
                            std::vector<cap::Window> excludedWindows) override;
  cap::Filter windowFilter(const cap::Window& window) override;
  std::unique_ptr<cap::Stream> makeStream(const cap::Filter& filter, const cap::Configuration& configuration,
                                          cap::StreamDelegate& delegate) override;

  // What the tool asked for, in order.
  struct Made {
    cap::Filter filter;
    cap::Configuration configuration;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Made> streamsMade() const;
  // When each scripted stop was reported.
  std::vector<std::chrono::steady_clock::time_point> stopTimes() const;
  int contentRequests() const;
  int streamsStarted() const;
  // Waits until `n` streams have started and played their script out.
  bool waitPlayed(int n, std::chrono::milliseconds timeout);

 private:
  friend class ScriptedStream;
  void played();

  Script script_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Made> made_;
  std::vector<std::chrono::steady_clock::time_point> stops_;
  int requests_ = 0;
  int started_ = 0;
  int played_ = 0;
  int active_ = 0;  // players still running
  Tasks threads_;  // the service's own threads; last member, so joined first
};

}  // namespace sp::scripted
