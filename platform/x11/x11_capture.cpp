#include "platform/x11/x11_capture.h"

#include <cstdlib>
#include <mutex>

#include "common/await.h"

#include "platform/x11/content.h"
#include "platform/x11/stream.h"

namespace sp::x11 {

namespace {

class X11Service : public capture::CaptureService {
 public:
  // xcb waits for the server without end: a server that takes the
  // connection and never answers is answered for after kPatience (the
  // request's thread stays with it; the tool ends on that answer).
  void getShareableContent(bool onScreenWindowsOnly,
                           std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)> done)
      override {
    using Answer = Once<std::optional<capture::Content>, std::optional<capture::Error>>;
    auto once = std::make_shared<Answer>(std::move(done));
    requests_.post([this, onScreenWindowsOnly, once] {
      Opened o = openDisplay();
      if (o.error) {
        once->answer(std::nullopt, o.error);
        return;
      }
      Listing l = listContent(o.conn.get(), o.screen, onScreenWindowsOnly);
      {
        std::lock_guard<std::mutex> lock(mu_);
        mainID_ = l.mainDisplayID;
        scale_ = l.scale;
      }
      once->answer(std::move(l.content), std::nullopt);
    });
    watch_.post([once] {
      if (once->waitFor(kPatience)) return;
      once->answer(std::nullopt, capture::Error{unreachable("it did not answer within " +
                                                            std::to_string(kPatience.count() / 1000) + " s")});
    });
  }

  uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mainID_;
  }

  bool hasPointPixelScale() override { return true; }

  // A point is a pixel, or as many as the desktop scales its screen by (as
  // the last listing found): a display, like a window, is captured at its
  // own pixel size.
  capture::Filter displayFilter(const capture::Display& display) override {
    std::lock_guard<std::mutex> lock(mu_);
    return capture::displayFilterAt(display, float(scale_));
  }

  capture::Filter windowFilter(const capture::Window& window) override {
    std::lock_guard<std::mutex> lock(mu_);
    return capture::windowFilterAt(window, float(scale_));
  }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override {
    return std::make_unique<capture::ThreadedStream<X11Capture>>(filter, configuration, delegate,
                                                                 capture::OutputType::screen);
  }

 private:
  static constexpr std::chrono::milliseconds kPatience{5000};

  std::mutex mu_;
  uint32_t mainID_ = 0;
  int scale_ = 1;
  Worker watch_{"x11.watch"};
  Worker requests_{"x11.content"};  // last: goes first
};

}  // namespace

std::unique_ptr<capture::CaptureService> makeService() { return std::make_unique<X11Service>(); }

}  // namespace sp::x11
