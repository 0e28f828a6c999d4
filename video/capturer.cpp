#include "video/capturer.h"
#include "video/status.h"

#include <utility>

#include "common/await.h"
#include "common/fail.h"
#include "common/log.h"

namespace sp::video {

bool shouldEncode(capture::OutputType type, bool valid, bool hasImage, std::optional<int64_t> status) {
  if (type != capture::OutputType::screen) return false;
  if (!valid || !hasImage) return false;
  return !status || *status == 0;
}

std::shared_ptr<Encoder> Capturer::enc() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enc_;
}

int64_t Capturer::retries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return retries_;
}

// The main display (or the first listed), or the window `winID`, with its
// size in points and its scale: the filter's own pixels per point, or 2 from
// a service whose filters do not say. Ends the tool when there is none.
Capturer::Target Capturer::chooseTarget(const capture::Content& content) {
  const Settings& set = env_.settings;
  capture::CaptureService& service = *env_.service;
  Target t;
  if (!set.winID) {
    const capture::Display* display = nullptr;
    for (const auto& d : content.displays) {
      if (d.displayID == service.mainDisplayID()) {
        display = &d;
        break;
      }
    }
    if (!display && !content.displays.empty()) display = &content.displays.front();
    if (!display) failSetUp(status::noDisplay(), status::kNoTarget);
    t.filter = service.displayFilter(*display);
    t.sourceW = display->width;
    t.sourceH = display->height;
    t.scale = service.hasPointPixelScale() ? wholeScale(t.filter.pointPixelScale) : 2;
    return t;
  }
  const capture::Window* window = nullptr;
  for (const auto& w : content.windows) {
    if (w.windowID == *set.winID) {
      window = &w;
      break;
    }
  }
  if (!window) failSetUp(status::noWindow(*set.winID), status::kNoTarget);
  t.filter = service.windowFilter(*window);
  t.sourceW = wholePoints(window->frame.width);
  t.sourceH = __int128(wholePoints(window->frame.height)) - set.cropTop;
  t.scale = service.hasPointPixelScale() ? wholeScale(t.filter.pointPixelScale) : 2;
  return t;
}

capture::Configuration Capturer::configuration(const Target& target, const Encoder& encoder) const {
  const Settings& set = env_.settings;
  capture::Configuration config;
  config.width = encoder.w();
  config.height = encoder.h();
  if (set.winID && set.cropTop > 0) {
    config.sourceRect = capture::Rect{0, double(set.cropTop), double(target.sourceW), double(target.sourceH)};
  }
  config.minimumFrameInterval = media::Time{1, int32_t(set.fps), media::Time::kValid};
  config.showsCursor = !set.winID;
  config.queueDepth = 4;
  return config;
}

void Capturer::start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ending_) return;  // a restart that comes due as the tool ends
  }
  capture::CaptureService& service = *env_.service;

  // What is on screen.
  auto [content, contentError] = await<std::optional<capture::Content>, std::optional<capture::Error>>(
      [&](auto done) { service.getShareableContent(true, std::move(done)); });
  if (contentError && contentError->retry) {
    // Nothing to capture this time, though there was before: a stop.
    restartAfter(contentError->description, nullptr);
    return;
  }
  if (contentError || !content) failSetUp(status::captureFailed(contentError ? contentError->description : std::string()), status::kCaptureFailed);

  // The target and the output size, reported before anything can fail.
  Target target = chooseTarget(*content);
  const Settings& set = env_.settings;
  CaptureSize size = computeSize(target.sourceW, target.sourceH, target.scale, set.maxW);
  // A setting that leaves no picture says so in place of a size.
  const int64_t cropped = set.winID ? set.cropTop : 0;
  switch (noPictureBy(size, cropped, target.scale, set.maxW)) {
    case NoPicture::maxW: failSetUp(status::maxWLeavesNoPicture(set.maxW), status::kNoPicture); break;
    case NoPicture::cropTop:
      failSetUp(status::cropTopLeavesNoPicture(cropped, decimal(target.sourceH + cropped)), status::kNoPicture);
      break;
    case NoPicture::none: break;
  }
  log(size.line());

  // A new encoder for exactly that size; the previous one goes now, before
  // the new stream exists.
  std::shared_ptr<Encoder> encoder;
  if (size.usable()) {
    encoder = Encoder::make(int64_t(size.outW), int64_t(size.outH), env_.settings.fps, env_.sessions, *env_.out,
                            env_.mainQueue);
  }
  if (!encoder) failSetUp(status::noEncoder(), status::kNoEncoder);
  capture::Configuration config = configuration(target, *encoder);
  std::shared_ptr<Encoder> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(enc_, std::move(encoder));
  }
  previous.reset();

  // The stream, its output on a new "cap" queue, and the start. From now on
  // it is the current stream: its pictures and its stop are the ones taken.
  std::unique_ptr<capture::Stream> stream = service.makeStream(target.filter, config, *this);
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = stream.get();
  }
  if (auto error = stream->addStreamOutput(*this, capture::OutputType::screen, std::make_shared<Worker>("cap"))) {
    failSetUp(status::captureFailed(error->description), status::kCaptureFailed);
  }
  auto [startError] = await<std::optional<capture::Error>>([&](auto done) { stream->startCapture(std::move(done)); });
  if (startError) failSetUp(status::captureFailed(startError->description), status::kCaptureFailed);

  // Keep it, unless it stopped already (its restart is on its way); a
  // stream held before goes now.
  std::unique_ptr<capture::Stream> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = current_ == stream.get() ? std::exchange(stream_, std::move(stream)) : std::move(stream);
  }
  if (old) env_.mainQueue->async([old = std::shared_ptr<capture::Stream>(std::move(old))] {});
}

void Capturer::didOutputSampleBuffer(capture::Stream& stream, const media::SampleBuffer& sample,
                                     capture::OutputType type) {
  if (type != capture::OutputType::screen) return;
  if (!shouldEncode(type, sample.valid, sample.image != nullptr, sample.frameStatus)) return;
  std::shared_ptr<Encoder> encoder;
  {
    // A late picture of a stream that was replaced is not this encoder's.
    std::lock_guard<std::mutex> lock(mu_);
    if (&stream != current_) return;
    encoder = enc_;
  }
  if (!encoder) return;
  encoder->encode(sample.image, sample.pts, sample.changed);
}

void Capturer::didStopWithError(capture::Stream& stream, const capture::Error& error) {
  std::shared_ptr<capture::Stream> stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the current stream's first stop counts: a stream that stopped or
    // was replaced has had its restart, and two restarts would race to feed
    // the output with two streams.
    if (&stream != current_ || ending_) return;
    current_ = nullptr;
    stopped = std::move(stream_);
  }
  restartAfter(error.description, std::move(stopped));
}

void Capturer::restartAfter(const std::string& description, std::shared_ptr<capture::Stream> stopped) {
  int64_t count;
  {
    std::lock_guard<std::mutex> lock(mu_);
    count = ++retries_;
  }
  log(status::stopped(description));
  if (count >= kStopLimit) fail(status::tooManyRestarts(), status::kRestarts);
  // This may be the stopped stream's own thread: it goes on the main queue.
  if (stopped) env_.mainQueue->async([stopped = std::move(stopped)] {});
  auto self = weak_from_this().lock();
  if (!self) return;  // the capturer is going away
  env_.mainQueue->asyncAfter(kRestartDelay, [self] {
    self->env_.starts->post([self] { self->start(); });
  });
}

}  // namespace sp::video
