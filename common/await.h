#pragma once
// Waiting for completion handlers: blocking until one has been called, and
// answering a handler in time when the work behind it does not.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <tuple>

namespace sp {

// Calls `begin` with a handler and waits until that handler has run; returns
// the handler's arguments. The handler may run on any thread, once.
template <class... Args, class Begin>
std::tuple<Args...> await(Begin&& begin) {
  auto done = std::make_shared<std::promise<std::tuple<Args...>>>();
  auto result = done->get_future();
  begin(std::function<void(Args...)>([done](Args... args) { done->set_value(std::tuple<Args...>(std::move(args)...)); }));
  return result.get();
}

// A handler called once: by whoever answers first. Shared between the work
// that answers and a watch that answers for it when it takes too long.
template <class... Args>
class Once {
 public:
  explicit Once(std::function<void(Args...)> handler) : handler_(std::move(handler)) {}

  // Calls the handler, unless it was called already; false then.
  bool answer(Args... args) {
    std::function<void(Args...)> handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!handler_) return false;
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    cv_.notify_all();
    handler(std::move(args)...);
    return true;
  }

  // Waits until the handler was called, at most `patience`; false when it
  // was not.
  bool waitFor(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return !handler_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(Args...)> handler_;
};

}  // namespace sp
