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
  PortalService(std::unique_ptr<capture::CaptureService> windows, std::optional<uint32_t> window, Request request)
      : windows_(std::move(windows)), window_(window), request_(std::move(request)) {
    pw_init(nullptr, nullptr);
  }

  // Windows first (X11's need no permission), then the portal's grant: of a
  // monitor, or of the window wanted where X11 does not know it. A refusal
  // is this request's error. Each request starts a new session; the one
  // before is closed first.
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
      bool x11 = false;
      for (const capture::Window& w : content.windows) x11 = x11 || (window_ && w.windowID == *window_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        fromX11_ = x11;
      }
      if (x11) {
        done(std::move(content), std::nullopt);
        return;
      }
      std::optional<capture::Error> error = window_ ? grantWindow(content) : grantMonitor(content);
      if (error) {
        done(std::nullopt, error);
        return;
      }
      done(std::move(content), std::nullopt);
    });
  }

  // The monitor granted last.
  uint32_t mainDisplayID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return granted_ && !window_ ? granted_->node : 0;
  }

  bool hasPointPixelScale() override { return true; }

  // The granted monitor's pixels a point: its node's pictures against the
  // size the portal gave (the wlroots backend gives the output's pixels,
  // GNOME its logical size, half the pixels at 2x); 1 for any other.
  capture::Filter displayFilter(const capture::Display& display) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool granted = granted_ && !window_ && granted_->node == display.displayID;
    return capture::displayFilterAt(display, granted ? grantedScale_ : 1.0f);
  }

  // X11's windows as X11 has them; a window cast at a pixel a point (its
  // pictures are its pixels; the portal says nothing of its points).
  capture::Filter windowFilter(const capture::Window& window) override {
    std::lock_guard<std::mutex> lock(mu_);
    return windows_ && fromX11_ ? windows_->windowFilter(window) : capture::windowFilterAt(window, 1.0f);
  }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (filter.kind == capture::Filter::Kind::window && windows_ && fromX11_) {
        return windows_->makeStream(filter, configuration, delegate);
      }
    }
    return std::make_unique<capture::ThreadedStream<PipeWireCapture>>(
        filter, configuration, delegate, capture::OutputType::screen, claim(),
        [this](CastEnd why) { ended(why); });
  }

 private:
  // How long a kept grant takes to answer, at most.
  static constexpr std::chrono::seconds kGrantAnswers{10};
  // How long the granted node takes to say its size, at most (the daemon
  // answers from what the node told it).
  static constexpr std::chrono::seconds kOfferAnswers{1};
  // How long a window's cast takes to send its first picture, at most (the
  // compositor sends one as a stream starts).
  static constexpr std::chrono::seconds kFirstPicture{5};

  // The cast granted, as the capturer is to size it.
  struct Sized {
    Grant grant;
    PixelSize points;
    float scale = 1.0f;
  };

  std::optional<capture::Error> grantMonitor(capture::Content& content) {
    Request request = request_;
    std::optional<Sized> sized;
    if (auto error = grant(request, sized)) return error;
    if (sized) {
      content.displays.push_back(
          capture::Display{sized->grant.node, sized->points.width, sized->points.height, "portal", sized->grant.x,
                           sized->grant.y});
    }
    return std::nullopt;
  }

  // A window the portal casts is listed under the id it was asked for;
  // none when the portal offers no windows, or this window's cast ended
  // with the window (the capturer then finds no such window).
  std::optional<capture::Error> grantWindow(capture::Content& content) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (windowGone_) return std::nullopt;
    }
    Request request = request_;
    request.tokens = request_.tokens.forWindow(*window_);
    request.source = Source::window;
    request.embedCursor = false;
    std::optional<Sized> sized;
    if (auto error = grant(request, sized)) return error;
    if (sized) {
      const double w = double(sized->points.width), h = double(sized->points.height);
      content.windows.push_back(capture::Window{*window_, capture::Rect{0, 0, w, h}});
    }
    return std::nullopt;
  }

  // Opens a session for `request` and sizes what it casts, into `sized`;
  // nothing when the portal offers no such source.
  std::optional<capture::Error> grant(Request request, std::optional<Sized>& sized) {
    claim();  // closes a session no stream took
    bool restart = false;
    CastEnd last = CastEnd::other;
    {
      std::lock_guard<std::mutex> lock(mu_);
      restart = granted_.has_value();
      last = lastEnd_;
    }
    // A person answers the first request; once the source was granted, the
    // kept grant answers without them, in moments. A portal that asks them
    // again (no grant it honours) gets their full patience. One that lost
    // PipeWire with the cast may not answer at all: it is not waited for
    // as a person is.
    if (restart) request.unattended = kGrantAnswers;
    if (restart && last == CastEnd::pipewireLost) {
      request.patience = kGrantAnswers;
      request.unanswered =
          "PipeWire was lost just before: the portal may have lost its connection to PipeWire too, and need a restart";
    }
    auto opened = ScreenCast::open(request);
    if (auto* failure = std::get_if<Failure>(&opened)) {
      if (failure->unoffered) return std::nullopt;
      // Once a source was granted, a portal or PipeWire that fails
      // (restarting, say) is a stop of the stream, without a size, and the
      // restarts try again; the person's "no" ends it, and so does a
      // request put to them again that brought no cast: the next restart
      // would only show them the dialog once more.
      capture::Error error{failure->description};
      error.retry = restart && !failure->declined && !failure->asked;
      return error;
    }
    auto cast = std::move(std::get<std::unique_ptr<ScreenCast>>(opened));
    Sized s{cast->grant()};
    s.points = {s.grant.width, s.grant.height};
    // The cast's PipeWire connection, made now so that its node can say
    // its pixels before anything is sized; the stream takes it.
    Connected connected;
    connected.pipewire = PipeWireConnection::open(cast->takeRemote());
    if (connected.pipewire) {
      const auto offered = askOfferedSize(*connected.pipewire, s.grant.node, kOfferAnswers);
      if (request.source == Source::window) {
        // A window's buffers may be its monitor's size: its own pixels are
        // the part each one's crop names.
        connected.first = askFirstPicture(*connected.pipewire, s.grant.node, kFirstPicture);
        s.points = connected.first ? PixelSize{connected.first->width, connected.first->height} : pointsOf(offered, 0, 0);
      } else {
        s.scale = pixelsPerPoint(offered, s.grant.width, s.grant.height);
        s.points = pointsOf(offered, s.grant.width, s.grant.height);
      }
    } else {
      connected.unconnected = std::string("cannot connect to PipeWire: ") + std::strerror(errno);
    }
    connected.session = std::move(cast);
    std::lock_guard<std::mutex> lock(mu_);
    granted_ = s.grant;
    grantedScale_ = s.scale;
    cast_ = std::move(connected);
    lastEnd_ = CastEnd::other;
    sized = s;
    return std::nullopt;
  }

  // How the cast a stream took ended.
  void ended(CastEnd why) {
    std::lock_guard<std::mutex> lock(mu_);
    lastEnd_ = why;
    if (window_ && why == CastEnd::sourceGone) windowGone_ = true;
  }

  // The session granted last, taken from the service (empty when no stream
  // is to have it, or it was taken already).
  Connected claim() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(cast_, Connected{});
  }

  std::unique_ptr<capture::CaptureService> windows_;
  const std::optional<uint32_t> window_;  // the window wanted, if not the screen
  const Request request_;
  std::mutex mu_;
  Connected cast_;                  // granted, not yet taken by a stream
  std::optional<Grant> granted_;    // the source granted last
  float grantedScale_ = 1.0f;       // its pixels a point
  bool fromX11_ = false;            // the window wanted is X11's
  CastEnd lastEnd_ = CastEnd::other;  // how the last cast ended
  bool windowGone_ = false;         // the window's cast ended with the window
  Worker requests_{"portal.content"};  // last: goes first
};

}  // namespace

bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (session && std::strcmp(session, "wayland") == 0);
}

std::unique_ptr<capture::CaptureService> makeService(std::unique_ptr<capture::CaptureService> windows,
                                                     std::optional<uint32_t> window, Request request) {
  return std::make_unique<PortalService>(std::move(windows), window, std::move(request));
}

}  // namespace sp::portal
