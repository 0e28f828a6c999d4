#pragma once
#include <string_view>

namespace sp {

// Writes `line` as a status line and ends the process with `status`. Nothing
// is flushed, stopped or released first; only a media unit already being
// written is finished (exitWhole).
[[noreturn]] void fail(std::string_view line, int status);

}  // namespace sp
