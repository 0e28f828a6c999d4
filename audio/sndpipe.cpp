#include "audio/sndpipe.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/io.h"
#include "common/log.h"
#include "common/stdio.h"

namespace sp::audio {

namespace {

void onCaptureStarted(std::optional<capture::Error> error) {
  if (error) fail("err 開始抓聲音失敗 " + error->description, 2);
  log("ok 聲音開始");
}

void onShareableContent(Audio& a, std::optional<capture::Content> content, std::optional<capture::Error> error) {
  if (!content || content->displays.empty()) {
    fail("err 拿不到螢幕（沒有螢幕錄製權限？）" + (error ? error->description : std::string()), 2);
  }
  const capture::Display& display = content->displays.front();
  capture::Filter filter = a.service->displayFilter(display, ownApplications(*content, getpid()));

  capture::Configuration config;
  config.capturesAudio = true;
  config.sampleRate = int32_t(a.rate);
  config.channelCount = 2;
  config.excludesCurrentProcessAudio = true;
  config.width = 2;
  config.height = 2;
  config.minimumFrameInterval = media::Time{1, 1, media::Time::kValid, 0};

  std::unique_ptr<capture::Stream> stream = a.service->makeStream(filter, config, a.o);
  auto in = std::make_shared<Worker>("sndpipe.in");
  if (auto e = stream->addStreamOutput(a.o, capture::OutputType::audio, std::move(in))) fail("err " + e->description, 2);
  stream->startCapture(onCaptureStarted);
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

std::vector<capture::Application> ownApplications(const capture::Content& content, int32_t pid) {
  std::vector<capture::Application> own;
  for (const auto& app : content.applications) {
    if (app.processID == pid) own.push_back(app);
  }
  return own;
}

void Out::didStopWithError(capture::Stream&, const capture::Error& error) { fail("err 聲音中斷 " + error.description, 3); }

int runSndpipe(capture::CaptureService& service, const aac::ConverterFactory& converters) {
  checkStandardStreams(
      "usage: sndpipe | player\n"
      "Writes what this machine plays as AAC-LC in ADTS frames (48000 Hz, stereo,\n"
      "96 kbit/s) to standard output, which must be a pipe or a file, for example:\n"
      "  sndpipe | ffplay -probesize 32 -analyzeduration 0 -f aac -\n"
      "  sndpipe > sound.aac\n"
      "Standard input: its end ends the tool.\n"
      "Standard error: ok 聲音開始 once recording runs, err ... (one line each).\n");
  signal(SIGPIPE, SIG_IGN);

  // Process-wide from here on; never freed.
  auto* a = new Audio;
  a->conv = converters(aac::ConverterConfig{a->rate, 2, 96000});
  if (!a->conv) fail("err 建不了 AAC 編碼器", 2);
  a->q = std::make_unique<Worker>("sndpipe.enc");
  a->service = &service;
  a->out = STDOUT_FILENO;

  auto* mainQueue = new MainQueue;
  auto* input = new Worker("input");
  auto* output = new Worker("output");
  service.getShareableContent(true, [a](std::optional<capture::Content> content, std::optional<capture::Error> error) {
    onShareableContent(*a, std::move(content), std::move(error));
  });
  input->post(watchInput);
  output->post(watchOutputReader);
  mainQueue->run();
  return 0;
}

}  // namespace sp::audio
