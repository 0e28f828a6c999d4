#pragma once
#include <string_view>

namespace sp {

// Writes `line` as a status line and ends the process at once with `status`.
// Nothing is flushed, stopped or released first.
[[noreturn]] void fail(std::string_view line, int status);

}  // namespace sp
