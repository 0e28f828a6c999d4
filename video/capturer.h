#pragma once
// The tool's one capture object: starts a stream on the chosen display or
// window, takes its frames to the current encoder, and restarts it when it
// stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/dispatch.h"
#include "platform/capture.h"
#include "platform/compression.h"
#include "video/encoder.h"
#include "video/settings.h"

namespace sp::video {

// The capture size worked out by start. Values are exact (wider than 64 bits
// where nonsense settings make them large); `out` is usable only when both
// sides are positive and fit 32 bits.
struct CaptureSize {
  __int128 sourceW = 0, sourceH = 0;  // points (the window's height less cropTop)
  __int128 outW = 0, outH = 0;        // pixels, even
  std::string line() const;          // "size sourceW sourceH outW outH"
};

// Pixels from points at `scale`, limited to `maxW` wide with the aspect kept,
// each side rounded down to an even number.
CaptureSize computeSize(__int128 sourceW, __int128 sourceH, int64_t scale, int64_t maxW);

// Whole pixels per point from a filter's pointPixelScale: cut toward zero,
// at least 1.
int64_t wholeScale(float pointPixelScale);

// The frame status of a captured sample: element 0's FrameStatus entry when it
// reads exactly as a signed integer, else none.
std::optional<int64_t> frameStatus(const std::optional<media::AttachmentsArray>& attachments);

// Whether a sample goes to the encoder: a valid screen sample with a picture
// whose status is absent or 0.
bool shouldEncode(cap::OutputType type, bool valid, bool hasImage, std::optional<int64_t> status);

class Capturer : public cap::StreamOutput, public cap::StreamDelegate, public std::enable_shared_from_this<Capturer> {
 public:
  static constexpr int64_t kStopLimit = 21;
  static constexpr std::chrono::milliseconds kRestartDelay{500};

  struct Env {
    Settings settings;
    cap::CaptureService* service = nullptr;
    h264::SessionFactory sessions;
    MainQueue* mainQueue = nullptr;  // restarts are scheduled here
    Tasks* tasks = nullptr;          // starts run here, off the main queue
  };

  explicit Capturer(Env env) : env_(std::move(env)) {}
  ~Capturer() override;

  // Brings a stream up, or ends the process with a status line. Blocks until
  // the stream runs; call it off the main queue. One start runs at a time.
  void start();

  void didOutputSampleBuffer(cap::Stream& stream, const media::SampleBuffer& sample, cap::OutputType type) override;
  void didStopWithError(cap::Stream& stream, const cap::Error& error) override;

  // The current encoder, whole, with a reference of the caller's own.
  std::shared_ptr<Encoder> enc() const;
  int64_t retries() const;

 private:
  Env env_;
  mutable std::mutex mu_;
  std::unique_ptr<cap::Stream> stream_;
  std::shared_ptr<Encoder> enc_;
  int64_t retries_ = 0;
  bool restartPending_ = false;  // a stop has scheduled a restart that has not begun
  std::mutex startMu_;           // held for the whole of one start
};

}  // namespace sp::video
