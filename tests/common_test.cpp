#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "common/dispatch.h"
#include "common/fail.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/log.h"
#include "common/pipe_slots.h"
#include "tests/support.h"

using namespace sp;
using namespace std::chrono_literals;

namespace {

TEST(Log, LinesFromManyThreadsStayWhole) {
  test::TempFile file(".err");
  int saved = dup(2);
  int fd = open(file.path.c_str(), O_WRONLY | O_TRUNC);
  dup2(fd, 2);
  close(fd);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        std::string body(100 + t * 37, char('a' + t));
        for (int i = 0; i < 200; ++i) log("warn " + body);
      });
    }
    for (auto& th : threads) th.join();
  }
  dup2(saved, 2);
  close(saved);
  auto lines = test::lines(test::readFile(file.path));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) {
    ASSERT_GT(l.size(), 5u);
    char c = l[5];
    EXPECT_EQ(l, "warn " + std::string(100 + (c - 'a') * 37, c));
  }
}

// A non-blocking descriptor (some hosts hand one over) writes short and
// refuses while full: the rest still arrives, in order.
TEST(WriteAll, ALargeWriteToASlowReaderArrivesWholeAndInOrder) {
  for (bool nonBlocking : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (nonBlocking) fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
      char buf[1000];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    EXPECT_EQ(writeAll(fds[1], data.data(), data.size()), 0) << nonBlocking;
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(got == data) << (nonBlocking ? "non-blocking" : "blocking") << ": " << got.size() << " bytes";
  }
}

TEST(WriteMediaDeathTest, AReaderThatHasGoneEndsTheProcessQuietly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) _exit(9);
        close(fds[0]);
        writeMedia(fds[1], "abc", 3);
        _exit(7);  // not reached
      },
      testing::ExitedWithCode(0), "^$");
}

// A set-up that fails once standard input has ended gives way to that end:
// status 0 and no line. Input still open, or with bytes waiting, lets the
// failure say what it is.
TEST(FailSetUpDeathTest, StandardInputThatEndedFirstWins) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    const char* input;  // written before the failure; nullptr: none
    bool closed;        // the writer has gone
    int status;
    const char* err;
  } cases[] = {
      {"ended, nothing waiting", "", true, 0, "^$"},
      {"open, nothing written", nullptr, false, 4, "^err gone\n$"},
      {"open, a line waiting", "k\n", false, 4, "^err gone\n$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          int fds[2];
          if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) _exit(9);
          if (c.input && write(fds[1], c.input, strlen(c.input)) < 0) _exit(9);
          if (c.closed) close(fds[1]);
          failSetUp("err gone", 4);
        },
        testing::ExitedWithCode(c.status), c.err)
        << c.what;
  }
}

// What is wrong with the units exit-whole-helper wrote, if anything: each
// must be whole, numbered in order from 0.
std::string unitFault(const std::string& out) {
  size_t at = 0;
  for (uint32_t n = 0; at < out.size(); ++n) {
    if (out.size() - at < 8) return "a header cut at byte " + std::to_string(at);
    auto u32 = [&](size_t p) {
      uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(out[p + size_t(i)]);
      return v;
    };
    uint32_t length = u32(at), number = u32(at + 4);
    if (number != n) return "unit " + std::to_string(number) + " where " + std::to_string(n) + " was due";
    if (out.size() - at < length) {
      return "unit " + std::to_string(n) + " cut: " + std::to_string(out.size() - at) + " of " + std::to_string(length);
    }
    for (size_t i = at + 8; i < at + length; ++i) {
      if (uint8_t(out[i]) != uint8_t(n)) return "unit " + std::to_string(n) + " garbled";
    }
    at += length;
  }
  return "";
}

// The reader stops reading and the pipe fills; then the tool is ended, by
// the end of its input or by a signal. What the reader then takes is whole
// units only, and the end is the one asked for (a signal kills by itself).
TEST(WholeUnits, EveryEndBehindAStalledReaderLeavesWholeUnits) {
  struct Case {
    const char* what;
    int signal;
  } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      test::RunOptions options;
      test::Step stall{test::kAtOnce};
      stall.reading = false;
      // Two units fill most of the pipe; the third waits for room. The reader
      // takes what is left once the program has gone.
      test::Step end{test::errHas("wrote 2"), "", c.signal == 0};
      end.sendSignal = c.signal;
      test::Step drain{test::errClosed()};
      drain.reading = true;
      options.steps = {stall, end, drain};
      auto r = test::run({EXIT_WHOLE_HELPER}, options);
      EXPECT_EQ(r.status, c.signal ? -1 : 0) << c.what;
      EXPECT_EQ(r.signal, c.signal) << c.what;
      EXPECT_EQ(unitFault(r.out), "") << c.what << ", attempt " << attempt;
      EXPECT_GE(r.out.size(), 16u) << c.what;
      if (HasFailure()) return;
    }
  }
}

