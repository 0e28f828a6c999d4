// Runs a command on a screen cast granted by the desktop portal, for
// comparing other consumers with scrnpipe on the same kind of stream:
//
//   portal-run COMMAND...
//
// Asks the portal for a monitor (using scrnpipe's kept grant), then runs
// COMMAND with the PipeWire remote as descriptor 3, each "{node}" in its
// arguments replaced by the granted node. The session stays open until the
// command ends; its exit status is ours.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/portal/screencast.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: portal-run COMMAND...\n");
    return 2;
  }
  auto opened = sp::portal::ScreenCast::open(sp::portal::Request{sp::portal::TokenStore::fromEnvironment()});
  if (auto* failure = std::get_if<sp::portal::Failure>(&opened)) {
    std::fprintf(stderr, "portal-run: %s\n", failure->description.c_str());
    return 4;
  }
  auto& cast = std::get<std::unique_ptr<sp::portal::ScreenCast>>(opened);
  const std::string node = std::to_string(cast->grant().node);
  sp::Fd remote = cast->takeRemote();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    for (size_t at; (at = a.find("{node}")) != std::string::npos;) a.replace(at, 6, node);
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(remote.get(), 3);  // without close-on-exec
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    _exit(127);
  }
  remote.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
