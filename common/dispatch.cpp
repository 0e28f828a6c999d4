#include "common/dispatch.h"

#include <algorithm>

namespace sp {

struct SerialQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Work> work;
  bool closing = false;
  std::thread::id id;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  thread_ = std::thread([s = state_] {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [&] { return s->closing || !s->work.empty(); });
      if (s->work.empty()) return;
      Work w = std::move(s->work.front());
      s->work.pop_front();
      lock.unlock();
      w();
      w = nullptr;  // release what the item held before taking the lock again
      lock.lock();
    }
  });
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->id = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(Work work) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->work.push_back(std::move(work));
  }
  state_->cv.notify_one();
}

bool SerialQueue::isCurrent() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->id == std::this_thread::get_id();
}

namespace {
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

Tasks::~Tasks() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void Tasks::spawn(Work work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  std::thread([this, work = std::move(work)]() mutable {
    work();
    work = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    cv_.notify_all();  // under the lock: the owner may go once it is released
  }).detach();
}

}  // namespace sp
