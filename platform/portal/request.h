#pragma once
// The desktop portal's requests (org.freedesktop.portal.Request): a method
// call that names a request object, whose Response signal brings the
// answer, perhaps only after a person has answered a dialog.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/portal/bus.h"

namespace sp::portal {

// The desktop portal on the session bus.
inline constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// How long a method call may take to be answered (not the person's answer,
// which comes as a signal): a bus or portal that takes the call and never
// answers is given up on after this.
inline constexpr std::chrono::seconds kCallPatience{5};
// How long the call that starts the portal's backend may take: the bus
// starts a backend when it is first needed, and some keep the portal
// waiting for most of half a minute while they start (25 s seen).
inline constexpr std::chrono::seconds kBackendStartPatience{40};

// Why no answer came: a description for the person, and whether it was
// their "no" (which stands) rather than a fault that may pass.
struct Failure {
  std::string description;
  bool declined = false;
  // The person was, or may have been, asked (a dialog): what came of it
  // stands, as their "no" does; asking again would show them the dialog again.
  bool asked = false;
  // The portal offers no such source (no windows, say).
  bool unoffered = false;
};

// A warn line given once the answer has been waited for `after`.
struct Notice {
  std::chrono::milliseconds after;
  std::string line;
};

// A Response: its code (0 granted, 1 declined, 2 failed otherwise) and its
// results, the read position at their dictionary.
struct Answer {
  uint32_t code = 0;
  bus::Message results;
};

// Asks the portal on one bus, one request at a time.
class PortalRequests {
 public:
  explicit PortalRequests(bus::SharedBus& bus) : bus_(bus) {}
  PortalRequests(const PortalRequests&) = delete;
  PortalRequests& operator=(const PortalRequests&) = delete;

  // Calls `method` of `interface` with `args` and `options` (a handle token
  // is added), waits at most `callPatience` for the call's answer and then
  // at most `patience` for its Response. A call that takes longer than
  // kCallPatience gets one warn line while it is waited for; the Response
  // gets the `notices` as it is waited for. A request given up on is closed,
  // so that no dialog stays open for it; its failure ends with `unanswered`,
  // what the silence may mean.
  std::variant<Answer, Failure> ask(const char* interface, const char* method, const bus::Arguments& args,
                                    std::vector<bus::Option> options, std::chrono::milliseconds patience,
                                    std::chrono::milliseconds callPatience = kCallPatience,
                                    std::vector<Notice> notices = {},
                                    const std::string& unanswered = "is a screen sharing dialog still open?");

  // Closes the request waiting for its answer, if one is. Takes the bus as
  // its lock's holder hands it over.
  void closePending(sd_bus* bus);

 private:
  static int onResponse(sd_bus_message* m, void* self, sd_bus_error*);
  static int onReply(sd_bus_message* m, void* self, sd_bus_error*);
  bool listen(sd_bus* bus, const std::string& path);
  // The call's answer (its reply), retried briefly where the portal asks
  // for that with a plain failure.
  std::variant<bus::Message, Failure> call(const char* interface, const char* method, const bus::Arguments& args,
                                           const std::vector<bus::Option>& options,
                                           std::chrono::milliseconds patience);
  // Processes what the bus has, then, unless `done` (asked under the
  // bus's lock) holds, waits for more until `deadline`; false when the bus
  // is lost or `done` holds.
  template <class Done>
  bool waitFor(Done done, std::chrono::steady_clock::time_point deadline, int& r);

  bus::SharedBus& bus_;
  // Under the bus's lock:
  std::optional<Answer> answer_;
  std::vector<bus::Slot> slots_;
  bus::Slot callSlot_;            // the call waiting for its reply
  std::optional<bus::Message> reply_;
  std::string pending_;  // the request object waiting for its answer
};

}  // namespace sp::portal
