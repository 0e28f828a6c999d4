/*
 * Swaps each four-byte length prefix for a start code, building the whole unit in memory so that
 * write() passes it on in one call.
 */
#include "video/annexb.h"

#include "common/io.h"

namespace sp::video {

std::optional<std::vector<uint8_t>> accessUnit(const media::CompressedSample& sample) {
  if (!sample.data) return std::nullopt;
  std::vector<uint8_t> au(aud.begin(), aud.end());
  const std::vector<uint8_t>& data = *sample.data;
  // Prefix and start code are both 4 bytes, so the data keeps its size; the 64 spare bytes are for
  // parameter sets, and larger ones just reallocate.
  au.reserve(aud.size() + data.size() + 64);

  if (isKeyFrame(sample.notSync) && sample.parameterSets) {
    for (const media::ParameterSet& set : *sample.parameterSets) {
      if (!set) continue;
      au.insert(au.end(), startCode.begin(), startCode.end());
      au.insert(au.end(), set->begin(), set->end());
    }
  }

  const uint64_t total = data.size();
  uint64_t offset = 0;
  while (offset + 4 <= total) {
    const uint8_t* p = data.data() + offset;
    // Big-endian, widened before shifting so the sum below cannot wrap: 00 00 00 05 at offset 0
    // moves offset to 9.
    uint64_t len = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | uint64_t(p[3]);
    if (offset + 4 + len > total) break;
    au.insert(au.end(), startCode.begin(), startCode.end());
    au.insert(au.end(), p + 4, p + 4 + len);
    offset += 4 + len;
  }
  return au;
}

void AnnexBWriter::write(const media::CompressedSample& sample) const {
  // Present but empty data still writes at least the delimiter.
  auto au = accessUnit(sample);
  if (au) writeMedia(fd_, au->data(), au->size());
}

}  // namespace sp::video
