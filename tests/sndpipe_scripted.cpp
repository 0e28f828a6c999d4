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

// `frames` of a 1 kHz tone at 48000 Hz, planar stereo, from frame `first`.
media::SampleBuffer tone(int first, int frames) {
  media::SampleBuffer s;
  s.audioFormat = media::AudioFormat{48000.0, 2, false, media::AudioFormat::Sample::float32};
  s.numSamples = frames;
  auto pcm = std::make_shared<media::Pcm>(2, std::vector<uint8_t>(size_t(frames) * 4));
  for (auto& channel : *pcm) {
    auto* p = reinterpret_cast<float*>(channel.data());
    for (int i = 0; i < frames; ++i) p[i] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * (first + i) / 48000.0));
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
    {"flood",  // half a minute of sound at once
     [](test::Scenario& s, auto& sound) {
       for (int i = 100; i < 3000; ++i) sound.samples.push_back(tone(i * 480, 480));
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

int main() {
  test::Scenario s;
  capture::Content content;
  content.displays = {{1, 0, 0, "out", 0, 0}};
  s.script.answers = {{content, std::nullopt}};
  scripted::StreamScript sound;
  for (int i = 0; i < 100; ++i) sound.samples.push_back(tone(i * 480, 480));  // one second
  test::applyScenario(kScenarios, "SNDPIPE_SCENARIO", "tone", s, sound);
  aac::ConverterFactory converters = avcodec::makeAacConverter;
  if (s.refuse) converters = [](const aac::ConverterConfig&) { return std::unique_ptr<aac::Converter>(); };
  audio::runSndpipe([&s] { return std::make_unique<scripted::ScriptedService>(s.script); }, converters);
}
