#pragma once
// Small stand-ins for serial queues, the main queue and background tasks.
// Every worker blocks on a condition variable; nothing polls.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sp {

using Work = std::function<void()>;

// Runs submitted work one item at a time, in submission order, on a thread of
// its own. Destruction lets submitted work finish, then ends the thread; when
// the last owner lets go from the queue's own thread, the thread ends by itself
// once its current item returns.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Work work);
  const std::string& label() const { return label_; }
  bool isCurrent() const;

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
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

// Threads for work that may block (an awaited start, a control loop). Each
// task gets a thread of its own that ends with it. The owner waits for every
// task to end when it goes; it must not go from inside one of its tasks. A
// process-wide instance never goes.
class Tasks {
 public:
  Tasks() = default;
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  void spawn(Work work);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace sp
