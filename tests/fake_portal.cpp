// A stand-in for the desktop portal's ScreenCast interface on a session bus
// of the test's own, for tests of how scrnpipe speaks to portals it cannot
// get from a real desktop: old versions, answers that never come, refusals.
// It grants node 42 and hands /dev/null over as the PipeWire remote.
//
//   fake-portal LOG [--version N] [--hang METHOD] [--decline METHOD] [--late METHOD=S]
//                   [--answer METHOD=S] [--backends A,B,...] [--serving A] [--streams T,T,...]
//                   [--from N] [--windows] [--pipewire] [--no-size]
//
// --version N        the interface's version (4); from 2 it has
//                    AvailableCursorModes (hidden and embedded)
// --hang METHOD      the Response to METHOD never comes
// --decline METHOD   the Response to METHOD is 1 (declined)
// --fail METHOD      the Response to METHOD is 2 (failed)
// --late METHOD=S    METHOD is answered (and its Response sent) S seconds late,
//                    as a portal whose backend is slow to start answers
// --answer METHOD=S  METHOD is answered at once and its Response sent S
//                    seconds later, as a person answers a dialog
// --backends A,B     backends on the bus, each on a connection of its own
//                    (org.freedesktop.impl.portal.desktop.A, ...); the line
//                    "leave" on standard input has them leave the bus one
//                    after the other, in this order, and prints "left"
// --serving A        the backend that serves the casts: it holds a session
//                    (org.freedesktop.impl.portal.Session) at the path of each
//                    of the portal's
// --streams T,T      Start names these streams, of the source types T (0:
//                    none said), nodes 42, 43, ... sized 640x360, 660x380, ...
//                    (one stream of node 42 without a type when not given)
// --from N           --hang, --decline, --fail, --late and --answer hold from the Nth session
//                    on (1): a portal that answers the first session at once
//                    and puts later ones to a person, as one whose kept grant
//                    no longer works does
// --windows          it offers windows beside monitors (AvailableSourceTypes 3)
// --pipewire         a real cast, on the PipeWire of $XDG_RUNTIME_DIR: a node
//                    of its own, 640x360 BGRx, that carries a window as a
//                    desktop's window cast does (the buffer the monitor's size,
//                    the window the part its crop meta names; the window grey
//                    200, the rest black). Start names that node, and
//                    OpenPipeWireRemote hands over a connection to PipeWire.
//                    It sends a picture as a stream starts and every 100 ms
//                    (a compositor that repaints). Lines on standard input:
//                    "frame" sends a picture now, "crop X
//                    Y W H" places the window for the pictures after it,
//                    "close" closes the window: the session's Closed signal,
//                    and the node goes (prints "closed")
// --no-size          Start says no size for its streams
// --title N          with --pipewire, the window's top N rows are white
//
// LOG gets one line per call: the method ("CreateSession", "SelectSources
// types=2 restore_token=T", the types where they are not 1, the token when
// one was offered, "Start", "OpenPipeWireRemote",
// "Request.Close", "Session.Close"). Prints "ready" on standard output once
// it owns its name; ends when its bus goes.

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";

// A window cast's node on PipeWire, driven by the lines on standard input.
struct Window {
  static constexpr int kW = 640, kH = 360;
  pw_main_loop* main = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook hook{};
  spa_rectangle crop{200, 150};
  spa_point at{40, 30};
  uint32_t node = SPA_ID_INVALID;
  spa_source* retry = nullptr;  // the next picture
  int title = 0;        // white rows at the window's top
  bool wanted = false;  // a picture to send

