/*
 * Runs programs and private servers for the tests, then judges the bytes they produced. A test
 * gives `run` its arguments and options. One poll loop there feeds the child, gathers both outputs
 * in a Run and, between polls, tests the conditions that the builders below make from that growing
 * Run. Xorg, PulseAudio, D-Bus and helper programs live as objects that stop their process when
 * destroyed, and most keep their files in a directory of their own under /tmp. The rest takes
 * H.264, ADTS, PCM and RGB data apart, partly with ffmpeg and GStreamer through `shell`, and
 * reports mismatches as gtest failures.
 */
#include "tests/support.h"

#include "tests/stream_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace sp::test {

namespace {

// Differs from -1, which leaves the child with the parent's descriptor. Both are negative, so
// neither reaches the dup2 calls.
constexpr int kClosed = -2;  // as `out`: the program starts with descriptor 1 closed

// Starts argv[0], looked up in PATH, with the given descriptors as 0, 1 and 2; a negative one is
// inherited. The copies that dup2 makes lose close-on-exec, so the child keeps these while the
// originals, opened with O_CLOEXEC, vanish at exec. The caller owns the returned pid and has to
// wait for it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (out == kClosed) posix_spawn_file_actions_addclose(&fa, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  // The child's environment is the parent's, less the names that `env` sets again, plus those
  // settings. A name given twice would otherwise leave it to the child which value it sees.
  std::vector<std::string> envStrings;
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || name(mine) == name(*e);
    if (!replaced) envStrings.emplace_back(*e);
  }
  // Of the settings given, the last one of a name counts.
  for (size_t i = 0; i < env.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < env.size(); ++j) later = later || name(env[j]) == name(env[i]);
    if (!later) envStrings.push_back(env[i]);
  }
  // These arrays point into the strings of envStrings and args, so both vectors have to be
  // complete by now: growing one later could move its strings and leave the pointers dangling.
  std::vector<char*> envp, argp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error rather than setting errno. A program that can't be found may
  // show up here or as a child that exits with 127, depending on the C library.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  return pid;
}

// Every thread's stack in process `pid`, as gdb reads it.
std::string threadStacks(pid_t pid) {
  // The time limit keeps a stuck gdb from hanging the test run as well. When grep finds no stack
  // line, its failing status brings in the echo, so the report says so instead of staying blank.
  return shell("timeout 60 gdb -q -batch -nx -p " + std::to_string(pid) +
               " -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)' || echo '(gdb could not read them)'");
}

}  // namespace

