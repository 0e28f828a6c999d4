#pragma once
// A ScreenCast session of the desktop portal (org.freedesktop.portal.ScreenCast
// on the session bus), in the portal's own sequence: CreateSession,
// SelectSources (one monitor, or one window), Start, OpenPipeWireRemote. The portal's
// answer is the person's permission: a refusal, a failure or no answer in
// time is a Failure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/fd.h"
#include "common/io.h"
#include "platform/portal/bus.h"
#include "platform/portal/request.h"
#include "platform/portal/token_store.h"

namespace sp::portal {

// What a session asks the person for.
enum class Source { monitor, window };

// The stream a session was granted.
struct Grant {
  uint32_t node = 0;     // the PipeWire node that carries it
  int64_t width = 0;     // its logical size, 0 when the portal did not say
  int64_t height = 0;
  int64_t x = 0, y = 0;  // where it sits on the desktop
};

struct Request {
  TokenStore tokens;    // the grant kept between runs
  Source source = Source::monitor;
  bool embedCursor = true;  // the pointer drawn into the pictures, when the portal offers it
  // For a person to answer a dialog.
  std::chrono::milliseconds patience = std::chrono::seconds(60);
  // Where a kept grant is expected to answer (a restart): it does so within
  // this. An answer that takes longer (or none) is the portal asking the
  // person again, and its failure is Failure::asked.
  std::optional<std::chrono::milliseconds> unattended;
  // What a portal's silence may mean, said when it is given up on.
  std::string unanswered = "is a screen sharing dialog still open?";
};

// What the look for the portal found.
enum class Offer { screenCast, none, noAnswer };

class ScreenCast {
 public:
  // Whether the portal on the session bus offers ScreenCast, looked for at
  // most `patience`: for choosing a backend.
  static Offer available(std::chrono::milliseconds patience);

  // Asks for one monitor or window, offering the kept token so that no dialog shows;
  // a token the portal no longer honours leads to one request without it.
  // Keeps the token of the grant. Blocks until the portal answers, with a
  // warn line once it has taken 5 s (and, where a kept grant should have
  // answered, once the portal is taken to ask the person). A portal that
  // offers no windows fails a window's request with Failure::unoffered.
  static std::variant<std::unique_ptr<ScreenCast>, Failure> open(const Request& request);

  ScreenCast(const ScreenCast&) = delete;
  ScreenCast& operator=(const ScreenCast&) = delete;
  ~ScreenCast();  // closes the session: the cast ends

  const Grant& grant() const { return grant_; }
  // The PipeWire remote for the granted node, once.
  Fd takeRemote() { return std::move(remote_); }

  // For the loop of whoever holds the session: the bus's descriptor, to be
  // processed when it is readable; then, once the cast can no longer
  // deliver (the portal closed the session, or the portal, the backend that
  // serves the cast or the compositor left the bus), why.
  int fd() { return bus_->fd(); }
  void process();
  const std::optional<std::string>& ended() const { return ended_; }
  // Whether it ended by the portal closing the session (a window cast: the
  // window went).
  bool closed() const { return closed_; }

 private:
  explicit ScreenCast(bus::Bus bus);  // takes the bus's method calls' patience
  std::optional<Failure> createSession(std::chrono::milliseconds patience);
  std::optional<Failure> selectSources(const Request& request, const std::optional<std::string>& token,
                                       uint32_t version, uint32_t& code);
  std::optional<Failure> start(const Request& request, uint32_t& code, std::optional<std::string>& token);
  std::optional<Failure> openPipeWireRemote();
  void findTheBackend();  // into backends_
  void watchTheDesktop();
  void close(sd_bus* bus);  // the session, and a request still pending

  std::unique_ptr<bus::SharedBus> bus_;
  std::optional<PortalRequests> requests_;
  std::string session_;  // the session's object path, once created
  std::vector<std::string> backends_;  // the names of the backends that serve it
  bus::Slot closedSlot_, ownersSlot_;
  Grant grant_;
  Fd remote_;
  std::optional<std::string> ended_;
  bool closed_ = false;
  // A process that ends while it waits for the portal closes the request
  // and the session first, so that no dialog stays behind it.
  std::optional<BeforeExit> tidy_;
};

}  // namespace sp::portal
