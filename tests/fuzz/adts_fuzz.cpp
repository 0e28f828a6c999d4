// ADTS framing and the AAC pump over a converter that plays fuzzed passes:
// what reaches the output must be, frame for frame, the header of each
// describable packet (checked bit by bit against the ADTS fields) followed
// by exactly its bytes; packets outside the data or too long are left out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "audio/adts.h"
#include "audio/sndpipe.h"
#include "tests/fuzz/fuzz_input.h"

using namespace sp;

namespace {

// The 7 header bytes from the ADTS fields, most significant bit first.
std::vector<uint8_t> header(uint64_t payload) {
  uint64_t fields[][2] = {{0xFFF, 12}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {3, 4}, {0, 1}, {2, 3}, {0, 1}, {0, 1},
                          {0, 1},     {0, 1}, {(payload + 7) & 0x1FFF, 13}, {0x7FF, 11}, {0, 2}};
  std::vector<uint8_t> out(7, 0);
  int bit = 0;
  for (auto [value, width] : fields) {
    for (int i = int(width) - 1; i >= 0; --i, ++bit) {
      if ((value >> i) & 1) out[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
    }
  }
  return out;
}

struct Pass {
  aac::OutputStatus status;
  std::vector<aac::PacketDescription> descriptions;
  bool noDescriptions;
  std::vector<uint8_t> data;
};

class PlayedConverter : public aac::Converter {
 public:
  std::vector<Pass> passes;
  size_t next = 0;
  uint32_t maximumOutputPacketSize() const override { return 1536; }
  aac::OutputStatus convert(aac::CompressedBuffer& out, std::optional<aac::Error>&, const aac::InputBlock&) override {
    if (next >= passes.size()) {
      out.packetCount = 0;
      return aac::OutputStatus::inputRanDry;
    }
    const Pass& p = passes[next++];
    out.data = p.data;
    out.packetCount = uint32_t(p.descriptions.size());
    if (p.noDescriptions) {
      out.packetDescriptions.reset();
    } else {
      out.packetDescriptions = p.descriptions;
    }
    return p.status;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  int64_t len = in.take<int64_t>();
  auto h = audio::adts(len);
  if (std::vector<uint8_t>(h.begin(), h.end()) != header(uint64_t(len))) abort();

  auto conv = std::make_unique<PlayedConverter>();
  for (int i = 0, n = in.take<uint8_t>() % 4; i < n; ++i) {
    Pass p;
    uint8_t s = in.take<uint8_t>();
    p.status = s % 2 ? aac::OutputStatus::inputRanDry : aac::OutputStatus::haveData;
    p.noDescriptions = s & 0x80;
    p.data = in.bytes(in.take<uint8_t>());
    for (int k = 0, m = in.take<uint8_t>() % 9; k < m; ++k) {
      p.descriptions.push_back({in.take<int64_t>() % 512, in.take<uint32_t>() % 9000});
    }
    conv->passes.push_back(std::move(p));
  }
  std::vector<uint8_t> want;
  for (const auto& p : conv->passes) {
    if (p.descriptions.empty()) break;  // a pass without packets ends the call
    if (!p.noDescriptions) {
      for (const auto& d : p.descriptions) {
        if (d.startOffset < 0 || uint64_t(d.startOffset) + d.dataByteSize > p.data.size() || d.dataByteSize > 8184) {
          continue;
        }
        auto hd = header(d.dataByteSize);
        want.insert(want.end(), hd.begin(), hd.end());
        want.insert(want.end(), p.data.begin() + d.startOffset, p.data.begin() + d.startOffset + d.dataByteSize);
      }
    }
    if (p.status != aac::OutputStatus::haveData) break;
  }

  char path[] = "/tmp/adtsfuzzXXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  audio::Audio a;
  a.conv = std::move(conv);
  std::call_once(a.convOnce, [] {});  // made here
  a.out = fd;
  audio::encodeAvailable(a);
  std::vector<uint8_t> got(size_t(lseek(fd, 0, SEEK_CUR)));
  pread(fd, got.data(), got.size(), 0);
  close(fd);
  if (got != want) abort();
  return 0;
}
