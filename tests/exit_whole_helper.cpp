// Writes one large media unit to standard output on a thread of its own and
// ends the process while that write is still going on.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/io.h"

int main() {
  std::string unit(8 << 20, 'u');
  std::promise<void> writing;
  std::thread([&] {
    writing.set_value();
    sp::writeMedia(1, unit.data(), unit.size());
  }).detach();
  writing.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // well into the unit, most likely
  sp::exitWhole(0);
}
