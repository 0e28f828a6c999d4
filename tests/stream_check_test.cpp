// The stream checker against streams broken on purpose, and the level each
// stream the tool makes is labelled with.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/scripted/scripted_capture.h"
#include "platform/x264/parameters.h"
#include "platform/x264/levels.h"
#include "platform/x264/skip_picture.h"
#include "platform/x264/x264_session.h"
#include "tests/stream_check.h"
#include "tests/support.h"
#include "video/encoder.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

// Where each NAL unit begins (its first byte, behind a four-byte start code).
std::vector<size_t> units(const std::string& s) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= s.size(); ++i)
    if (s.compare(i, 4, std::string("\0\0\0\1", 4)) == 0) at.push_back(i + 4);
  return at;
}

// Where each access unit begins (its start code).
std::vector<size_t> accessUnitStarts(const std::string& s) {
  std::vector<size_t> at;
  for (size_t u : units(s))
    if ((uint8_t(s[u]) & 0x1f) == 9) at.push_back(u - 4);
  return at;
}

// A stream of the tool's: a key frame, changes that move, still pictures
// (skipped, and passes), a requested key frame, then more changes: 40
// pictures at 30 a second, and the time of each.
struct Sample {
  std::string stream;
  std::vector<double> times;
};
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    test::TempFile file(".h264");
    int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
    {
      video::AnnexBWriter writer(fd);
      auto enc = video::Encoder::make(320, 240, 30, x264::makeSession, writer);
      for (int i = 0; i < 40; ++i) {
        if (i == 25) enc->forceKey = true;
        // Pictures 10 to 19 the same: repeats and passes.
        const int shown = i >= 10 && i < 20 ? 10 : i;
        enc->encode(std::make_shared<media::PixelBuffer>(scripted::syntheticPicture(320, 240, shown)), {i, 30, 1});
        for (int t = 0; t < 5000 && test::accessUnits(test::readFile(file.path)).count <= i; ++t)
          std::this_thread::sleep_for(1ms);
      }
    }
    close(fd);
    out.stream = test::readFile(file.path);
    for (size_t i = 0; i < accessUnitStarts(out.stream).size(); ++i) out.times.push_back(double(i) / 30);
    return out;
  }();
  return s;
}

}  // namespace

TEST(StreamCheck, TheToolsOwnStreamHoldsEveryRule) {
  const Sample& s = sample();
  ASSERT_GE(accessUnitStarts(s.stream).size(), 30u);
  const test::StreamCheck c = test::checkStream(s.stream, s.times);
  EXPECT_TRUE(c.ok()) << c.summary();
  EXPECT_EQ(c.idrs, 2);
  EXPECT_EQ(c.profileIdc, 66);
  EXPECT_GT(c.mostBitsInASecond, 0);
}

// Each fault put into the tool's stream is named.
TEST(StreamCheck, EachBrokenRuleIsFound) {
  const std::string good = sample().stream;
  const std::vector<size_t> aus = accessUnitStarts(good);
  ASSERT_GE(aus.size(), 30u);
  auto unitOf = [&](int au) { return good.substr(aus[size_t(au)], aus[size_t(au) + 1] - aus[size_t(au)]); };
  auto firstOfType = [&](const std::string& s, int type) {
    for (size_t u : units(s))
      if ((uint8_t(s[u]) & 0x1f) == type) return u;
    return std::string::npos;
  };
  struct Case {
    const char* what;
    std::function<std::string()> broken;
    const char* named;  // in the faults
  };
  const std::vector<Case> cases = {
      {"a picture left out", [&] { return good.substr(0, aus[5]) + good.substr(aus[6]); }, "frame_num"},
      {"a delimiter left out", [&] { return good.substr(0, aus[3]) + good.substr(aus[3] + 6); }, "slices of one picture"},
      {"a three-byte start code",
       [&] { return good.substr(0, aus[4]) + good.substr(aus[4] + 1); }, "three-byte start code"},
      {"the SPS in front of the second IDR picture left out",
       [&] {
         const size_t sps = firstOfType(good.substr(aus[1]), 7) + aus[1] - 4;
         const size_t pps = firstOfType(good.substr(aus[1]), 8) + aus[1] - 4;
         return good.substr(0, sps) + good.substr(pps);
       },
       "without an SPS and a PPS"},
      {"an emulation prevention byte left out",
       [&] {
         const size_t at = good.find(std::string("\0\0\3", 3), aus[1]);
         return at == std::string::npos ? std::string() : good.substr(0, at + 2) + good.substr(at + 3);
       },
       "emulation prevention"},
      {"a unit that ends in a zero byte", [&] { return good.substr(0, aus[7]) + std::string(1, '\0') + good.substr(aus[7]); },
       "ends in a zero byte"},
      {"an IDR picture twice, with one idr_pic_id", [&] { return unitOf(0) + good; }, "idr_pic_id"},
      {"a picture before the first IDR picture",
       [&] { return good.substr(0, firstOfType(good, 5) - 4) + good.substr(aus[2] + 6); }, "before the first IDR"},
      {"level 1 for a stream of level 3",
       [&] {
         std::string s = good;
         for (size_t u : units(s))
           if ((uint8_t(s[u]) & 0x1f) == 7) s[u + 3] = 10;
         return s;
       },
       "does not cover"},
  };
  for (const Case& c : cases) {
    const std::string broken = c.broken();
    ASSERT_FALSE(broken.empty()) << c.what << ": the sample has nothing to break";
    std::vector<double> times;
    for (size_t i = 0; i < accessUnitStarts(broken).size(); ++i) times.push_back(double(i) / 30);
    const test::StreamCheck r = test::checkStream(broken, times);
    EXPECT_NE(r.summary(100).find(c.named), std::string::npos) << c.what << "; found:\n" << r.summary();
  }
}

