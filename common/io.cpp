#include "common/io.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

namespace sp {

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
  static std::mutex mu;
  int err;
  {
    std::lock_guard<std::mutex> lock(mu);
    err = writeAll(fd, data, size);
  }
  if (err == EPIPE) _exit(0);
}

}  // namespace sp