// Runs a program to its end and returns what it wrote and how it ended. The loop goes on until
// both outputs have closed or the timeout strikes, so a process that lives on but has closed both
// is simply waited for at the end. Input comes either from options.input, written as the pipe
// takes it, or from options.steps, each sent once its condition holds.
Run run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec matters here: a child that kept a copy of a write end would hold that pipe open,
  // and its reader would never see the end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  int childOut = out[1];
  if (options.output == RunOptions::Output::closed) childOut = kClosed;
  if (options.output == RunOptions::Output::file) {
    // The file takes the place of the pipe's write end. With no writer left, the pipe reads as
    // ended at once and r.out stays empty; the test has to look in the file.
    childOut = open(options.outputFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (childOut < 0) throw std::runtime_error("open " + options.outputFile);
    close(out[1]);
    out[1] = childOut;
  }
  // The flag belongs to the open file description, which dup2 shares, so setting it here makes the
  // child's standard output non-blocking too.
  if (options.nonBlockingOutput) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  if (options.output == RunOptions::Output::terminal) {
    // The master side takes over as the end that is read. O_NOCTTY keeps the test process from
    // acquiring this terminal as its controlling one.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) || unlockpt(master)) throw std::runtime_error("pty");
    childOut = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    close(out[0]);
    close(out[1]);
    out[0] = master;
    out[1] = childOut;
  }
  pid_t pid = spawn(argv, options.env, in[0], childOut, err[1]);
  // The parent has to drop its copies of the child's ends: while it held out[1] or err[1] itself,
  // the reads below would not come to an end after the child had gone.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // SIGPIPE would end us when the child has gone before reading its input.
  signal(SIGPIPE, SIG_IGN);
  std::string input = options.input.value_or("");
  size_t written = 0;
  bool inOpen = true;
  auto closeInput = [&] {
    if (inOpen) close(in[1]);
    inOpen = false;
  };
  if (!options.input && options.steps.empty()) {
    // Held open for the whole run: the program must end by itself.
  } else if (options.input) {
    // A blocking write of a large input could deadlock: the child stops reading because its own
    // output pipe is full, and nobody empties that while we sit in write.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }

  Run r;
  // The clock's epoch, long past, so the first paced read may happen at once.
  std::chrono::steady_clock::time_point nextRead{};
  size_t step = 0;
  bool reading = true;
  auto start = std::chrono::steady_clock::now();
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // The limit covers the whole run, not the time since the last output. It is looked at once a
    // pass, which the short poll below keeps frequent.
    if (std::chrono::steady_clock::now() - start > options.timeout) {
      // Where each of its threads stood, before it goes: a hang says where.
      const std::string stacks = threadStacks(pid);
      kill(pid, SIGKILL);
      // Names the step that was still waiting, counted from 1, so that a timeout tells which
      // condition didn't come true.
      std::string what = step < options.steps.size() && !options.input
                             ? "step " + std::to_string(step + 1) + ": " + options.steps[step].when.what
                             : "the program to end by itself";
      ADD_FAILURE() << argv[0] << " was killed after " << options.timeout.count() << " ms waiting for " << what
                    << "\nstandard error so far:\n" << r.err << "\nits threads:\n" << stacks;
      break;
    }
    // A loop, not an `if`: several steps may go in one pass when the output so far already meets
    // their conditions. They run strictly in order, so a later condition isn't looked at before
    // the earlier steps are done. Within a step the line is sent before the input closes and
    // before any signal.
    while (!options.input && step < options.steps.size() && options.steps[step].when.holds(r)) {
      const Step& s = options.steps[step++];
      if (inOpen) (void)!write(in[1], s.send.data(), s.send.size());
      if (s.close) closeInput();
      if (s.reading) reading = *s.reading;
      if (s.sendSignal) kill(pid, s.sendSignal);
      // Closing our end makes the child's next write to the pipe fail, as when a reader such as
      // `head` leaves. The -1 keeps the descriptor from being closed a second time at the end.
      if (s.stopReading && outOpen) {
        close(out[0]);
        out[0] = -1;
        outOpen = false;
      }
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    auto now = std::chrono::steady_clock::now();
    // While pacing, or when a step has paused reading, the output is left out of the poll
    // altogether. Otherwise its waiting data would make poll return at once and the loop spin.
    bool paced = options.paceBytes && now < nextRead;
    if (outOpen && reading && !paced) fds[outIdx = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err[0], POLLIN, 0};
    if (inOpen && options.input) fds[inIdx = n++] = {in[1], POLLOUT, 0};
    // The 20 ms cap brings the loop back to the timeout, to conditions that depend on time and to
    // the next paced read even when nothing arrives. With no descriptor in the set this is a plain
    // sleep.
    poll(fds, nfds_t(n), 20);
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = read(out[0], buf, options.paceBytes ? std::min(sizeof buf, options.paceBytes) : sizeof buf);
      if (options.paceBytes) nextRead = std::chrono::steady_clock::now() + options.paceEvery;
      // Zero is the end of a pipe. A terminal's master reports an error instead once the last user
      // of the other side has gone, and that counts as the end too.
      if (k <= 0) {
        outOpen = false;
      } else {
        r.out.append(buf, size_t(k));
        if (options.onOutput) options.onOutput(std::string(buf, size_t(k)));
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) {
        errOpen = false;
        // Lets a step wait for the program's end. Such a step can still run only while standard
        // output is open, since the loop stops once both have closed.
        r.errClosed = true;
      } else {
        r.err.append(buf, size_t(k));
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        closeInput();
      } else {
        ssize_t k = write(in[1], input.data() + written, input.size() - written);
        if (k > 0) written += size_t(k);
        // Any failure but a full pipe means the rest can't be delivered, so it is counted as
        // written and the input closed. An empty input also ends here: zero bytes are written, 0
        // equals its size, and the child sees the end of its input at once.
        if (k < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) closeInput();
      }
    }
  }
  // Must come before waitpid: a child that closed its outputs but still reads its input would
  // otherwise not see the end of it, and both sides would wait.
  closeInput();
  if (out[0] >= 0) close(out[0]);
  close(err[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A child ended by a signal has status -1 and the signal's number; one that exited has its exit
  // code and signal 0.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  return r;
}

// Searching on from one byte past each hit counts overlapping ones as well: "aa" is found twice in
// "aaa".
Condition errHas(const std::string& text, int times) {
  return when(std::to_string(times) + " time(s) \"" + text + "\" on standard error", [text, times](const Run& r) {
    int n = 0;
    for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n >= times;
  });
}

// A unit counts as soon as its delimiter has arrived, so the last one may still be incomplete when
// this holds.
Condition unitsAtLeast(int n) {
  return when(std::to_string(n) + " access units", [n](const Run& r) { return accessUnits(r.out).count >= n; });
}

Condition errClosed() {
  return when("standard error to close (the program's end)", [](const Run& r) { return r.errClosed; });
}

Condition idrsAtLeast(size_t n) {
  return when(std::to_string(n) + " IDR pictures", [n](const Run& r) { return accessUnits(r.out).idr.size() >= n; });
}

// Output that stops inside a frame is no whole number of frames and counts as 0 here, so the
// condition holds only at a moment when the output ends on a frame's edge.
Condition adtsAtLeast(size_t n) {
  return when(std::to_string(n) + " ADTS frames", [n](const Run& r) { return adtsFrames(r.out).value_or(0) >= n; });
}

Condition outAtLeast(size_t bytes) {
  return when(std::to_string(bytes) + " bytes on standard output", [bytes](const Run& r) { return r.out.size() >= bytes; });
}

namespace {

// Starts the X server `args` (without its -displayfd) on a free display
// number, which it writes to a descriptor handed over as 3; its pid and
// ":N".
std::pair<int, std::string> startX(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe");
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  // Goes right behind the program's name. Letting the server choose the number avoids a clash with
  // displays already in use.
  args.insert(args.begin() + 1, {"-displayfd", "3"});
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With our copy gone, a server that dies early ends the pipe, and the read below returns instead
  // of waiting out its 10 seconds.
  close(fds[1]);
  close(devnull);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Gathers the digits up to the newline: "7\n" becomes ":7". The number arrives once the server
  // is ready for clients, so the caller may connect straight away.
  std::string number;
  char ch;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
  close(fds[0]);
  // The caller gets no pid when this throws, so the child has to be stopped and reaped here.
  if (number.empty()) {
    ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(args[0] + " gave no display number");
  }
  return {pid, ":" + number};
}

}  // namespace

// -noreset: a server that resets when its last client goes refuses the next
// one for a moment (a test that starts its client then failed).
XServer::XServer(const std::string& screen) {
  std::tie(pid_, display) = startX({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
}

XServer::XServer(int w, int h, const std::string& monitor) {
  char tmpl[] = "/tmp/spxorgXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  try {
    mkdir((dir_ + "/conf.d").c_str(), 0700);
    // One mode of exactly w x h at 60 Hz, the screen's size from the start.
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    // Small blanking margins around the picture, and a pixel clock in MHz that gives 60 Hz over
    // the total. For 640x480 the totals are 664 and 483, and 664 * 483 * 60 / 1e6 prints as 19.24.
    const int hTotal = w + 24, vTotal = h + 3;
    char mode[200];
    std::snprintf(mode, sizeof mode, "  Modeline \"%s\" %.2f %d %d %d %d %d %d %d %d\n", size.c_str(),
                  hTotal * vTotal * 60 / 1e6, w, w + 8, w + 16, hTotal, h, h + 1, h + 2, vTotal);
    writeFile(dir_ + "/xorg.conf",
              "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 256000\nEndSection\n"
              "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0 - 1000.0\n  VertRefresh 5.0 - 200.0\n" +
                  std::string(mode) +
                  "EndSection\n"
                  "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
                  "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Modes \"" +
                  size + "\"\n  EndSubSection\nEndSection\n");
    std::tie(pid_, display) =
        startX({"/usr/lib/xorg/Xorg", "-config", dir_ + "/xorg.conf", "-configdir", dir_ + "/conf.d", "-logfile",
                dir_ + "/log", "-nolisten", "tcp", "-noreset"});
    // The monitor given the primary one, the output's own not.
    const std::string x = "DISPLAY=" + display + " xrandr ";
    // The leading * is how xrandr marks a monitor as primary; the quotes keep the shell from
    // expanding it. "none" ties the monitor to no output.
    shell(x + "--noprimary && " + x + "--setmonitor '*given' " + monitor + " none");
    // Asks the running server, because a mode that the driver turned down would leave a screen of
    // another size and tests that compare pictures would fail far from the cause.
    const std::string screen = shell("DISPLAY=" + display + " xdpyinfo | grep -o 'dimensions: *[0-9x]*'");
    if (screen.find(size) == std::string::npos) throw std::runtime_error("Xorg's screen is not " + size + ": " + screen);
  } catch (...) {
    end();  // no destructor runs for a constructor that throws
    throw;
  }
}

XServer::~XServer() { end(); }

// May be called twice, since the pid and the directory are cleared. The pid guard matters: kill
// with -1 would signal every process it may reach. The directory goes last, as the server writes
// its log there until it has ended.
void XServer::end() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  dir_.clear();
}

SoundServer::SoundServer() {
  char tmpl[] = "/tmp/spsoundXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // -n skips the default start script, so only the two modules named here load. HOME and the
  // runtime directory point into our own, which keeps this server apart from the user's. Staying
  // in the foreground makes pid_ the server itself.
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                "-L", "module-null-sink sink_name=null rate=48000"},
               {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_}, devnull, devnull, devnull);
  close(devnull);
  std::string socket = dir_ + "/native";
  // The socket's appearance is the sign that the server is up; 500 tries of 20 ms allow it about
  // 10 seconds.
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(20000);
  if (access(socket.c_str(), F_OK) != 0) throw std::runtime_error("pulseaudio did not start");
}

