#include "video/scrnpipe.h"

#include <signal.h>
#include <unistd.h>

#include "common/io.h"
#include "video/capturer.h"
#include "video/control.h"

namespace sp::video {

int runScrnpipe(int argc, const char* const* argv, capture::CaptureService& service, h264::SessionFactory sessions) {
  // A write to a pipe whose reader has gone fails as a write.
  signal(SIGPIPE, SIG_IGN);

  Settings settings = parseSettings(argc, argv);

  // Process-wide from here on; never freed, so no destructor runs while
  // another thread still works.
  auto* out = new AnnexBWriter(STDOUT_FILENO);
  auto* mainQueue = new MainQueue;
  auto* starts = new Worker("start");
  auto* control = new Worker("control");
  auto* cap = new std::shared_ptr<Capturer>(std::make_shared<Capturer>(
      Capturer::Env{settings, &service, std::move(sessions), out, mainQueue, starts}));

  starts->post([c = *cap] { c->start(); });
  control->post([c = *cap] {
    readControlLines(STDIN_FILENO, [&] {
      if (auto encoder = c->enc()) encoder->forceKey.store(true);
    });
    exitWhole(0);
  });

  mainQueue->run();
  return 0;
}

}  // namespace sp::video