  bool open() {
    main = pw_main_loop_new(nullptr);
    context = main ? pw_context_new(pw_main_loop_get_loop(main), nullptr, 0) : nullptr;
    core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (!core) return false;
    stream = pw_stream_new(core, "fake-window",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                             PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        // A picture as the stream starts, as a compositor sends one.
        .state_changed =
            [](void* self, pw_stream_state, pw_stream_state state, const char*) {
              if (state == PW_STREAM_STATE_STREAMING) static_cast<Window*>(self)->send();
            },
        .param_changed = [](void* self, uint32_t id, const spa_pod* param) {
          if (id == SPA_PARAM_Format && param) static_cast<Window*>(self)->onFormat();
        },
        .process = [](void* self) { static_cast<Window*>(self)->onProcess(); },
    };
    pw_stream_add_listener(stream, &hook, &events, this);
    retry = pw_loop_add_timer(
        pw_main_loop_get_loop(main),
        [](void* self, uint64_t) { static_cast<Window*>(self)->send(); }, this);
    uint8_t room[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
    spa_rectangle size = SPA_RECTANGLE(kW, kH);
    spa_fraction rate = SPA_FRACTION(0, 1), most = SPA_FRACTION(60, 1), least = SPA_FRACTION(1, 1);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)))};
    if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
      return false;
    }
    // The node is known once PipeWire has registered it.
    for (int i = 0; i < 500 && node == SPA_ID_INVALID; ++i) {
      pw_loop_iterate(pw_main_loop_get_loop(main), 10);
      node = pw_stream_get_node_id(stream);
    }
    return node != SPA_ID_INVALID;
  }

  void onFormat() {
    uint8_t room[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(kW * kH * 4), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kW * 4))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header))))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
            SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_region))))),
    };
    pw_stream_update_params(stream, params, 3);
  }

  // A picture now, and one every 100 ms after it, as a compositor that
  // repaints: a consumer that connects late, or a picture the stream was
  // not ready to take, is not left without one.
  void send() {
    wanted = true;
    if (!stream) return;
    pw_stream_trigger_process(stream);
    timespec soon{0, 100000000};
    pw_loop_update_timer(pw_main_loop_get_loop(main), retry, &soon, nullptr, false);
  }

  void onProcess() {
    if (!wanted) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    wanted = false;
    spa_buffer* buf = buffer->buffer;
    auto* pixels = static_cast<uint8_t*>(buf->datas[0].data);
    if (pixels) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const bool inside = x >= at.x && x < at.x + int(crop.width) && y >= at.y && y < at.y + int(crop.height);
          const int value = !inside ? 0 : y < at.y + title ? 255 : 200;
          std::memset(pixels + (size_t(y) * kW + size_t(x)) * 4, value, 4);
        }
      }
      buf->datas[0].chunk->offset = 0;
      buf->datas[0].chunk->size = kW * kH * 4;
      buf->datas[0].chunk->stride = kW * 4;
    }
    if (auto* c = static_cast<spa_meta_region*>(spa_buffer_find_meta_data(buf, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      c->region.position = at;
      c->region.size = crop;
    }
    pw_stream_queue_buffer(stream, buffer);
  }

  void close() {
    if (stream) pw_stream_destroy(stream);
    stream = nullptr;
  }
};

// A call answered late: when, and what it was.
struct Late {
  double due = 0;
  sd_bus_message* call = nullptr;  // a reference of its own
  std::string method, token, session;
  bool replied = false;  // the call was answered: only the Response is late
};

