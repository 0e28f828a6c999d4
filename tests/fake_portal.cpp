// A stand-in for the desktop portal's ScreenCast interface on a session bus
// of the test's own, for tests of how scrnpipe speaks to portals it cannot
// get from a real desktop: old versions, answers that never come, refusals.
// It grants node 42 and hands /dev/null over as the PipeWire remote.
//
//   fake-portal LOG [--version N] [--hang METHOD] [--decline METHOD]
//
// --version N        the interface's version (4); from 2 it has
//                    AvailableCursorModes (hidden and embedded)
// --hang METHOD      the Response to METHOD never comes
// --decline METHOD   the Response to METHOD is 1 (declined)
//
// LOG gets one line per call: the method ("CreateSession", "SelectSources
// restore_token=T" when a token was offered, "Start", "OpenPipeWireRemote",
// "Request.Close", "Session.Close"). Prints "ready" on standard output once
// it owns its name; ends when its bus goes.

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

struct Fake {
  FILE* log = nullptr;
  uint32_t version = 4;
  std::string hang, decline;
  int sessions = 0;
};

void note(Fake& f, const std::string& line) {
  std::fprintf(f.log, "%s\n", line.c_str());
  std::fflush(f.log);
}

// The handle_token of the a{sv} at the read position, and whether the
// options offered a restore_token (as `token`).
std::string readOptions(sd_bus_message* m, std::string* token = nullptr) {
  std::string handle;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return handle;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* value = nullptr;
    if ((!std::strcmp(key, "handle_token") || !std::strcmp(key, "restore_token")) &&
        sd_bus_message_read(m, "v", "s", &value) > 0) {
      if (!std::strcmp(key, "handle_token")) handle = value;
      if (token && !std::strcmp(key, "restore_token")) *token = value;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return handle;
}

std::string requestPath(sd_bus_message* call, const std::string& token) {
  std::string sender = sd_bus_message_get_sender(call) + 1;
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPath) + "/request/" + sender + "/" + token;
}

// Replies with the request's path, then (unless hung) sends its Response.
void respond(Fake& f, sd_bus* bus, sd_bus_message* call, const char* method, const std::string& token,
             const std::string& session) {
  std::string path = requestPath(call, token);
  sd_bus_reply_method_return(call, "o", path.c_str());
  if (f.hang == method) return;
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
  sd_bus_message_append(signal, "u", f.decline == method ? 1u : 0u);
  sd_bus_message_open_container(signal, 'a', "{sv}");
  if (!std::strcmp(method, "CreateSession")) {
    sd_bus_message_append(signal, "{sv}", "session_handle", "s", session.c_str());
  } else if (!std::strcmp(method, "Start")) {
    sd_bus_message_append(signal, "{sv}", "restore_token", "s", "fake-token");
    sd_bus_message_open_container(signal, 'e', "sv");
    sd_bus_message_append(signal, "s", "streams");
    sd_bus_message_open_container(signal, 'v', "a(ua{sv})");
    sd_bus_message_open_container(signal, 'a', "(ua{sv})");
    sd_bus_message_open_container(signal, 'r', "ua{sv}");
    sd_bus_message_append(signal, "u", 42u);
    sd_bus_message_append(signal, "a{sv}", 1, "size", "(ii)", 640, 360);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
    sd_bus_message_close_container(signal);
  }
  sd_bus_message_close_container(signal);
  sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
}

int onCall(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& f = *static_cast<Fake*>(data);
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  sd_bus* bus = sd_bus_message_get_bus(m);
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  if (!iface || !member) return 0;
  std::string i = iface, name = member;
  if (i == "org.freedesktop.DBus.Properties" && name == "Get") {
    const char *of = nullptr, *property = nullptr;
    sd_bus_message_read(m, "ss", &of, &property);
    std::string p = property ? property : "";
    if (std::strcmp(of, kScreenCast) == 0 && p == "version") return sd_bus_reply_method_return(m, "v", "u", f.version);
    if (std::strcmp(of, kScreenCast) == 0 && p == "AvailableSourceTypes") return sd_bus_reply_method_return(m, "v", "u", 1u);
    if (std::strcmp(of, kScreenCast) == 0 && p == "AvailableCursorModes" && f.version >= 2) {
      return sd_bus_reply_method_return(m, "v", "u", 3u);
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", p.c_str());
  }
  if (i == kScreenCast && name == "CreateSession") {
    note(f, "CreateSession");
    std::string token = readOptions(m);
    std::string session = std::string(kPath) + "/session/fake" + std::to_string(++f.sessions);
    respond(f, bus, m, "CreateSession", token, session);
    return 1;
  }
  if (i == kScreenCast && (name == "SelectSources" || name == "Start")) {
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    if (name == "Start") sd_bus_message_read(m, "s", nullptr);
    std::string restore;
    std::string token = readOptions(m, &restore);
    note(f, name + (restore.empty() ? "" : " restore_token=" + restore));
    respond(f, bus, m, name == "Start" ? "Start" : "SelectSources", token, session);
    return 1;
  }
  if (i == kScreenCast && name == "OpenPipeWireRemote") {
    note(f, "OpenPipeWireRemote");
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int r = sd_bus_reply_method_return(m, "h", fd);
    close(fd);
    return r;
  }
  if (i == "org.freedesktop.portal.Request" && name == "Close") {
    note(f, "Request.Close");
    return sd_bus_reply_method_return(m, "");
  }
  if (i == "org.freedesktop.portal.Session" && name == "Close") {
    note(f, "Session.Close");
    return sd_bus_reply_method_return(m, "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Fake f;
  f.log = std::fopen(argv[1], "a");
  for (int a = 2; a + 1 < argc; a += 2) {
    std::string k = argv[a];
    if (k == "--version") f.version = uint32_t(std::atoi(argv[a + 1]));
    if (k == "--hang") f.hang = argv[a + 1];
    if (k == "--decline") f.decline = argv[a + 1];
  }
  sd_bus* bus = nullptr;
  if (!f.log || sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_filter(bus, nullptr, onCall, &f);
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
