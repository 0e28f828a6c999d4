#include "platform/portal/screencast.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace sp::portal {

void BusCloser::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
void SlotCloser::operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }

namespace {

constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";

// Source types, cursor modes and persist modes of the ScreenCast interface.
constexpr uint32_t kMonitor = 1;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;
// The portal's Response codes.
constexpr uint32_t kDeclined = 1;
// What a portal that lost PipeWire names as the stream's node.
constexpr uint32_t kNoNode = 0xFFFFFFFF;

// A method's own reply; the answer that needs a person comes as a signal.
constexpr uint64_t kCallMicros = 30000000;
constexpr uint64_t kLookMicros = 5000000;
constexpr int kRetries = 5;
constexpr std::chrono::milliseconds kRetryPause{20};

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (sd_bus_error_is_set(&e)) return std::string(e.name) + (e.message ? std::string(": ") + e.message : "");
    return std::strerror(-r);
  }
};

Failure failure(const std::string& what) { return Failure{what}; }

bool noInterface(const BusError& error) {
  return sd_bus_error_has_names(&error.e, SD_BUS_ERROR_UNKNOWN_METHOD, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

constexpr const char* kNoScreenCast = "the desktop portal offers no ScreenCast interface";

std::variant<Bus, Failure> connect() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return failure(std::string("cannot reach the session bus for the desktop portal: ") + std::strerror(-r));
  return Bus(bus);
}

// One entry of an options dictionary.
struct Option {
  const char* key;
  std::variant<std::string, uint32_t, bool> value;
};

int appendOptions(sd_bus_message* m, const std::vector<Option>& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const Option& o : options) {
    if (r < 0) return r;
    if (auto* s = std::get_if<std::string>(&o.value)) {
      r = sd_bus_message_append(m, "{sv}", o.key, "s", s->c_str());
    } else if (auto* u = std::get_if<uint32_t>(&o.value)) {
      r = sd_bus_message_append(m, "{sv}", o.key, "u", *u);
    } else {
      r = sd_bus_message_append(m, "{sv}", o.key, "b", int(std::get<bool>(o.value)));
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// A ScreenCast method call with `args` (which appends the arguments before
// the options) and `options`; none, with `r` negative, when it cannot be built.
Message screenCastCall(sd_bus* bus, const char* method, const std::function<int(sd_bus_message*)>& args,
                       const std::vector<Option>& options, int& r) {
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, kDesktop, kDesktopPath, kScreenCast, method);
  Message call(raw);
  if (r >= 0) r = args(call.get());
  if (r >= 0) r = appendOptions(call.get(), options);
  return r < 0 ? nullptr : std::move(call);
}

// Calls `read` with each key of an a{sv} at the read position; it reads the
// variant or leaves it (then it is skipped).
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

// Reads a variant of the simple type `type` into `out`; 0 when the variant
// holds something else (left for skipping).
template <class T>
int readVariant(sd_bus_message* m, char type, T* out) {
  char contents[2] = {type, 0};
  int r = sd_bus_message_enter_container(m, 'v', contents);
  if (r <= 0) return r;
  if ((r = sd_bus_message_read_basic(m, type, out)) < 0) return r;
  return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
}

int readPair(sd_bus_message* m, int64_t& a, int64_t& b) {
  int32_t x = 0, y = 0;
  int r = sd_bus_message_enter_container(m, 'v', "(ii)");
  if (r <= 0) return r;
  if ((r = sd_bus_message_read(m, "(ii)", &x, &y)) < 0) return r;
  a = x;
  b = y;
  return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
}

// A portal request: the method's call, then the Response signal on the
// request object it names, waited for at most `patience`.
class Asking {
 public:
  Asking(sd_bus* bus, std::chrono::seconds patience) : bus_(bus), patience_(patience) {}

  struct Answer {
    uint32_t code = 0;
    Message results;  // read position at the results dictionary
  };

  // `args` appends the method's arguments before its options; the request's
  // handle token is added to `options`.
  std::variant<Answer, Failure> ask(const char* method, const std::function<int(sd_bus_message*)>& args,
                                    std::vector<Option> options) {
    answer_.reset();
    slots_.clear();
    static std::atomic<int> counter = 0;
    std::string token = "scrnpipe_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    options.push_back({"handle_token", token});
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus_, &unique) < 0 || !unique) return failure("the session bus gave no name");
    std::string sender(unique + 1);  // without the ':'
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    std::string path = std::string(kDesktopPath) + "/request/" + sender + "/" + token;
    if (!listen(path)) return failure("cannot listen for the desktop portal's answer");

    // xdg-desktop-portal answers SelectSources a moment before it takes the
    // sources as selected, and refuses a Start that comes in between: such a
    // plain failure is tried again, briefly.
    BusError error;
    sd_bus_message* replyRaw = nullptr;
    int r = 0;
    for (int attempt = 0;; ++attempt) {
      Message call = screenCastCall(bus_, method, args, options, r);
      if (!call) return failure(std::string("cannot build the ") + method + " call: " + std::strerror(-r));
      r = sd_bus_call(bus_, call.get(), kCallMicros, &error.e, &replyRaw);
      if (r >= 0 || attempt == kRetries || !sd_bus_error_has_name(&error.e, SD_BUS_ERROR_FAILED)) break;
      sd_bus_error_free(&error.e);
      std::this_thread::sleep_for(kRetryPause);
    }
    Message reply(replyRaw);
    if (r < 0) {
      if (noInterface(error)) return failure(kNoScreenCast);
      return failure(std::string("the desktop portal's ") + method + " failed: " + error.text(r));
    }
    const char* handle = nullptr;
    // Portals before version 0.9 named the request object their own way.
    if (sd_bus_message_read(reply.get(), "o", &handle) >= 0 && handle && path != handle && !listen(handle)) {
      return failure("cannot listen for the desktop portal's answer");
    }

    const int64_t deadline = monotonicNanos() + int64_t(patience_.count()) * 1000000000;
    while (!answer_) {
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) return failure(std::string("lost the session bus: ") + std::strerror(-r));
      if (answer_) break;
      int64_t left = deadline - monotonicNanos();
      if (left <= 0) {
        return failure("no answer from the desktop portal within " + std::to_string(patience_.count()) +
                       " s (is a screen sharing dialog still open?)");
      }
      sd_bus_wait(bus_, uint64_t(left / 1000));
    }
    return std::move(*answer_);
  }

 private:
  static int onResponse(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* asking = static_cast<Asking*>(self);
    uint32_t code = 0;
    if (asking->answer_ || sd_bus_message_read(m, "u", &code) < 0) return 0;
    asking->answer_ = Answer{code, Message(sd_bus_message_ref(m))};
    return 0;
  }

  bool listen(const std::string& path) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), kRequest, "Response", onResponse, this) < 0) {
      return false;
    }
    slots_.emplace_back(slot);
    return true;
  }

  sd_bus* bus_;
  std::chrono::seconds patience_;
  std::optional<Answer> answer_;
  std::vector<Slot> slots_;
};

