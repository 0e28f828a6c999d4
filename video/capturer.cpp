#include "video/capturer.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/await.h"
#include "common/fail.h"
#include "common/log.h"

namespace sp::video {

namespace {

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (m) {
    s.insert(s.begin(), char('0' + int(m % 10)));
    m /= 10;
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

// A window side in points: the fraction dropped; not finite or beyond 64 bits: 0.
int64_t wholePoints(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return int64_t(v);
}

bool fits32(__int128 v) { return v > 0 && v <= std::numeric_limits<int32_t>::max(); }

}  // namespace

std::string CaptureSize::line() const {
  return "size " + decimal(sourceW) + " " + decimal(sourceH) + " " + decimal(outW) + " " + decimal(outH);
}

CaptureSize computeSize(__int128 sourceW, __int128 sourceH, int64_t scale, int64_t maxW) {
  CaptureSize s{sourceW, sourceH, 0, 0};
  // Sizes too large for 128 bits are far beyond any picture: 0, refused later.
  __int128 pixelW, pixelH;
  if (__builtin_mul_overflow(sourceW, __int128(scale), &pixelW)) pixelW = 0;
  if (__builtin_mul_overflow(__int128(scale), sourceH, &pixelH)) pixelH = 0;
  if (maxW < pixelW) {
    __int128 product;
    if (__builtin_mul_overflow(pixelH, __int128(maxW), &product)) {
      pixelH = 0;
    } else {
      pixelH = pixelW > 0 ? product / pixelW : 0;  // a width of 0 or less gives no picture
    }
    pixelW = maxW;
  }
  s.outW = pixelW & ~__int128(1);
  s.outH = pixelH & ~__int128(1);
  return s;
}

int64_t wholeScale(float pointPixelScale) {
  if (!(pointPixelScale >= 1.0f)) return 1;  // below 1, or not a number
  if (pointPixelScale >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return int64_t(pointPixelScale);
}

std::optional<int64_t> frameStatus(const std::optional<media::AttachmentsArray>& attachments) {
  if (!attachments || attachments->empty()) return std::nullopt;
  const auto& first = attachments->front();
  auto it = first.find(media::kFrameStatus);
  if (it == first.end()) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* d = std::get_if<double>(&it->second)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return int64_t(*d);
  }
  return std::nullopt;
}

bool shouldEncode(cap::OutputType type, bool valid, bool hasImage, std::optional<int64_t> status) {
  if (type != cap::OutputType::screen) return false;
  if (!valid || !hasImage) return false;
  return !status || *status == 0;
}

Capturer::~Capturer() {
  std::unique_ptr<cap::Stream> stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream = std::move(stream_);
  }
}

std::shared_ptr<Encoder> Capturer::enc() const {
  std::lock_guard<std::mutex> lock(mu_);
  return enc_;
}

int64_t Capturer::retries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return retries_;
}

void Capturer::start() {
  std::lock_guard<std::mutex> startLock(startMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    restartPending_ = false;
  }
  const Settings& set = env_.settings;
  cap::CaptureService& service = *env_.service;

  // 1. What is on screen.
  auto [content, contentError] = await<std::optional<cap::Content>, std::optional<cap::Error>>(
      [&](auto done) { service.getShareableContent(false, true, std::move(done)); });
  if (contentError || !content) fail("err " + (contentError ? contentError->description : std::string()), 4);

  // 2, 3. The target, its filter and its size in points.
  cap::Filter filter;
  __int128 sourceW, sourceH;
  int64_t scale;
  if (!set.winID) {
    const cap::Display* target = nullptr;
    for (const auto& d : content->displays) {
      if (d.displayID == service.mainDisplayID()) {
        target = &d;
        break;
      }
    }
    if (!target && !content->displays.empty()) target = &content->displays.front();
    if (!target) fail("err 找不到螢幕", 3);
    filter = service.displayFilter(*target, {}, {});
    sourceW = target->width;
    sourceH = target->height;
    scale = 2;
  } else {
    const cap::Window* target = nullptr;
    for (const auto& w : content->windows) {
      if (w.windowID == *set.winID) {
        target = &w;
        break;
      }
    }
    if (!target) fail("err 找不到視窗 " + std::to_string(*set.winID), 3);
    filter = service.windowFilter(*target);
    sourceW = wholePoints(target->frame.width);
    sourceH = __int128(wholePoints(target->frame.height)) - set.cropTop;
    scale = service.hasPointPixelScale() ? wholeScale(filter.pointPixelScale) : 2;
  }

  // 4-6. The output size, reported before anything can fail.
  CaptureSize size = computeSize(sourceW, sourceH, scale, set.maxW);
  log(size.line());

  // 8. A new encoder for exactly that size; the previous one goes now.
  std::shared_ptr<Encoder> encoder;
  if (fits32(size.outW) && fits32(size.outH)) {
    encoder = Encoder::make(int64_t(size.outW), int64_t(size.outH), set.fps, env_.sessions);
  }
  if (!encoder) fail("err 建不了編碼器", 2);

  // 7. The stream's configuration.
  cap::Configuration config;
  config.width = encoder->w();
  config.height = encoder->h();
  if (set.winID && set.cropTop > 0) {
    config.sourceRect = cap::Rect{0, double(set.cropTop), double(sourceW), double(sourceH)};
  }
  config.minimumFrameInterval = media::Time{1, int32_t(set.fps), media::Time::kValid, 0};
  config.pixelFormat = media::kPixelFormat420v;
  config.showsCursor = !set.winID;
  config.queueDepth = 4;

  std::shared_ptr<Encoder> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(enc_, std::move(encoder));
  }
  previous.reset();

  // 9-12. The stream, its output on a new "cap" queue, and the start.
  std::unique_ptr<cap::Stream> stream = service.makeStream(filter, config, *this);
  if (auto error = stream->addStreamOutput(*this, cap::OutputType::screen, std::make_shared<SerialQueue>("cap"))) {
    fail("err " + error->description, 4);
  }
  auto [startError] = await<std::optional<cap::Error>>([&](auto done) { stream->startCapture(std::move(done)); });
  if (startError) fail("err " + startError->description, 4);

  // 13. Keep it; a stream held before goes now.
  std::unique_ptr<cap::Stream> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(stream_, std::move(stream));
  }
}

void Capturer::didOutputSampleBuffer(cap::Stream&, const media::SampleBuffer& sample, cap::OutputType type) {
  if (type != cap::OutputType::screen) return;
  if (!shouldEncode(type, sample.valid, sample.image != nullptr, frameStatus(sample.attachments))) return;
  std::shared_ptr<Encoder> encoder = enc();
  if (!encoder) return;
  encoder->encode(sample.image, sample.pts);
}

void Capturer::didStopWithError(cap::Stream&, const cap::Error& error) {
  log("warn stopped " + error.description);
  std::unique_ptr<cap::Stream> stopped;
  int64_t count;
  bool schedule;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = std::move(stream_);
    count = ++retries_;
    schedule = !restartPending_;
    restartPending_ = true;
  }
  stopped.reset();
  if (count >= kStopLimit) fail("err 重抓太多次", 5);
  // A restart already waiting covers this stop too: two would race to feed
  // the output with two streams.
  auto self = weak_from_this().lock();
  if (!schedule || !self) return;  // no self: the capturer is going away
  env_.mainQueue->asyncAfter(kRestartDelay, [self] {
    self->env_.tasks->spawn([self] { self->start(); });
  });
}

}  // namespace sp::video
