#pragma once
#include <string_view>

namespace sp {

// Writes `line` as a status line and ends the process with `status`. Nothing
// is flushed, stopped or released first; only a media unit already being
// written is finished (exitWhole).
[[noreturn]] void fail(std::string_view line, int status);

// As fail, for a step of setting capture up: when standard input has ended
// already, that end came first and is what ends the process (status 0, no
// line), as it would have had its watch been quicker.
[[noreturn]] void failSetUp(std::string_view line, int status);

}  // namespace sp
