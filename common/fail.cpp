#include "common/fail.h"

#include <unistd.h>

#include "common/log.h"

namespace sp {

void fail(std::string_view line, int status) {
  log(line);
  _exit(status);
}

}  // namespace sp
