#pragma once
// The capture service: what can be captured, and streams of pictures or
// sound from it. Each backend, a folder beside this file, implements
// CaptureService; the tools see nothing else of it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dispatch.h"
#include "platform/media.h"

namespace sp::capture {

struct Error {
  std::string description;  // shown to the user as it is
  // What was captured before may come back (a desktop service restarting):
  // a stop of capture, to be tried again, rather than its end.
  bool retry = false;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Display {
  uint32_t displayID = 0;
  int64_t width = 0;   // points
  int64_t height = 0;  // points
  std::string name;    // the backend's own name for it (an output, a monitor)
  int64_t x = 0;       // points, where it sits on the whole screen
  int64_t y = 0;
};

struct Window {
  uint32_t windowID = 0;
  Rect frame;  // points, in the coordinates of the whole screen
};

// What can be captured now.
struct Content {
  std::vector<Display> displays;
  std::vector<Window> windows;  // on-screen windows only
};

// What one stream captures.
struct Filter {
  enum class Kind { display, window } kind = Kind::display;
  Display display;               // Kind::display
  Window window;                 // Kind::window: that window alone
  float pointPixelScale = 1.0f;  // pixels per point of the source
};

// A filter for a whole display, or for one window alone, at `pointPixelScale`.
inline Filter displayFilterAt(const Display& display, float pointPixelScale) {
  return {.kind = Filter::Kind::display, .display = display, .pointPixelScale = pointPixelScale};
}
inline Filter windowFilterAt(const Window& window, float pointPixelScale) {
  return {.kind = Filter::Kind::window, .window = window, .pointPixelScale = pointPixelScale};
}

// How one stream captures: pictures (420v, of the fields before `sound`), or
// with `sound` set, the filter's sound instead.
struct Configuration {
  int64_t width = 0;  // pixels delivered
  int64_t height = 0;
  std::optional<Rect> sourceRect;  // points, within the source
  media::Time minimumFrameInterval{1, 60, media::Time::kValid};
  bool showsCursor = true;
  int32_t queueDepth = 3;  // pictures the stream may have out at once

  struct Sound {
    int32_t sampleRate = 48000;  // frames a second, planar 32-bit float
    int32_t channelCount = 2;
  };
  std::optional<Sound> sound;
};

enum class OutputType : int64_t { screen = 0, audio = 1 };

class Stream;

// Receives a stream's samples, one call at a time on the worker given with it.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(Stream& stream, const media::SampleBuffer& sample, OutputType type) = 0;
};

// Told when a stream stops because of an error, on a thread of the service
// (possibly the stream's own: whoever holds the stream then lets it go on the
// main queue, never from inside this call).
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void didStopWithError(Stream& stream, const Error& error) = 0;
};

// A capture stream. It calls its output and delegate until it is destroyed;
// both must outlive it. Destroying it stops capture, and no call reaches the
// output or the delegate after the destructor has returned.
class Stream {
 public:
  virtual ~Stream() = default;
  // Registers `output` for samples of `type`, delivered on `queue`, which the
  // stream keeps. An error when the stream refuses.
  virtual std::optional<Error> addStreamOutput(StreamOutput& output, OutputType type,
                                               std::shared_ptr<Worker> queue) = 0;
  // Starts capture; `done` is called once, on a thread of the service.
  virtual void startCapture(std::function<void(std::optional<Error>)> done) = 0;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // Calls `done` once, on a thread of the service, with content or an error.
  virtual void getShareableContent(bool onScreenWindowsOnly,
                                   std::function<void(std::optional<Content>, std::optional<Error>)> done) = 0;
  // The identifier of the main display.
  virtual uint32_t mainDisplayID() = 0;
  // Whether filters report their own pointPixelScale; when not, callers
  // assume 2 pixels per point.
  virtual bool hasPointPixelScale() = 0;
  // A filter for a whole display, or for one window alone, with its
  // pointPixelScale filled in.
  virtual Filter displayFilter(const Display& display) = 0;
  virtual Filter windowFilter(const Window& window) = 0;
  virtual std::unique_ptr<Stream> makeStream(const Filter& filter, const Configuration& configuration,
                                             StreamDelegate& delegate) = 0;
};

}  // namespace sp::capture
