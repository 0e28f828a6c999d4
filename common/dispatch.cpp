/*
 * Two ways of running work off a mutex-guarded queue. A Worker's own thread takes items from the
 * front of a deque in posting order, while MainQueue keeps a heap ordered by due time and runs it
 * on the thread that called run(). Both release the lock while an item runs, so work may post more
 * work to the same queue.
 */
#include "common/dispatch.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace sp {

Worker::Worker(std::string_view label, size_t bound)
    : bound_(bound), thread_([this](std::stop_token stop) { loop(stop); }) {
  std::string name(label.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

bool Worker::post(Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A bound of 0 means no limit. The running item has already left the queue and does not count.
    if (bound_ && queue_.size() >= bound_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
  return true;
}

void Worker::drain() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  auto mark = [&] {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    // Notified with the lock held: the waiter cannot return and destroy these locals until this
    // thread has let go of them.
    cv.notify_all();
  };
  // The mark must not be refused by the bound: it goes in regardless.
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(mark);
  }
  cv_.notify_one();
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
}

void Worker::loop(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !queue_.empty(); });
    if (queue_.empty()) return;  // asked to stop, and nothing is left
    Work w = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    w();
    w = nullptr;  // what the item held goes before the next one starts
    lock.lock();
  }
}

namespace {
// The standard heap keeps its greatest element in front, so the reversed order puts the earliest
// there. Equal times fall back to seq, keeping posting order.
bool later(const auto& a, const auto& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }
}  // namespace

void MainQueue::asyncAt(Clock::time_point when, Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(Item{when, seq_++, std::move(work)});
    std::push_heap(items_.begin(), items_.end(), [](auto& a, auto& b) { return later(a, b); });
  }
  cv_.notify_one();
}

void MainQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopped_) return;
    if (items_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto when = items_.front().when;
    if (Clock::now() < when) {
      // An earlier item may arrive during the wait, so the front is read again afterwards.
      cv_.wait_until(lock, when);
      continue;
    }
    std::pop_heap(items_.begin(), items_.end(), [](auto& a, auto& b) { return later(a, b); });
    Work w = std::move(items_.back().work);
    items_.pop_back();
    lock.unlock();
    w();
    w = nullptr;
    lock.lock();
  }
}

void MainQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace sp
