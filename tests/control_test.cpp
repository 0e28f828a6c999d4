/*
 * Counts the callbacks KeyLineFinder makes for strings fed in pieces, and those readControlLines
 * makes for a pipe. A line counts only if it is exactly "k", ended by a line feed, a carriage
 * return and line feed, or the end of input.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "video/control.h"

using namespace sp::video;

namespace {

// `piece` must be above zero, or the loop never advances. A last line without a line feed is
// settled only by finish().
int keysIn(const std::string& input, size_t piece) {
  KeyLineFinder f;
  int keys = 0;
  auto onKey = [&] { ++keys; };
  for (size_t i = 0; i < input.size(); i += piece) f.feed(input.data() + i, std::min(piece, input.size() - i), onKey);
  f.finish(onKey);
  return keys;
}

TEST(KeyLineFinder, CountsOnlyLinesThatAreExactlyK) {
  struct Case {
    std::string input;
    int keys;
  } cases[] = {
      {"k\n", 1},
      {"k\r\n", 1},
      {"k", 1},  // last line without a line feed
      {"k\nk\r\nk", 3},
      {"\n\nk\n\n", 1},
      {"K\n", 0},
      {" k\n", 0},
      {"k \n", 0},
      {"kk\n", 0},
      {"k\r", 0},  // a carriage return without its line feed stays in the line
      {"k\r\r\n", 0},
      {"\r\n", 0},
      {"", 0},
      {"k\xff\n", 0},
      {"\xffk\n", 0},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split "\r\n" across two feeds, so the finder must carry its state over.
    for (size_t piece : {size_t(1), size_t(2), size_t(4096)}) {
      EXPECT_EQ(keysIn(c.input, piece), c.keys) << testing::PrintToString(c.input) << " in pieces of " << piece;
    }
  }
}

TEST(KeyLineFinder, AVeryLongLineIsNotHeldAndDoesNotCount) {
  KeyLineFinder f;
  int keys = 0;
  auto onKey = [&] { ++keys; };
  std::string chunk(1 << 20, 'k');
  for (int i = 0; i < 64; ++i) f.feed(chunk.data(), chunk.size(), onKey);
  f.feed("\nk\n", 3, onKey);
  f.finish(onKey);
  EXPECT_EQ(keys, 1);
}

TEST(ReadControlLines, ReadsUntilTheEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    // Joined: "k", "x", "k\r", "k", so three count.
    const char* parts[] = {"k", "\n", "x\nk\r", "\n", "k"};
    for (auto* p : parts) {
      (void)!write(w, p, strlen(p));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without this close the reader would never see the end of input.
    close(w);
  });
  int keys = 0;
  readControlLines(fds[0], [&] { ++keys; });
  writer.join();
  close(fds[0]);
  EXPECT_EQ(keys, 3);
}

}  // namespace
