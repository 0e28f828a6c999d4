#include "platform/portal/screencast.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sp::portal {

namespace {

constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Source types, cursor modes and persist modes of the ScreenCast interface.
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kWindow = 2;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// The portal's Response codes.
constexpr uint32_t kDeclined = 1;
// How long a running backend may take to say whether it holds a session.
constexpr std::chrono::seconds kBackendAnswer{2};
// What a portal that lost PipeWire names as the stream's node.
constexpr uint32_t kNoNode = 0xFFFFFFFF;

// The names of the portal's backends on the session bus begin so. Several
// may be installed and running; only the one that serves the cast matters
// to it.
constexpr const char* kBackendPrefix = "org.freedesktop.impl.portal.desktop.";
// Compositors that cast for their backends: their leaving ends a cast.
constexpr const char* kCompositorNames[] = {"org.gnome.Mutter.ScreenCast", "org.gnome.Shell", "org.kde.KWin"};

// Leaves declined false, which marks a fault that may pass rather than a person's "no".
Failure failure(const std::string& what) { return Failure{what}; }

// What a non-zero Response code means, said for the person.
Failure refusal(const char* step, uint32_t code) {
  if (code == kDeclined) {
    return Failure{"the screen cast was declined (the desktop portal answered no to " + std::string(step) + ")", true};
  }
  return failure("the desktop portal could not start a screen cast (" + std::string(step) + " ended with code " +
                 std::to_string(code) + ")");
}

uint32_t typeOf(Source source) { return source == Source::window ? kWindow : kMonitor; }

// How long the portal is waited for before a line says so.
constexpr std::chrono::seconds kQuiet{5};

std::string secondsOf(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count());
}

// The lines a wait for the portal's answer to `step` gives: where a person
// may answer, what is waited for; where a kept grant should answer, that
// it is late, and then that the portal asks the person again.
std::vector<Notice> noticesFor(const Request& request, const char* step) {
  const std::string up = "; waiting up to " + secondsOf(request.patience) + " s";
  if (!request.unattended) {
    return {{kQuiet, std::string("warn waiting for the desktop portal's answer to ") + step +
                         ": a screen sharing dialog for the person, or a desktop that does not answer" + up}};
  }
  std::vector<Notice> notices;
  if (*request.unattended > kQuiet) {
    notices.push_back({kQuiet, std::string("warn the desktop portal has not answered ") + step + " in " +
                                   secondsOf(kQuiet) + " s, where a kept grant answers in moments" + up});
  }
  if (*request.unattended < request.patience) {
    notices.push_back({*request.unattended, std::string("warn the desktop portal is asking the person again (no "
                                                        "answer to ") +
                                                step + " from the kept grant within " +
                                                secondsOf(*request.unattended) + " s)" + up});
  }
  return notices;
}

