/*
 * Checks, byte for byte, how length-prefixed encoder output becomes an Annex B access unit. A
 * table pairs a sample (sync flag, optional parameter sets, optional data) with the bytes expected
 * from accessUnit, both put together from the same small helpers. Absent data must give no result
 * at all, while empty data still gives the delimiter. Two totals worked out by hand back up the
 * table, since a mistake in a shared helper could hide in both columns.
 */
#include <gtest/gtest.h>

#include "tests/support.h"
#include "video/annexb.h"

using namespace sp;
using namespace sp::video;
using test::Bytes;
using test::cat;

namespace {

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Puts the length in front as four bytes, highest first: 300 is 0x0000012C, so the prefix is 00 00
// 01 2C. An empty unit gives four zero bytes.
Bytes prefixed(const Bytes& nal) {
  uint32_t n = uint32_t(nal.size());
  Bytes b(4 + nal.size());
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(n >> (24 - 8 * i));
  std::copy(nal.begin(), nal.end(), b.begin() + 4);
  return b;
}

const Bytes SC{0, 0, 0, 1};
const Bytes AUD{0, 0, 0, 1, 0x09, 0xF0};

// Keeps a flag that is present and false apart from one that is absent; both must be taken as a
// key frame.
std::optional<bool> notSync(bool v) { return v; }

TEST(IsKeyFrame, OnlyNotSyncTrueMakesANonKeyFrame) {
  EXPECT_TRUE(isKeyFrame(std::nullopt));
  EXPECT_FALSE(isKeyFrame(true));
  EXPECT_TRUE(isKeyFrame(false));
}

TEST(AccessUnit, FramesEachSampleByteForByte) {
  const Bytes five = filled(5, 0x65), three00 = filled(300, 0x41), thousand = filled(1000, 0x25);
  const Bytes sps = filled(10, 0x67), pps = filled(4, 0x68);
  using Sets = std::vector<media::ParameterSet>;
  struct Case {
    const char* what;
    media::CompressedSample sample;
    std::optional<Bytes> expected;
  } cases[] = {
      {"non-key frame with units of 5 and 300 bytes",
       {notSync(true), Sets{sps, pps}, cat({prefixed(five), prefixed(three00)})},
       cat({AUD, SC, five, SC, three00})},
      {"key frame with two parameter sets and a unit of 1000 bytes",
       {notSync(false), Sets{sps, pps}, prefixed(thousand)},
       cat({AUD, SC, sps, SC, pps, SC, thousand})},
      {"no not-sync value: a key frame",
       {std::nullopt, Sets{sps}, prefixed(five)},
       cat({AUD, SC, sps, SC, five})},
      {"key frame without a format description",
       {std::nullopt, std::nullopt, prefixed(five)},
       cat({AUD, SC, five})},
      {"an empty parameter-set pointer adds nothing; size 0 adds a bare start code",
       {std::nullopt, Sets{std::nullopt, Bytes{}, pps}, prefixed(five)},
       cat({AUD, SC, SC, pps, SC, five})},
      {"a length prefix of 0 is a bare start code",
       {notSync(true), std::nullopt, cat({prefixed({}), prefixed(five)})},
       cat({AUD, SC, SC, five})},
      {"a prefix running past the end stops the walk",
       {notSync(true), std::nullopt, cat({prefixed(five), Bytes{0, 0, 1, 0}, filled(10, 1)})},
       cat({AUD, SC, five})},
      {"a prefix of 0xFFFFFFFF does not wrap",
       {notSync(true), std::nullopt, cat({prefixed(five), Bytes{0xFF, 0xFF, 0xFF, 0xFF}, filled(3, 1)})},
       cat({AUD, SC, five})},
      {"1 trailing byte is dropped", {notSync(true), std::nullopt, cat({prefixed(five), Bytes{9}})}, cat({AUD, SC, five})},
      {"2 trailing bytes are dropped",
       {notSync(true), std::nullopt, cat({prefixed(five), Bytes{9, 9}})},
       cat({AUD, SC, five})},
      {"3 trailing bytes are dropped",
       {notSync(true), std::nullopt, cat({prefixed(five), Bytes{0, 0, 0}})},
       cat({AUD, SC, five})},
      {"data of length 0: the delimiter alone", {notSync(true), Sets{sps}, Bytes{}}, AUD},
      {"no data buffer: nothing at all", {std::nullopt, Sets{sps, pps}, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto au = accessUnit(c.sample);
    // Fatal on a mismatch, so the comparison below never dereferences an empty expectation.
    ASSERT_EQ(au.has_value(), c.expected.has_value()) << c.what;
    if (au) {
      EXPECT_EQ(*au, *c.expected) << c.what;
    }
  }
  // Delimiter 6, then 4 + 5 and 4 + 300.
  EXPECT_EQ(accessUnit(cases[0].sample)->size(), 319u);
  // Delimiter 6, parameter sets 4 + 10 and 4 + 4, then the unit 4 + 1000.
  EXPECT_EQ(accessUnit(cases[1].sample)->size(), 1032u);
}

}  // namespace