// How many writes of `unit` bytes each a pipe of `pipeBytes` takes whole
// behind a reader that reads nothing, as the kernel counts it.
size_t wholeWritesTaken(size_t pipeBytes, size_t unit) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK) != 0) return 0;
  size_t taken = 0;
  if (fcntl(fds[1], F_SETPIPE_SZ, int(pipeBytes)) == int(pipeBytes)) {
    std::vector<char> bytes(unit);
    while (write(fds[1], bytes.data(), unit) == ssize_t(unit)) ++taken;
  }
  close(fds[0]);
  close(fds[1]);
  return taken;
}

// Units of many sizes (odd ones, whose last page the next unit may or may
// not top up, and whole pages), one write each; the reader stops at once,
// and once the pipe holds nearly all it will take, the tool is ended. The
// reader stays stopped until the program has gone, well past the 2 s the end
// waits for a reader that takes nothing, then takes the rest: whole units
// only, and the end asked for.
struct End {
  const char* what;
  int signal;  // 0: the end of input
};
void PrintTo(const End& end, std::ostream* os) { *os << end.what; }
class WholeUnitsBehindAStoppedReader : public testing::TestWithParam<std::tuple<size_t, End>> {};

TEST_P(WholeUnitsBehindAStoppedReader, EndsAtAUnitBoundary) {
  auto [unit, end] = GetParam();
  // Two units short of what the pipe takes whole: the producer is then on
  // its way to the unit the pipe cannot take.
  auto due = std::make_shared<std::optional<size_t>>();
  auto nearlyFull = test::when("the pipe nearly full (two units short)", [unit, due](const test::Run& r) {
    if (!*due) {
      size_t at = r.err.find("pipe ");
      if (at == std::string::npos || r.err.find('\n', at) == std::string::npos) return false;
      size_t whole = wholeWritesTaken(std::stoul(r.err.substr(at + 5)), unit);
      *due = whole > 2 ? whole - 2 : 1;
    }
    return r.err.find("wrote " + std::to_string(**due) + "\n") != std::string::npos;
  });
  test::RunOptions options;
  test::Step stall{test::kAtOnce};
  stall.reading = false;
  test::Step ending{nearlyFull, "", end.signal == 0};
  ending.sendSignal = end.signal;
  test::Step drain{test::errClosed()};
  drain.reading = true;
  options.steps = {stall, ending, drain};
  options.timeout = 20s;
  auto r = test::run({EXIT_WHOLE_HELPER, std::to_string(unit)}, options);
  EXPECT_EQ(r.status, end.signal ? -1 : 0);
  EXPECT_EQ(r.signal, end.signal);
  EXPECT_EQ(unitFault(r.out), "");
  ASSERT_TRUE(*due) << "no \"pipe N\" line";
  EXPECT_GE(r.out.size(), **due * unit);
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndEnds, WholeUnitsBehindAStoppedReader,
    testing::Combine(testing::Values(100, 3000, 4096, 5000, 6000, 8192, 12000, 20000),
                     testing::Values(End{"EndOfInput", 0}, End{"SIGTERM", SIGTERM}, End{"SIGINT", SIGINT},
                                     End{"SIGHUP", SIGHUP})),
    [](const testing::TestParamInfo<std::tuple<size_t, End>>& info) {
      return std::to_string(std::get<0>(info.param)) + "Bytes" + std::get<1>(info.param).what;
    });

// Units larger than the pipe, a reader that takes 64 kB every 200 ms, and
// the end comes in the middle of a unit: it is finished all the same, for
// as long as the reader keeps taking bytes, whichever end it is.
class WholeUnitsWhileOneIsBeingWritten : public testing::TestWithParam<End> {};

TEST_P(WholeUnitsWhileOneIsBeingWritten, ASlowReaderGetsTheUnitBeingWrittenWhole) {
  const End& end = GetParam();
  test::RunOptions options;
  options.paceBytes = 64 * 1024;
  options.paceEvery = 200ms;
  test::Step ending{test::outAtLeast(256 * 1024), "", end.signal == 0};
  ending.sendSignal = end.signal;
  options.steps = {ending};
  auto r = test::run({EXIT_WHOLE_HELPER, std::to_string(2 << 20)}, options);
  EXPECT_EQ(r.status, end.signal ? -1 : 0);
  EXPECT_EQ(r.signal, end.signal);
  EXPECT_EQ(unitFault(r.out), "");
  EXPECT_GE(r.out.size(), size_t(2 << 20));
}

