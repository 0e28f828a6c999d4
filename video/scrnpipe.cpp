/*
 * Sets the process up in a fixed order, then hands each lasting job to its own worker and serves
 * the main queue on the calling thread. Help and the stream checks come before the settings, and
 * the settings before the capture service, whose factory takes them. The capturer ties the rest
 * together: it holds the service, the writer, the main queue and the session factory, and the
 * control worker reaches the encoder through it.
 */
#include "video/scrnpipe.h"

#include <signal.h>
#include <unistd.h>

#include "common/io.h"
#include "common/stdio.h"
#include "video/capturer.h"
#include "video/control.h"

namespace sp::video {

namespace {

constexpr const char* kUsage =
    "usage: scrnpipe [fps [maxW [winID [cropTop]]]] | player\n"
    "       scrnpipe --help | --version\n"
    "Writes the screen, or the X window winID, as H.264 (Annex B) to standard output,\n"
    "which must be a pipe or a file, for example:\n"
    "  scrnpipe 60 | ffplay -probesize 32 -analyzeduration 0 -flags low_delay -threads 1 -f h264 -\n"
    "  scrnpipe 30 1280 > screen.h264\n"
    "fps: frames a second at most (60; above 240 taken as 240);\n"
    "maxW: the widest picture in pixels (1920);\n"
    "winID: the X window id in decimal, as xwininfo -int prints it (none: the whole screen);\n"
    "cropTop: points cut from the top of the window (0).\n"
    "Standard input: a line \"k\" asks for a key frame; its end ends the tool\n"
    "(unattended, hold it open: sleep infinity | scrnpipe 30 > screen.h264).\n"
    "Standard error: size W H OW OH, warn ..., err ... (one line each).\n";

}  // namespace

int runScrnpipe(int argc, const char* const* argv, const ServiceFactory& makeService, h264::SessionFactory sessions) {
  answerHelpOrVersion(argc, argv, "scrnpipe", kUsage);
  checkStandardStreams(kUsage);
  prepareMediaOutput(STDOUT_FILENO);
  holdEndingSignals();
  // A write to a pipe whose reader has gone fails as a write.
  signal(SIGPIPE, SIG_IGN);

  Settings settings = parseSettings(argc, argv);

  // Process-wide from here on; never freed, so no destructor runs while
  // another thread still works.
  auto* service = makeService(settings).release();
  auto* out = new AnnexBWriter(STDOUT_FILENO);
  auto* mainQueue = new MainQueue;
  auto* starts = new Worker("start");
  auto* control = new Worker("control");
  auto* output = new Worker("output");
  auto* signals = new Worker("signals");
  // The shared pointer itself is on the heap and never deleted, so this reference keeps the
  // capturer alive whatever the jobs do with their copies.
  auto* cap = new std::shared_ptr<Capturer>(std::make_shared<Capturer>(
      Capturer::Env{settings, service, std::move(sessions), out, mainQueue, starts}));

  starts->post([c = *cap] { c->start(); });
  control->post([c = *cap] {
    readControlLines(STDIN_FILENO, [&] {
      // The encoder is asked for anew at each request, and a request that finds none is dropped.
      if (auto encoder = c->enc()) encoder->requestKey();
    });
    // Reached once the reading of control lines returns; it ends the whole process with status 0.
    exitWhole(0);
  });

  output->post(watchOutputReader);
  signals->post(endOnSignals);
  mainQueue->run();
  return 0;
}

}  // namespace sp::video
