#pragma once
// Scenarios for the scripted tools: what the stand-in service does, chosen by
// a name in the environment, so that tests can run the tools as processes.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "platform/scripted/scripted_capture.h"

namespace sp::test {

struct Scenario {
  scripted::Script script;
  bool refuse = false;  // the encoder (or converter) cannot be made
};

// Each one changes the default script and stream of its tool.
using Scenarios = std::map<std::string, std::function<void(Scenario&, scripted::StreamScript&)>>;

// Applies the scenario that `variable` names (`fallback` when unset); an
// unknown name ends the process with status 99.
inline void applyScenario(const Scenarios& all, const char* variable, const char* fallback, Scenario& s,
                          scripted::StreamScript& stream) {
  const char* name = std::getenv(variable);
  auto it = all.find(name ? name : fallback);
  if (it == all.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", name);
    std::exit(99);
  }
  it->second(s, stream);
}

}  // namespace sp::test
