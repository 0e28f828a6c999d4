#pragma once
// Blocks the calling thread until a completion handler has been called.

#include <functional>
#include <future>
#include <memory>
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

}  // namespace sp
