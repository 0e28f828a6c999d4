// scrnpipe on the scripted capture service, for tests that run the tool as a
// process. SCRNPIPE_SCENARIO names what the service does; the arguments are
// the tool's own.

#include <string>

#include "platform/scripted/scripted_capture.h"
#include "tests/scenario.h"
#include "platform/x264/x264_session.h"
#include "video/scrnpipe.h"

using namespace sp;

namespace {

capture::Content desk() {
  capture::Content c;
  c.displays = {{7, 160, 90, "one"}};
  c.windows = {{4711, {10, 20, 120.5, 80.9}}};
  return c;
}

// Each scenario changes the default: a 160x90 display (main id 7) with one
// window, and a stream of 10 pictures 20 ms apart.
const test::Scenarios kScenarios = {
    {"display", [](test::Scenario& s, auto& frames) { s.script.streams = {frames}; }},
    {"slow",
     [](test::Scenario& s, auto& frames) {
       frames.syntheticFrames = 1000;
       s.script.streams = {frames};
     }},
    {"still",  // one picture, then a still screen
     [](test::Scenario& s, auto& frames) {
       frames.syntheticFrames = 1;
       s.script.streams = {frames};
     }},
    {"content-error", [](test::Scenario& s, auto&) { s.script.answers = {{std::nullopt, capture::Error{"no permission"}}}; }},
    {"no-display", [](test::Scenario& s, auto&) { s.script.answers = {{capture::Content{}, std::nullopt}}; }},
    {"encoder-refused", [](test::Scenario& s, auto&) { s.refuse = true; }},
    {"output-refused", [](test::Scenario& s, auto&) { s.script.outputError = capture::Error{"output refused"}; }},
    {"start-refused", [](test::Scenario& s, auto&) { s.script.startError = capture::Error{"start refused"}; }},
    {"stops",
     [](test::Scenario& s, auto& frames) {
       frames.syntheticFrames = 0;
       frames.stops = {capture::Error{"boom"}};
       s.script.streams.assign(21, frames);
     }},
    {"empty-stop",
     [](test::Scenario& s, auto& frames) {
       frames.stops = {capture::Error{""}};
       s.script.streams = {frames};
     }},
    {"stop-then-wait",  // a stop, then a restart whose content request is never answered
     [](test::Scenario& s, auto& frames) {
       frames.stops = {capture::Error{"boom"}};
       s.script.streams = {frames};
       s.script.answers = {{desk(), std::nullopt}, {std::nullopt, std::nullopt, true}};
     }},
    {"window-gone",
     [](test::Scenario& s, auto& frames) {
       frames.syntheticFrames = 0;
       frames.stops = {capture::Error{"window closed"}};
       s.script.streams = {frames};
       capture::Content gone = desk();
       gone.windows.clear();
       s.script.answers = {{desk(), std::nullopt}, {gone, std::nullopt}};
     }},
};

}  // namespace

int main(int argc, char** argv) {
  test::Scenario s;
  s.script.mainDisplayID = 7;
  s.script.answers = {{desk(), std::nullopt}};
  scripted::StreamScript frames;
  frames.syntheticFrames = 10;
  frames.frameGap = std::chrono::milliseconds(20);
  test::applyScenario(kScenarios, "SCRNPIPE_SCENARIO", "display", s, frames);
  h264::SessionFactory sessions = x264::makeSession;
  if (s.refuse) sessions = [](const h264::SessionConfig&) { return std::unique_ptr<h264::Session>(); };
  auto service = [&s](const video::Settings&) { return std::make_unique<scripted::ScriptedService>(s.script); };
  return video::runScrnpipe(argc, argv, service, sessions);
}
