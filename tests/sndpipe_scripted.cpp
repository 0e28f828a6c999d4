// sndpipe on the scripted capture service, for tests that run the tool as a
// process. SNDPIPE_SCENARIO names what the service does.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "platform/scripted/scripted_capture.h"

using namespace sp;

namespace {

// `frames` of a 1 kHz tone at 48000 Hz, planar stereo, from frame `first`.
media::SampleBuffer tone(int first, int frames) {
  media::SampleBuffer s;
  s.audioFormat = media::AudioFormat{48000.0, 2, false, media::AudioFormat::Sample::float32};
  s.numSamples = frames;
  s.pcm.assign(2, std::vector<uint8_t>(size_t(frames) * 4));
  for (int c = 0; c < 2; ++c) {
    auto* p = reinterpret_cast<float*>(s.pcm[size_t(c)].data());
    for (int i = 0; i < frames; ++i) p[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * (first + i) / 48000.0);
  }
  return s;
}

scripted::Script scenario(const std::string& name, bool& refuse) {
  scripted::Script s;
  cap::Content content;
  content.displays = {{1, 0, 0, "out", 0, 0}};
  s.answers = {{content, std::nullopt}};
  scripted::StreamScript sound;
  for (int i = 0; i < 100; ++i) sound.samples.push_back(tone(i * 480, 480));  // one second
  if (name == "tone") {
    s.streams = {sound};
  } else if (name == "converter-refused") {
    refuse = true;
  } else if (name == "no-content") {
    s.answers = {{std::nullopt, cap::Error{"not allowed"}}};
  } else if (name == "no-display") {
    s.answers = {{cap::Content{}, std::nullopt}};
  } else if (name == "output-refused") {
    s.outputError = cap::Error{"output refused"};
  } else if (name == "start-refused") {
    s.startError = cap::Error{"start refused"};
  } else if (name == "stop") {
    sound.stops = {cap::Error{"gone"}};
    s.streams = {sound};
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
    std::exit(99);
  }
  return s;
}

}  // namespace

int main() {
  const char* name = std::getenv("SNDPIPE_SCENARIO");
  bool refuse = false;
  auto* service = new scripted::ScriptedService(scenario(name ? name : "tone", refuse));
  aac::ConverterFactory converters = avcodec::makeAacConverter;
  if (refuse) converters = [](const aac::ConverterConfig&) { return std::unique_ptr<aac::Converter>(); };
  return audio::runSndpipe(*service, converters);
}
