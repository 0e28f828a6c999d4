#pragma once
// sd-bus plumbing for the portal code: owned handles, an error made fresh
// for each call, a connection that threads take turns on, and the option
// dictionaries (a{sv}) that portal calls take and answer with.

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sp::portal::bus {

// Closed without waiting: what must reach the other side is flushed where
// it is sent (a flush waits for a bus that never answered without end).
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotCloser {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Slot = std::unique_ptr<sd_bus_slot, SlotCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The error of one call. sd-bus refuses a call whose error is set already,
// so each call gets one of its own.
class Error {
 public:
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  // The error's name and message, else the text of the result `r`.
  std::string text(int r) const;
  // Whether the name says there is no such service, object, interface,
  // method or property: the portal lacks the feature.
  bool absent() const;
  bool is(const char* name) const { return sd_bus_error_has_name(&e_, name); }
  // Takes a copy of `from` (an error reply's).
  void copy(const sd_bus_error* from) {
    sd_bus_error_free(&e_);
    sd_bus_error_copy(&e_, from);
  }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// The user's session bus, once it is ready for calls; a description of why
// not (it may not answer within `patience`).
std::variant<Bus, std::string> connectUser(std::chrono::milliseconds patience);

// A connection that several threads use in turn (sd-bus is not safe from
// two at once): whoever touches the bus holds the lock.
class SharedBus {
 public:
  explicit SharedBus(Bus bus) : bus_(std::move(bus)) {}
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(bus_.get());
  }
  int fd() { return with([](sd_bus* b) { return sd_bus_get_fd(b); }); }

 private:
  std::mutex mu_;
  Bus bus_;
};

// One entry of an options dictionary.
struct Option {
  const char* key;
  std::variant<std::string, uint32_t, bool> value;
};

// Appends the arguments of a method call before its options.
using Arguments = std::function<int(sd_bus_message*)>;
inline int noArguments(sd_bus_message*) { return 0; }

// A method call with `args` and, unless `options` is none, an options
// dictionary after them; none, with `r` negative, when it cannot be built.
Message methodCall(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* method,
                   const Arguments& args, const std::vector<Option>* options, int& r);

// Asks the portal's object at `path` (a request or a session) to close,
// sent at once and not waited on; false when the call could not be made.
bool closeObject(sd_bus* bus, const char* destination, const char* path, const char* interface);

// Calls `read` with each key of the a{sv} at the read position; it reads
// the value (and returns 1) or leaves it (0: it is skipped).
int forEachEntry(sd_bus_message* m, const std::function<int(const std::string&, sd_bus_message*)>& read);

// Reads a variant of the basic type `type` into `out`; 0 when the variant
// holds something else (left for skipping).
template <class T>
int readVariant(sd_bus_message* m, char type, T* out) {
  char contents[2] = {type, 0};
  int r = sd_bus_message_enter_container(m, 'v', contents);
  if (r <= 0) return r;
  if ((r = sd_bus_message_read_basic(m, type, out)) < 0) return r;
  return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
}

// Reads a variant holding two 32-bit integers, (ii).
int readPair(sd_bus_message* m, int64_t& a, int64_t& b);

// An unsigned 32-bit property; none with `error` (and `r`) saying why.
std::optional<uint32_t> uintProperty(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* name, Error& error, int& r);

}  // namespace sp::portal::bus