// The lowest level that covers a stream: its size, its pictures a second,
// its bits in the busiest second and the largest burst.
TEST(Levels, TheLowestThatCoversTheStream) {
  struct Case {
    int widthMbs, heightMbs;
    int64_t fps, bits;
    int level;
  };
  const Case cases[] = {
      {11, 9, 60, 12000000, 30},      // 176x144 at the tool's peak rate: the rate decides
      {21, 16, 60, 12000000, 30},     // 332x250
      {40, 30, 60, 12000000, 31},     // 640x480 at 60
      {120, 68, 30, 12000000, 40},    // 1080p30
      {120, 68, 60, 12000000, 42},    // 1080p60
      {120, 68, 1000, 12000000, 61},  // 1080p at 1000 a second
      {240, 135, 60, 12000000, 52},   // 2160p60
      {1, 1, 15, 100000, 11},         // 1b would do, and is left out
      {1024, 1, 1, 1000, 60},         // a side longer than a small level's square allows
      {1024, 1024, 1, 1000, 62},      // too large for any: the highest
  };
  for (const Case& c : cases) {
    x264::StreamDemand d;
    d.widthMbs = c.widthMbs;
    d.heightMbs = c.heightMbs;
    d.picturesPerSecond = c.fps;
    d.bitsPerSecond = d.bufferBits = c.bits;
    EXPECT_EQ(x264::lowestLevel(66, d).idc, c.level) << c.widthMbs << "x" << c.heightMbs << " macroblocks at " << c.fps;
  }
}

// The tool's sessions are labelled with a level that covers the rate its
// rate control spends (up to twice the average in a second), not only the
// size and the expected rate.
TEST(Levels, TheSessionsLevelCoversItsRate) {
  struct Case {
    int32_t w, h;
    int64_t fps;
    int level;
  };
  for (const Case& c : {Case{176, 144, 60, 30}, Case{332, 250, 60, 30}, Case{1920, 1080, 60, 42}, Case{2, 2, 1, 30}}) {
    const auto sets = x264::parameterSetsOf(video::Encoder::config(c.w, c.h, c.fps)).sent;
    ASSERT_FALSE(sets.empty()) << c.w << "x" << c.h;
    EXPECT_EQ(int((*sets[0])[3]), c.level) << c.w << "x" << c.h << " at " << c.fps;
    const auto level = x264::levelOf(c.level);
    EXPECT_GE(x264::maxBitsPerSecond(*level, 66), 2 * video::Encoder::config(c.w, c.h, c.fps).averageBitRate);
  }
}

