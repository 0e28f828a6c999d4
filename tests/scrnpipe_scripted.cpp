// scrnpipe on the scripted capture service, for tests that run the tool as a
// process. SCRNPIPE_SCENARIO names what the service does; the arguments are
// the tool's own.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/scripted/scripted_capture.h"
#include "platform/x264/x264_session.h"
#include "video/scrnpipe.h"

using namespace sp;

namespace {

cap::Content desk() {
  cap::Content c;
  c.displays = {{7, 160, 90, "one"}};
  c.windows = {{4711, {10, 20, 120.5, 80.9}}};
  return c;
}

scripted::Script scenario(const std::string& name, bool& refuseEncoder) {
  scripted::Script s;
  s.mainDisplayID = 7;
  s.answers = {{desk(), std::nullopt}};
  scripted::StreamScript frames;
  frames.syntheticFrames = 10;
  frames.frameGap = std::chrono::milliseconds(20);
  if (name == "display" || name == "window") {
    s.streams = {frames};
  } else if (name == "slow") {
    frames.syntheticFrames = 1000;
    frames.frameGap = std::chrono::milliseconds(20);
    s.streams = {frames};
  } else if (name == "content-error") {
    s.answers = {{std::nullopt, cap::Error{"no permission"}}};
  } else if (name == "no-display") {
    s.answers = {{cap::Content{}, std::nullopt}};
  } else if (name == "encoder-refused") {
    refuseEncoder = true;
  } else if (name == "output-refused") {
    s.outputError = cap::Error{"output refused"};
  } else if (name == "start-refused") {
    s.startError = cap::Error{"start refused"};
  } else if (name == "stops") {
    frames.syntheticFrames = 0;
    frames.stops = {cap::Error{"boom"}};
    s.streams.assign(21, frames);
  } else if (name == "empty-stop") {
    frames.stops = {cap::Error{""}};
    s.streams = {frames};
  } else if (name == "window-gone") {
    frames.syntheticFrames = 0;
    frames.stops = {cap::Error{"window closed"}};
    s.streams = {frames};
    cap::Content gone = desk();
    gone.windows.clear();
    s.answers = {{desk(), std::nullopt}, {gone, std::nullopt}};
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
    std::exit(99);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = std::getenv("SCRNPIPE_SCENARIO");
  bool refuse = false;
  auto* service = new scripted::ScriptedService(scenario(name ? name : "display", refuse));
  h264::SessionFactory sessions = x264::makeSession;
  if (refuse) sessions = [](const h264::SessionConfig&) { return std::unique_ptr<h264::Session>(); };
  return video::runScrnpipe(argc, argv, *service, sessions);
}
