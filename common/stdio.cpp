#include "common/stdio.h"
#include "common/status.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/fail.h"
#include "common/io.h"

namespace sp {

void answerHelpOrVersion(int argc, const char* const* argv, std::string_view name, std::string_view usage) {
  if (argc < 2) return;
  const std::string_view first = argv[1];
  std::string text;
  if (first == "--help") {
    text = usage;
  } else if (first == "--version") {
    text = std::string(name) + " " + SP_VERSION + "\n";
  } else {
    return;
  }
  std::_Exit(writeAll(STDOUT_FILENO, text.data(), text.size()) == 0 ? 0 : 1);
}

void checkStandardStreams(std::string_view usage) {
  bool outClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    if (fd == 1) outClosed = true;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number: fd
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  if (outClosed) fail(status::outputClosed(), status::kOutputFailed);
  if (isatty(STDOUT_FILENO)) {
    (void)writeAll(STDERR_FILENO, usage.data(), usage.size());
    exitWhole(1);
  }
}

bool inputEnded() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLNVAL)) return false;  // nothing to read yet
  int waiting = 0;
  if (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0) return waiting == 0;
  // A device: only /dev/null is known to be at its end.
  struct stat st;
  return fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

namespace {
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  return set;
}
}  // namespace

void holdEndingSignals() {
  sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void endOnSignals() {
  sigset_t set = endingSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) dieWhole(signal);
  }
}

void watchOutputReader() {
  for (;;) {
    // No events asked for: poll wakes only for an error or a hang-up, which
    // the write end of a pipe reports once its reader has closed.
    pollfd p{STDOUT_FILENO, 0, 0};
    int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & POLLNVAL)) return;
    if (p.revents & (POLLERR | POLLHUP)) exitWhole(0);
  }
}

}  // namespace sp
