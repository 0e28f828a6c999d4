/*
 * Sends method calls to the desktop portal over the session bus and waits for the Response signal
 * that carries the outcome. ask() subscribes to the request's object path, sends through call(),
 * then waits for the signal. Both waits use waitFor(), which dispatches the bus and with it
 * onReply and onResponse; these hand their messages over in reply_ and answer_. There is one of
 * each, so an object can have one request out at a time. pending_ names the request object to
 * close if the wait is given up.
 */
#include "platform/portal/request.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"

namespace sp::portal {

namespace {

constexpr const char* kRequest = "org.freedesktop.portal.Request";
// xdg-desktop-portal answers SelectSources a moment before it takes the
// sources as selected, and refuses a Start that comes in between with a
// plain failure: such a call is tried again, briefly.
constexpr int kRetries = 5;
// Five retries make six tries at most, with about 100 ms of pauses between them.
constexpr std::chrono::milliseconds kRetryPause{20};

Failure failure(const std::string& what) { return Failure{what}; }

// The duration must not be negative, as the unsigned result would wrap to a huge one; waitFor
// returns before that can happen.
uint64_t micros(std::chrono::steady_clock::duration d) {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

// The first readable answer wins and later ones are ignored. The message is only lent to the
// callback, so a reference is taken to keep it. An answered request has nothing left to close,
// hence the cleared pending_.
int PortalRequests::onResponse(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* requests = static_cast<PortalRequests*>(self);
  uint32_t code = 0;
  if (requests->answer_ || sd_bus_message_read(m, "u", &code) < 0) return 0;
  requests->answer_ = Answer{code, bus::Message(sd_bus_message_ref(m))};
  requests->pending_.clear();
  return 0;
}

// Adds a match without dropping the earlier ones, so ask() can listen on two paths at once. The
// match lasts as long as its slot in slots_.
bool PortalRequests::listen(sd_bus* bus, const std::string& path) {
  sd_bus_slot* slot = nullptr;
  if (sd_bus_match_signal(bus, &slot, nullptr, path.c_str(), kRequest, "Response", onResponse, this) < 0) return false;
  slots_.emplace_back(slot);
  return true;
}

// Does nothing once the request was answered or closed, so it can be called again.
void PortalRequests::closePending(sd_bus* bus) {
  if (pending_.empty()) return;
  bus::closeObject(bus, kPortal, pending_.c_str(), kRequest);
  pending_.clear();
}

int PortalRequests::onReply(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* requests = static_cast<PortalRequests*>(self);
  requests->reply_ = bus::Message(sd_bus_message_ref(m));
  return 0;
}

// One round of waiting. False means the wait is over: `done` holds, or the bus failed and `r` is
// negative, which the caller must check first. True means only that time passed or something
// arrived; the caller looks at the clock and calls again.
template <class Done>
bool PortalRequests::waitFor(Done done, std::chrono::steady_clock::time_point deadline, int& r) {
  pollfd p{-1, 0, 0};
  bool more = bus_.with([&](sd_bus* bus) {
    // Everything queued is dispatched before `done` is asked, since the callbacks run in here set
    // what it looks at.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0 || done()) return false;
    p.fd = sd_bus_get_fd(bus);
    p.events = short(sd_bus_get_events(bus));
    return true;
  });
  if (!more) return false;
  // The time left is rounded up to whole milliseconds, so that a last fraction does not become a
  // zero timeout and a busy loop: 400 us polls for 1 ms. 5 s is cut to 1000 ms, and the caller
  // comes round again.
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return true;
  // The bus is let go while waiting: the end of the process may close the
  // request meanwhile.
  poll(&p, 1, int(std::min<uint64_t>(micros(left) / 1000 + 1, 1000)));
  return true;
}

// Returns the method's reply, or why there is none. Each try gets the full `patience` afresh.
std::variant<bus::Message, Failure> PortalRequests::call(const char* interface, const char* method,
                                                         const bus::Arguments& args,
                                                         const std::vector<bus::Option>& options,
                                                         std::chrono::milliseconds patience) {
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
  };
  for (int attempt = 0;; ++attempt) {
    std::optional<Failure> unsent = bus_.with([&](sd_bus* bus) -> std::optional<Failure> {
      int r = 0;
      // A reply left from an earlier try would end the wait below at once.
      reply_.reset();
      bus::Message call = bus::methodCall(bus, kPortal, kPortalPath, interface, method, args, &options, r);
      if (!call) return failure(std::string("cannot build the ") + method + " call: " + std::strerror(-r));
      sd_bus_slot* slot = nullptr;
      // The deadline is kept below; sd-bus's own is only a backstop.
      r = sd_bus_call_async(bus, &slot, call.get(), onReply, this, micros(patience) + 1000000);
      if (r < 0) return failure(std::string("cannot send the ") + method + " call: " + std::strerror(-r));
      callSlot_.reset(slot);
      return std::nullopt;
    });
    if (unsent) return *unsent;

    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + patience;
    const auto usual = sent + std::min<std::chrono::milliseconds>(patience, kCallPatience);
    // With no more patience than kCallPatience the deadline comes first, so no slowness is logged.
    bool warned = patience <= kCallPatience;
    int r = 0;
    const auto replied = [this] { return reply_.has_value(); };
    for (;;) {
      if (!waitFor(replied, warned ? deadline : usual, r)) {
        if (r < 0) return failure(std::string("lost the session bus: ") + std::strerror(-r));
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        bus_.with([&](sd_bus* bus) {
          // Without its slot, a late reply can no longer reach onReply and be taken for the next
          // call's.
          callSlot_.reset();
          closePending(bus);
        });
        return failure(std::string("the desktop portal did not answer the ") + method + " call within " +
                       seconds(patience) + " s");
      }
      if (!warned && now >= usual) {
        warned = true;
        log(std::string("warn the desktop portal is slow to answer ") + method +
            " (its backend may be starting); waiting up to " + seconds(patience) + " s");
      }
    }

    auto answered = bus_.with([&](sd_bus*) -> std::variant<bus::Message, Failure> {
      callSlot_.reset();
      bus::Message reply = std::move(*reply_);
      reply_.reset();
      if (!sd_bus_message_is_method_error(reply.get(), nullptr)) return reply;
      bus::Error error;
      error.copy(sd_bus_message_get_error(reply.get()));
      int errnum = sd_bus_message_get_errno(reply.get());
      // An empty message stands for "try again". On the sixth try, `attempt` is 5 and the same
      // error is reported as a failure.
      if (attempt < kRetries && error.is(SD_BUS_ERROR_FAILED)) return bus::Message();  // tried again
      if (error.absent()) return failure(std::string("the desktop portal offers no ") + interface);
      return failure(std::string("the desktop portal's ") + method + " failed: " + error.text(-errnum));
    });
    if (auto* f = std::get_if<Failure>(&answered)) return *f;
    if (auto& reply = std::get<bus::Message>(answered)) return std::move(reply);
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Patience for the person's answer runs from the portal's reply, not from the call, so the two
// waits add up to at most callPatience for each try plus patience.
std::variant<Answer, Failure> PortalRequests::ask(const char* interface, const char* method, const bus::Arguments& args,
                                                  std::vector<bus::Option> options, std::chrono::milliseconds patience,
                                                  std::chrono::milliseconds callPatience, std::vector<Notice> notices,
                                                  const std::string& unanswered) {
  // Process id and counter keep each token, and so each request path, distinct from those of other
  // requests.
  static std::atomic<int> counter = 0;
  std::string token = "scrnpipe_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
  options.push_back({"handle_token", token});
  std::string path;
  auto listening = bus_.with([&](sd_bus* bus) -> std::optional<Failure> {
    answer_.reset();
    slots_.clear();
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return failure("the session bus gave no name");
    // The portal builds the path from the caller's bus name: ":1.42" becomes "1_42", giving
    // ".../request/1_42/" and the token. Knowing it beforehand lets the match be in place before
    // the call, so a quick Response is not missed.
    std::string sender(unique + 1);  // without the ':'
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    if (!listen(bus, path)) return failure("cannot listen for the desktop portal's answer");
    // Closed should the process end while the call is out: the portal may
    // already show its dialog.
    pending_ = path;
    return std::nullopt;
  });
  if (listening) return *listening;

  auto replied = call(interface, method, args, options, callPatience);
  if (auto* f = std::get_if<Failure>(&replied)) {
    bus_.with([&](sd_bus*) { pending_.clear(); });
    return *f;
  }
  auto sent = bus_.with([&](sd_bus* bus) -> std::optional<Failure> {
    const char* handle = nullptr;
    // Portals before version 0.9 named the request object their own way.
    if (sd_bus_message_read(std::get<bus::Message>(replied).get(), "o", &handle) >= 0 && handle && path != handle) {
      // `handle` points into the reply, so it is copied. The first match stays too.
      path = handle;
      if (!listen(bus, path)) return failure("cannot listen for the desktop portal's answer");
    }
    // The Response may have been dispatched while call() waited for the reply; setting the path
    // then would mark a finished request as still open.
    pending_ = answer_ ? std::string() : path;
    return std::nullopt;
  });
  if (sent) return *sent;

  const auto asked = std::chrono::steady_clock::now();
  const auto deadline = asked + patience;
  const auto answered = [this] { return answer_.has_value(); };
  // The loop below walks the notices with one index, which needs them in order of time.
  std::sort(notices.begin(), notices.end(), [](const Notice& a, const Notice& b) { return a.after < b.after; });
  size_t told = 0;  // the notices given
  int r = 0;
  for (;;) {
    // Wakes for the next notice or the deadline, whichever is earlier: with notices at 10 s and 30
    // s and a patience of 20 s, it wakes at 10 s and then 20 s, and the second is never logged.
    const auto next = told < notices.size() ? std::min(deadline, asked + notices[told].after) : deadline;
    if (!waitFor(answered, next, r)) {
      if (r < 0) return failure(std::string("lost the session bus: ") + std::strerror(-r));
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      bus_.with([&](sd_bus* bus) { closePending(bus); });
      auto seconds = std::chrono::ceil<std::chrono::seconds>(patience).count();
      return failure("no answer from the desktop portal to " + std::string(method) + " within " +
                     std::to_string(seconds) + " s (" + unanswered + ")");
    }
    // Notices that fell due together are all logged in this round.
    for (; told < notices.size() && now >= asked + notices[told].after; ++told) log(notices[told].line);
  }
  return bus_.with([&](sd_bus*) {
    // The answer is moved out and the matches dropped, leaving the object ready for the next
    // request.
    Answer a = std::move(*answer_);
    answer_.reset();
    slots_.clear();
    return a;
  });
}

}  // namespace sp::portal
