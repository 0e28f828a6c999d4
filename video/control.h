#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sp::video {

// Finds lines that are exactly "k" (after one trailing "\n" or "\r\n" is
// removed) in a byte stream fed in pieces. Keeps only what that question
// needs, so a line of any length costs no memory.
class KeyLineFinder {
 public:
  // Calls onKey once for every complete "k" line in `data`.
  void feed(const char* data, size_t size, const std::function<void()>& onKey);
  // The end of input: a last "k" without a line feed still counts.
  void finish(const std::function<void()>& onKey);

 private:
  uint64_t length_ = 0;  // bytes of the current line so far (saturating)
  char first_ = 0;
  char second_ = 0;
};

// Reads `fd` until its end, blocking, calling onKey once for every read that
// brought one or more "k" lines. Returns at the end of input or on a read
// error.
void readControlLines(int fd, const std::function<void()>& onKey);

}  // namespace sp::video
