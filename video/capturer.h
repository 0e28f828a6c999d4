#pragma once
// The tool's one capture object: starts a stream on the chosen display or
// window, takes its frames to the current encoder, and restarts it when it
// stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/dispatch.h"
#include "common/io.h"
#include "platform/capture.h"
#include "platform/compression.h"
#include "video/annexb.h"
#include "video/encoder.h"
#include "video/settings.h"
#include "video/size.h"

namespace sp::video {

// Whether a sample goes to the encoder: a valid screen sample with a picture
// whose status is absent or 0.
bool shouldEncode(capture::OutputType type, bool valid, bool hasImage, std::optional<int64_t> status);

class Capturer : public capture::StreamOutput,
                 public capture::StreamDelegate,
                 public std::enable_shared_from_this<Capturer> {
 public:
  static constexpr int64_t kStopLimit = 21;
  static constexpr std::chrono::milliseconds kRestartDelay{500};

  struct Env {
    Settings settings;
    capture::CaptureService* service = nullptr;
    h264::SessionFactory sessions;
    const AnnexBWriter* out = nullptr;  // where every encoder writes
    MainQueue* mainQueue = nullptr;     // restarts wait here; stopped streams are let go here
    Worker* starts = nullptr;           // restarts run here, off the main queue, one at a time
  };

  explicit Capturer(Env env) : env_(std::move(env)) {}

  // Brings a stream up, or ends the process with a status line. Blocks until
  // the stream runs; call it off the main queue, one call at a time.
  void start();

  void didOutputSampleBuffer(capture::Stream& stream, const media::SampleBuffer& sample,
                             capture::OutputType type) override;
  void didStopWithError(capture::Stream& stream, const capture::Error& error) override;

  // The current encoder, whole, with a reference of the caller's own.
  std::shared_ptr<Encoder> enc() const;
  int64_t retries() const;

 private:
  struct Target {
    capture::Filter filter;
    __int128 sourceW = 0, sourceH = 0;  // points
    int64_t scale = 1;                  // pixels per point
  };
  Target chooseTarget(const capture::Content& content);
  capture::Configuration configuration(const Target& target, const Encoder& encoder) const;
  // Counts a stop (of `stopped`, let go on the main queue, or of a start
  // that found nothing to capture), says so, and restarts a moment later;
  // ends the tool once there were too many.
  void restartAfter(const std::string& description, std::shared_ptr<capture::Stream> stopped);

  Env env_;
  mutable std::mutex mu_;  // guards the fields below
  std::unique_ptr<capture::Stream> stream_;
  // The stream whose pictures and stop count: the one start() made last,
  // until it stops. It may be starting still (stream_ holds it once started).
  const capture::Stream* current_ = nullptr;
  std::shared_ptr<Encoder> enc_;
  int64_t retries_ = 0;
  // Once the tool ends, closing the capture can make the desktop's side go
  // (a portal backend may fall over as it tears its stream down): that is
  // no stop to report or restart from.
  bool ending_ = false;
  BeforeExit markEnding_{[this] {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }};
};

}  // namespace sp::video
