// A Wayland test client for the headless compositor: one fullscreen window
// of wl_shm buffers.
//
//   wlclient still            one picture, then nothing until a signal
//   wlclient flash [ms]       the whole window turns black and white in turn;
//                             prints "flash <white 0|1> <CLOCK_MONOTONIC ns>"
//                             as each change is committed
//   wlclient boxes            a grey window; while moving, ten small boxes a
//                             picture, each damaged alone; once stilled again,
//                             the picture goes to $HOME/canvas.bgrx (B, G, R,
//                             unused) and "still <pictures>" is printed
//
// With $WLCLIENT_SIZE=WxH the window is that size, not fullscreen;
// $WLCLIENT_TITLE is its title (wlclient).
// SIGUSR1 starts a moving picture at the rate given by $WLCLIENT_FPS (30);
// SIGUSR2 stills it again. Every picture carries its number in a barcode
// along the top (see bench/quality/barcode.h). Prints "drawn <n>" after
// every 30 pictures and "ready" once the first one is committed.

#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

enum { kBuffers = 4 };

struct buffer {
  struct wl_buffer* wl;
  uint32_t* pixels;
  int busy;
};

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm;
static int width, height, configured;
static int output_width, output_height;  // the output's current mode

static void output_geometry(void* d, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph, int32_t sub,
                            const char* make, const char* model, int32_t transform) {
  (void)d, (void)o, (void)x, (void)y, (void)pw, (void)ph, (void)sub, (void)make, (void)model, (void)transform;
}
static void output_mode(void* d, struct wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t refresh) {
  (void)d, (void)o, (void)refresh;
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    output_width = w;
    output_height = h;
  }
}
static void output_done(void* d, struct wl_output* o) { (void)d, (void)o; }
static void output_scale(void* d, struct wl_output* o, int32_t f) { (void)d, (void)o, (void)f; }
static const struct wl_output_listener output_listener = {output_geometry, output_mode, output_done, output_scale};
static struct buffer buffers[kBuffers];

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  (void)data;
  (void)version;
  if (!strcmp(iface, wl_compositor_interface.name)) compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
  if (!strcmp(iface, wl_shm_interface.name)) shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
  if (!strcmp(iface, xdg_wm_base_interface.name)) wm = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
  if (!strcmp(iface, wl_output_interface.name) && !output_width) {
    struct wl_output* o = wl_registry_bind(r, name, &wl_output_interface, 2);
    wl_output_add_listener(o, &output_listener, NULL);
  }
}
static void global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data;
  (void)r;
  (void)name;
}
static const struct wl_registry_listener registry_listener = {global, global_remove};

static void ping(void* data, struct xdg_wm_base* b, uint32_t serial) {
  (void)data;
  xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wm_listener = {ping};

static void surface_configure(void* data, struct xdg_surface* s, uint32_t serial) {
  (void)data;
  xdg_surface_ack_configure(s, serial);
  configured = 1;
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static int fixed;  // the window's size is its own

static void toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
  (void)data;
  (void)t;
  (void)states;
  if (w > 0 && h > 0 && !fixed) {
    width = w;
    height = h;
  }
}
static void toplevel_close(void* data, struct xdg_toplevel* t) {
  (void)data;
  (void)t;
  exit(0);
}
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close};

static void released(void* data, struct wl_buffer* b) {
  (void)b;
  ((struct buffer*)data)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {released};

static void make_buffers(void) {
  size_t stride = (size_t)width * 4, size = stride * (size_t)height;
  int fd = memfd_create("wlclient", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)(size * kBuffers)) < 0) exit(1);
  uint8_t* base = mmap(NULL, size * kBuffers, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) exit(1);
  struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)(size * kBuffers));
  for (int i = 0; i < kBuffers; ++i) {
    buffers[i].pixels = (uint32_t*)(base + size * (size_t)i);
    buffers[i].wl = wl_shm_pool_create_buffer(pool, (int32_t)(size * (size_t)i), width, height, (int32_t)stride,
                                              WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(buffers[i].wl, &buffer_listener, &buffers[i]);
  }
  wl_shm_pool_destroy(pool);
  close(fd);
}

