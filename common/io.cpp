#include "common/io.h"
#include "common/status.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/pipe_slots.h"

namespace sp {

namespace {

using namespace std::chrono_literals;

// A unit is written in pieces of this size, so that the end of the process
// sees the reader take each one.
constexpr size_t kPiece = 64 * 1024;
// The end of the process waits this long for a reader that takes nothing.
constexpr auto kReaderPatience = 2s;
// While a unit waits for room in a pipe, the room is looked at again after
// this, doubling up to kLongestLook: the kernel wakes a pipe's writer only
// once the pipe was full, not when room for a whole unit has come.
constexpr auto kFirstLook = 1ms;
constexpr auto kLongestLook = 32ms;

// The state of the media output, shared by its producers and the end of the
// process.
struct MediaOutput {
  std::mutex unit;  // held by the producer whose unit goes now
  std::mutex mu;    // guards what follows
  std::condition_variable cv;
  bool ending = false;   // no unit starts any more
  bool writing = false;  // a unit is partly written
  uint64_t taken = 0;    // bytes of units written so far
  // The pipe's room, when the output is one; kept by the producer holding
  // `unit`.
  std::optional<PipeSlots> slots;
};

MediaOutput& media() {
  static MediaOutput* m = new MediaOutput;  // never destroyed: every end is an exit
  return *m;
}

// Bytes waiting in the pipe `fd` for its reader.
size_t queued(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

// Waits, with `lock` held on m.mu, until `size` bytes fit in the pipe or the
// process is ending; false when it is.
bool waitForRoom(MediaOutput& m, std::unique_lock<std::mutex>& lock, int fd, size_t size) {
  // A file, or a unit the pipe never holds whole.
  if (!m.slots || !m.slots->fitsEmpty(size, kPiece)) return !m.ending;
  auto look = std::chrono::milliseconds(kFirstLook);
  for (;;) {
    if (m.ending) return false;
    m.slots->reader(queued(fd));
    if (m.slots->fits(size, kPiece)) return true;
    m.cv.wait_for(lock, look);
    look = std::min<std::chrono::milliseconds>(look * 2, kLongestLook);
  }
}

// Writes all `size` bytes to `fd` as writeAll does, telling `wrote` the
// bytes of each write that took some.
template <class Wrote>
int writeTelling(int fd, const void* data, size_t size, Wrote&& wrote) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, -1) < 0 && errno != EINTR) return errno;
        continue;
      }
      return errno;
    }
    wrote(size_t(n));
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// What has to be done before the end: BeforeExit's work, by number.
struct Departures {
  std::mutex mu;  // held while the work is done
  std::map<uint64_t, std::function<void()>> work;
  uint64_t next = 0;
  bool done = false;
};

Departures& departures() {
  static Departures* d = new Departures;  // never destroyed: every end is an exit
  return *d;
}

// The first end wins: a thread that comes to end the process after another
// began to waits here for that end, so that the status is the one that came
// first.
void depart() {
  Departures& d = departures();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!std::exchange(d.done, true)) {
      for (auto& [id, work] : d.work) work();
      return;
    }
  }
  for (;;) pause();
}

// Waits until no unit is partly written, or the reader has taken nothing for
// kReaderPatience; then nothing more is written.
void finishUnits() {
  MediaOutput& m = media();
  std::unique_lock<std::mutex> lock(m.mu);
  m.ending = true;
  m.cv.notify_all();
  uint64_t seen = m.taken;
  while (m.writing) {
    if (!m.cv.wait_for(lock, kReaderPatience, [&] { return !m.writing || m.taken != seen; })) break;
    seen = m.taken;
  }
}

}  // namespace

int writeAll(int fd, const void* data, size_t size) {
  return writeTelling(fd, data, size, [](size_t) {});
}

void prepareMediaOutput(int fd) {
  int size = fcntl(fd, F_GETPIPE_SZ);
  if (size < 0) return;  // not a pipe
  if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    int most = 0;
    if (std::fscanf(f, "%d", &most) == 1 && most > size) {
      int got = fcntl(fd, F_SETPIPE_SZ, most);
      if (got > 0) size = got;
    }
    std::fclose(f);
  }
  int flags = fcntl(fd, F_GETFL);
  MediaOutput& m = media();
  std::lock_guard<std::mutex> lock(m.mu);
  m.slots.emplace(size_t(size), size_t(sysconf(_SC_PAGESIZE)), flags >= 0 && (flags & O_DIRECT));
}

void writeMedia(int fd, const void* data, size_t size) {
  MediaOutput& m = media();
  std::lock_guard<std::mutex> unit(m.unit);
  {
    std::unique_lock<std::mutex> lock(m.mu);
    if (!waitForRoom(m, lock, fd, size)) return;  // the process is ending
    m.writing = true;
  }
  auto* p = static_cast<const unsigned char*>(data);
  int error = 0;
  for (size_t at = 0; at < size && !error;) {
    size_t piece = std::min(kPiece, size - at);
    error = writeTelling(fd, p + at, piece, [&](size_t n) {
      if (m.slots) m.slots->wrote(n, queued(fd));
    });
    at += piece;
    std::lock_guard<std::mutex> lock(m.mu);
    m.taken += piece;
    m.cv.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.writing = false;
    m.cv.notify_all();
  }
  if (error == EPIPE) _exit(0);
  if (error) {
    log(status::writeFailed(std::strerror(error)));
    exitWhole(1);
  }
}

BeforeExit::BeforeExit(std::function<void()> work) {
  Departures& d = departures();
  std::lock_guard<std::mutex> lock(d.mu);
  id_ = d.next++;
  d.work.emplace(id_, std::move(work));
}

BeforeExit::~BeforeExit() {
  Departures& d = departures();
  std::lock_guard<std::mutex> lock(d.mu);
  d.work.erase(id_);
}

void exitWhole(int status) {
  depart();
  finishUnits();
  _exit(status);
}

void dieWhole(int signal) {
  depart();
  finishUnits();
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace sp