SoundServer::~SoundServer() {
  kill();
  shell("rm -rf '" + dir_ + "'");
}

// A test may call this midway to take the server away without a goodbye; the destructor then finds
// pid_ at -1 and has only the directory left to remove.
void SoundServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Standard error stays the test's own. Standard output is drained only by readLine, so a program
// that writes more than the pipe holds blocks until a test reads.
Background::Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_ = spawn(argv, env, in[0], out[1], -1);
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Background::~Background() {
  kill();
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Background::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

namespace {
// The last processor this process may run on.
int lastCore() {
  // Goes by the affinity mask rather than the number of processors, since a container may allow,
  // say, 2, 3 and 6 alone: the answer is then 6.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) last = i;
  }
  return last;
}
}  // namespace

BusyCore::BusyCore(int loops) : core(lastCore()) {
  for (int i = 0; i < loops; ++i) {
    // The loop uses shell builtins alone, so it has no child processes and killing this one pid
    // ends the load.
    loops_.push_back(std::make_unique<Background>(pinned({"sh", "-c", "while :; do :; done"}), std::vector<std::string>{}));
  }
}

// taskset replaces itself with the program it starts, so the pid a caller gets from spawning this
// is the program's own.
std::vector<std::string> BusyCore::pinned(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"taskset", "-c", std::to_string(core)});
  return argv;
}

