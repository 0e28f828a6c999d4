#pragma once
#include <cstddef>

namespace sp {

// Writes all `size` bytes to `fd`, resuming after partial writes and EINTR.
// Returns 0 on success, else the errno of the failed write.
int writeAll(int fd, const void* data, size_t size);

// Writes one whole media unit to `fd` under a process-wide lock, so units from
// two producers never interleave. When the reader has gone (EPIPE) the process
// ends quietly with status 0: nobody is left to read what we would make.
void writeMedia(int fd, const void* data, size_t size);

// Ends the process with `status`, leaving only whole media units behind: a
// unit being written is finished first (for at most a few seconds, in case
// the reader has stopped reading), and no other starts.
[[noreturn]] void exitWhole(int status);

}  // namespace sp
