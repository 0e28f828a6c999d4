#include "tests/support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sp::test {

Run run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : options.env) envStrings.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);

  // SIGPIPE would end us when the child has gone before reading its input.
  signal(SIGPIPE, SIG_IGN);
  std::string input = options.input.value_or("");
  size_t written = 0;
  bool inOpen = true;
  if (!options.input && options.holdInput.count() == 0) {
    close(in[1]);
    inOpen = false;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }

  Run r;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    auto now = std::chrono::steady_clock::now();
    if (now - start > options.timeout) {
      kill(pid, SIGKILL);
      break;
    }
    if (inOpen && !options.input && now - start >= options.holdInput) {
      close(in[1]);
      inOpen = false;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err[0], POLLIN, 0};
    if (inOpen && options.input) fds[inIdx = n++] = {in[1], POLLOUT, 0};
    poll(fds, nfds_t(n), 20);
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) outOpen = false; else r.out.append(buf, size_t(k));
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) errOpen = false; else r.err.append(buf, size_t(k));
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        close(in[1]);
        inOpen = false;
      } else {
        ssize_t k = write(in[1], input.data() + written, input.size() - written);
        if (k > 0) written += size_t(k);
        if (k < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in[1]);
          inOpen = false;
        }
      }
    }
  }
  if (inOpen) close(in[1]);
  close(out[0]);
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TempFile::TempFile(const std::string& suffix) {
  std::string t = "/tmp/sptestXXXXXX" + suffix;
  int fd = mkstemps(t.data(), int(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps");
  close(fd);
  path = t;
}

TempFile::~TempFile() { unlink(path.c_str()); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

NalScan scanAnnexB(const std::string& s) {
  NalScan scan;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (i == 0 || s[i - 1] != 0) scan.onlyFourByteStartCodes = false;
      scan.offsets.push_back(i == 0 ? 0 : i - 1);
      scan.types.push_back(uint8_t(s[i + 3]) & 0x1F);
      i += 2;
    }
  }
  return scan;
}

}  // namespace sp::test
