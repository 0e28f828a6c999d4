#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace sp {

// Writes all `size` bytes to `fd`, resuming after partial writes and EINTR,
// and waiting for room where the descriptor is non-blocking. Returns 0 on
// success, else the errno of the failed write.
int writeAll(int fd, const void* data, size_t size);

// The media output of the process (standard output in the tools): called
// once, before the first unit. A pipe is enlarged as far as the system
// allows, so that units fit whole while the reader catches up.
void prepareMediaOutput(int fd);

// Writes one whole media unit to `fd`; units of several producers never
// interleave. Into a pipe, a unit starts only once it fits whole in it, so
// that a reader that stops reading never holds half of one. When the reader
// has gone (EPIPE) the process ends quietly with status 0: nobody is left to
// read what we would make. Any other failure ends it with an err line and
// status 1: the stream could not stay whole.
void writeMedia(int fd, const void* data, size_t size);

// Ends the process with `status`, leaving only whole media units behind: no
// unit starts any more, and a unit being written is finished first for as
// long as the reader keeps taking bytes (it is cut after 2 s in which the
// reader took none). The first call decides: a thread that calls it (or
// dieWhole) once another has begun waits for the process to end.
[[noreturn]] void exitWhole(int status);

// The same, then the process dies by `signal`, as it would have without a
// handler.
[[noreturn]] void dieWhole(int signal);

// Work that has to be done before the process ends through exitWhole or
// dieWhole, for as long as this object lives: closing what another process
// keeps open for this one. Runs once, on the thread that ends the process.
class BeforeExit {
 public:
  explicit BeforeExit(std::function<void()> work);
  ~BeforeExit();  // waits for the work if it is being done
  BeforeExit(const BeforeExit&) = delete;
  BeforeExit& operator=(const BeforeExit&) = delete;

 private:
  uint64_t id_;
};

}  // namespace sp