void Background::send(const std::string& line) {
  std::string l = line + "\n";
  (void)!write(in_, l.data(), l.size());
}

// Returns one line without its newline and keeps what came after it: reading "a\nb" gives "a" and
// leaves "b" for the next call. An empty result means an empty line, the program's end or 10
// seconds without data, and a caller can't tell which.
std::string Background::readLine() {
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return {};
    char buf[1024];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, size_t(n));
  }
}

// Listens but does not accept. The kernel completes a client's connection from the backlog, so the
// client believes it is connected and then waits for an answer that doesn't come. A file left at
// the path would make bind fail, hence the unlink first.
SilentServer::SilentServer(std::string p) : path(std::move(p)) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
}

SilentServer::~SilentServer() {
  close(fd_);
  unlink(path.c_str());
}

SessionBus::SessionBus() {
  char tmpl[] = "/tmp/spbusXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // No service files: nothing on this bus is started on demand.
  writeFile(dir_ + "/bus.conf",
            "<busconfig><type>session</type><listen>unix:path=" + dir_ +
                "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // --nofork keeps the daemon as the process we spawned, so that pid_ is the one to kill.
  pid_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"}, {}, devnull,
               devnull, devnull);
  close(devnull);
  std::string socket = dir_ + "/bus";
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i) usleep(10000);
  if (access(socket.c_str(), F_OK) != 0) throw std::runtime_error("dbus-daemon did not start");
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  shell("rm -rf '" + dir_ + "'");
}

