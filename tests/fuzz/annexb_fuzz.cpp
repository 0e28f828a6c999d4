// The Annex-B writer over arbitrary samples: checked against a walk written
// the other way round (the access unit, split at its start codes, must give
// back the parameter sets and the data's whole units).
#include <cstdlib>

#include "tests/fuzz/fuzz_input.h"
#include "video/annexb.h"

using namespace sp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  media::CompressedSample s;
  uint8_t kind = in.take<uint8_t>();
  switch (kind % 3) {
    case 0: break;
    case 1: s.notSync = true; break;
    default: s.notSync = false; break;
  }
  uint8_t sets = in.take<uint8_t>();
  if (sets & 0x80) {
    s.parameterSets.emplace();
    for (int i = 0; i < (sets & 7); ++i) {
      uint8_t len = in.take<uint8_t>();
      if (len == 0xFF) {
        s.parameterSets->push_back(std::nullopt);
      } else {
        s.parameterSets->push_back(in.bytes(len % 16));
      }
    }
  }
  bool hasData = !(kind & 0x80);
  if (hasData) s.data = in.rest();

  auto au = video::accessUnit(s);
  if (!hasData) {
    if (au) abort();
    return 0;
  }
  if (!au) abort();

  // The model: what the unit must hold, built from the sample directly.
  std::vector<uint8_t> want(video::aud.begin(), video::aud.end());
  auto put = [&](const uint8_t* p, size_t n) {
    want.insert(want.end(), video::startCode.begin(), video::startCode.end());
    want.insert(want.end(), p, p + n);
  };
  bool key = !(s.notSync && *s.notSync);
  if (key && s.parameterSets) {
    for (const auto& set : *s.parameterSets) {
      if (set) put(set->data(), set->size());
    }
  }
  const std::vector<uint8_t>& d = *s.data;
  for (size_t at = 0; d.size() - at >= 4;) {
    size_t len = size_t(d[at]) << 24 | size_t(d[at + 1]) << 16 | size_t(d[at + 2]) << 8 | d[at + 3];
    if (len > d.size() - at - 4) break;
    put(d.data() + at + 4, len);
    at += 4 + len;
  }
  if (*au != want) abort();
  return 0;
}
