#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "platform/portal/portal_capture.h"
#include "platform/x11/x11_capture.h"
#include "platform/x264/x264_session.h"
#include "video/scrnpipe.h"

namespace {

// X11, or in a Wayland session the screen cast portal (a window then still
// comes from X11 where XWayland has it). SCRNPIPE_CAPTURE=x11 or =portal
// forces one.
std::unique_ptr<sp::capture::CaptureService> makeService(const sp::video::Settings& settings) {
  const char* forced = std::getenv("SCRNPIPE_CAPTURE");
  std::string_view choice = forced ? forced : "";
  if (choice == "x11") return sp::x11::makeService();
  const char* x = std::getenv("DISPLAY");
  const bool hasX = x && *x;
  if (choice != "portal") {
    if (!sp::portal::waylandSession()) return sp::x11::makeService();
    // A portal that does not cast screens (or does not answer) leaves the
    // screen to XWayland; without an X server the portal's own answer is
    // the one to give.
    using namespace std::chrono_literals;
    if (hasX && sp::portal::ScreenCast::available(5s) != sp::portal::Offer::screenCast) return sp::x11::makeService();
  }
  return sp::portal::makeService(hasX ? sp::x11::makeService() : nullptr, settings.winID,
                                 sp::portal::Request{sp::portal::TokenStore::fromEnvironment()});
}

}  // namespace

int main(int argc, char** argv) {
  // x264's frames are large allocations that the kernel would back with
  // huge pages, much of each never touched: 3.4 MiB more resident at 1080p.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  return sp::video::runScrnpipe(argc, argv, makeService, sp::x264::makeSession);
}
