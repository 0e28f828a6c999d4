#pragma once
// The stream of a granted screen cast: the portal's PipeWire node read on a
// loop of its own (pw_loop, iterated on the stream's worker), its buffers
// (shared memory; no DMA-BUF) converted into 420v pictures as they come.
// The compositor sends a buffer when the screen changes; pictures go out no
// faster than the minimum frame interval, the newest one winning.

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

#include "platform/picture_pool.h"
#include "platform/portal/screencast.h"
#include "platform/threaded_stream.h"

namespace sp::portal {

struct LoopDestroy {
  void operator()(pw_loop* l) const { pw_loop_destroy(l); }
};
struct ContextDestroy {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDisconnect {
  void operator()(pw_core* c) const { pw_core_disconnect(c); }
};
struct StreamDestroy {
  void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};

class PipeWireCapture : public capture::StreamCore {
 public:
  static constexpr const char* kThreadName = "pipewire";
  // `cast` is the session granted for this stream; none when it was already
  // used (the start then fails), or when `failed` says why there is none
  // this time (the stream then stops at once with that description).
  PipeWireCapture(std::unique_ptr<ScreenCast> cast, std::optional<std::string> failed)
      : cast_(std::move(cast)), failed_(std::move(failed)) {}
  std::optional<capture::Error> setUp() override;
  void run(std::stop_token stop) override;

 private:
  void end(const std::string& description);  // the stream stops, once
  void onFormat(const spa_pod* param);
  void onProcess();
  void onState(pw_stream_state old, pw_stream_state state, const char* error);
  void onCoreError(uint32_t id, int res, const char* message);
  bool convert(const spa_buffer& buffer);  // into pending_
  void sendPending();

  std::unique_ptr<ScreenCast> cast_;
  std::optional<std::string> failed_;
  // Declared in the order they are made, so that they go in reverse.
  std::unique_ptr<pw_loop, LoopDestroy> loop_;
  std::unique_ptr<pw_context, ContextDestroy> context_;
  std::unique_ptr<pw_core, CoreDisconnect> core_;
  std::unique_ptr<pw_stream, StreamDestroy> stream_;
  spa_hook coreHook_{};
  spa_hook streamHook_{};
  spa_source* wake_ = nullptr;
  spa_source* timer_ = nullptr;
  spa_source* bus_ = nullptr;

  spa_video_info_raw format_{};
  bool negotiated_ = false;
  bool ended_ = false;
  int64_t interval_ = 0;  // ns
  int64_t next_ = 0;      // monotonic ns: no picture goes out before
  bool timerArmed_ = false;
  std::shared_ptr<media::PixelBuffer> pending_;  // converted, not yet sent
  media::Time pendingPts_{};
  std::vector<uint8_t> swapped_;  // RGBx turned into BGRx
  std::vector<uint8_t> scaled_;
  std::shared_ptr<capture::PicturePool> pool_;
};

}  // namespace sp::portal
