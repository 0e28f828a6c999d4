/*
 * Wraps sd-bus for its callers: connects to the user's bus within a time limit, builds and sends
 * method calls, and walks through dictionaries in replies. Most steps pass on sd-bus's own
 * results, where a negative value is an errno code, and the first failure ends the work. Error
 * turns such a code, or the error a peer sent, into text.
 */
#include "platform/portal/bus.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace sp::portal::bus {

std::string Error::text(int r) const {
  // The peer's named error says more than the errno code, which is the fallback and is negative,
  // hence the sign change.
  if (sd_bus_error_is_set(&e_)) return std::string(e_.name) + (e_.message ? std::string(": ") + e_.message : "");
  return std::strerror(-r);
}

bool Error::absent() const {
  // GLib's services answer a property of an interface they lack with
  // InvalidArgs ("No such interface").
  return sd_bus_error_has_names(&e_, SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         (sd_bus_error_has_name(&e_, SD_BUS_ERROR_INVALID_ARGS) && e_.message &&
          std::strstr(e_.message, "No such interface"));
}

std::variant<Bus, std::string> connectUser(std::chrono::milliseconds patience) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r < 0) return std::string("cannot reach the session bus: ") + std::strerror(-r);
  Bus bus(raw);
  // sd-bus waits without end for a bus to finish the connection before a
  // call: a bus that takes it and never answers is given up on here.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while ((r = sd_bus_is_ready(bus.get())) == 0) {
    // Everything that can proceed is processed before sleeping, since poll wakes only for the
    // socket and not for work already queued in the connection.
    while ((r = sd_bus_process(bus.get(), nullptr)) > 0) {
    }
    if (r < 0 || (r = sd_bus_is_ready(bus.get())) != 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return "the session bus did not answer within " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(patience).count()) + " s";
    }
    pollfd p{sd_bus_get_fd(bus.get()), short(sd_bus_get_events(bus.get())), 0};
    // The result of poll is not needed: after a wake-up, a timeout or a signal, the loop checks
    // the connection and the deadline again.
    poll(&p, 1, int(left.count()));
  }
  if (r < 0) return std::string("cannot reach the session bus: ") + std::strerror(-r);
  return bus;
}

namespace {

// Appends the options as one a{sv} dictionary; an empty list still writes an empty dictionary,
// which the signature needs. A failed append is caught at the top of the next round, or after the
// last one by the return.
int appendOptions(sd_bus_message* m, const std::vector<Option>& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Option& o : options) {
    if (r < 0) return r;
    if (auto* s = std::get_if<std::string>(&o.value)) {
      r = sd_bus_message_append(m, "{sv}", o.key, "s", s->c_str());
    } else if (auto* u = std::get_if<uint32_t>(&o.value)) {
      r = sd_bus_message_append(m, "{sv}", o.key, "u", *u);
    } else {
      // sd-bus reads a "b" argument as an int from the variable arguments, so the bool is
      // converted.
      r = sd_bus_message_append(m, "{sv}", o.key, "b", int(std::get<bool>(o.value)));
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

}  // namespace

// Arguments go in before the options, so the dictionary comes last in the body. Once r is negative
// the remaining steps are skipped and the result is null, with the reason left in r.
Message methodCall(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* method,
                   const Arguments& args, const std::vector<Option>* options, int& r) {
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, method);
  Message call(raw);
  if (r >= 0) r = args(call.get());
  if (r >= 0 && options) r = appendOptions(call.get(), *options);
  return r < 0 ? nullptr : std::move(call);
}

bool closeObject(sd_bus* bus, const char* destination, const char* path, const char* interface) {
  int r = 0;
  Message call = methodCall(bus, destination, path, interface, "Close", noArguments, nullptr, r);
  if (!call) return false;
  // No reply is awaited, so true means only that the call could be built, not that the object
  // closed. The flush writes the message out now instead of at some later processing of the bus.
  sd_bus_message_set_expect_reply(call.get(), 0);
  sd_bus_send(bus, call.get(), nullptr);
  sd_bus_flush(bus);
  return true;
}

// The callback tells by its result what it did with the value: positive when it read the whole
// variant, 0 when it left it untouched, to be skipped here, negative to stop the walk with that
// error. Each entry must be fully consumed before its container can be exited.
int forEachEntry(sd_bus_message* m, const std::function<int(const std::string&, sd_bus_message*)>& read) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if ((r = read(key, m)) < 0) return r;
    if (r == 0 && (r = sd_bus_message_skip(m, "v")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

// Returns 1 once both numbers are read, which suits a forEachEntry callback. The outputs are set
// only after the pair was read, so a failure before that leaves them as they were.
int readPair(sd_bus_message* m, int64_t& a, int64_t& b) {
  int32_t x = 0, y = 0;
  int r = sd_bus_message_enter_container(m, 'v', "(ii)");
  if (r <= 0) return r;
  if ((r = sd_bus_message_read(m, "(ii)", &x, &y)) < 0) return r;
  a = x;
  b = y;
  return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
}

std::optional<uint32_t> uintProperty(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                     const char* name, Error& error, int& r) {
  uint32_t value = 0;
  r = sd_bus_get_property_trivial(bus, destination, path, interface, name, error.get(), 'u', &value);
  // On failure r and error keep the reason, so a caller can use absent() to tell a property that
  // does not exist from other errors.
  if (r < 0) return std::nullopt;
  return value;
}

}  // namespace sp::portal::bus