// Tests the condition before it looks at the clock, so it is tried at least once, and once more
// after the last sleep. A failure is recorded without ending the test; the result tells the caller
// whether to go on.
bool eventually(const std::string& what, const std::function<bool()>& holds, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited " << patience.count() << " ms for " << what;
      return false;
    }
    usleep(10000);
  }
  return true;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  std::string l;
  while (std::getline(s, l)) v.push_back(l);
  return v;
}

// Returns standard output alone, zero bytes included, so raw pictures come through whole. The exit
// status is dropped: callers judge by the output, which is also empty when the shell could not
// start.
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
  // The suffix's length tells mkstemps where the Xs end; it writes the chosen name into `t` and
  // creates the file, which stays behind, empty, for others to open by path.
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

// Looks for 00 00 01 and then checks for a zero in front. In 00 00 00 01 09 F0 the match is at 1,
// the offset recorded is 0 and the type is 9. Offsets thus point at the first byte of a four-byte
// start code, with the unit's header 4 further on.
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

AccessUnits accessUnits(const std::string& stream) {
  AccessUnits a;
  NalScan scan = scanAnnexB(stream);
  // Keeps the first problem only, since later ones often follow from it.
  auto broken = [&](std::string why) {
    if (a.framed) a.problem = std::move(why);
    a.framed = false;
  };
  if (!scan.onlyFourByteStartCodes) broken("a 3-byte start code");
  if (scan.types.empty() || scan.types[0] != 9) broken("the stream does not open with a delimiter");
  for (size_t i = 0; i < scan.types.size(); ++i) {
    if (scan.types[i] == 9) {
      ++a.count;
      if (uint8_t(stream[scan.offsets[i] + 5]) != 0xF0) broken("a delimiter of another picture type");
    }
    // Several slices may make up one IDR picture, so only the first of a run of type 5 counts: 9 7
    // 8 5 5 is one IDR picture, in access unit 0. The index is that of the latest delimiter.
    if (scan.types[i] == 5 && (i == 0 || scan.types[i - 1] != 5)) {
      a.idr.push_back(a.count - 1);
      if (i < 3 || scan.types[i - 3] != 9 || scan.types[i - 2] != 7 || scan.types[i - 1] != 8) {
        broken("an IDR picture without delimiter, SPS and PPS right before it");
      }
    }
  }
  return a;
}

