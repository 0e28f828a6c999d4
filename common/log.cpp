/*
 * Joins message and line feed in one buffer, so that a single writeAll call carries both.
 */
#include "common/log.h"

#include <unistd.h>

#include <string>

#include "common/io.h"

namespace sp {

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace sp