// What a non-zero Response code means, said for the person.
Failure refusal(const char* step, uint32_t code) {
  if (code == kDeclined) {
    return Failure{"the screen cast was declined (the desktop portal answered no to " + std::string(step) + ")", true};
  }
  return failure("the desktop portal could not start a screen cast (" + std::string(step) + " ended with code " +
                 std::to_string(code) + ")");
}

uint32_t property(sd_bus* bus, const char* name, BusError& error, int& r) {
  uint32_t value = 0;
  r = sd_bus_get_property_trivial(bus, kDesktop, kDesktopPath, kScreenCast, name, &error.e, 'u', &value);
  return value;
}

}  // namespace

bool ScreenCast::available() {
  auto connected = connect();
  auto* bus = std::get_if<Bus>(&connected);
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus->get(), &raw, kDesktop, kDesktopPath, "org.freedesktop.DBus.Properties",
                                     "Get") < 0) {
    return false;
  }
  Message call(raw);
  if (sd_bus_message_append(call.get(), "ss", kScreenCast, "version") < 0) return false;
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus->get(), call.get(), kLookMicros, &error.e, &reply);
  Message owned(reply);
  return r >= 0;
}

int ScreenCast::fd() const { return sd_bus_get_fd(bus_.get()); }

void ScreenCast::process() {
  int r;
  while ((r = sd_bus_process(bus_.get(), nullptr)) > 0) {
  }
  // A bus that is gone takes the portal and its session with it.
  if (r < 0) closed_ = true;
}

ScreenCast::~ScreenCast() {
  if (!bus_ || session_.empty() || closed_) return;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, kDesktop, session_.c_str(), kSession, "Close") < 0) return;
  Message call(raw);
  sd_bus_message_set_expect_reply(call.get(), 0);
  sd_bus_send(bus_.get(), call.get(), nullptr);
  // The bus's owner flushes what is queued when it closes it.
}

