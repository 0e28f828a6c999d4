// The capture size from fuzzed sides, scales and widths, non-finite window
// frames included: the size line must read back as the values computed, the
// output must be even, within maxW when it limits, and keep the aspect.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "video/size.h"

using namespace sp::video;

namespace {

__int128 parse(const std::string& s, size_t& at) {
  bool neg = s[at] == '-';
  if (neg) ++at;
  __int128 v = 0;
  while (at < s.size() && s[at] != ' ') v = v * 10 + (s[at++] - '0');
  ++at;
  return neg ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sp::fuzz::Input in(data, size);
  double w = in.take<double>(), h = in.take<double>();
  float pointPixelScale = in.take<float>();
  int64_t maxW = in.take<int64_t>(), cropTop = in.take<int64_t>();

  int64_t sw = wholePoints(w), sh = wholePoints(h);
  if (!std::isfinite(w) && sw != 0) abort();
  if (std::isfinite(w) && std::fabs(w) < 9e18 && sw != int64_t(std::trunc(w))) abort();
  int64_t scale = wholeScale(pointPixelScale);
  if (scale < 1 || scale > INT32_MAX) abort();

  __int128 srcH = __int128(sh) - cropTop;
  CaptureSize s = computeSize(sw, srcH, scale, maxW);
  if (s.outW % 2 != 0 || s.outH % 2 != 0) abort();
  std::string line = s.line();
  if (line.rfind("size ", 0) != 0) abort();
  size_t at = 5;
  if (parse(line, at) != sw || parse(line, at) != srcH || parse(line, at) != s.outW || parse(line, at) != s.outH) {
    abort();
  }
  __int128 pw = __int128(sw) * scale;
  if (maxW < pw) {
    if (s.outW != (__int128(maxW) & ~__int128(1))) abort();
  } else if (s.outW != (pw & ~__int128(1))) {
    abort();
  }
  // Aspect: out height within one even step of source height scaled by width.
  if (s.usable() && sw > 0 && srcH > 0) {
    long double want = (long double)srcH * scale * (long double)(maxW < pw ? maxW : pw) / (long double)pw;
    if (std::fabs((long double)s.outH - want) > 2.5L) abort();
  }
  return 0;
}
