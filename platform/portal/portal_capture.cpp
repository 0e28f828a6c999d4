#include "platform/portal/portal_capture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/await.h"
#include "platform/portal/node_offer.h"
#include "platform/portal/pipewire_stream.h"

namespace sp::portal {

namespace {

class PortalService : public capture::CaptureService {
 public:
  PortalService(std::unique_ptr<capture::CaptureService> windows, bool screen, Request request)
      : windows_(std::move(windows)), screen_(screen), request_(std::move(request)) {
    pw_init(nullptr, nullptr);
  }

  // Windows first (they need no permission), then the portal's grant of a
  // monitor: a refusal is this request's error. Each request starts a new
  // session; the one before is closed first.
  void getShareableContent(bool onScreenWindowsOnly,
                           std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)> done)
      override {
    requests_.post([this, onScreenWindowsOnly, done = std::move(done)] {
      capture::Content content;
      if (windows_) {
        auto [listed, error] = await<std::optional<capture::Content>, std::optional<capture::Error>>(
            [&](auto handler) { windows_->getShareableContent(onScreenWindowsOnly, std::move(handler)); });
        if (listed) content.windows = std::move(listed->windows);
      }
      if (screen_) {
        claim();  // closes a session no stream took
        // A person answers the first request; once the screen was granted,
        // the kept grant answers without them, in moments. A portal that
        // asks them again (no grant it honours) gets their full patience.
        Request request = request_;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (granted_) request.unattended = kGrantAnswers;
        }
        auto opened = ScreenCast::open(request);
        // The cast's PipeWire connection, made now so that its node can
        // say its pixels before anything is sized; the stream takes it.
        Connected connected;
        float scale = 1.0f;
        PixelSize points;
        if (auto* cast = std::get_if<std::unique_ptr<ScreenCast>>(&opened)) {
          const Grant& g = (*cast)->grant();
          points = {g.width, g.height};
          connected.pipewire = PipeWireConnection::open((*cast)->takeRemote());
          if (connected.pipewire) {
            const auto offered = askOfferedSize(*connected.pipewire, g.node, kOfferAnswers);
            scale = pixelsPerPoint(offered, g.width, g.height);
            points = pointsOf(offered, g.width, g.height);
          } else {
            connected.unconnected = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
          }
        }
        std::optional<capture::Error> error;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (auto* failure = std::get_if<Failure>(&opened)) {
            // Once a monitor was granted, a portal or PipeWire that fails
            // (restarting, say) is a stop of the stream, and the restarts
            // try again; the person's "no" ends it, and so does a request
            // put to them again that brought no cast: the next restart
            // would only show them the dialog once more.
            if (!granted_ || failure->declined || failure->asked) {
              error = capture::Error{failure->description};
            } else {
              failed_ = failure->description;
            }
          } else {
            connected.session = std::move(std::get<std::unique_ptr<ScreenCast>>(opened));
            const Grant& g = connected.session->grant();
            granted_ = capture::Display{g.node, points.width, points.height, "portal", g.x, g.y};
            grantedScale_ = scale;
            cast_ = std::move(connected);
            failed_.reset();
          }
          if (!error) content.displays.push_back(*granted_);
        }
        if (error) {
          done(std::nullopt, error);
          return;
        }
      }
      done(std::move(content), std::nullopt);
    });
  }

  // The monitor granted last.
  uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return granted_ ? granted_->displayID : 0;
  }

  bool hasPointPixelScale() override { return true; }

  // The granted monitor's pixels a point: its node's pictures against the
  // size the portal gave (the wlroots backend gives the output's pixels,
  // GNOME its logical size, half the pixels at 2x); 1 for any other.
  capture::Filter displayFilter(const capture::Display& display) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool granted = granted_ && granted_->displayID == display.displayID;
    return capture::displayFilterAt(display, granted ? grantedScale_ : 1.0f);
  }

  // Windows are X11's (without an X server none is listed).
  capture::Filter windowFilter(const capture::Window& window) override {
    return windows_ ? windows_->windowFilter(window) : capture::windowFilterAt(window, 1.0f);
  }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override {
    if (filter.kind == capture::Filter::Kind::window && windows_) {
      return windows_->makeStream(filter, configuration, delegate);
    }
    std::optional<std::string> failed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      failed = std::exchange(failed_, std::nullopt);
    }
    return std::make_unique<capture::ThreadedStream<PipeWireCapture>>(filter, configuration, delegate,
                                                                      capture::OutputType::screen, claim(), failed);
  }

 private:
  // How long a kept grant takes to answer, at most.
  static constexpr std::chrono::seconds kGrantAnswers{10};
  // How long the granted node takes to say its size, at most (the daemon
  // answers from what the node told it).
  static constexpr std::chrono::seconds kOfferAnswers{1};

  // The session granted last, taken from the service (empty when no stream
  // is to have it, or it was taken already).
  Connected claim() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(cast_, Connected{});
  }

  std::unique_ptr<capture::CaptureService> windows_;
  const bool screen_;
  const Request request_;
  std::mutex mu_;
  Connected cast_;                           // granted, not yet taken by a stream
  std::optional<capture::Display> granted_;  // the monitor granted last
  float grantedScale_ = 1.0f;                // its pixels a point
  std::optional<std::string> failed_;        // why the last request after a grant got no session
  Worker requests_{"portal.content"};  // last: goes first
};

}  // namespace

bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (session && std::strcmp(session, "wayland") == 0);
}

std::unique_ptr<capture::CaptureService> makeService(std::unique_ptr<capture::CaptureService> windows, bool screen,
                                                     Request request) {
  return std::make_unique<PortalService>(std::move(windows), screen, std::move(request));
}

}  // namespace sp::portal
