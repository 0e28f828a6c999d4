#include "platform/x11/x11_capture.h"

#include <mutex>

#include "platform/x11/content.h"
#include "platform/x11/stream.h"

namespace sp::x11 {

namespace {

class X11Service : public capture::CaptureService {
 public:
  void getShareableContent(bool onScreenWindowsOnly,
                           std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)> done)
      override {
    requests_.post([this, onScreenWindowsOnly, done = std::move(done)] {
      Opened o = openDisplay();
      if (o.error) {
        done(std::nullopt, o.error);
        return;
      }
      Listing l = listContent(o.conn.get(), o.screen, onScreenWindowsOnly);
      {
        std::lock_guard<std::mutex> lock(mu_);
        mainID_ = l.mainDisplayID;
      }
      done(std::move(l.content), std::nullopt);
    });
  }

  uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return mainID_;
  }

  bool hasPointPixelScale() override { return true; }

  capture::Filter displayFilter(const capture::Display& display) override {
    return capture::displayFilterAt(display, 2.0f);
  }

  // X11 has no points: a window is captured at its own pixel size.
  capture::Filter windowFilter(const capture::Window& window) override {
    return capture::windowFilterAt(window, 1.0f);
  }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override {
    return std::make_unique<capture::ThreadedStream<X11Capture>>(filter, configuration, delegate,
                                                                 capture::OutputType::screen);
  }

 private:
  std::mutex mu_;
  uint32_t mainID_ = 0;
  Worker requests_{"x11.content"};  // last: goes first
};

}  // namespace

std::unique_ptr<capture::CaptureService> makeService() { return std::make_unique<X11Service>(); }

}  // namespace sp::x11
