/*
 * Reports a fatal condition, then ends the process through exitWhole.
 */
#include "common/fail.h"

#include "common/io.h"
#include "common/log.h"

namespace sp {

void fail(std::string_view line, int status) {
  log(line);
  exitWhole(status);
}

}  // namespace sp
