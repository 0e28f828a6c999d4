#pragma once
// A ScreenCast session of the desktop portal (org.freedesktop.portal.ScreenCast
// on the session bus), spoken through sd-bus: CreateSession, SelectSources
// (one monitor), Start, OpenPipeWireRemote. The portal's answer is the
// person's permission: a refusal, a failure or no answer in time is an error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/fd.h"
#include "platform/capture.h"
#include "platform/portal/token_store.h"

struct sd_bus;
struct sd_bus_slot;

namespace sp::portal {

struct BusCloser {
  void operator()(sd_bus* bus) const;
};
struct SlotCloser {
  void operator()(sd_bus_slot* slot) const;
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Slot = std::unique_ptr<sd_bus_slot, SlotCloser>;

// The monitor stream a session was granted.
struct Grant {
  uint32_t node = 0;       // the PipeWire node that carries it
  int64_t width = 0;       // its logical size, 0 when the portal did not say
  int64_t height = 0;
  int64_t x = 0, y = 0;    // where it sits on the desktop
};

// Why no session came: a description for the person, and whether it was
// their "no" (which stands) rather than a fault that may pass.
struct Failure {
  std::string description;
  bool declined = false;
};

struct Request {
  TokenStore tokens;                  // the grant kept between runs
  bool embedCursor = true;            // the pointer drawn into the pictures, when the portal offers it
  std::chrono::seconds patience{60};  // for a person to answer a dialog
};

class ScreenCast {
 public:
  // Whether the portal on the session bus offers ScreenCast; a quick look
  // with a short time-out, for choosing a backend.
  static bool available();

  // Asks for one monitor, offering the kept token so that no dialog shows;
  // a token the portal no longer honours leads to one request without it.
  // Keeps the token of the grant. Blocks until the portal answers.
  static std::variant<std::unique_ptr<ScreenCast>, Failure> open(const Request& request);

  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;
  ~ScreenCast();  // closes the session: the cast ends

  const Grant& grant() const { return grant_; }
  // The PipeWire remote for the granted node, once.
  Fd takeRemote() { return std::move(remote_); }

  // For the loop of whoever holds the session: the bus's descriptor, to be
  // processed when it is readable, and whether the portal has closed the
  // session since (the person stopped sharing, or the portal went away).
  int fd() const;
  void process();
  bool closed() const { return closed_; }

 private:
  ScreenCast() = default;

  Bus bus_;
  std::string session_;  // the session's object path
  Slot closedSlot_;
  Grant grant_;
  Fd remote_;
  bool closed_ = false;
};

}  // namespace sp::portal
