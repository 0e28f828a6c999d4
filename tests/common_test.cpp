#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/dispatch.h"
#include "common/io.h"
#include "common/log.h"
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

// Units larger than the pipe, a reader that takes 64 kB every 200 ms, and
// the end comes in the middle of a unit: it is finished all the same, for
// as long as the reader keeps taking bytes.
TEST(WholeUnits, ASlowReaderGetsTheUnitBeingWrittenWhole) {
  test::RunOptions options;
  options.paceBytes = 64 * 1024;
  options.paceEvery = 200ms;
  options.steps = {test::closeWhen(test::outAtLeast(256 * 1024))};
  auto r = test::run({EXIT_WHOLE_HELPER, std::to_string(2 << 20)}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(unitFault(r.out), "");
  EXPECT_GE(r.out.size(), size_t(2 << 20));
}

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
