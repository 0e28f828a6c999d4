// A small X client that puts moving pictures on screen for tests, the demo
// and benchmarks.
//
//   testpic full [fps]        a window over the whole screen, bars moving
//   testpic window W H [fps]  a W×H window, bars moving
//   testpic solid R G B [W H] the whole screen (or a W×H window in its corner)
//                             in one colour (0-255 each), in the server's own
//                             pixel layout, drawn once
//   testpic flash [ms] [W H]  the whole screen (or a W×H window in its corner)
//                             turns black and white in turn; prints "flash
//                             <white 0|1> <CLOCK_MONOTONIC ns>" once the
//                             server has drawn each change
//   testpic move [fps]        a 200×200 window of bars crossing the screen,
//                             8 pixels a frame
//   testpic strobe [n] [strips]  the whole screen (or with "strips" its top
//                             and bottom 64 rows) black, then white, n times
//                             a second (400 unless told), each fill one request
//
// Prints "window <id>" once the window is mapped. Its border, when it has
// one, is red. Commands on standard input: "resize W H", "border N" (its
// border's width), "box X Y" (a white 24x24 box there), "white" (the whole
// window white; prints "white <CLOCK_MONOTONIC ns>" once drawn), "cursor" (a white
// 16x16 square as the window's pointer),
// "recolour R G B" (that pointer in another colour), "close" (destroys the
// window), "unmap", "map", and in solid
// mode "boxes N": N small boxes in turn, one a frame, each in its own place
// and colour, then "drawn" once the server has drawn the last. Ends at the
// end of standard input.

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int64_t nowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "full";
  int screenNumber = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(xcb_connect(nullptr, &screenNumber),
                                                                       xcb_disconnect);
  xcb_connection_t* c = conn.get();
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "testpic: no X server\n");
    return 1;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;

  int w = screen->width_in_pixels, h = screen->height_in_pixels;
  int fps = 60, flashMs = 500;
  bool windowed = mode == "window" || mode == "move";
  if (mode == "move") {
    w = h = 200;
    if (argc > 2) fps = std::atoi(argv[2]);
  } else if (windowed) {
    w = argc > 2 ? std::atoi(argv[2]) : 640;
    h = argc > 3 ? std::atoi(argv[3]) : 480;
    if (argc > 4) fps = std::atoi(argv[4]);
  } else if (mode == "full") {
    if (argc > 2) fps = std::atoi(argv[2]);
  } else if (mode == "flash") {
    if (argc > 2) flashMs = std::atoi(argv[2]);
    if (argc > 4) {
      windowed = true;
      w = std::atoi(argv[3]);
      h = std::atoi(argv[4]);
    }
  } else if (mode == "strobe") {
    fps = argc > 2 ? std::atoi(argv[2]) : 400;
  } else if (mode == "solid" && argc > 6) {
    windowed = true;
    w = std::atoi(argv[5]);
    h = std::atoi(argv[6]);
  }
  uint32_t solid = screen->black_pixel;
  if (mode == "solid" && argc > 4) {
    auto* colour = xcb_alloc_color_reply(
        c, xcb_alloc_color(c, screen->default_colormap, uint16_t(std::atoi(argv[2]) * 257),
                           uint16_t(std::atoi(argv[3]) * 257), uint16_t(std::atoi(argv[4]) * 257)),
        nullptr);
    if (colour) solid = colour->pixel;
    std::free(colour);
  }

  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {solid, 0xFF0000, uint32_t(!windowed), XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  sync(c);
  std::printf("window %u\n", win);
  std::fflush(stdout);

  bool alive = true, white = false;
  int64_t frame = 0;
  int boxes = 0;
  uint32_t seed = 1;
  std::string pending;
  const xcb_cursor_t cursor = xcb_generate_id(c);
  // Pictures on a steady grid of deadlines, so the rate is the one asked for.
  const int64_t interval = mode == "flash" ? int64_t(flashMs) * 1000000 : 1000000000 / std::max(fps, 1);
  int64_t due = nowNanos() + interval;
  for (;;) {
    pollfd in{0, POLLIN, 0};
    int64_t left = due - nowNanos();
    timespec ts{time_t(std::max<int64_t>(left, 0) / 1000000000), long(std::max<int64_t>(left, 0) % 1000000000)};
    if (ppoll(&in, 1, &ts, nullptr) > 0) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        int a, b, rgb;
        if (std::sscanf(line.c_str(), "resize %d %d", &a, &b) == 2 && alive) {
          uint32_t size[] = {uint32_t(a), uint32_t(b)};
          xcb_configure_window(c, win, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          w = a;
          h = b;
        } else if (std::sscanf(line.c_str(), "border %d", &a) == 1 && alive) {
          uint32_t width = uint32_t(a);
          xcb_configure_window(c, win, XCB_CONFIG_WINDOW_BORDER_WIDTH, &width);
        } else if (line == "cursor" && alive) {
          xcb_pixmap_t square = xcb_generate_id(c);
          xcb_create_pixmap(c, 1, square, win, 16, 16);
          xcb_gcontext_t ink = xcb_generate_id(c);
          uint32_t one = 1;
          xcb_create_gc(c, ink, square, XCB_GC_FOREGROUND, &one);
          xcb_rectangle_t all{0, 0, 16, 16};
          xcb_poly_fill_rectangle(c, square, ink, 1, &all);
          xcb_create_cursor(c, cursor, square, square, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0, 0, 8, 8);
          xcb_change_window_attributes(c, win, XCB_CW_CURSOR, &cursor);
          xcb_free_gc(c, ink);
          xcb_free_pixmap(c, square);
        } else if (std::sscanf(line.c_str(), "box %d %d", &a, &b) == 2 && alive) {
          uint32_t white = screen->white_pixel;
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
          xcb_rectangle_t r{int16_t(a), int16_t(b), 24, 24};
          xcb_poly_fill_rectangle(c, win, gc, 1, &r);
        } else if (line == "white" && alive) {
          // The whole window white at once; "white <CLOCK_MONOTONIC ns>"
          // once the server has drawn it.
          uint32_t white = screen->white_pixel;
          xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
          xcb_rectangle_t r{0, 0, uint16_t(w), uint16_t(h)};
          xcb_poly_fill_rectangle(c, win, gc, 1, &r);
          sync(c);
          std::printf("white %lld\n", (long long)nowNanos());
        } else if (std::sscanf(line.c_str(), "recolour %d %d %d", &a, &b, &rgb) == 3) {
          xcb_recolor_cursor(c, cursor, uint16_t(a * 257), uint16_t(b * 257), uint16_t(rgb * 257), 0, 0, 0);
        } else if (line == "close" && alive) {
          xcb_destroy_window(c, win);
          alive = false;
        } else if (line == "unmap" && alive) {
          xcb_unmap_window(c, win);
        } else if (line == "map" && alive) {
          xcb_map_window(c, win);
        } else if (std::sscanf(line.c_str(), "boxes %d", &a) == 1) {
          boxes = a;
        }
        sync(c);
        std::printf("done %s\n", line.c_str());
        std::fflush(stdout);
      }
    }
    while (auto* e = xcb_poll_for_event(c)) std::free(e);
    if (nowNanos() < due) continue;
    due += interval;
    if (alive && boxes > 0) {
      auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
      uint32_t fg = next() & 0xFFFFFF;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
      xcb_rectangle_t r{int16_t(next() % uint32_t(std::max(w - 24, 1))), int16_t(next() % uint32_t(std::max(h - 24, 1))),
                        24, 24};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
      sync(c);
      if (--boxes == 0) {
        std::printf("drawn\n");
        std::fflush(stdout);
      }
    }
    if (!alive || mode == "solid") continue;
    if (mode == "flash" || mode == "strobe") {
      white = !white;
      uint32_t fg = white ? 0xFFFFFF : 0x000000;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
      xcb_rectangle_t all{0, 0, uint16_t(w), uint16_t(h)};
      if (mode == "strobe" && argc > 3 && std::strcmp(argv[3], "strips") == 0) {
        xcb_rectangle_t strips[] = {{0, 0, uint16_t(w), 64}, {0, int16_t(h - 64), uint16_t(w), 64}};
        xcb_poly_fill_rectangle(c, win, gc, 2, strips);
      } else {
        xcb_poly_fill_rectangle(c, win, gc, 1, &all);
      }
      sync(c);
      if (mode == "strobe") continue;
      std::printf("flash %d %lld\n", int(white), (long long)nowNanos());
      std::fflush(stdout);
      continue;
    }
    if (mode == "move") {
      const int span = std::max(int(screen->width_in_pixels) - w, 1);
      uint32_t at[] = {uint32_t((frame * 8) % span), uint32_t(std::max(int(screen->height_in_pixels) - h, 0) / 2)};
      xcb_configure_window(c, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    }
    // Eight coloured bars sliding right, over a background that shifts hue.
    uint32_t bg = uint32_t(((frame * 3) & 0xFF) << 16 | 0x2040);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &bg);
    xcb_rectangle_t all{0, 0, uint16_t(w), uint16_t(h)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &all);
    for (int i = 0; i < 8; ++i) {
      uint32_t fg = 0x103050u * uint32_t(i + 1) ^ uint32_t(frame * 0x010101);
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &fg);
      int bw = std::max(w / 16, 2);
      xcb_rectangle_t r{int16_t((frame * 8 + i * w / 8) % std::max(w, 1)), int16_t(i * h / 8), uint16_t(bw),
                        uint16_t(std::max(h / 8, 1))};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    }
    xcb_flush(c);
    ++frame;
  }
}
