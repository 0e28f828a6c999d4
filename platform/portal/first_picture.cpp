/*
 * Opens a short-lived capture stream on one node, runs the connection's loop on the calling
 * thread, and copies the first buffer that holds a picture into memory of its own. The agreed
 * format has to come first: it gives the size and pixel order, and the request for buffers goes
 * out in answer to it. The process callback then keeps one picture and sets the flag that ends the
 * wait. The stream is destroyed before the result reaches the caller, which leaves the connection
 * free for the next stream.
 */
#include "platform/portal/first_picture.h"

#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

#include "common/clock.h"

#include "platform/portal/buffer_reading.h"
#include "platform/portal/stream_params.h"

namespace sp::portal {

namespace {

// A stream that takes one picture and is gone, on the connection's loop on
// the calling thread (its buffers come there: no real-time thread).
class Looking {
 public:
  explicit Looking(PipeWireConnection& c) : c_(c) {}
  ~Looking() {
    if (stream_) pw_stream_destroy(stream_);
  }
  Looking(const Looking&) = delete;
  Looking& operator=(const Looking&) = delete;

  std::optional<FirstPicture> look(uint32_t node, std::chrono::milliseconds patience) {
    stream_ = pw_stream_new(c_.core(), "scrnpipe-size",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return std::nullopt;
    static const pw_stream_events events = {
        .version = PW_VERSION_STREAM_EVENTS,
        .state_changed =
            [](void* self, pw_stream_state, pw_stream_state state, const char*) {
              // Either state ends the wait early instead of using up the patience; look() then
              // returns what was kept, which may be nothing.
              if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
                static_cast<Looking*>(self)->done_ = true;
              }
            },
        .param_changed =
            [](void* self, uint32_t id, const spa_pod* param) {
              if (id == SPA_PARAM_Format && param) static_cast<Looking*>(self)->onFormat(param);
            },
        .process = [](void* self) { static_cast<Looking*>(self)->onProcess(); },
    };
    pw_stream_add_listener(stream_, &hook_, &events, this);
    uint8_t room[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
    const spa_pod* params[] = {formatsOffered(b, 60)};
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, node, PW_STREAM_FLAG_AUTOCONNECT, params, 1) < 0) {
      return std::nullopt;
    }
    c_.iterateUntil([this] { return done_ || c_.lost(); }, patience);
    return picture_;
  }

 private:
  // A format that cannot be read as raw video leaves format_ as it was, 0 x 0 at first. With that
  // size onProcess() hands buffers back unread, and the wait goes on.
  void onFormat(const spa_pod* param) {
    spa_video_info_raw raw{};
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &raw) < 0) {
      return;
    }
    format_ = raw.size;
    red_ = redFirst(raw.format);
    uint8_t room[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
    const spa_pod* params[kBufferParams];
    buffersAsked(b, params);
    pw_stream_update_params(stream_, params, kBufferParams);
  }

  void onProcess() {
    // Buffers that are not kept are queued again too, since the producer needs them back to fill.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
      if (!picture_ && format_.width > 0 && format_.height > 0) keep(*buffer->buffer);
      pw_stream_queue_buffer(stream_, buffer);
    }
  }

  // Failing here leaves picture_ empty and done_ unset, so the next buffer gets its try. The
  // pixels are copied because the buffer goes back to the producer right afterwards.
  void keep(const spa_buffer& buffer) {
    auto placed = placementOf(buffer, format_.width, format_.height);
    if (!placed) return;
    const Reading reading(buffer.datas[0]);
    if (!reading.bytes()) return;
    FirstPicture f;
    f.width = placed->width;
    f.height = placed->height;
    f.redFirst = red_;
    f.turn = turnOf(buffer);
    if (auto* h = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      f.header = *h;
    }
    f.at = monotonicNanos();
    const size_t row = size_t(f.width) * 4;
    f.pixels.resize(row * size_t(f.height));
    // Padding and cropped columns are dropped row by row. With a width of 800 and a stride of
    // 7680, row 2 is read at first + 15360 and written at 6400.
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(f.pixels.data() + row * size_t(y), reading.bytes() + placed->first + placed->stride * size_t(y), row);
    }
    picture_ = std::move(f);
    done_ = true;
  }

  PipeWireConnection& c_;
  pw_stream* stream_ = nullptr;
  spa_hook hook_{};
  spa_rectangle format_{};
  bool red_ = false;
  bool done_ = false;
  std::optional<FirstPicture> picture_;
};

}  // namespace

std::optional<FirstPicture> askFirstPicture(PipeWireConnection& connection, uint32_t node,
                                            std::chrono::milliseconds patience) {
  Looking looking(connection);
  return looking.look(node, patience);
}

}  // namespace sp::portal
