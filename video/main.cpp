#include <cstdlib>
#include <string_view>

#include "platform/portal/portal_capture.h"
#include "platform/x11/x11_capture.h"
#include "platform/x264/x264_session.h"
#include "video/scrnpipe.h"

namespace {

// X11, or on a Wayland desktop the screen cast portal (windows then still
// come from X11, when XWayland is there). SCRNPIPE_CAPTURE=x11 or =portal
// forces one.
std::unique_ptr<sp::capture::CaptureService> makeService(const sp::video::Settings& settings) {
  const char* forced = std::getenv("SCRNPIPE_CAPTURE");
  std::string_view choice = forced ? forced : "";
  if (choice == "x11") return sp::x11::makeService();
  if (choice != "portal" && !sp::portal::waylandWithScreenCast()) return sp::x11::makeService();
  const char* x = std::getenv("DISPLAY");
  auto windows = x && *x ? sp::x11::makeService() : nullptr;
  return sp::portal::makeService(std::move(windows), !settings.winID,
                                 sp::portal::Request{sp::portal::TokenStore::fromEnvironment()});
}

}  // namespace

int main(int argc, char** argv) { return sp::video::runScrnpipe(argc, argv, makeService, sp::x264::makeSession); }
