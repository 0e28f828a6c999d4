/*
 * Turns queued PCM into AAC frames on the output. The converter pulls its input from `pending`
 * through a callback, and the packets it returns are checked, given a header and written in order.
 * `pending` has no lock, so this must run on q.
 */
#include "audio/adts.h"
#include "audio/status.h"
#include "audio/sndpipe.h"
#include "common/io.h"
#include "common/log.h"

namespace sp::audio {

void encodeAvailable(Audio& a) {
  aac::CompressedBuffer buffer(8, a.conv->maximumOutputPacketSize());
  std::vector<uint8_t> frame;
  for (;;) {
    std::optional<aac::Error> error;
    aac::OutputStatus r = a.conv->convert(buffer, error, [&](uint32_t, aac::InputStatus& status) {
      // Empty means no data for now, not the end of the stream: the next sample continues it.
      if (a.pending.empty()) {
        status = aac::InputStatus::noDataNow;
        return std::unique_ptr<aac::PcmBuffer>();
      }
      status = aac::InputStatus::haveData;
      auto first = std::move(a.pending.front());
      a.pending.pop_front();
      return first;
    });
    if (r == aac::OutputStatus::error) {
      // Buffers not yet pulled stay in `pending` for the next call.
      log(status::compressionFailed(error ? error->description : std::string()));
      return;
    }
    if (buffer.packetCount == 0) return;
    for (uint32_t i = 0; i < buffer.packetCount; ++i) {
      if (!buffer.packetDescriptions || i >= buffer.packetDescriptions->size()) continue;
      const aac::PacketDescription& d = (*buffer.packetDescriptions)[i];
      // A packet outside the data, or too long for the header's 13-bit
      // length, would corrupt the stream: it is left out.
      if (d.startOffset < 0 || uint64_t(d.startOffset) + d.dataByteSize > buffer.data.size() ||
          int64_t(d.dataByteSize) > kMaxAdtsPayload) {
        continue;
      }
      auto header = adts(int64_t(d.dataByteSize));
      // `frame` keeps its capacity between packets; a 100-byte payload makes 107 bytes.
      frame.assign(header.begin(), header.end());
      const uint8_t* payload = buffer.data.data() + d.startOffset;
      frame.insert(frame.end(), payload, payload + d.dataByteSize);
      writeMedia(a.out, frame.data(), frame.size());
    }
    // Tested after the writes, so packets that come with another status still go out.
    if (r != aac::OutputStatus::haveData) return;
  }
}

}  // namespace sp::audio