// Walks from header to header. Data that is not whole frames from end to end gives nullopt, while
// an empty stream is 0 frames.
std::optional<size_t> adtsFrames(const std::string& stream) {
  size_t at = 0, frames = 0;
  while (at < stream.size()) {
    if (at + 7 > stream.size()) return std::nullopt;
    const auto* h = reinterpret_cast<const uint8_t*>(stream.data() + at);
    // Each frame must carry the same fixed header: AAC LC at 48 kHz in stereo, no checksum, one
    // block a frame. The masks leave out the length bits that share bytes 3 and 5.
    if (h[0] != 0xFF || h[1] != 0xF1 || h[2] != 0x4C || (h[3] & 0xFC) != 0x80 || (h[5] & 0x1F) != 0x1F ||
        h[6] != 0xFC) {
      return std::nullopt;
    }
    // The 13-bit length is spread over three bytes and counts the 7-byte header: 80 20 1F in bytes
    // 3 to 5 gives 32 << 3 = 256. A length below 7 is refused; 0 would keep the loop in place for
    // good.
    size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
    if (length < 7 || at + length > stream.size()) return std::nullopt;
    at += length;
    ++frames;
  }
  return frames;
}

// Measures the distance between rises through zero, for samples at 48000 a second. A rise counts
// only after the signal has been below -1000 and then passes 1000, so faint noise around zero adds
// none.
double dominantFrequency(const std::string& s16le) {
  const auto* s = reinterpret_cast<const int16_t*>(s16le.data());
  size_t n = s16le.size() / 2;
  std::vector<size_t> rises;
  bool low = false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < -1000) low = true;
    if (low && s[i] > 1000) {
      rises.push_back(i);
      low = false;
    }
  }
  // Asks for at least 100 periods; silence or too short a recording gives 0.
  if (rises.size() < 101) return 0;
  std::vector<size_t> periods;
  for (size_t i = 1; i < rises.size(); ++i) periods.push_back(rises[i] - rises[i - 1]);
  // The median, so that a few odd periods from a gap or a click don't shift the result. A middle
  // period of 48 samples gives 1000 Hz.
  std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
  return 48000.0 / double(periods[periods.size() / 2]);
}