std::variant<std::unique_ptr<ScreenCast>, Failure> ScreenCast::open(const Request& request) {
  std::optional<std::string> token = request.tokens.load();
  for (;;) {
    auto connected = connect();
    if (auto* error = std::get_if<Failure>(&connected)) return *error;
    std::unique_ptr<ScreenCast> cast(new ScreenCast);
    cast->bus_ = std::move(std::get<Bus>(connected));
    sd_bus* bus = cast->bus_.get();

    BusError error;
    int r = 0;
    uint32_t version = property(bus, "version", error, r);
    if (r < 0) {
      if (noInterface(error)) return failure(kNoScreenCast);
      return failure("cannot ask the desktop portal about screen casts: " + error.text(r));
    }

    Asking asking(bus, request.patience);
    auto created = asking.ask(
        "CreateSession", [](sd_bus_message*) { return 0; },
        {{"session_handle_token", "scrnpipe_" + std::to_string(getpid())}});
    if (auto* e = std::get_if<Failure>(&created)) return *e;
    auto& c = std::get<Asking::Answer>(created);
    if (c.code != 0) return refusal("CreateSession", c.code);
    r = forEachEntry(c.results.get(), [&](const std::string& key, sd_bus_message* m) {
      if (key != "session_handle") return 0;
      const char* handle = nullptr;
      int rr = readVariant(m, 's', &handle);  // a string, though it names an object
      if (rr == 0) rr = readVariant(m, 'o', &handle);
      if (rr > 0 && handle) cast->session_ = handle;
      return rr;
    });
    if (r < 0 || cast->session_.empty()) return failure("the desktop portal created no session");
    sd_bus_slot* slot = nullptr;
    sd_bus_match_signal(
        bus, &slot, nullptr, cast->session_.c_str(), kSession, "Closed",
        [](sd_bus_message*, void* self, sd_bus_error*) {
          static_cast<ScreenCast*>(self)->closed_ = true;
          return 0;
        },
        cast.get());
    cast->closedSlot_.reset(slot);
    const char* session = cast->session_.c_str();
    auto withSession = [session](sd_bus_message* m) { return sd_bus_message_append(m, "o", session); };

    // Read once the session exists: until its backend has started, the
    // portal reports no cursor modes. None read leaves the portal's default.
    uint32_t cursorModes = property(bus, "AvailableCursorModes", error, r);
    std::vector<Option> select = {{"types", kMonitor}, {"multiple", false}};
    if (request.embedCursor && (cursorModes & kCursorEmbedded)) {
      select.push_back({"cursor_mode", kCursorEmbedded});
    } else if (cursorModes & kCursorHidden) {
      select.push_back({"cursor_mode", kCursorHidden});
    }
    // Grants that outlive a session came with version 4.
    const bool persist = version >= 4;
    if (persist) {
      select.push_back({"persist_mode", kPersistUntilRevoked});
      if (token) select.push_back({"restore_token", *token});
    }
    auto selected = asking.ask("SelectSources", withSession, select);
    if (auto* e = std::get_if<Failure>(&selected)) return *e;
    uint32_t code = std::get<Asking::Answer>(selected).code;
    const char* step = "SelectSources";

    std::optional<std::string> newToken;
    bool granted = false;
    if (code == 0) {
      auto started = asking.ask(
          "Start", [session](sd_bus_message* m) { return sd_bus_message_append(m, "os", session, ""); }, {});
      if (auto* e = std::get_if<Failure>(&started)) return *e;
      auto& s = std::get<Asking::Answer>(started);
      code = s.code;
      step = "Start";
      if (code == 0) {
        r = forEachEntry(s.results.get(), [&](const std::string& key, sd_bus_message* m) {
          if (key == "restore_token") {
            const char* t = nullptr;
            int rr = readVariant(m, 's', &t);
            if (rr > 0 && t) newToken = t;
            return rr;
          }
          if (key != "streams") return 0;
          int rr = sd_bus_message_enter_container(m, 'v', "a(ua{sv})");
          if (rr <= 0) return rr;
          if ((rr = sd_bus_message_enter_container(m, 'a', "(ua{sv})")) < 0) return rr;
          // The first stream is the monitor; there is one, as asked.
          while ((rr = sd_bus_message_enter_container(m, 'r', "ua{sv}")) > 0) {
            uint32_t node = 0;
            if ((rr = sd_bus_message_read(m, "u", &node)) < 0) return rr;
            Grant g{.node = node};
            rr = forEachEntry(m, [&g](const std::string& k, sd_bus_message* v) {
              if (k == "size") return readPair(v, g.width, g.height);
              if (k == "position") return readPair(v, g.x, g.y);
              return 0;
            });
            if (rr < 0) return rr;
            if (!granted) cast->grant_ = g;
            granted = true;
            if ((rr = sd_bus_message_exit_container(m)) < 0) return rr;
          }
          if (rr < 0 || (rr = sd_bus_message_exit_container(m)) < 0) return rr;
          return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
        });
        if (r < 0) return failure("the desktop portal's answer to Start did not read as one");
      }
    }
    // A kept grant the portal no longer honours: once more, asking afresh.
    // A person's "no" stands. The kept grant is replaced only by a new one:
    // when the fresh request fails too, the fault was not the grant's (a
    // portal or PipeWire that is restarting, say).
    if (token && code != 0 && code != kDeclined) {
      token.reset();
      continue;
    }
    if (code != 0) return refusal(step, code);
    if (!granted || cast->grant_.node == kNoNode) return failure("the desktop portal granted no stream");
    if (newToken) request.tokens.save(*newToken);

    Message call = screenCastCall(bus, "OpenPipeWireRemote", withSession, {}, r);
    sd_bus_message* replyRaw = nullptr;
    if (call) r = sd_bus_call(bus, call.get(), kCallMicros, &error.e, &replyRaw);
    Message reply(replyRaw);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0 || fd < 0) return failure("the desktop portal opened no PipeWire remote: " + error.text(r));
    cast->remote_ = Fd(fcntl(fd, F_DUPFD_CLOEXEC, 3));  // the reply owns its own
    if (!cast->remote_.valid()) return failure(std::string("cannot keep the PipeWire remote: ") + std::strerror(errno));
    return cast;
  }
}

}  // namespace sp::portal