// The frame number in the top-left corner: 20 blocks of 16x16 pixels, black
// for 0 and white for 1, least significant bit first; bits 0-15 are the
// number, bits 16-19 a check.
static uint32_t check(uint32_t n) { return ((n & 15) + (n >> 4 & 15) + (n >> 8 & 15) + (n >> 12 & 15) + 5) & 15; }

static void stamp(uint32_t* p, int64_t n) {
  uint32_t code = ((uint32_t)n & 0xFFFF) | check((uint32_t)n & 0xFFFF) << 16;
  for (int b = 0; b < 20 && (b + 1) * 16 <= width; ++b) {
    uint32_t colour = code >> b & 1 ? 0xFFFFFFFFu : 0xFF000000u;
    for (int y = 0; y < 16 && y < height; ++y) {
      for (int x = 0; x < 16; ++x) p[(size_t)y * (size_t)width + (size_t)(b * 16 + x)] = colour;
    }
  }
}

// Frame n: a grey ramp that shifts, and a bar that moves, so that every
// picture differs from the one before all over; its number in the corner.
static void draw(uint32_t* p, int64_t n) {
  int bar = (int)((n * 16) % width);
  for (int y = 0; y < height; ++y) {
    uint32_t* row = p + (size_t)y * (size_t)width;
    for (int x = 0; x < width; ++x) {
      uint32_t v = (uint32_t)((x + y + n * 8) & 255);
      row[x] = 0xFF000000u | v << 16 | (255 - v) << 8 | (uint32_t)((y * 255) / height);
    }
    for (int x = bar; x < bar + 32 && x < width; ++x) row[x] = 0xFFFFFFFFu;
  }
  stamp(p, n);
}

static void fill(uint32_t* p, uint32_t colour) {
  for (size_t i = 0; i < (size_t)width * (size_t)height; ++i) p[i] = colour;
}

// Ten boxes of 24x24 in their own places and colours into `canvas`, each
// damaged on `surface` alone.
static void boxes(uint32_t* canvas, struct wl_surface* surface, uint32_t* seed) {
  for (int i = 0; i < 10; ++i) {
    *seed = *seed * 1664525u + 1013904223u;
    int x = (int)((*seed >> 8) % (uint32_t)(width - 24));
    *seed = *seed * 1664525u + 1013904223u;
    int y = (int)((*seed >> 8) % (uint32_t)(height - 24));
    *seed = *seed * 1664525u + 1013904223u;
    uint32_t colour = 0xFF000000u | (*seed >> 8);
    for (int r = y; r < y + 24; ++r) {
      for (int c = x; c < x + 24; ++c) canvas[(size_t)r * (size_t)width + (size_t)c] = colour;
    }
    wl_surface_damage_buffer(surface, x, y, 24, 24);
  }
}

