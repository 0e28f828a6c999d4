// PCM intake over fuzzed samples: only planar float stereo at 48000 Hz
// reaches the converter, as one buffer of exactly the sample's count whose
// channels hold the sample's bytes and then silence.
#include <cstdlib>
#include <cstring>

#include "audio/sndpipe.h"
#include "tests/fuzz/fuzz_input.h"

using namespace sp;

namespace {

// Pulls input blocks until the callback returns null and keeps each one, so the test can inspect
// what intake queued. It reports zero packets, so there is nothing to encode.
class Taker : public aac::Converter {
 public:
  std::vector<std::unique_ptr<aac::PcmBuffer>> taken;
  uint32_t maximumOutputPacketSize() const override { return 1536; }
  aac::OutputStatus convert(aac::CompressedBuffer& out, std::optional<aac::Error>&, const aac::InputBlock& input) override {
    out.packetCount = 0;
    for (;;) {
      aac::InputStatus s;
      auto b = input(1, s);
      if (!b) return aac::OutputStatus::inputRanDry;
      taken.push_back(std::move(b));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t shape = in.take<uint8_t>();
  // Shape 2, for example, gives 48000 Hz, 1 + 1 % 3 = 2 channels, a clear flag and float32.
  media::AudioFormat f{shape & 1 ? 44100.0 : 48000.0, uint32_t(1 + (shape >> 1) % 3), bool(shape & 8),
                       shape & 16 ? media::AudioFormat::Sample::int16 : media::AudioFormat::Sample::float32};
  int64_t count = in.take<int16_t>();
  auto pcm = std::make_shared<media::Pcm>();
  // Buffer number and lengths are drawn apart from the format and count, so they may disagree with
  // both.
  for (int b = 0, n = in.take<uint8_t>() % 4; b < n; ++b) pcm->push_back(in.bytes(in.take<uint16_t>() % 4096));

  auto taker = std::make_unique<Taker>();
  // Ownership moves into the Audio below; this pointer stays usable while that holds the
  // converter.
  Taker* t = taker.get();
  audio::Audio a;
  a.conv = std::move(taker);
  // Spends the once flag, so a later call_once on it cannot replace the Taker.
  std::call_once(a.convOnce, [] {});  // made here
  audio::queueStep(a, audio::Staged{f, uint32_t(count > 0 ? count : 0), pcm});

  bool wanted = f == a.pcmFmt() && pcm->size() == 2;
  if (!wanted) {
    if (!t->taken.empty()) abort();
    return 0;
  }
  if (t->taken.size() != 1) abort();
  const aac::PcmBuffer& got = *t->taken[0];
  // A negative count becomes 0, and still must yield one buffer, of zero frames.
  const uint32_t frames = uint32_t(count > 0 ? count : 0);
  if (got.frames != frames || got.channels() != 2) abort();
  for (size_t c = 0; c < 2; ++c) {
    const auto& given = (*pcm)[c];
    const auto& held = (*got.pcm)[c];
    if (held.size() < size_t(frames) * 4) abort();
    for (size_t i = 0; i < size_t(frames) * 4; ++i) {
      // With 3 frames and 5 given bytes, bytes 5 to 11 must be zero; given bytes past 12 would be
      // ignored.
      uint8_t want = i < given.size() ? given[i] : 0;
      if (held[i] != want) abort();
    }
  }
  return 0;
}
