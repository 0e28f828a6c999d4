// Shows pre-rendered frames full-screen on an X server at a fixed rate, each
// stamped with its number, so that a captured and decoded stream can be
// compared frame by frame with what was on screen.
//
//   quality-player FRAMES W H FPS LOG [PID]
//
// FRAMES is raw 32-bit BGRx, W x H each. Frame 0 is held for one second,
// then frames 1..N-1 follow at FPS, then the last is held for two seconds.
// Each frame is one MIT-SHM PutImage, so a capture never sees two halves.
// LOG gets "frame <n> <ns>" once the server has drawn frame n (CLOCK_MONOTONIC),
// and with PID, "cpu <ns>" lines: that process's user+system time when frame
// 1 is shown, when the last one is, and two seconds after that.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/quality/barcode.h"

namespace {

int64_t now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleepUntil(int64_t ns) {
  timespec t{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
  }
}

// user + system time of `pid` in ns, from /proc.
int64_t cpuOf(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = s.c_str() + close + 2;
  long long v[13] = {};  // fields 3..15: state ... stime
  char state = 0;
  if (std::sscanf(p, "%c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &state, &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11]) != 13)
    return -1;
  return (v[10] + v[11]) * (1000000000 / sysconf(_SC_CLK_TCK));
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quality-player: %s\n", what);
  std::exit(1);
}

struct Shm {
  int id = -1;
  uint8_t* p = nullptr;
  xcb_shm_seg_t seg = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) die("usage: quality-player FRAMES W H FPS LOG [PID]");
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), fps = std::atoi(argv[4]);
  const int pid = argc > 6 ? std::atoi(argv[6]) : 0;
  const size_t frameBytes = size_t(w) * size_t(h) * 4;
  if (w < bed::kBits * bed::kBlock || h < bed::kBlock || fps <= 0) die("bad size or rate");

  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die("cannot open the frames");
  const int frames = int(size_t(st.st_size) / frameBytes);
  if (frames < 2) die("fewer than two frames");
  auto* data = static_cast<const uint8_t*>(mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
  if (data == MAP_FAILED) die("cannot map the frames");
  std::FILE* log = std::fopen(argv[5], "w");
  if (!log) die("cannot write the log");

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) die("no X server");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen->root_depth != 24) die("the screen is not 24 bits deep");

  // A borderless window over the whole screen with a blank pointer.
  xcb_window_t win = xcb_generate_id(c);
  xcb_pixmap_t blank = xcb_generate_id(c);
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, blank, screen->root, 1, 1);
  xcb_create_cursor(c, cursor, blank, blank, 0, 0, 0, 0, 0, 0, 0, 0);
  uint32_t values[] = {screen->black_pixel, 1, cursor};
  xcb_create_window(c, 24, win, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_CURSOR, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  Shm shm[2];
  for (Shm& s : shm) {
    s.id = shmget(IPC_PRIVATE, frameBytes, IPC_CREAT | 0600);
    if (s.id < 0) die("shmget");
    s.p = static_cast<uint8_t*>(shmat(s.id, nullptr, 0));
    shmctl(s.id, IPC_RMID, nullptr);  // gone once both sides detach
    s.seg = xcb_generate_id(c);
    xcb_shm_attach(c, s.seg, uint32_t(s.id), 0);
  }

  auto prepare = [&](int n, Shm& s) {
    std::memcpy(s.p, data + size_t(n) * frameBytes, frameBytes);
    uint32_t bits = bed::code(uint32_t(n));
    for (int b = 0; b < bed::kBits; ++b) {
      uint32_t px = (bits >> b & 1) ? 0xffffffu : 0;
      for (int r = 0; r < bed::kBlock; ++r)
        for (int x = 0; x < bed::kBlock; ++x)
          std::memcpy(s.p + (size_t(r) * size_t(w) + size_t(b * bed::kBlock + x)) * 4, &px, 4);
    }
  };
  // Draws and waits for the server to have done it (so the segment is free).
  auto show = [&](int n, Shm& s) {
    xcb_shm_put_image(c, win, gc, uint16_t(w), uint16_t(h), 0, 0, uint16_t(w), uint16_t(h), 0, 0, 24,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, s.seg, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::fprintf(log, "frame %d %lld\n", n, static_cast<long long>(now()));
  };

  prepare(0, shm[0]);
  show(0, shm[0]);
  prepare(1, shm[1]);
  const int64_t start = now() + 1000000000;
  for (int n = 1; n < frames; ++n) {
    sleepUntil(start + int64_t(n - 1) * 1000000000 / fps);
    show(n, shm[n % 2]);
    if ((n == 1 || n == frames - 1) && pid) std::fprintf(log, "cpu %lld\n", static_cast<long long>(cpuOf(pid)));
    if (n + 1 < frames) prepare(n + 1, shm[(n + 1) % 2]);
  }
  const int64_t last = start + int64_t(frames - 2) * 1000000000 / fps;
  sleepUntil(last + 2000000000);
  if (pid) std::fprintf(log, "cpu %lld\n", static_cast<long long>(cpuOf(pid)));
  std::fclose(log);
  xcb_disconnect(c);
  return 0;
}
