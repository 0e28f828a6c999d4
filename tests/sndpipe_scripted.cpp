// sndpipe on the scripted capture service, for tests that run the tool as a
// process. SNDPIPE_SCENARIO names what the service does.

#include <cmath>
#include <string>

#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "platform/scripted/scripted_capture.h"
#include "tests/scenario.h"

using namespace sp;

namespace {

// `frames` of a tone at 48000 Hz, planar stereo, from frame `first`: 1 kHz,
// or with `stepping`, 300 Hz more every 5 s from 300 Hz.
media::SampleBuffer tone(int first, int frames, bool stepping = false) {
  media::SampleBuffer s;
  s.audioFormat = media::AudioFormat{48000.0, 2, false, media::AudioFormat::Sample::float32};
  s.numSamples = frames;
  auto pcm = std::make_shared<media::Pcm>(2, std::vector<uint8_t>(size_t(frames) * 4));
  for (auto& channel : *pcm) {
    auto* p = reinterpret_cast<float*>(channel.data());
    for (int i = 0; i < frames; ++i) {
      int at = first + i;
      double hz = stepping ? 300.0 * (1 + at / (5 * 48000)) : 1000.0;
      p[i] = 0.5f * float(std::sin(2 * M_PI * hz * at / 48000.0));
    }
  }
  s.pcm = std::move(pcm);
  return s;
}

// Each scenario changes the default: one output and one second of tone.
const test::Scenarios kScenarios = {
    {"tone", [](test::Scenario& s, auto& sound) { s.script.streams = {sound}; }},
    {"converter-refused", [](test::Scenario& s, auto&) { s.refuse = true; }},
    {"no-content", [](test::Scenario& s, auto&) { s.script.answers = {{std::nullopt, capture::Error{"not allowed"}}}; }},
    {"no-display", [](test::Scenario& s, auto&) { s.script.answers = {{capture::Content{}, std::nullopt}}; }},
    {"output-refused", [](test::Scenario& s, auto&) { s.script.outputError = capture::Error{"output refused"}; }},
    {"start-refused", [](test::Scenario& s, auto&) { s.script.startError = capture::Error{"start refused"}; }},
    {"stop",
     [](test::Scenario& s, auto& sound) {
       sound.stops = {capture::Error{"gone"}};
       s.script.streams = {sound};
     }},
    {"flood",  // half a minute of sound at once, its tone 300 Hz higher every 5 s
     [](test::Scenario& s, auto& sound) {
       sound.samples.clear();
       for (int i = 0; i < 3000; ++i) sound.samples.push_back(tone(i * 480, 480, true));
       s.script.streams = {sound};
     }},
    {"stop-before-start",
     [](test::Scenario& s, auto& sound) {
       sound.stops = {capture::Error{"gone"}};
       sound.stopsBeforeStart = true;
       s.script.streams = {sound};
     }},
};

}  // namespace

int main(int argc, char** argv) {
  test::Scenario s;
  capture::Content content;
  content.displays = {{1, 0, 0, "out", 0, 0}};
  s.script.answers = {{content, std::nullopt}};
  scripted::StreamScript sound;
  for (int i = 0; i < 100; ++i) sound.samples.push_back(tone(i * 480, 480));  // one second
  test::applyScenario(kScenarios, "SNDPIPE_SCENARIO", "tone", s, sound);
  aac::ConverterFactory converters = avcodec::makeAacConverter;
  if (s.refuse) converters = [](const aac::ConverterConfig&) { return std::unique_ptr<aac::Converter>(); };
  audio::runSndpipe(argc, argv, [&s] { return std::make_unique<scripted::ScriptedService>(s.script); }, converters);
}
