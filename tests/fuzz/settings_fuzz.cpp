// Settings from fuzzed arguments: each value is checked against a parser
// written from the rule (an optional sign, one or more ASCII digits, within
// range) with 128-bit arithmetic.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "video/settings.h"

namespace {

// The value of `t` under the rule, or none; `lo`/`hi` bound it.
std::optional<__int128> model(const std::string& t, __int128 lo, __int128 hi) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > hi + 1) return std::nullopt;  // past every limit we check
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes.
  std::vector<std::string> args{"scrnpipe"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  args.push_back(cur);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const int argc = int(argv.size());
  auto s = sp::video::parseSettings(argc, argv.data());

  constexpr __int128 min64 = INT64_MIN, max64 = INT64_MAX;
  auto fps = model(args[1], min64, max64);
  int64_t wantFps = fps ? int64_t(*fps) : 60;
  if (wantFps < 1) wantFps = 60;
  if (wantFps > 240) wantFps = 240;
  if (s.fps != wantFps) abort();
  auto maxW = argc >= 3 ? model(args[2], min64, max64) : std::nullopt;
  if (s.maxW != (maxW ? int64_t(*maxW) : 1920)) abort();
  std::optional<uint32_t> winID;
  if (argc >= 4) {
    auto w = model(args[3], 0, UINT32_MAX);
    if (w) winID = uint32_t(*w);
  }
  if (s.winID != winID) abort();
  auto crop = argc >= 5 ? model(args[4], min64, max64) : std::nullopt;
  if (s.cropTop != (crop && *crop > 0 ? int64_t(*crop) : 0)) abort();
  return 0;
}