// The stream of a Start answer's "streams" (a(ua{sv})) that carries the
// source asked for (of source type `wanted`): the last one that says it is
// one, or does not say what it is. A portal may name several even where
// one monitor was asked for (KDE's does), and then the monitor the person
// chose comes last.
int readStreams(sd_bus_message* m, uint32_t wanted, std::optional<Grant>& granted) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
  if (r <= 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return r;
  std::optional<Grant> other;  // the last stream of another kind
  while ((r = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
    uint32_t node = 0;
    if ((r = sd_bus_message_read(m, "u", &node)) < 0) return r;
    Grant g{.node = node};
    uint32_t type = wanted;
    r = bus::forEachEntry(m, [&g, &type](const std::string& k, sd_bus_message* v) {
      if (k == "size") return bus::readPair(v, g.width, g.height);
      if (k == "position") return bus::readPair(v, g.x, g.y);
      if (k == "source_type") return bus::readVariant(v, 'u', &type);
      return 0;
    });
    if (r < 0) return r;
    (type == wanted ? granted : other) = g;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (!granted) granted = other;
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
}

}  // namespace

Offer ScreenCast::available(std::chrono::milliseconds patience) {
  auto connected = bus::connectUser(patience);
  auto* b = std::get_if<bus::Bus>(&connected);
  if (!b) return Offer::none;
  bus::Error error;
  int r = 0;
  // sd-bus counts in microseconds: a patience of 500 ms becomes 500000.
  sd_bus_set_method_call_timeout(b->get(), uint64_t(patience.count()) * 1000);
  if (bus::uintProperty(b->get(), kPortal, kPortalPath, kScreenCast, "version", error, r)) return Offer::screenCast;
  // Tells a portal without the interface from one that could not be asked, for instance because
  // the call timed out.
  return error.absent() ? Offer::none : Offer::noAnswer;
}

ScreenCast::ScreenCast(bus::Bus bus) {
  sd_bus_set_method_call_timeout(bus.get(), uint64_t(std::chrono::microseconds(kCallPatience).count()));
  bus_ = std::make_unique<bus::SharedBus>(std::move(bus));
  // Keeps a reference to the SharedBus, so bus_ must be filled first. It is also declared after
  // bus_ and so destroyed before it.
  requests_.emplace(*bus_);
  // Comes last because the callback uses both bus_ and requests_.
  tidy_.emplace([this] { bus_->with([this](sd_bus* b) { close(b); }); });
}

ScreenCast::~ScreenCast() {
  // The exit callback captures this, so it is withdrawn before the members it uses are torn down.
  tidy_.reset();
  bus_->with([this](sd_bus* b) { close(b); });
}

void ScreenCast::close(sd_bus* bus) {
  requests_->closePending(bus);
  if (session_.empty()) return;
  if (!bus::closeObject(bus, kPortal, session_.c_str(), kSession)) return;
  session_.clear();
}

void ScreenCast::process() {
  int r = bus_->with([](sd_bus* b) {
    int r;
    // Drains everything: messages already read into the connection would not make its descriptor
    // readable again.
    while ((r = sd_bus_process(b, nullptr)) > 0) {
    }
    return r;
  });
  // A bus that is gone takes the portal and its session with it.
  if (r < 0 && !ended_) ended_ = "the connection to the session bus was lost";
}

// The first call after connecting: the one that has the portal start its
// backend, when it is not running yet. It gets the patience of a slow
// start, for its answer and for its Response.
std::optional<Failure> ScreenCast::createSession(std::chrono::milliseconds patience) {
  auto created = requests_->ask(kScreenCast, "CreateSession", bus::noArguments,
                               {{"session_handle_token", "scrnpipe_" + std::to_string(getpid())}},
                               std::max<std::chrono::milliseconds>(patience, kBackendStartPatience),
                               kBackendStartPatience);
  if (auto* f = std::get_if<Failure>(&created)) return *f;
  auto& answer = std::get<Answer>(created);
  if (answer.code != 0) return refusal("CreateSession", answer.code);
  std::string handle;
  int r = bus::forEachEntry(answer.results.get(), [&](const std::string& key, sd_bus_message* m) {
    if (key != "session_handle") return 0;
    const char* h = nullptr;
    int rr = bus::readVariant(m, 's', &h);  // a string, though it names an object
    if (rr == 0) rr = bus::readVariant(m, 'o', &h);
    if (rr > 0 && h) handle = h;
    return rr;
  });
  if (r < 0 || handle.empty()) return failure("the desktop portal created no session");
  return bus_->with([&](sd_bus* b) -> std::optional<Failure> {
    session_ = handle;
    sd_bus_slot* slot = nullptr;
    sd_bus_match_signal(
        b, &slot, nullptr, session_.c_str(), kSession, "Closed",
        [](sd_bus_message*, void* self, sd_bus_error*) {
          auto* cast = static_cast<ScreenCast*>(self);
          if (!cast->ended_) {
            cast->ended_ = "the desktop portal closed the screen cast";
            cast->closed_ = true;
          }
          cast->session_.clear();
          return 0;
        },
        this);
    closedSlot_.reset(slot);
    return std::nullopt;
  });
}

std::optional<Failure> ScreenCast::selectSources(const Request& request, const std::optional<std::string>& token,
                                                 uint32_t version, uint32_t& code) {
  // Read once the session exists: until its backend has started, the portal
  // reports no cursor modes. Portals of version 1 have none to report: the
  // portal's default then stands.
  uint32_t cursorModes = bus_->with([](sd_bus* b) {
    bus::Error error;
    int r = 0;
    return bus::uintProperty(b, kPortal, kPortalPath, kScreenCast, "AvailableCursorModes", error, r).value_or(0);
  });
  std::vector<bus::Option> options = {{"types", typeOf(request.source)}, {"multiple", false}};
  if (request.embedCursor && (cursorModes & kCursorEmbedded)) {
    options.push_back({"cursor_mode", kCursorEmbedded});
  } else if (cursorModes & kCursorHidden) {
    options.push_back({"cursor_mode", kCursorHidden});
  }
  // Grants that outlive a session came with version 4.
  if (version >= 4) {
    options.push_back({"persist_mode", kPersistUntilRevoked});
    if (token) options.push_back({"restore_token", *token});
  }
  std::string session = session_;
  auto selected = requests_->ask(
      kScreenCast, "SelectSources", [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
      options, request.patience, kCallPatience, noticesFor(request, "SelectSources"), request.unanswered);
  if (auto* f = std::get_if<Failure>(&selected)) return *f;
  code = std::get<Answer>(selected).code;
  return std::nullopt;
}

std::optional<Failure> ScreenCast::start(const Request& request, uint32_t& code, std::optional<std::string>& token) {
  std::string session = session_;
  auto started = requests_->ask(
      kScreenCast, "Start", [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); }, {},
      request.patience, kCallPatience, noticesFor(request, "Start"), request.unanswered);
  if (auto* f = std::get_if<Failure>(&started)) return *f;
  auto& answer = std::get<Answer>(started);
  code = answer.code;
  if (code != 0) return std::nullopt;
  std::optional<Grant> granted;
  int r = bus::forEachEntry(answer.results.get(), [&](const std::string& key, sd_bus_message* m) {
    if (key == "restore_token") {
      const char* t = nullptr;
      int rr = bus::readVariant(m, 's', &t);
      if (rr > 0 && t) token = t;
      return rr;
    }
    return key == "streams" ? readStreams(m, typeOf(request.source), granted) : 0;
  });
  if (r < 0) return failure("the desktop portal's answer to Start did not read as one");
  if (!granted || granted->node == kNoNode) return failure("the desktop portal granted no stream");
  grant_ = *granted;
  return std::nullopt;
}

// A backend holds a session of its own for each of the portal's, at the
// same object path: the one that has it serves the cast. Backends that are
// not running are not started for the question.
void ScreenCast::findTheBackend() {
  bus_->with([this](sd_bus* b) {
    bus::Error error;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ListNames", error.get(), &raw, "");
    bus::Message names(raw);
    char** listed = nullptr;
    if (r < 0 || sd_bus_message_read_strv(names.get(), &listed) < 0 || !listed) return;
    std::vector<std::string> backends;
    for (char** n = listed; *n; ++n) {
      if (std::strncmp(*n, kBackendPrefix, std::strlen(kBackendPrefix)) == 0) backends.emplace_back(*n);
      free(*n);
    }
    free(listed);
    for (const std::string& name : backends) {
      int rr = 0;
      bus::Message call = bus::methodCall(b, name.c_str(), session_.c_str(), "org.freedesktop.DBus.Introspectable",
                                          "Introspect", bus::noArguments, nullptr, rr);
      if (!call) continue;
      sd_bus_message_set_auto_start(call.get(), 0);
      bus::Error e;
      sd_bus_message* reply = nullptr;
      rr = sd_bus_call(b, call.get(), uint64_t(std::chrono::microseconds(kBackendAnswer).count()), e.get(), &reply);
      bus::Message answer(reply);
      const char* xml = nullptr;
      if (rr >= 0 && sd_bus_message_read(answer.get(), "s", &xml) >= 0 && xml &&
          std::strstr(xml, "\"org.freedesktop.impl.portal.Session\"")) {
        backends_.push_back(name);
      }
    }
  });
}

std::optional<Failure> ScreenCast::openPipeWireRemote() {
  return bus_->with([&](sd_bus* b) -> std::optional<Failure> {
    int r = 0;
    const char* session = session_.c_str();
    const std::vector<bus::Option> none;
    // The reply itself carries the descriptor, with no Response signal to wait for, so this is a
    // plain call and does not go through ask.
    bus::Message call = bus::methodCall(
        b, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        [session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session); }, &none, r);
    bus::Error error;
    sd_bus_message* raw = nullptr;
    // A timeout of 0 takes the connection's own, which the constructor set to 5 s.
    if (call) r = sd_bus_call(b, call.get(), 0, error.get(), &raw);
    bus::Message reply(raw);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0 || fd < 0) return failure("the desktop portal opened no PipeWire remote: " + error.text(r));
    // The reply closes its descriptor when it is freed at the end of this block, so a duplicate is
    // kept. Numbering from 3 keeps it clear of the standard streams.
    remote_ = Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));  // the reply owns its own
    if (!remote_.valid()) return failure(std::string("cannot keep the PipeWire remote: ") + std::strerror(errno));
    return std::nullopt;
  });
}

