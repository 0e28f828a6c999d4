#pragma once
// The lines both tools write to standard error, with the status they end
// with: standard output that cannot take the stream.

#include <string>

namespace sp::status {

constexpr int kOutputFailed = 1;

inline std::string writeFailed(const std::string& reason) {
  return "err cannot write the stream to standard output: " + reason;
}
inline std::string outputClosed() { return "err standard output is closed: there is nowhere to write the stream"; }

}  // namespace sp::status
