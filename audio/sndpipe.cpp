#include "audio/sndpipe.h"
#include "audio/status.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/io.h"
#include "common/log.h"
#include "common/stdio.h"

namespace sp::audio {

namespace {

constexpr const char* kUsage =
    "usage: sndpipe | player\n"
    "       sndpipe --help | --version\n"
    "Writes what this machine plays as AAC-LC in ADTS frames (48000 Hz, stereo,\n"
    "96 kbit/s) to standard output, which must be a pipe or a file, for example:\n"
    "  sndpipe | ffplay -probesize 32 -analyzeduration 0 -f aac -\n"
    "  sndpipe > sound.aac\n"
    "Standard input: its end ends the tool (unattended, hold it open:\n"
    "sleep infinity | sndpipe > sound.aac).\n"
    "Standard error: ok 聲音開始 once recording runs, err ... (one line each).\n";

// The converter is made once the recording has started: loading a library
// holds back whatever else loads one meanwhile (the sound server's client
// library does, to name the user), and threads that start. The line that
// says how the start went, and everything else on q, come after it.
void onCaptureStarted(Audio& a, std::optional<capture::Error> error) {
  a.startAnswered = true;
  a.q->post([&a, error = std::move(error)] {
    makeConverter(a);
    if (error) failSetUp(status::startFailed(error->description), status::kStartFailed);
    log(status::started());
    a.startLine.set_value();
  });
}

void onShareableContent(Audio& a, std::optional<capture::Content> content, std::optional<capture::Error> error) {
  if (!content || content->displays.empty()) {
    makeConverter(a);
    failSetUp(status::noDisplay(error ? error->description : std::string()), status::kStartFailed);
  }
  // What the machine plays: this process plays nothing, so nothing of its
  // own is in it.
  capture::Filter filter = a.service->displayFilter(content->displays.front());
  capture::Configuration config;
  config.sound = capture::Configuration::Sound{int32_t(a.rate), 2};

  std::unique_ptr<capture::Stream> stream = a.service->makeStream(filter, config, a.o);
  auto in = std::make_shared<Worker>("sndpipe.in");
  if (auto e = stream->addStreamOutput(a.o, capture::OutputType::audio, std::move(in))) {
    makeConverter(a);
    failSetUp(status::captureFailed(e->description), status::kStartFailed);
  }
  stream->startCapture([&a](std::optional<capture::Error> error) { onCaptureStarted(a, std::move(error)); });
  a.stream = std::move(stream);
}

// Standard input means nothing but its end, which ends the tool.
[[noreturn]] void watchInput() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) exitWhole(0);
  }
}

}  // namespace

void makeConverter(Audio& a) {
  std::call_once(a.convOnce, [&a] {
    a.conv = a.converters(aac::ConverterConfig{a.rate, 2, 96000});
    if (!a.conv) failSetUp(status::noAacEncoder(), status::kStartFailed);
  });
}

void Out::didStopWithError(capture::Stream&, const capture::Error& error) {
  makeConverter(audio_);
  if (audio_.startAnswered) audio_.startLineOut.wait();
  fail(status::interrupted(error.description), status::kInterrupted);
}

void runSndpipe(int argc, const char* const* argv, const ServiceFactory& makeService,
                const aac::ConverterFactory& converters) {
  answerHelpOrVersion(argc, argv, "sndpipe", kUsage);
  checkStandardStreams(kUsage);
  prepareMediaOutput(STDOUT_FILENO);
  holdEndingSignals();
  signal(SIGPIPE, SIG_IGN);

  // Process-wide from here on; never freed.
  auto* a = new Audio;
  a->converters = converters;
  a->q = std::make_unique<Worker>("sndpipe.enc");
  a->service = makeService().release();
  a->out = STDOUT_FILENO;

  auto* input = new Worker("input");
  auto* output = new Worker("output");
  a->service->getShareableContent(true, [a](std::optional<capture::Content> content, std::optional<capture::Error> error) {
    onShareableContent(*a, std::move(content), std::move(error));
  });
  input->post(watchInput);
  output->post(watchOutputReader);
  // The main thread keeps the process alive, and takes the signals that end it.
  endOnSignals();
}

}  // namespace sp::audio