namespace {

// Bits, most significant first, with Exp-Golomb codes.
struct BitString {
  std::vector<uint8_t> bytes;
  size_t n = 0;
  void bit(int b) {
    if (n % 8 == 0) bytes.push_back(0);
    if (b) bytes.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  void bits(uint32_t v, int count) {
    for (int i = count; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    int len = 0;
    while (((uint64_t(v) + 1) >> len) > 1) ++len;
    bits(0, len);
    bits(v + 1, len + 1);
  }
};

std::vector<uint8_t> unescaped(const std::vector<uint8_t>& nal) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = 1; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

}  // namespace

// Raw macroblocks are written only into a stream whose slices can turn
// deblocking off: a decoder would filter the edges between them and the
// skipped ones otherwise.
TEST(SkipPictures, RawBlocksAreExactOnlyWhereSlicesCanTurnDeblockingOff) {
  const auto sets = x264::parameterSetsOf(video::Encoder::config(320, 240, 30)).sent;
  ASSERT_EQ(sets.size(), 2u);
  auto skip = x264::SkipPictures::of(sets);
  ASSERT_TRUE(skip);
  EXPECT_TRUE(skip->rawExact()) << "the tool's own stream";
  for (int control : {0, 1}) {
    BitString b;
    b.bits(0x68, 8);  // nal_ref_idc 3, PPS
    b.ue(0);          // pic_parameter_set_id
    b.ue(0);          // seq_parameter_set_id
    b.bit(0);         // CAVLC
    b.bit(0);         // bottom_field_pic_order_in_frame_present_flag
    b.ue(0);          // one slice group
    b.ue(0);          // num_ref_idx_l0_default_active_minus1
    b.ue(0);
    b.bit(0);  // weighted_pred_flag
    b.bits(0, 2);
    for (int i = 0; i < 3; ++i) b.ue(0);  // pic_init_qp, pic_init_qs, chroma_qp_index_offset: se(0)
    b.bit(control);  // deblocking_filter_control_present_flag
    b.bit(0);        // constrained_intra_pred_flag
    b.bit(0);        // redundant_pic_cnt_present_flag
    b.bit(1);
    const media::ParameterSet& sps = ((*sets[0])[0] & 0x1f) == 7 ? sets[0] : sets[1];
    const std::vector<media::ParameterSet> crafted = {sps, media::ParameterSet(b.bytes)};
    auto s = x264::SkipPictures::of(crafted);
    ASSERT_TRUE(s) << "deblocking control " << control;
    EXPECT_EQ(s->rawExact(), bool(control)) << "deblocking control " << control;
  }
}

// A slice whose frame number is written anew keeps every byte of its data,
// however it reads once escaped: data that holds 00 00 0x (x up to 3) goes
// out with an emulation prevention byte before x.
TEST(SkipPictures, ARenumberedSliceKeepsItsDataAndItsEscapes) {
  const auto sets = x264::parameterSetsOf(video::Encoder::config(320, 240, 30)).sent;
  auto skip = x264::SkipPictures::of(sets);
  ASSERT_TRUE(skip);
  std::string annexB;
  for (const auto& set : sets) annexB += std::string("\0\0\0\1", 4) + std::string(set->begin(), set->end());
  const int frameNumBits = test::checkStream(annexB).log2MaxFrameNum;
  ASSERT_GT(frameNumBits, 0);
  for (uint8_t x : {0, 1, 2, 3}) {
    skip = x264::SkipPictures::of(sets);  // frame 0 last: 1 comes next
    // A P slice numbered 0 where 1 comes next, then data and the stop bit.
    auto slice = [&](uint32_t frameNum) {
      BitString b;
      b.ue(0);  // first_mb_in_slice
      b.ue(5);  // P
      b.ue(0);  // pic_parameter_set_id
      b.bits(frameNum, frameNumBits);
      while (b.n % 8) b.bit(1);  // the data on whole bytes
      for (uint8_t d : {0x5a, 0x00, 0x00, int(x), 0x80, 0x00, 0x00, int(x), 0x00, 0x00, 0x03, 0x01}) b.bits(d, 8);
      b.bit(1);
      return b.bytes;
    };
    std::vector<uint8_t> escapedIn = {0x41};
    int zeros = 0;
    for (uint8_t c : slice(0)) {
      if (zeros >= 2 && c <= 3) {
        escapedIn.push_back(3);
        zeros = 0;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      escapedIn.push_back(c);
    }
    std::vector<uint8_t> units(4 + escapedIn.size());
    units[3] = uint8_t(escapedIn.size());
    std::copy(escapedIn.begin(), escapedIn.end(), units.begin() + 4);
    ASSERT_TRUE(skip->renumber(units));
    ASSERT_GE(units.size(), 5u);
    const std::vector<uint8_t> nal(units.begin() + 4, units.end());
    const size_t length = size_t(units[0]) << 24 | size_t(units[1]) << 16 | size_t(units[2]) << 8 | units[3];
    EXPECT_EQ(length, nal.size()) << "x " << int(x);
    EXPECT_EQ(unescaped(nal), slice(1)) << "the slice's data changed, x " << int(x);
    for (size_t i = 1; i + 2 < nal.size(); ++i)
      EXPECT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2) << "00 00 0" << int(nal[i + 2]) << " at " << i;
  }
}
