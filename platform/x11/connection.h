#pragma once
// XCB basics shared by the X11 backend: the connection, replies, and the
// resources this client makes, each with an owner that releases it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture.h"

namespace sp::x11 {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// A connection to the X server the environment names, and its screen.
struct Opened {
  Connection conn;
  xcb_screen_t* screen = nullptr;
  std::optional<capture::Error> error;
};
Opened openDisplay();
// "cannot reach an X server (DISPLAY=...)", then `why` where there is one.
std::string unreachable(const std::string& why = {});

xcb_atom_t atom(xcb_connection_t* c, const char* name);
// A property of 32-bit items of `type`; empty when absent.
std::vector<uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type);

// A resource this client made (a pixmap, a damage object, a redirect),
// released on the server when its owner goes, before the connection does.
class Resource {
 public:
  using Release = void (*)(xcb_connection_t*, uint32_t);
  Resource() = default;
  Resource(xcb_connection_t* c, uint32_t id, Release release) : c_(c), id_(id), release_(release) {}
  Resource(Resource&& o) noexcept : c_(o.c_), id_(std::exchange(o.id_, 0)), release_(o.release_) {}
  Resource& operator=(Resource&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = o.c_;
      id_ = std::exchange(o.id_, 0);
      release_ = o.release_;
    }
    return *this;
  }
  ~Resource() { reset(); }

  uint32_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_) release_(c_, std::exchange(id_, 0));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  uint32_t id_ = 0;
  Release release_ = nullptr;
};

}  // namespace sp::x11
