// A producer of media units, for tests of how the tools end: writes numbered
// units to standard output from a thread of its own for as long as it runs,
// and ends as the tools do (at the end of standard input, or by SIGTERM,
// SIGINT or SIGHUP). Each unit is an 8-byte header (its length, then its
// number, both little-endian 32-bit) and the number's low byte repeated.
//
//   exit-whole-helper [UNIT_BYTES]
//
// UNIT_BYTES 0 (the default) makes units of 40 % of the pipe's size, so two
// fit in it and the third waits. On standard error: "pipe N" once, then
// "wrote K" after each unit.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dispatch.h"
#include "common/io.h"
#include "common/log.h"
#include "common/stdio.h"

int main(int argc, char** argv) {
  sp::prepareMediaOutput(STDOUT_FILENO);
  sp::holdEndingSignals();
  signal(SIGPIPE, SIG_IGN);
  int pipeSize = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  sp::log("pipe " + std::to_string(pipeSize));
  size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  if (bytes == 0) bytes = size_t(pipeSize > 0 ? pipeSize : 65536) * 2 / 5;

  auto* producer = new sp::Worker("producer");
  producer->post([bytes] {
    std::vector<uint8_t> unit(bytes);
    for (uint32_t n = 0;; ++n) {
      for (int i = 0; i < 4; ++i) {
        unit[size_t(i)] = uint8_t(bytes >> (8 * i));
        unit[size_t(4 + i)] = uint8_t(n >> (8 * i));
      }
      std::fill(unit.begin() + 8, unit.end(), uint8_t(n));
      sp::writeMedia(STDOUT_FILENO, unit.data(), unit.size());
      sp::log("wrote " + std::to_string(n + 1));
    }
  });
  auto* input = new sp::Worker("input");
  input->post([] {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    sp::exitWhole(0);
  });
  sp::endOnSignals();
}