struct Fake {
  FILE* log = nullptr;
  uint32_t version = 4;
  std::string hang, decline, fail;
  std::string late;
  double lateBy = 0;
  int sessions = 0;
  int from = 1;  // the first session --hang, --decline, --late and --answer hold for
  std::string answer;  // answered by a person: the Response answerAfter seconds late
  double answerAfter = 0;
  std::vector<Late> pending;
  std::vector<uint32_t> streams = {0};  // their source types
  bool windows = false;
  bool sized = true;
  Window* window = nullptr;  // with --pipewire
  std::string session;       // the last session created
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void note(Fake& f, const std::string& line) {
  std::fprintf(f.log, "%s\n", line.c_str());
  std::fflush(f.log);
}

// The handle_token of the a{sv} at the read position, and whether the
// options offered a restore_token (as `token`).
std::string readOptions(sd_bus_message* m, std::string* token = nullptr, uint32_t* types = nullptr) {
  std::string handle;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return handle;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const char* value = nullptr;
    if (!std::strcmp(key, "types") && types) {
      sd_bus_message_read(m, "v", "u", types);
    } else if ((!std::strcmp(key, "handle_token") || !std::strcmp(key, "restore_token")) &&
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
             const std::string& session, bool replied = false) {
  const bool played = f.sessions >= f.from;
  if (played && f.late == method) {
    f.pending.push_back({now() + f.lateBy, sd_bus_message_ref(call), method, token, session});
    return;
  }
  std::string path = requestPath(call, token);
  if (!replied) sd_bus_reply_method_return(call, "o", path.c_str());
  if (played && f.hang == method) return;
  if (!replied && played && f.answer == method) {
    f.pending.push_back({now() + f.answerAfter, sd_bus_message_ref(call), method, token, session, true});
    return;
  }
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
  sd_bus_message_append(signal, "u", played && f.decline == method ? 1u : played && f.fail == method ? 2u : 0u);
  sd_bus_message_open_container(signal, 'a', "{sv}");
  if (!std::strcmp(method, "CreateSession")) {
    sd_bus_message_append(signal, "{sv}", "session_handle", "s", session.c_str());
  } else if (!std::strcmp(method, "Start")) {
    sd_bus_message_append(signal, "{sv}", "restore_token", "s", "fake-token");
    sd_bus_message_open_container(signal, 'e', "sv");
    sd_bus_message_append(signal, "s", "streams");
    sd_bus_message_open_container(signal, 'v', "a(ua{sv})");
    sd_bus_message_open_container(signal, 'a', "(ua{sv})");
    for (size_t i = 0; i < f.streams.size(); ++i) {
      sd_bus_message_open_container(signal, 'r', "ua{sv}");
      sd_bus_message_append(signal, "u", f.window && i == 0 ? f.window->node : uint32_t(42 + i));
      int w = 640 + 20 * int(i), h = 360 + 20 * int(i);
      if (f.window) w = Window::kW, h = Window::kH;
      if (!f.sized) {
        sd_bus_message_append(signal, "a{sv}", 1, "source_type", "u", f.streams[i] ? f.streams[i] : 1u);
      } else if (f.streams[i]) {
        sd_bus_message_append(signal, "a{sv}", 2, "size", "(ii)", w, h, "source_type", "u", f.streams[i]);
      } else {
        sd_bus_message_append(signal, "a{sv}", 1, "size", "(ii)", w, h);
      }
      sd_bus_message_close_container(signal);
    }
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
    if (std::strcmp(of, kScreenCast) == 0 && p == "AvailableSourceTypes") {
      return sd_bus_reply_method_return(m, "v", "u", f.windows ? 3u : 1u);
    }
    if (std::strcmp(of, kScreenCast) == 0 && p == "AvailableCursorModes" && f.version >= 2) {
      return sd_bus_reply_method_return(m, "v", "u", 3u);
    }
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", p.c_str());
  }
  if (i == kScreenCast && name == "CreateSession") {
    note(f, "CreateSession");
    std::string token = readOptions(m);
    std::string session = std::string(kPath) + "/session/fake" + std::to_string(++f.sessions);
    f.session = session;
    respond(f, bus, m, "CreateSession", token, session);
    return 1;
  }
  if (i == kScreenCast && (name == "SelectSources" || name == "Start")) {
    const char* session = nullptr;
    sd_bus_message_read(m, "o", &session);
    if (name == "Start") sd_bus_message_read(m, "s", nullptr);
    std::string restore;
    uint32_t types = 1;
    std::string token = readOptions(m, &restore, &types);
    note(f, name + (types == 1 ? "" : " types=" + std::to_string(types)) +
                (restore.empty() ? "" : " restore_token=" + restore));
    respond(f, bus, m, name == "Start" ? "Start" : "SelectSources", token, session);
    return 1;
  }
  if (i == kScreenCast && name == "OpenPipeWireRemote") {
    note(f, "OpenPipeWireRemote");
    int fd = -1;
    if (f.window) {
      // A connection of its own to the session's PipeWire.
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s/pipewire-0", run ? run : "");
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
      }
    } else {
      fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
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

// A backend's own session objects, answered where the portal's are.
int onBackendCall(sd_bus_message* m, void*, sd_bus_error*) {
  const char* path = sd_bus_message_get_path(m);
  const std::string sessions = std::string(kPath) + "/session/";
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect") || !path ||
      std::strncmp(path, sessions.c_str(), sessions.size()) != 0) {
    return 0;
  }
  return sd_bus_reply_method_return(
      m, "s",
      "<node><interface name=\"org.freedesktop.impl.portal.Session\"><method name=\"Close\"/></interface></node>");
}

struct Backend {
  std::string name;
  sd_bus* bus = nullptr;
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Fake f;
  f.log = std::fopen(argv[1], "a");
  std::vector<Backend> backends;
  std::string serving;
  bool pipewire = false;
  Window window;
  for (int a = 2; a < argc; a += 2) {
    std::string k = argv[a];
    if (k == "--windows" || k == "--pipewire" || k == "--no-size") {
      f.windows = f.windows || k == "--windows";
      pipewire = pipewire || k == "--pipewire";
      f.sized = f.sized && k != "--no-size";
      --a;
      continue;
    }
    if (a + 1 >= argc) break;
    std::string v = argv[a + 1];
    if (k == "--version") f.version = uint32_t(std::atoi(v.c_str()));
    if (k == "--hang") f.hang = v;
    if (k == "--decline") f.decline = v;
    if (k == "--fail") f.fail = v;
    if (k == "--title") window.title = std::atoi(v.c_str());
    if (k == "--late") {
      f.late = v.substr(0, v.find('='));
      f.lateBy = std::atof(v.substr(v.find('=') + 1).c_str());
    }
    if (k == "--answer") {
      f.answer = v.substr(0, v.find('='));
      f.answerAfter = std::atof(v.substr(v.find('=') + 1).c_str());
    }
    if (k == "--serving") serving = v;
    if (k == "--from") f.from = std::atoi(v.c_str());
    if (k == "--streams") {
      f.streams.clear();
      for (size_t at = 0; at <= v.size();) {
        size_t comma = std::min(v.find(',', at), v.size());
        f.streams.push_back(uint32_t(std::atoi(v.substr(at, comma - at).c_str())));
        at = comma + 1;
      }
    }
    if (k == "--backends") {
      for (size_t at = 0; at <= v.size();) {
        size_t comma = std::min(v.find(',', at), v.size());
        backends.push_back({v.substr(at, comma - at)});
        at = comma + 1;
      }
    }
  }
  if (pipewire) {
    pw_init(nullptr, nullptr);
    if (!window.open()) {
      std::fprintf(stderr, "fake-portal: no PipeWire node\n");
      return 1;
    }
    f.window = &window;
  }
  sd_bus* bus = nullptr;
  if (!f.log || sd_bus_open_user(&bus) < 0) return 1;
  sd_bus_add_filter(bus, nullptr, onCall, &f);
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
  for (Backend& b : backends) {
    std::string name = "org.freedesktop.impl.portal.desktop." + b.name;
    if (sd_bus_open_user(&b.bus) < 0) return 1;
    if (b.name == serving) sd_bus_add_filter(b.bus, nullptr, onBackendCall, nullptr);
    if (sd_bus_request_name(b.bus, name.c_str(), 0) < 0) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string input;
  bool inputOpen = true;
  for (;;) {
    std::vector<sd_bus*> buses = {bus};
    for (Backend& b : backends) {
      if (b.bus) buses.push_back(b.bus);
    }
    for (sd_bus* b : buses) {
      int r;
      while ((r = sd_bus_process(b, nullptr)) > 0) {
      }
      if (r < 0 && b == bus) return 0;
    }
    double first = -1;
    for (size_t i = 0; i < f.pending.size();) {
      if (f.pending[i].due <= now()) {
        Late l = f.pending[i];
        f.pending.erase(f.pending.begin() + long(i));
        if (!l.replied) f.late.clear();
        respond(f, bus, l.call, l.method.c_str(), l.token, l.session, l.replied);
        sd_bus_message_unref(l.call);
        continue;
      }
      if (first < 0 || f.pending[i].due < first) first = f.pending[i].due;
      ++i;
    }
    std::vector<pollfd> fds;
    for (sd_bus* b : buses) sd_bus_flush(b);
    for (sd_bus* b : buses) fds.push_back({sd_bus_get_fd(b), short(sd_bus_get_events(b)), 0});
    pw_loop* loop = f.window ? pw_main_loop_get_loop(f.window->main) : nullptr;
    fds.push_back({loop ? pw_loop_get_fd(loop) : -1, POLLIN, 0});
    fds.push_back({inputOpen ? 0 : -1, POLLIN, 0});
    int timeout = first < 0 ? 1000 : std::max(0, int((first - now()) * 1000) + 1);
    if (poll(fds.data(), fds.size(), timeout) < 0) return 0;
    if (loop && (fds[fds.size() - 2].revents & POLLIN)) {
      pw_loop_enter(loop);
      pw_loop_iterate(loop, 0);
      pw_loop_leave(loop);
    }
    if (!(fds.back().revents & (POLLIN | POLLHUP))) continue;
    char c[256];
    ssize_t n = read(0, c, sizeof c);
    if (n > 0) input.append(c, size_t(n));
    if (n <= 0) inputOpen = false;
    for (size_t end; (end = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, end);
      input.erase(0, end + 1);
      if (f.window && line == "frame") {
        pw_loop_enter(loop);
        f.window->send();
        pw_loop_leave(loop);
      } else if (f.window && line.rfind("crop ", 0) == 0) {
        int x = 0, y = 0;
        unsigned w = 0, h = 0;
        if (std::sscanf(line.c_str(), "crop %d %d %u %u", &x, &y, &w, &h) == 4) {
          f.window->at = SPA_POINT(x, y);
          f.window->crop = SPA_RECTANGLE(w, h);
        }
      } else if (f.window && line == "close") {
        // As a desktop does when the window closes: the session ends, and
        // its node goes.
        sd_bus_emit_signal(bus, f.session.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
        sd_bus_flush(bus);
        pw_loop_enter(loop);
        f.window->close();
        pw_loop_iterate(loop, 0);
        pw_loop_leave(loop);
        std::printf("closed\n");
        std::fflush(stdout);
      } else if (line == "leave") {
        // One after the other: each has left before the next goes.
        for (Backend& b : backends) {
          if (!b.bus) continue;
          sd_bus_release_name(b.bus, ("org.freedesktop.impl.portal.desktop." + b.name).c_str());
          sd_bus_flush_close_unref(b.bus);
          b.bus = nullptr;
        }
        std::printf("left\n");
        std::fflush(stdout);
      }
    }
  }
}
