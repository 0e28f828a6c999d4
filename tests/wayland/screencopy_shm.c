// Loaded with LD_PRELOAD into xdg-desktop-portal-wlr 0.7.0 for the tests.
// That release insists on a DMA-BUF format from wlr-screencopy whenever the
// portal interface is version 3 or later, and fails every cast on a machine
// without a GPU. Here each screencopy frame's wl_shm "buffer" event is
// followed by a "linux_dmabuf" event of the same size and format, which
// satisfies that test; with no DMA-BUF device it still casts through
// shared memory.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

// The events of zwlr_screencopy_frame_v1 in protocol order (version 3).
struct frame_listener {
  void (*buffer)(void*, void*, uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
  void (*flags)(void*, void*, uint32_t);
  void (*ready)(void*, void*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, void*);
  void (*damage)(void*, void*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void*, void*, uint32_t format, uint32_t width, uint32_t height);
  void (*buffer_done)(void*, void*);
};

static const struct frame_listener* original;

// wl_shm formats 0 and 1 are ARGB8888 and XRGB8888; every other one is
// already its DRM fourcc.
static uint32_t fourcc(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // AR24
  if (shm_format == 1) return 0x34325258;  // XR24
  return shm_format;
}

static void buffer(void* data, void* frame, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
  original->buffer(data, frame, format, width, height, stride);
  if (original->linux_dmabuf) original->linux_dmabuf(data, frame, fourcc(format), width, height);
}
static void flags(void* d, void* f, uint32_t a) { original->flags(d, f, a); }
static void ready(void* d, void* f, uint32_t a, uint32_t b, uint32_t c) { original->ready(d, f, a, b, c); }
static void failed(void* d, void* f) { original->failed(d, f); }
static void damage(void* d, void* f, uint32_t a, uint32_t b, uint32_t c, uint32_t e) {
  if (original->damage) original->damage(d, f, a, b, c, e);
}
static void linux_dmabuf(void* d, void* f, uint32_t a, uint32_t b, uint32_t c) {
  (void)d, (void)f, (void)a, (void)b, (void)c;  // none come: there is no DMA-BUF device
}
static void buffer_done(void* d, void* f) {
  if (original->buffer_done) original->buffer_done(d, f);
}
static const struct frame_listener wrapped = {buffer, flags, ready, failed, damage, linux_dmabuf, buffer_done};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*);
  if (!real) real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (!strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1")) {
    original = (const struct frame_listener*)implementation;
    implementation = (void (**)(void))&wrapped;
  }
  return real(proxy, implementation, data);
}