// A cast that can no longer deliver is one whose portal, compositor or
// serving backend has left the bus. Other backends come and go as they
// please. (Where no backend could be told as the one that serves, its
// leaving shows as the cast's PipeWire node going with it.)
void ScreenCast::watchTheDesktop() {
  bus_->with([this](sd_bus* b) {
    sd_bus_slot* slot = nullptr;
    sd_bus_match_signal(
        b, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
          auto* cast = static_cast<ScreenCast*>(self);
          const char *name = nullptr, *before = nullptr, *after = nullptr;
          if (cast->ended_ || sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name || !after || *after) {
            return 0;
          }
          const auto& serving = cast->backends_;
          if (std::strcmp(name, kPortal) == 0 || std::find(serving.begin(), serving.end(), name) != serving.end()) {
            cast->ended_ = std::string("the desktop portal went away (") + name + " left the session bus)";
          }
          for (const char* n : kCompositorNames) {
            if (std::strcmp(n, name) == 0) cast->ended_ = std::string("the compositor went away (") + name + " left the session bus)";
          }
          return 0;
        },
        this);
    ownersSlot_.reset(slot);
  });
}

std::variant<std::unique_ptr<ScreenCast>, Failure> ScreenCast::open(const Request& request) {
  std::optional<std::string> token = request.tokens.load();
  for (;;) {
    auto connected = bus::connectUser(kCallPatience);
    if (auto* why = std::get_if<std::string>(&connected)) return failure(*why + " (asked for the desktop portal)");
    std::unique_ptr<ScreenCast> cast(new ScreenCast(std::move(std::get<bus::Bus>(connected))));

    std::optional<uint32_t> version;
    std::string versionError;
    cast->bus_->with([&](sd_bus* b) {
      bus::Error error;
      int r = 0;
      version = bus::uintProperty(b, kPortal, kPortalPath, kScreenCast, "version", error, r);
      if (!version) {
        versionError = error.absent() ? "the desktop portal offers no ScreenCast interface"
                                      : "cannot ask the desktop portal about screen casts: " + error.text(r);
      }
    });
    if (!version) return failure(versionError);

    if (auto f = cast->createSession(request.patience)) return *f;
    if (request.source == Source::window) {
      // Portals that offer windows say so once the session exists (until
      // its backend has started, the portal reports no source types; those
      // before version 2 say nothing, and offer none).
      std::optional<uint32_t> types;
      cast->bus_->with([&](sd_bus* b) {
        bus::Error error;
        int r = 0;
        types = bus::uintProperty(b, kPortal, kPortalPath, kScreenCast, "AvailableSourceTypes", error, r);
      });
      if (!types || !(*types & kWindow)) {
        Failure f = failure("the desktop portal offers no windows to cast");
        f.unoffered = true;
        return f;
      }
    }
    // The steps a person may answer: one that takes longer than a kept
    // grant does was put to them.
    const auto asking = std::chrono::steady_clock::now();
    const auto asked = [&] {
      return request.unattended && std::chrono::steady_clock::now() - asking > *request.unattended;
    };
    const auto put = [&](Failure f) {
      f.asked = f.asked || asked();
      return f;
    };
    uint32_t code = 0;
    if (auto f = cast->selectSources(request, token, *version, code)) return put(*f);
    const char* step = "SelectSources";
    std::optional<std::string> newToken;
    if (code == 0) {
      if (auto f = cast->start(request, code, newToken)) return put(*f);
      step = "Start";
    }
    // A kept grant the portal no longer honours: once more, asking afresh,
    // unless the person was asked already. A person's "no" stands. The kept
    // grant is replaced only by a new one: when the fresh request fails
    // too, the fault was not the grant's (a portal or PipeWire that is
    // restarting, say).
    if (token && code != 0 && code != kDeclined && !asked()) {
      token.reset();
      continue;
    }
    if (code != 0) return put(refusal(step, code));
    if (newToken) request.tokens.save(*newToken);
    if (auto f = cast->openPipeWireRemote()) return *f;
    cast->findTheBackend();
    cast->watchTheDesktop();
    return cast;
  }
}

}  // namespace sp::portal
