/*
 * Finds the size in pixels of a node's pictures, and relates it to a monitor's size in points. The
 * question is a chain of requests on the connection's loop: list the globals, bind the wanted node
 * when it shows up, ask for its formats, and use sync answers to tell when each step is over. The
 * wait ends at the answer that settles the matter, on a core error, or when the patience runs out.
 * The arithmetic at the top needs no connection.
 */
#include "platform/portal/node_offer.h"

#include <spa/param/format.h>
#include <spa/param/video/format.h>
#include <spa/pod/iter.h>

#include <algorithm>
#include <string_view>

namespace sp::portal {

std::optional<PixelSize> offeredSize(const spa_pod* format) {
  if (!format || !spa_pod_is_object(format)) return std::nullopt;
  const spa_pod_prop* prop = spa_pod_find_prop(format, nullptr, SPA_FORMAT_VIDEO_size);
  if (!prop) return std::nullopt;
  uint32_t values = 0, choice = 0;
  const spa_pod* value = spa_pod_get_values(&prop->value, &values, &choice);  // a choice's first is its preferred
  spa_rectangle size{};
  // A side of 0 counts as no size; let through, it would make pixelsPerPoint() return a scale of
  // 0.
  if (!value || values == 0 || spa_pod_get_rectangle(value, &size) < 0 || size.width == 0 || size.height == 0) {
    return std::nullopt;
  }
  return PixelSize{size.width, size.height};
}

float pixelsPerPoint(const std::optional<PixelSize>& pixels, int64_t pointsW, int64_t pointsH) {
  if (!pixels || pointsW <= 0 || pointsH <= 0) return 1.0f;
  int64_t w = pixels->width, h = pixels->height;
  // Pictures of 3840 x 2160 on a monitor of 1080 x 1920 points are swapped to 2160 x 3840, which
  // gives 2. A square on either side has no orientation to compare, so it is left alone.
  if ((w > h) != (pointsW > pointsH) && w != h && pointsW != pointsH) std::swap(w, h);
  // The smaller ratio wins where rounded points make the two differ: 2880 x 1800 pixels on 1440 x
  // 901 points gives about 1.998, not 2.
  return float(std::min(double(w) / double(pointsW), double(h) / double(pointsH)));
}

PixelSize pointsOf(const std::optional<PixelSize>& pixels, int64_t pointsW, int64_t pointsH) {
  // One missing side is enough to replace both, so the two never mix units. Without pixels the
  // points are returned as given, even when they are 0.
  if ((pointsW <= 0 || pointsH <= 0) && pixels) return *pixels;
  return {pointsW, pointsH};
}

namespace {

// One question to a node and the wait for its answer, on the connection's
// loop on the calling thread.
class Asking {
 public:
  Asking(PipeWireConnection& c, uint32_t node) : c_(c), node_(node) {}
  ~Asking() {
    // The core belongs to the connection and outlives this object; a hook left on it would call
    // into freed memory at the next core event.
    if (listening_) spa_hook_remove(&coreHook_);
    if (nodeProxy_) pw_proxy_destroy(nodeProxy_);
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }

  std::optional<PixelSize> ask(std::chrono::milliseconds patience) {
    static const pw_core_events coreEvents = {
        .version = PW_VERSION_CORE_EVENTS,
        .done = [](void* self, uint32_t id, int seq) { static_cast<Asking*>(self)->onDone(id, seq); },
        .error = [](void* self, uint32_t, int, int, const char*) { static_cast<Asking*>(self)->answered_ = true; },
    };
    pw_core_add_listener(c_.core(), &coreHook_, &coreEvents, this);
    listening_ = true;
    registry_ = pw_core_get_registry(c_.core(), PW_VERSION_REGISTRY, 0);
    if (!registry_) return std::nullopt;
    static const pw_registry_events registryEvents = {
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*) {
          static_cast<Asking*>(self)->onGlobal(id, type);
        },
    };
    pw_registry_add_listener(registry_, &registryHook_, &registryEvents, this);
    listed_ = pw_core_sync(c_.core(), PW_ID_CORE, 0);

    c_.iterateUntil([this] { return answered_; }, patience);
    return size_;
  }

 private:
  // Binds the node at most once. A set nodeProxy_ also makes onDone() pass over the listing's
  // answer and wait for the second sync; if the bind fails, the listing's answer ends the wait
  // with no size.
  void onGlobal(uint32_t id, const char* type) {
    if (id != node_ || nodeProxy_ || !type || std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
    auto* node = static_cast<pw_node*>(pw_registry_bind(registry_, id, type, PW_VERSION_NODE, 0));
    if (!node) return;
    nodeProxy_ = reinterpret_cast<pw_proxy*>(node);
    static const pw_node_events nodeEvents = {
        .version = PW_VERSION_NODE_EVENTS,
        .param = [](void* self, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
          auto* me = static_cast<Asking*>(self);
          // A format without a size leaves size_ empty, so the next one is tried; once one is
          // found, later formats are not read.
          if (id == SPA_PARAM_EnumFormat && !me->size_) me->size_ = offeredSize(param);
        },
    };
    pw_node_add_listener(node, &nodeHook_, &nodeEvents, this);
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    enumerated_ = pw_core_sync(c_.core(), PW_ID_CORE, 0);
  }

  void onDone(uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    // The node's params come before the answer to the sync that follows
    // them; a node not listed by the first sync's answer is not there.
    if ((seq == listed_ && !nodeProxy_) || (nodeProxy_ && seq == enumerated_)) answered_ = true;
  }

  PipeWireConnection& c_;
  const uint32_t node_;
  pw_registry* registry_ = nullptr;
  pw_proxy* nodeProxy_ = nullptr;
  spa_hook coreHook_{}, registryHook_{}, nodeHook_{};
  int listed_ = -1, enumerated_ = -1;
  bool listening_ = false;
  bool answered_ = false;
  std::optional<PixelSize> size_;
};

}  // namespace

std::optional<PixelSize> askOfferedSize(PipeWireConnection& connection, uint32_t node,
                                        std::chrono::milliseconds patience) {
  Asking asking(connection, node);
  return asking.ask(patience);
}

}  // namespace sp::portal
