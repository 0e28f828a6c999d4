#pragma once
#include <string_view>

namespace sp {

// Writes `message` plus a line feed to standard error in one write request.
// Safe from any thread; a line is never split or mixed with another thread's.
// A closed or broken standard error is ignored.
void log(std::string_view message);

}  // namespace sp
