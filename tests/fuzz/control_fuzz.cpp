// The "k" line finder fed in pieces of fuzzed sizes: the count of key lines
// must be the count of lines that are exactly "k" (less one "\n" or "\r\n"),
// found by splitting the whole input at once.
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "video/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sp::fuzz::Input in(data, size);
  uint8_t pieceSeed = in.take<uint8_t>();
  std::vector<uint8_t> text = in.rest();

  sp::video::KeyLineFinder finder;
  int keys = 0;
  auto onKey = [&] { ++keys; };
  size_t piece = 1 + pieceSeed % 17;
  for (size_t at = 0; at < text.size(); at += piece) {
    finder.feed(reinterpret_cast<const char*>(text.data()) + at, std::min(piece, text.size() - at), onKey);
  }
  finder.finish(onKey);

  std::string all(text.begin(), text.end());
  int want = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = all.find('\n', start);
    std::string line = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) {
      if (line == "k") ++want;  // a last line without its line feed
      break;
    }
    if (line == "k" || line == "k\r") ++want;
    start = nl + 1;
  }
  if (keys != want) abort();
  return 0;
}
