// scrnpipe on the scripted capture service, for tests that run the tool as a
// process. SCRNPIPE_SCENARIO names what the service does; the arguments are
// the tool's own.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "platform/scripted/scripted_capture.h"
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

struct Scenario {
  scripted::Script script;
  bool refuseEncoder = false;
};

// Each scenario changes the default: a 160x90 display (main id 7) with one
// window, and a stream of 10 pictures 20 ms apart.
const std::map<std::string, std::function<void(Scenario&, scripted::StreamScript&)>> kScenarios = {
    {"display", [](Scenario& s, auto& frames) { s.script.streams = {frames}; }},
    {"slow",
     [](Scenario& s, auto& frames) {
       frames.syntheticFrames = 1000;
       s.script.streams = {frames};
     }},
    {"still",  // one picture, then a still screen
     [](Scenario& s, auto& frames) {
       frames.syntheticFrames = 1;
       s.script.streams = {frames};
     }},
    {"content-error", [](Scenario& s, auto&) { s.script.answers = {{std::nullopt, capture::Error{"no permission"}}}; }},
    {"no-display", [](Scenario& s, auto&) { s.script.answers = {{capture::Content{}, std::nullopt}}; }},
    {"encoder-refused", [](Scenario& s, auto&) { s.refuseEncoder = true; }},
    {"output-refused", [](Scenario& s, auto&) { s.script.outputError = capture::Error{"output refused"}; }},
    {"start-refused", [](Scenario& s, auto&) { s.script.startError = capture::Error{"start refused"}; }},
    {"stops",
     [](Scenario& s, auto& frames) {
       frames.syntheticFrames = 0;
       frames.stops = {capture::Error{"boom"}};
       s.script.streams.assign(21, frames);
     }},
    {"empty-stop",
     [](Scenario& s, auto& frames) {
       frames.stops = {capture::Error{""}};
       s.script.streams = {frames};
     }},
    {"stop-then-wait",  // a stop, then a restart whose content request is never answered
     [](Scenario& s, auto& frames) {
       frames.stops = {capture::Error{"boom"}};
       s.script.streams = {frames};
       s.script.answers = {{desk(), std::nullopt}, {std::nullopt, std::nullopt, true}};
     }},
    {"window-gone",
     [](Scenario& s, auto& frames) {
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
  const char* name = std::getenv("SCRNPIPE_SCENARIO");
  auto it = kScenarios.find(name ? name : "display");
  if (it == kScenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    return 99;
  }
  Scenario s;
  s.script.mainDisplayID = 7;
  s.script.answers = {{desk(), std::nullopt}};
  scripted::StreamScript frames;
  frames.syntheticFrames = 10;
  frames.frameGap = std::chrono::milliseconds(20);
  it->second(s, frames);
  auto* service = new scripted::ScriptedService(s.script);
  h264::SessionFactory sessions = x264::makeSession;
  if (s.refuseEncoder) sessions = [](const h264::SessionConfig&) { return std::unique_ptr<h264::Session>(); };
  return video::runScrnpipe(argc, argv, *service, sessions);
}
