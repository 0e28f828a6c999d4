#pragma once
// The tools' threads: workers that run posted work in order, and the main
// queue that runs delayed work on the main thread. Nothing polls: every
// thread blocks until it has work.
//
// How threads end, everywhere: a worker is never destroyed on its own thread.
// Work that finds its own owner done with (a stream that stopped, reporting so
// from its own worker) hands the owner to the main queue, which lets it go.
// A worker's destructor asks the work in progress to stop (its stop token),
// runs what is still queued, then joins the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

namespace sp {

using Work = std::function<void()>;

class Worker {
 public:
  // `label` names the thread (as ps and debuggers show it). With a `bound`,
  // at most that many items wait behind the one running.
  explicit Worker(std::string_view label, size_t bound = 0);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `work`; false, and the work is dropped, when the bound is reached.
  bool post(Work work);
  // Blocks until everything posted before has run. Not on the worker itself.
  void drain();
  // Set once the worker is being destroyed; long-running work watches it.
  std::stop_token stopToken() const { return thread_.get_stop_token(); }

 private:
  void loop(std::stop_token stop);

  size_t bound_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Work> queue_;
  std::jthread thread_;  // last: starts once the rest exists, ends first
};

// The main queue: work runs on whichever thread calls run(), normally the
// process's main thread, for ever or until stop().
class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void async(Work work) { asyncAt(Clock::now(), std::move(work)); }
  void asyncAfter(Clock::duration delay, Work work) { asyncAt(Clock::now() + delay, std::move(work)); }
  void asyncAt(Clock::time_point when, Work work);
  void run();
  void stop();

 private:
  struct Item {
    Clock::time_point when;
    uint64_t seq;
    Work work;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;  // kept as a heap ordered by (when, seq)
  uint64_t seq_ = 0;
  bool stopped_ = false;
};

}  // namespace sp
