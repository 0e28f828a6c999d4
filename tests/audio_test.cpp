/*
 * Follows sound from the capture callback to framed AAC in a file. The header builder is checked
 * alone first; then encodeAvailable is driven by a converter that plays scripted passes, so the
 * bytes written, the error line and the number of passes can be compared exactly. The intake tests
 * deliver samples through the worker queue and look at the buffers the converter pulled, which
 * means the queue has to be drained before anything is checked. The last test uses the libavcodec
 * converter and has ffprobe and ffmpeg judge the result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <future>

#include "audio/adts.h"
#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "tests/support.h"

using namespace sp;
using namespace sp::audio;
using test::Bytes;
using test::cat;

namespace {

// The length field counts the 7 header bytes too and is spread over bytes 3 to 5. For 371 the
// total is 378: 378 >> 11 is 0, leaving 0x80; 378 >> 3 is 47, or 0x2F; the low three bits are 2,
// and 2 << 5 with 0x1F gives 0x5F. The largest payload that fits is 8184, for a total of 8191; one
// more wraps the field to 0. INT64_MAX plus 7 leaves 6 in the low 13 bits, hence 0xDF.
TEST(Adts, WorkedHeaders) {
  struct Case {
    int64_t len;
    std::array<uint8_t, 7> header;
  } cases[] = {
      {0, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},    {1, {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x1F, 0xFC}},
      {371, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},  {1536, {0xFF, 0xF1, 0x4C, 0x80, 0xC0, 0xFF, 0xFC}},
      {8184, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
      // Lengths the header cannot hold keep their low 13 bits, with no overflow.
      {8185, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}},
      {INT64_MAX, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xDF, 0xFC}},
      {INT64_MIN, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}},
      {-7, {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC}},
  };
  for (const auto& c : cases) EXPECT_EQ(adts(c.len), c.header) << c.len;
}

// Everything written to a file descriptor, read back.
struct Sink {
  test::TempFile file{".bin"};
  // Opened without O_CREAT, so the file must already exist once TempFile is built; file is
  // therefore declared first. It also outlives the descriptor, which the destructor closes before
  // the members go.
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  ~Sink() { close(fd); }
  Bytes bytes() const {
    std::string s = test::readFile(file.path);
    return Bytes(s.begin(), s.end());
  }
};

// A converter that plays given passes and records the input it took.
class ScriptedConverter : public aac::Converter {
 public:
  // One call of convert: it first asks for input `pulls` times, then hands out `packets` and ends
  // with `status` and `error`. With `descriptions` false the packets are still counted and their
  // bytes delivered, but nothing says where each one lies.
  struct Pass {
    aac::OutputStatus status;
    std::vector<Bytes> packets;
    bool descriptions = true;
    std::optional<aac::Error> error;
    int pulls = 0;  // input requests to make first
  };
  std::vector<Pass> passes;
  // Counts the scripted passes used up. Calls beyond the script don't move it, so tests can
  // compare it with the number of passes they expect.
  size_t next = 0;
  // Buffers the converter was given, owned here so that a test can inspect them after the call
  // that pulled them has returned.
  std::vector<std::unique_ptr<aac::PcmBuffer>> taken;
  // One entry per request, including those that brought no buffer, so it can be longer than
  // `taken`.
  std::vector<aac::InputStatus> statuses;

  uint32_t maximumOutputPacketSize() const override { return 1536; }
  aac::OutputStatus convert(aac::CompressedBuffer& out, std::optional<aac::Error>& error,
                            const aac::InputBlock& input) override {
    // Past the end of the script the answer is an empty pass that ran dry, which lets a pump that
    // asks once too often finish instead of reading beyond the vector.
    Pass p = next < passes.size() ? passes[next++] : Pass{aac::OutputStatus::inputRanDry, {}};
    for (int i = 0; i < p.pulls; ++i) {
      aac::InputStatus s;
      auto buf = input(1, s);
      statuses.push_back(s);
      if (buf) taken.push_back(std::move(buf));
    }
    // The output buffer belongs to the caller and may hold the previous pass; packets and
    // descriptions are cleared so that offsets start at 0 again.
    out.data.clear();
    out.packetDescriptions.reset();
    if (p.descriptions) out.packetDescriptions.emplace();
    for (const auto& packet : p.packets) {
      // The offset is the size before this packet is appended, so this has to come before the
      // insert. Packets of 10, 300 and 1 bytes lie at 0, 10 and 310.
      if (p.descriptions) out.packetDescriptions->push_back({int64_t(out.data.size()), uint32_t(packet.size())});
      out.data.insert(out.data.end(), packet.begin(), packet.end());
    }
    out.packetCount = uint32_t(p.packets.size());
    error = p.error;
    return p.status;
  }
};

// An Audio wired to a scripted converter and a temporary file. `conv` is a plain pointer to the
// object a.conv owns, good only while a.conv keeps it. The sink is destroyed before `a`, so a test
// that gives `a` a queue resets that queue first, while the descriptor is still open.
struct Rig {
  Audio a;
  ScriptedConverter* conv;
  Sink sink;
  Rig() {
    auto c = std::make_unique<ScriptedConverter>();
    conv = c.get();
    a.conv = std::move(c);
    // Spends the once-flag with an empty function, so a later call_once on it runs nothing and
    // cannot put another converter in place of the scripted one.
    std::call_once(a.convOnce, [] {});  // made here
    a.out = sink.fd;
  }
};

// The expected bytes of one packet in the file. adts takes the payload length without the header:
// 10 bytes of payload make a 17-byte frame whose length field says 17.
Bytes frame(const Bytes& payload) {
  auto h = adts(int64_t(payload.size()));
  Bytes f(h.begin(), h.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Shows what ends a call. The pump goes on only after haveData with packets; running dry, haveData
// with nothing, or an error stops it. In the full-pass row the third pass stays unused: the second
// ran dry, so two passes are made and p2 is not written.
TEST(EncodeAvailable, WritesEachPacketAsOneFrameInOrder) {
  using S = aac::OutputStatus;
  const Bytes p1(10, 1), p2(300, 2), p3(1, 3), empty;
  std::vector<Bytes> eight(8, Bytes(4, 8));
  struct Case {
    const char* what;
    std::vector<ScriptedConverter::Pass> passes;
    Bytes written;
    std::string err;
    size_t passesMade;
  } cases[] = {
      {"nothing to take: one pass, nothing written", {{S::inputRanDry, {}, true, std::nullopt, 1}}, {}, "", 1},
      {"packets in order, then input ran dry", {{S::inputRanDry, {p1, p2, p3}}}, cat({frame(p1), frame(p2), frame(p3)}), "",
       1},
      {"a packet of 0 bytes is a header alone", {{S::inputRanDry, {empty}}},
       Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC}, "", 1},
      {"a full pass with haveData asks again", {{S::haveData, eight}, {S::inputRanDry, {p1}}, {S::inputRanDry, {p2}}},
       [&] {
         Bytes b;
         for (const auto& e : eight) b = cat({b, frame(e)});
         return cat({b, frame(p1)});
       }(),
       "", 2},
      {"haveData without packets ends the call", {{S::haveData, {}}, {S::inputRanDry, {p1}}}, {}, "", 1},
      {"no packet descriptions: the packets are skipped", {{S::inputRanDry, {p1}, false}}, {}, "", 1},
      {"an error without an object", {{S::error, {p1}}}, {}, "err 壓縮失敗 \n", 1},
      {"an error with a description", {{S::error, {p1}, true, aac::Error{"broken"}}}, {}, "err 壓縮失敗 broken\n", 1},
  };
  for (const auto& c : cases) {
    // A new Rig for each row starts with an empty file and the script at its first pass.
    Rig rig;
    rig.conv->passes = c.passes;
    test::StderrCapture err;
    encodeAvailable(rig.a);
    EXPECT_EQ(err.text(), c.err) << c.what;
    EXPECT_EQ(rig.sink.bytes(), c.written) << c.what;
    EXPECT_EQ(rig.conv->next, c.passesMade) << c.what;
  }
}

// The packet that came with the error is dropped, and only the second call's 6-byte packet is in
// the file: an error ends the call but leaves the converter in use.
TEST(EncodeAvailable, AnErrorIsSurvivedAndTheNextCallConverts) {
  Rig rig;
  rig.conv->passes = {{aac::OutputStatus::error, {Bytes(5, 1)}}, {aac::OutputStatus::inputRanDry, {Bytes(6, 2)}}};
  test::StderrCapture err;
  encodeAvailable(rig.a);
  encodeAvailable(rig.a);
  EXPECT_EQ(err.text(), "err 壓縮失敗 \n");
  EXPECT_EQ(rig.sink.bytes(), frame(Bytes(6, 2)));
}

// What the intake is told delivered a sample: nothing reads it.
struct NoStream : capture::Stream {
  std::optional<capture::Error> addStreamOutput(capture::StreamOutput&, capture::OutputType, std::shared_ptr<Worker>) override {
    return std::nullopt;
  }
  void startCapture(std::function<void(std::optional<capture::Error>)>) override {}
};

// Builds PCM that matches the format: one buffer per channel when planar, a single one when
// interleaved. 480 planar float frames in stereo are two buffers of 1920 bytes. Bytes count up
// from `fill` and wrap at 256, and the second channel starts one higher, so swapped channels would
// show.
media::SampleBuffer pcmSample(media::AudioFormat format, uint32_t frames, uint8_t fill) {
  media::SampleBuffer s;
  s.audioFormat = format;
  s.numSamples = frames;
  size_t buffers = format.interleaved ? 1 : format.channels;
  size_t bytesPerSample = format.sample == media::AudioFormat::Sample::int16 ? 2 : 4;
  size_t perBuffer = frames * bytesPerSample * (format.interleaved ? format.channels : 1);
  auto pcm = std::make_shared<media::Pcm>();
  for (size_t b = 0; b < buffers; ++b) {
    pcm->emplace_back(perBuffer);
    for (size_t i = 0; i < perBuffer; ++i) (*pcm)[b][i] = uint8_t(fill + b + i);
  }
  s.pcm = std::move(pcm);
  return s;
}

// Each refused row departs from the accepted layout in a single respect, so a failure points at
// the condition that was lost.
TEST(Intake, OnlyTheConverterLayoutReachesPendingInOrder) {
  using F = media::AudioFormat;
  using T = F::Sample;
  const F good{48000.0, 2, false, T::float32};
  struct Case {
    const char* what;
    media::SampleBuffer sample;
    capture::OutputType type;
    bool taken;
  } cases[] = {
      {"planar float stereo at 48000", pcmSample(good, 480, 1), capture::OutputType::audio, true},
      {"screen output type", pcmSample(good, 480, 1), capture::OutputType::screen, false},
      {"44100 Hz", pcmSample({44100.0, 2, false, T::float32}, 441, 1), capture::OutputType::audio, false},
      {"48000.5 Hz", pcmSample({48000.5, 2, false, T::float32}, 480, 1), capture::OutputType::audio, false},
      {"one channel", pcmSample({48000.0, 1, false, T::float32}, 480, 1), capture::OutputType::audio, false},
      {"interleaved", pcmSample({48000.0, 2, true, T::float32}, 480, 1), capture::OutputType::audio, false},
      {"16-bit integers", pcmSample({48000.0, 2, false, T::int16}, 480, 1), capture::OutputType::audio, false},
      {"zero samples", pcmSample(good, 0, 1), capture::OutputType::audio, false},
      {"less PCM than the count says: the rest is silence", [&] {
         // Data for 480 frames under a count of 500: each channel has 1920 bytes where 2000 are
         // needed, and frames 480 to 499 must read as 0.0.
         auto s = pcmSample(good, 480, 1);
         s.numSamples = 500;
         return s;
       }(), capture::OutputType::audio, true},
      {"not valid", [&] {
         auto s = pcmSample(good, 480, 1);
         s.valid = false;
         return s;
       }(), capture::OutputType::audio, false},
      {"no stream description", [&] {
         auto s = pcmSample(good, 480, 1);
         s.audioFormat.reset();
         return s;
       }(), capture::OutputType::audio, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.a.q = std::make_unique<Worker>("sndpipe.enc");
    // Two requests against one delivery: the first takes the buffer and the second must find
    // nothing, so a sample queued twice would show up as a second entry in `taken`.
    rig.conv->passes = {{aac::OutputStatus::inputRanDry, {}, true, std::nullopt, 2}};
    NoStream stream;
    rig.a.o.didOutputSampleBuffer(stream, c.sample, c.type);
    rig.a.q.reset();  // runs what was handed over
    if (!c.taken) {
      EXPECT_TRUE(rig.conv->taken.empty()) << c.what;
      // A refused sample must not even start a pass; an empty `taken` alone would also fit a pass
      // that found nothing waiting.
      EXPECT_EQ(rig.conv->next, 0u) << c.what;
      continue;
    }
    ASSERT_EQ(rig.conv->taken.size(), 1u) << c.what;
    const auto& pcm = *rig.conv->taken[0];
    EXPECT_EQ(pcm.frames, uint32_t(c.sample.numSamples));
    ASSERT_EQ(pcm.channels(), 2u);
    for (size_t ch = 0; ch < 2; ++ch) {
      const auto& given = (*c.sample.pcm)[ch];
      // Fatal if the buffer is shorter than its frame count, since the reads below go up to
      // pcm.frames.
      ASSERT_GE((*pcm.pcm)[ch].size(), size_t(pcm.frames) * 4) << c.what;
      EXPECT_EQ(std::memcmp(pcm.channel(ch), given.data(), given.size()), 0) << c.what;
      // Starts at the first float after the given data, index 480 in the short row; where the data
      // is complete the loop has nothing to do.
      for (size_t i = given.size() / 4; i < pcm.frames; ++i) EXPECT_EQ(pcm.channel(ch)[i], 0.0f) << c.what;
    }
  }
}

TEST(Intake, SamplesReachTheConverterInDeliveryOrderNeverMerged) {
  Rig rig;
  rig.a.q = std::make_unique<Worker>("sndpipe.enc");
  // Each pump pass takes nothing, so the buffers wait in pending; the last
  // pass takes them all.
  for (int i = 0; i < 4; ++i) rig.conv->passes.push_back({aac::OutputStatus::inputRanDry, {}, true, std::nullopt, 0});
  // Five buffers and one request more, which must be answered with noDataNow. Each delivery brings
  // one pass, so the fifth delivery reaches this entry.
  rig.conv->passes.push_back({aac::OutputStatus::inputRanDry, {}, true, std::nullopt, 6});
  NoStream stream;
  const media::AudioFormat good{48000.0, 2, false, media::AudioFormat::Sample::float32};
  uint32_t sizes[] = {100, 480, 7, 1024, 33};
  // Size and fill both differ from one delivery to the next, so a merged, swapped or lost buffer
  // shows in the frame count or in the first byte.
  for (int i = 0; i < 5; ++i) rig.a.o.didOutputSampleBuffer(stream, pcmSample(good, sizes[i], uint8_t(i * 10)), capture::OutputType::audio);
  rig.a.q.reset();
  ASSERT_EQ(rig.conv->taken.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rig.conv->taken[size_t(i)]->frames, sizes[i]);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(rig.conv->taken[size_t(i)]->channel(0))[0], uint8_t(i * 10));
  }
  EXPECT_EQ(rig.conv->statuses.back(), aac::InputStatus::noDataNow);
}

// A 1 kHz tone through the libavcodec converter and the pump, decoded again.
TEST(AacConverter, ToneDecodesAsAacLcAtItsFrequency) {
  // No queue is set: buffers go straight into `pending` and the pump runs on the test's own
  // thread.
  Audio a;
  a.conv = avcodec::makeAacConverter({48000.0, 2, 96000});
  ASSERT_NE(a.conv, nullptr);
  Sink sink;
  a.out = sink.fd;
  // Two seconds in buffers of uneven length.
  int at = 0;
  for (int n : {480, 1000, 13, 4096, 2000}) {
    // At most eight buffers of each size, 60712 frames in all. The uneven sizes make the converter
    // gather its input across buffer borders.
    for (int rep = 0; at < 96000 && rep < 8; ++rep) {
      auto bytes = std::make_shared<media::Pcm>(2, std::vector<uint8_t>(size_t(n) * 4));
      for (int i = 0; i < n; ++i) {
        // The phase runs on from `at`, the frames already produced, so the tone has no jump
        // between buffers. One cycle is 48 frames.
        float v = 0.5f * float(std::sin(2 * M_PI * 1000.0 * (at + i) / 48000.0));
        std::memcpy((*bytes)[0].data() + i * 4, &v, 4);
        std::memcpy((*bytes)[1].data() + i * 4, &v, 4);
      }
      at += n;
      a.pending.push_back(std::make_unique<aac::PcmBuffer>(aac::PcmBuffer{uint32_t(n), std::move(bytes)}));
      encodeAvailable(a);
    }
  }
  std::string probe = test::shell("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels "
                                  "-of default=nw=1 '" + sink.file.path + "'");
  EXPECT_EQ(probe, "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n");
  std::string pcm = test::shell("ffmpeg -v error -i '" + sink.file.path + "' -ac 1 -f s16le -");
  // Bytes of 16-bit mono: 48000 of them are half a second at 48000 Hz, enough to measure the
  // frequency from.
  ASSERT_GT(pcm.size(), 48000u);
  EXPECT_NEAR(test::dominantFrequency(pcm), 1000.0, 20.0);
}

}  // namespace
