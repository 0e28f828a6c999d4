#include "video/annexb.h"

namespace sp::video {

bool isKeyFrame(const std::optional<media::AttachmentsArray>& attachments) {
  if (!attachments || attachments->empty()) return true;
  const auto& first = attachments->front();
  auto it = first.find(media::kNotSync);
  if (it == first.end()) return true;
  const bool* notSync = std::get_if<bool>(&it->second);
  return !(notSync && *notSync);
}

std::optional<std::vector<uint8_t>> accessUnit(const media::CompressedSample& sample) {
  if (!sample.data) return std::nullopt;
  std::vector<uint8_t> au(aud.begin(), aud.end());
  const std::vector<uint8_t>& data = *sample.data;
  au.reserve(aud.size() + data.size() + 64);

  if (isKeyFrame(sample.attachments) && sample.parameterSets) {
    for (const auto& set : *sample.parameterSets) {
      if (!set) continue;
      au.insert(au.end(), startCode.begin(), startCode.end());
      au.insert(au.end(), set->begin(), set->end());
    }
  }

  const uint64_t total = data.size();
  uint64_t offset = 0;
  while (offset + 4 <= total) {
    const uint8_t* p = data.data() + offset;
    uint64_t len = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | uint64_t(p[3]);
    if (offset + 4 + len > total) break;
    au.insert(au.end(), startCode.begin(), startCode.end());
    au.insert(au.end(), p + 4, p + 4 + len);
    offset += 4 + len;
  }
  return au;
}

}  // namespace sp::video