// The picture as the screen shows it, for a test to compare with.
static void dump(const uint32_t* canvas) {
  const char* home = getenv("HOME");
  char path[4096];
  snprintf(path, sizeof path, "%s/canvas.bgrx", home ? home : ".");
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fwrite(canvas, 4, (size_t)width * (size_t)height, f);
  fclose(f);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "still";
  int flash = !strcmp(mode, "flash");
  int boxed = !strcmp(mode, "boxes");
  int flash_ms = flash && argc > 2 ? atoi(argv[2]) : 500;
  int fps = getenv("WLCLIENT_FPS") ? atoi(getenv("WLCLIENT_FPS")) : 30;
  if (fps <= 0) fps = 30;
  if (flash_ms <= 0) flash_ms = 500;

  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "wlclient: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  wl_display_roundtrip(display);  // the output's mode
  if (!compositor || !shm || !wm) return 1;
  xdg_wm_base_add_listener(wm, &wm_listener, NULL);
  struct wl_surface* surface = wl_compositor_create_surface(compositor);
  struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm, surface);
  xdg_surface_add_listener(xs, &surface_listener, NULL);
  struct xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &toplevel_listener, NULL);
  // Named, as desktops find a window again by its name.
  xdg_toplevel_set_app_id(top, "wlclient");
  xdg_toplevel_set_title(top, getenv("WLCLIENT_TITLE") ? getenv("WLCLIENT_TITLE") : "wlclient");
  const char* size = getenv("WLCLIENT_SIZE");
  fixed = size && sscanf(size, "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
  if (!fixed) {
    width = height = 0;
    xdg_toplevel_set_fullscreen(top, NULL);
  }
  wl_surface_commit(surface);
  while (!configured) {
    if (wl_display_dispatch(display) < 0) return 1;
  }
  // A fullscreen window that the compositor leaves to choose its size
  // covers the output.
  if (!width) {
    width = output_width ? output_width : 1280;
    height = output_height ? output_height : 720;
  }
  make_buffers();
  uint32_t* canvas = boxed ? calloc((size_t)width * (size_t)height, 4) : NULL;
  uint32_t seed = 1;
  if (boxed) {
    if (!canvas) return 1;
    fill(canvas, 0xFF5A5A5Au);
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  sigaddset(&mask, SIGUSR2);
  sigprocmask(SIG_BLOCK, &mask, NULL);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  int64_t period = flash ? (int64_t)flash_ms * 1000000 : 1000000000 / fps;
  int moving = flash;
  int64_t n = 0;
  int white = 0;

  for (;;) {
    // One picture now (the first, or a tick while moving).
    struct buffer* b = NULL;
    for (int i = 0; i < kBuffers; ++i) {
      if (!buffers[i].busy) {
        b = &buffers[i];
        break;
      }
    }
    if (b) {
      wl_surface_attach(surface, b->wl, 0, 0);
      if (boxed) {
        if (moving) boxes(canvas, surface, &seed);
        if (n == 0) wl_surface_damage_buffer(surface, 0, 0, width, height);
        memcpy(b->pixels, canvas, (size_t)width * (size_t)height * 4);
      } else {
        if (flash) {
          fill(b->pixels, white ? 0xFFFFFFFFu : 0xFF000000u);
        } else {
          draw(b->pixels, n);
        }
        wl_surface_damage_buffer(surface, 0, 0, width, height);
      }
      wl_surface_commit(surface);
      b->busy = 1;
      wl_display_flush(display);
      if (flash) {
        printf("flash %d %lld\n", white, (long long)now_ns());
        white = !white;
      }
      if (n == 0) printf("ready\n");
      if (boxed && !moving && n > 0) {
        dump(canvas);
        printf("still %lld\n", (long long)n);
      }
      ++n;
      if (n % 30 == 0) printf("drawn %lld\n", (long long)n);
      fflush(stdout);
    }
    struct itimerspec its = {0};
    if (moving) {
      its.it_value.tv_sec = period / 1000000000;
      its.it_value.tv_nsec = period % 1000000000;
    }
    timerfd_settime(tfd, 0, &its, NULL);
    // Events until the next tick or a signal.
    for (int tick = 0; !tick;) {
      while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
      wl_display_flush(display);
      struct pollfd fds[3] = {{wl_display_get_fd(display), POLLIN, 0}, {tfd, POLLIN, 0}, {sfd, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) return 1;
      if (fds[0].revents & POLLIN) {
        if (wl_display_read_events(display) < 0) return 1;
      } else {
        wl_display_cancel_read(display);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) return 1;
      wl_display_dispatch_pending(display);
      if (fds[1].revents & POLLIN) {
        uint64_t expirations;
        if (read(tfd, &expirations, sizeof expirations) > 0) tick = 1;
      }
      if (fds[2].revents & POLLIN) {
        struct signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) == sizeof si) {
          int was = moving;
          moving = si.ssi_signo == SIGUSR1;
          if (moving != was) tick = 1;  // draw at once: the first moving picture, or the still one
        }
      }
    }
  }
}