// Swaps descriptor 2 itself, so output that goes round std::cerr is caught as well. The old one is
// saved before the swap.
StderrCapture::StderrCapture() : saved_(dup(2)) {
  int fd = open(file_.path.c_str(), O_WRONLY | O_TRUNC);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

void StderrCapture::restore() {
  if (saved_ >= 0) {
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
}

// Ends the capture before reading: what is written to standard error afterwards goes to its former
// place again.
std::string StderrCapture::text() {
  restore();
  return readFile(file_.path);
}

Decoded decodeBoth(const std::string& path, int width, int height) {
  TempFile raw(".yuv"), said(".txt");
  Decoded d;
  d.ffmpeg = shell("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt yuv420p - 2>'" + said.path + "'");
  d.complaints = readFile(said.path);
  shell("gst-launch-1.0 -q filesrc location='" + path + "' ! h264parse ! openh264dec ! video/x-raw,format=I420 ! "
        "filesink location='" + raw.path + "'");
  const std::string padded = readFile(raw.path);
  // GStreamer's I420 rows start on four bytes.
  const size_t w = size_t(width), h = size_t(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Takes the padding out so that both decoders' bytes can be compared. At 322x250 a luma row
  // holds 322 bytes in 324 and a chroma row 161 in 164, so a picture shrinks from 122000 bytes to
  // 120750.
  const size_t ys = (w + 3) & ~size_t(3), cs = (cw + 3) & ~size_t(3);
  const size_t frame = ys * h + 2 * cs * ch;
  // A size of 0, as when no picture could be probed, gives a frame of 0 bytes, and the loop would
  // not advance without the first test. An incomplete picture at the end is left out.
  for (size_t at = 0; frame && at + frame <= padded.size(); at += frame) {
    for (size_t y = 0; y < h; ++y) d.openh264.append(padded, at + y * ys, w);
    for (size_t p = 0; p < 2; ++p)
      for (size_t y = 0; y < ch; ++y) d.openh264.append(padded, at + ys * h + p * cs * ch + y * cs, cw);
  }
  return d;
}

void expectEveryDecoderShowsEveryPicture(const std::string& stream, const std::string& what) {
  const StreamCheck c = checkStream(stream);
  EXPECT_TRUE(c.ok()) << what << ":\n" << c.summary();
  TempFile file(".h264");
  writeFile(file.path, stream);
  const Probe p = probe(stream);
  const Decoded d = decodeBoth(file.path, p.width, p.height);
  const int units = accessUnits(stream).count;
  // 4:2:0 with even sides: a byte of luma for each pixel and half as much again for chroma.
  const size_t frameBytes = size_t(p.width) * size_t(p.height) * 3 / 2;
  // Without this a stream with no pictures would pass the size checks below, 0 being equal to 0.
  EXPECT_GT(units, 0) << what;
  EXPECT_EQ(d.complaints, "") << what;
  EXPECT_EQ(d.ffmpeg.size(), frameBytes * size_t(units))
      << what << ": libavcodec shows " << d.ffmpeg.size() / std::max<size_t>(frameBytes, 1) << " of " << units
      << " pictures";
  EXPECT_EQ(d.openh264.size(), frameBytes * size_t(units))
      << what << ": OpenH264 shows " << d.openh264.size() / std::max<size_t>(frameBytes, 1) << " of " << units
      << " pictures";
  // Compared inside EXPECT_TRUE so that a difference doesn't print megabytes of picture data.
  EXPECT_TRUE(d.ffmpeg == d.openh264) << what << ": libavcodec and OpenH264 decode the stream differently";
}

Probe probe(const std::string& stream) {
  test::TempFile file(".h264");
  test::writeFile(file.path, stream);
  Probe p;
  std::string info = test::shell("ffprobe -v error -select_streams v:0 -show_entries frame=width,height,key_frame "
                                 "-of csv=p=0 '" + file.path + "'");
  for (const auto& line : test::lines(info)) {
    int k, w, h;
    // ffprobe prints fields in its own order, not the one asked for, so key_frame comes first.
    // Lines without three numbers are passed over, and the size kept is that of the last picture.
    if (std::sscanf(line.c_str(), "%d,%d,%d", &k, &w, &h) != 3) continue;
    p.keys.push_back(char('0' + k));
    p.width = w;
    p.height = h;
    ++p.frames;
  }
  return p;
}

// Takes over options.onOutput, so the same options must go to `run`, with no other handler set.
// The two lambdas share the time of the last output through the pointer, which outlives this call.
// Quiet alone is not enough: `after` must hold too, or a pause before the changes would count.
Condition settled(RunOptions& options, std::function<bool(const Run&)> after, std::chrono::milliseconds quiet) {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  options.onOutput = [last](const std::string&) { *last = std::chrono::steady_clock::now(); };
  return when(std::to_string(quiet.count()) + " ms without output after the changes",
              [last, after = std::move(after), quiet](const Run& r) {
                return std::chrono::steady_clock::now() - *last > quiet && after(r);
              });
}

std::string lastPictureRgb(const std::string& stream, int width, int height) {
  TempFile file(".h264");
  writeFile(file.path, stream);
  const size_t bytes = size_t(width) * size_t(height) * 3;
  std::string rgb = shell("ffmpeg -v error -i '" + file.path + "' -f rawvideo -pix_fmt rgb24 -");
  // A size that is no whole number of pictures means that the decoding failed or the size given is
  // wrong; the empty result then fails a comparison.
  if (rgb.size() < bytes || rgb.size() % bytes) return {};
  return rgb.substr(rgb.size() - bytes);
}

std::string screenRgb(const std::string& display, int x, int y, int width, int height, bool pointer) {
  return shell("ffmpeg -v error -f x11grab -draw_mouse " + std::string(pointer ? "1" : "0") + " -video_size " +
               std::to_string(width) + "x" +
               std::to_string(height) + " -i " + display + "+" + std::to_string(x) + "," + std::to_string(y) +
               " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

// Judges luma in two ways: PSNR over the whole picture, and the mean difference within each 16x16
// block, which finds a small area left unchanged that the PSNR of a large picture would hide.
PictureMatch compareRgb(const std::string& ours, const std::string& reference, int width, int height, int level) {
  PictureMatch m;
  const size_t n = size_t(width) * size_t(height);
  if (ours.size() != n * 3 || reference.size() != n * 3) {
    // Neither 0 nor a possible count, so a test for no stale blocks fails and `where` shows the
    // sizes.
    m.staleBlocks = -1;
    m.where = " (pictures of " + std::to_string(ours.size()) + " and " + std::to_string(reference.size()) +
              " bytes for " + std::to_string(width) + "x" + std::to_string(height) + ")";
    return m;
  }
  std::vector<double> diff(n);
  double squared = 0;
  for (size_t i = 0; i < n; ++i) {
    auto luma = [&](const std::string& p) {
      return 0.299 * uint8_t(p[i * 3]) + 0.587 * uint8_t(p[i * 3 + 1]) + 0.114 * uint8_t(p[i * 3 + 2]);
    };
    diff[i] = std::abs(luma(ours) - luma(reference));
    squared += diff[i] * diff[i];
  }
  // Identical pictures would divide by zero and get 99 instead. A mean squared difference of
  // 6.5025 gives 10 * log10(10000) = 40, the least that expectSamePicture accepts.
  m.psnrY = squared == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(n) / squared);
  for (int by = 0; by < height; by += 16) {
    for (int bx = 0; bx < width; bx += 16) {
      double sum = 0;
      int count = 0;
      for (int y = by; y < std::min(by + 16, height); ++y) {
        for (int x = bx; x < std::min(bx + 16, width); ++x, ++count) sum += diff[size_t(y) * size_t(width) + size_t(x)];
      }
      // Blocks at the right and bottom edges may be smaller, so the mean is over the pixels
      // counted. In a full block, 32 pixels that are off by 80 give 2560 / 256 = 10, which passes
      // at level 10 and fails at 9.
      if (sum / count <= level) continue;
      ++m.staleBlocks;
      // Stops listing places at about 200 characters, while the count goes on.
      if (m.where.size() < 200) m.where += " (" + std::to_string(bx) + "," + std::to_string(by) + ": " +
                                           std::to_string(int(sum / count)) + ")";
    }
  }
  return m;
}

void expectSamePicture(const PictureMatch& m, const std::string& what) {
  EXPECT_EQ(m.staleBlocks, 0) << what << ": blocks unlike the screen at" << m.where;
  EXPECT_GE(m.psnrY, 40) << what;
}

void expectDisplayStream(const Run& r, const std::string& sizeLine, int width, int height) {
  EXPECT_EQ(r.status, 0) << sizeLine;
  // The whole of standard error has to be this one line, so any extra warning fails the test.
  EXPECT_EQ(r.err, sizeLine + "\n");
  auto units = accessUnits(r.out);
  EXPECT_TRUE(units.framed) << units.problem;
  Probe p = probe(r.out);
  EXPECT_EQ(p.width, width) << sizeLine;
  EXPECT_EQ(p.height, height) << sizeLine;
  EXPECT_GE(p.frames, 10) << sizeLine;
  EXPECT_EQ(p.keys.substr(0, 1), "1") << sizeLine;
  expectEveryDecoderShowsEveryPicture(r.out, sizeLine);
}

}  // namespace sp::test
