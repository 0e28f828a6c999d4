#pragma once
// Reads typed values off a fuzzer's input, front to back; zeros once it runs
// out.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sp::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  template <class T>
  T take() {
    T v{};
    size_t k = n_ < sizeof v ? n_ : sizeof v;
    std::memcpy(&v, p_, k);
    p_ += k;
    n_ -= k;
    return v;
  }
  std::vector<uint8_t> bytes(size_t count) {
    if (count > n_) count = n_;
    std::vector<uint8_t> v(p_, p_ + count);
    p_ += count;
    n_ -= count;
    return v;
  }
  std::vector<uint8_t> rest() { return bytes(n_); }
  bool empty() const { return n_ == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace sp::fuzz
