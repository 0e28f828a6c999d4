#include "common/io.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace sp {

namespace {
// Held for the whole of each media write, and by the end of the process.
std::timed_mutex mediaLock;
}  // namespace

int writeAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

void writeMedia(int fd, const void* data, size_t size) {
  std::lock_guard<std::timed_mutex> lock(mediaLock);
  if (writeAll(fd, data, size) == EPIPE) _exit(0);
}

void exitWhole(int status) {
  // Never released: whoever comes next waits until the process is gone.
  (void)mediaLock.try_lock_for(std::chrono::seconds(2));
  _exit(status);
}

}  // namespace sp
