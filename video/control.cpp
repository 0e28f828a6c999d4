#include "video/control.h"

#include <errno.h>
#include <unistd.h>

namespace sp::video {

void KeyLineFinder::feed(const char* data, size_t size, const std::function<void()>& onKey) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (first_ == 'k' && (length_ == 1 || (length_ == 2 && second_ == '\r'))) onKey();
      length_ = 0;
      continue;
    }
    if (length_ == 0) first_ = c;
    if (length_ == 1) second_ = c;
    if (length_ < 3) ++length_;
  }
}

void KeyLineFinder::finish(const std::function<void()>& onKey) {
  if (length_ == 1 && first_ == 'k') onKey();
  length_ = 0;
}

void readControlLines(int fd, const std::function<void()>& onKey) {
  KeyLineFinder finder;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Requests that arrive together force one key frame, however many
    // lines they are: one call for the whole read.
    bool any = false;
    finder.feed(buf, size_t(n), [&] { any = true; });
    if (any) onKey();
  }
  finder.finish(onKey);
}

}  // namespace sp::video
