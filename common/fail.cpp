#include "common/fail.h"

#include "common/io.h"
#include "common/log.h"
#include "common/stdio.h"

namespace sp {

void fail(std::string_view line, int status) {
  log(line);
  exitWhole(status);
}

void failSetUp(std::string_view line, int status) {
  if (inputEnded()) exitWhole(0);
  fail(line, status);
}

}  // namespace sp
