/*
 * Pins down how scrnpipe's arguments become numbers and settings, with tables of input text and
 * expected results. The two parsers must take the whole text or give nullopt, so that half a
 * number never passes for one. For parseSettings, an argument that does not parse leaves its own
 * setting at the default and the later ones still count. The loops use EXPECT, so one wrong row
 * does not hide the rest.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/support.h"
#include "video/settings.h"

using namespace sp::video;

namespace {

using sp::test::kMax64;
using sp::test::kMin64;

// The rows at the limits matter most: 9223372036854775807 is a value, one more is nullopt, neither
// wrapped nor held at the limit.
TEST(ParseInt64, AcceptsOnlyASignAndDigitsWithinRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"30", 30}, {"+30", 30}, {"-5", -5}, {"0", 0}, {"-0", 0}, {"007", 7},
      {"9223372036854775807", kMax64}, {"-9223372036854775808", kMin64},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {"+-3", std::nullopt}, {" 30", std::nullopt}, {"30 ", std::nullopt}, {"3 0", std::nullopt},
      {"30.0", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt},
      {"１", std::nullopt},  // a full-width digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.value) << '"' << c.text << '"';
}

TEST(ParseUInt32, TakesAMinusOnlyBeforeZero) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0u},         {"-0", 0u},           {"+0", 0u},
      {"4711", 4711u},   {"+4711", 4711u},     {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"x", std::nullopt},          {" 1", std::nullopt}, {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUInt32(c.text), c.value) << '"' << c.text << '"';
}

// Puts a program name in front, so that the first argument lands at argv[1]. The vector comes by
// value, which keeps the table row as it was for the failure message. No null pointer follows the
// last argument, so parseSettings has to stop at argc.
Settings parse(std::vector<const char*> args) {
  args.insert(args.begin(), "scrnpipe");
  return parseSettings(int(args.size()), args.data());
}

// The row with 2147483648 catches a rate cut to 32 bits before it is limited: it would turn
// negative and give 60, not 240. maxW has no such limits, so even kMin64 comes through unchanged.
TEST(ParseSettings, PositionsAndDefaults) {
  struct Case {
    std::vector<const char*> args;
    int64_t fps, maxW;
    std::optional<uint32_t> winID;
    int64_t cropTop;
  } cases[] = {
      {{}, 60, 1920, std::nullopt, 0},
      {{"30"}, 30, 1920, std::nullopt, 0},
      {{"abc"}, 60, 1920, std::nullopt, 0},
      {{"30.0"}, 60, 1920, std::nullopt, 0},
      {{" 30"}, 60, 1920, std::nullopt, 0},
      {{"+30", "1280"}, 30, 1280, std::nullopt, 0},
      {{"30", "x"}, 30, 1920, std::nullopt, 0},
      {{"30", "1280", "4711"}, 30, 1280, 4711u, 0},
      {{"30", "1280", "0"}, 30, 1280, 0u, 0},
      {{"30", "1280", "4711", "28"}, 30, 1280, 4711u, 28},
      {{"30", "1280", "4711", "-28"}, 30, 1280, 4711u, 0},  // nothing cut by a negative crop
      {{"30", "1280", "4711", "2x"}, 30, 1280, 4711u, 0},
      {{"30", "1280", "", "28"}, 30, 1280, std::nullopt, 28},
      {{"30", "1280", "-1", "28"}, 30, 1280, std::nullopt, 28},
      {{"30", "1280", "4294967296"}, 30, 1280, std::nullopt, 0},
      {{"30", "1280", "4711", "28", "ignored"}, 30, 1280, 4711u, 28},
      {{"30", "-9223372036854775808"}, 30, kMin64, std::nullopt, 0},
      // A rate below 1 is no rate at all; one above 240 is 240.
      {{"0"}, 60, 1920, std::nullopt, 0},
      {{"-5"}, 60, 1920, std::nullopt, 0},
      {{"240"}, 240, 1920, std::nullopt, 0},
      {{"241"}, 240, 1920, std::nullopt, 0},
      {{"99999"}, 240, 1920, std::nullopt, 0},
      {{"2147483648"}, 240, 1920, std::nullopt, 0},
      {{"9223372036854775807"}, 240, 1920, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Settings s = parse(c.args);
    std::string what;
    for (auto* a : c.args) what += std::string("'") + a + "' ";
    EXPECT_EQ(s.fps, c.fps) << what;
    EXPECT_EQ(s.maxW, c.maxW) << what;
    EXPECT_EQ(s.winID, c.winID) << what;
    EXPECT_EQ(s.cropTop, c.cropTop) << what;
  }
}

}  // namespace