INSTANTIATE_TEST_SUITE_P(Ends, WholeUnitsWhileOneIsBeingWritten,
                         testing::Values(End{"EndOfInput", 0}, End{"SIGTERM", SIGTERM}, End{"SIGINT", SIGINT},
                                         End{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<End>& info) { return std::string(info.param.what); });

// The slot count against the kernel's own, on a pipe of 64 pages whose ends
// never wait. Units go one after the other, one write each, or writes of
// 64 KiB and the rest for larger ones, each only once the count says it
// fits: the kernel must take every write whole. Behind a reader that has
// stopped, from an empty pipe on, the count is exact: the unit it holds
// back, the kernel would cut. A racing reader empties the pipe between the
// look and the write, so that the count cannot know whether the write topped
// up a page; a scripted one then stops inside a unit the kernel laid out
// otherwise than a top-up would. A shuffled case draws sizes, reads and
// races from its seed.
struct SlotCase {
  const char* name;
  std::vector<size_t> units;  // bytes, in turn (drawn from, when shuffled)
  size_t takes;               // bytes the reader takes before each look; 0: it has stopped
  bool racing = false;        // before every third write
  unsigned seed = 0;          // shuffled, when not 0
  std::vector<std::pair<size_t, size_t>> reads = {};  // unit, bytes taken before its look (SIZE_MAX: all)
  std::vector<size_t> races = {};                     // units written right after the pipe was emptied
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
const std::vector<size_t> kShuffledUnits = {1, 100, 904, 2100, 3000, 3500, 4095, 4096, 4097, 5000, 7596, 8192, 12000, 70000};
class PipeSlotsAgainstTheKernel : public testing::TestWithParam<SlotCase> {};

TEST_P(PipeSlotsAgainstTheKernel, WhatItLetsGoIsTakenWhole) {
  const SlotCase& c = GetParam();
  constexpr size_t kPiece = 65536;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  Fd in(fds[0]), out(fds[1]);
  int size = fcntl(out.get(), F_SETPIPE_SZ, int(64 * page));
  ASSERT_EQ(size, int(64 * page));
  PipeSlots slots(size_t(size), page);
  auto queued = [&] {
    int n = 0;
    return ioctl(in.get(), FIONREAD, &n) == 0 ? size_t(n) : 0;
  };
  std::vector<char> sink(size_t(size), 0), bytes(*std::max_element(c.units.begin(), c.units.end()), 'u');
  auto take = [&](size_t n) {
    for (ssize_t k = 1; n > 0 && k > 0; n -= size_t(k)) k = read(in.get(), sink.data(), std::min(n, sink.size()));
  };
  // Writes a unit of `n` bytes, telling the count when `counted`; the bytes
  // the kernel took.
  auto write = [&](size_t n, bool counted) {
    size_t took = 0;
    for (size_t at = 0; at < n;) {
      size_t piece = std::min(kPiece, n - at);
      ssize_t k = ::write(out.get(), bytes.data(), piece);
      if (k > 0) took += size_t(k);
      if (k != ssize_t(piece)) break;
      if (counted) slots.wrote(piece, queued());
      at += piece;
    }
    return took;
  };
  std::mt19937 draw(c.seed);
  auto pick = [&](size_t n) { return size_t(draw() % n); };
  const size_t kTakes[] = {0, 0, 0, 100, 3000, 9000, 40000, SIZE_MAX};
  size_t passed = 0;
  bool raced = false;
  for (size_t i = 0; passed < (c.seed ? 64 : 8) * size_t(size); ++i) {
    size_t n = c.seed ? c.units[pick(c.units.size())] : c.units[i % c.units.size()];
    ASSERT_TRUE(slots.fitsEmpty(n, kPiece)) << n << " bytes";
    take(c.seed ? std::min(kTakes[pick(std::size(kTakes))], queued()) : c.takes);
    for (auto [unit, bytes] : c.reads) {
      if (unit == i) take(std::min(bytes, queued()));
    }
    if (queued() == 0) raced = false;  // nothing is left of a write laid out unknown
    for (slots.reader(queued()); !slots.fits(n, kPiece); slots.reader(queued())) {
      if (c.takes == 0) {
        if (raced) return;  // the count is not exact then, only safe
        size_t held = queued();
        EXPECT_LT(write(n, false), n) << "unit " << i << " (" << n << " bytes) was held back with " << held
                                      << " bytes in the pipe, and the kernel took it whole";
        return;
      }
      take(c.takes);  // the reader takes more first
    }
    bool race = c.seed ? pick(4) == 0
                       : (c.racing && i % 3 == 2) || std::find(c.races.begin(), c.races.end(), i) != c.races.end();
    if (race) take(queued());
    raced = raced || race;
    size_t held = queued();
    ASSERT_EQ(write(n, true), n) << "unit " << i << " (" << n << " bytes) cut with " << held << " bytes in the pipe"
                                 << (raced ? ", after a race" : "");
    passed += n;
  }
  EXPECT_NE(c.takes, 0u) << "a stopped reader's pipe never filled";
}

INSTANTIATE_TEST_SUITE_P(
    Units, PipeSlotsAgainstTheKernel,
    testing::Values(SlotCase{"Stopped100", {100}, 0}, SlotCase{"Stopped3000", {3000}, 0},
                    SlotCase{"Stopped4095", {4095}, 0}, SlotCase{"Stopped4096", {4096}, 0},
                    SlotCase{"Stopped4097", {4097}, 0}, SlotCase{"Stopped5000", {5000}, 0},
                    SlotCase{"Stopped8192", {8192}, 0}, SlotCase{"Stopped12000", {12000}, 0},
                    SlotCase{"Stopped100000InPieces", {100000}, 0},
                    SlotCase{"StoppedMixed", {5000, 100, 3000, 4096, 7000, 1, 12000, 70000, 2100}, 0},
                    SlotCase{"Takes1000Mixed", {5000, 100, 3000, 4096, 7000, 1, 12000, 70000, 2100}, 1000},
                    SlotCase{"Takes7000Mixed", {5000, 100, 3000, 4096, 7000, 1, 12000, 70000, 2100}, 7000},
                    SlotCase{"Takes4096Of5000", {5000}, 4096},
                    SlotCase{"RacingMixed", {5000, 100, 3000, 4096, 7000, 1, 12000, 70000, 2100}, 3000, true},
                    SlotCase{"Racing5000", {5000}, 2000, true}, SlotCase{"Racing100", {100}, 50, true},
                    // A write that took fresh slots where a top-up was due, the
                    // reader stopped inside it.
                    SlotCase{"RaceThenStopInside", {5000}, 0, false, 0, {{2, 1000}}, {1}},
                    // The same write, then one that the kernel tops up where the
                    // count cannot know, then one that it does not top up, the
                    // reader stopped inside the first.
                    SlotCase{"RaceThenUnknownTopUp", {5000, 100, 7596, 500, 4146}, 0, false, 0, {{4, 5000}}, {1}},
                    // After a race, an empty pipe makes the count exact again.
                    SlotCase{"RaceThenEmpty", {5000, 100, 7596, 500}, 0, false, 0, {{3, SIZE_MAX}}, {1}},
                    SlotCase{"Shuffled1", kShuffledUnits, 1000, false, 1},
                    SlotCase{"Shuffled2", kShuffledUnits, 1000, false, 2},
                    SlotCase{"Shuffled3", kShuffledUnits, 1000, false, 3},
                    SlotCase{"Shuffled4", kShuffledUnits, 1000, false, 4}),
    [](const testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

TEST(MainQueue, RunsWorkByDeadlineNeverEarly) {
  MainQueue q;
  std::vector<int> order;
  auto start = MainQueue::Clock::now();
  std::vector<MainQueue::Clock::duration> at(3);
  q.asyncAfter(60ms, [&] {
    order.push_back(2);
    at[2] = MainQueue::Clock::now() - start;
    q.stop();
  });
  q.asyncAfter(30ms, [&] {
    order.push_back(1);
    at[1] = MainQueue::Clock::now() - start;
  });
  q.async([&] { order.push_back(0); });
  q.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(at[1], 30ms);
  EXPECT_GE(at[2], 60ms);
}

TEST(Worker, RunsInOrderOneAtATimeAndDrainsOnDestruction) {
  std::vector<int> order;
  std::set<std::thread::id> threads;
  {
    Worker w("test");
    for (int i = 0; i < 100; ++i) {
      w.post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
      });
    }
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Worker, ABoundRefusesWhatWouldWaitBeyondIt) {
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);
  std::promise<void> running;
  Worker w("bounded", 2);
  EXPECT_TRUE(w.post([&] {
    running.set_value();
    std::lock_guard<std::mutex> wait(gate);
  }));
  running.get_future().wait();
  // One runs, two may wait, the fourth is refused.
  EXPECT_TRUE(w.post([] {}));
  EXPECT_TRUE(w.post([] {}));
  EXPECT_FALSE(w.post([] {}));
  closed.unlock();
  w.drain();
  EXPECT_TRUE(w.post([] {}));
}

TEST(Worker, DestructionAsksLongRunningWorkToStop) {
  std::atomic<bool> sawStop{false};
  {
    Worker w("loop");
    w.post([&] {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      std::stop_token stop = w.stopToken();
      cv.wait(lock, stop, [] { return false; });  // blocks until asked to stop
      sawStop = stop.stop_requested();
    });
  }
  EXPECT_TRUE(sawStop);
}

}  // namespace
