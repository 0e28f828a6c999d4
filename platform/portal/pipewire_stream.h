#pragma once
// The stream of a granted screen cast: the portal's PipeWire node read on a
// loop of its own (pw_loop, iterated on the stream's worker), its buffers
// (shared memory; no DMA-BUF) cropped and turned upright as the producer
// says, and converted into 420v pictures as they come. The compositor sends
// a buffer when the screen changes; pictures go out no faster than the
// minimum frame interval, the newest one winning.
//
// A stream that can no longer deliver stops, with a description: PipeWire
// or its node gone, the stream failed, disconnected, never streaming or
// paused for good, or the cast ended by the portal or the desktop. A stream
// that streams is alive whether pictures come or not: the compositor sends
// them only when the screen changes.

#include <pipewire/pipewire.h>
#include <spa/param/video/raw.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/picture.h"
#include "platform/picture_pool.h"
#include "platform/portal/buffer_handoff.h"
#include "platform/portal/first_picture.h"
#include "platform/portal/pipewire_connection.h"
#include "platform/portal/screencast.h"
#include "platform/threaded_stream.h"

namespace sp::portal {

struct StreamDestroy {
  void operator()(pw_stream* s) const { pw_stream_destroy(s); }
};
struct ProxyDestroy {
  void operator()(pw_registry* r) const { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r)); }
};

// How a cast ended, for whoever granted it: PipeWire lost, or its source
// gone (the portal closed the session, the node went away, or the stream
// paused for good: for a window cast, the window closed).
enum class CastEnd { other, pipewireLost, sourceGone };

// A granted cast as a stream takes it: the portal's session and the
// PipeWire connection made for it (none, with why, when it could not be
// made).
struct Connected {
  std::unique_ptr<ScreenCast> session;
  std::unique_ptr<PipeWireConnection> pipewire;
  std::string unconnected;
  std::optional<FirstPicture> first;  // a window's, as it was sized
};

class PipeWireCapture : public capture::StreamCore {
 public:
  static constexpr const char* kThreadName = "pipewire";
  // `cast` is the session granted for this stream; none when it was already
  // used (the start then fails). `ended` hears how the stream ended, once,
  // on the stream's thread.
  PipeWireCapture(Connected cast, std::function<void(CastEnd)> ended = {})
      : cast_(std::move(cast.session)),
        pipewire_(std::move(cast.pipewire)),
        unconnected_(std::move(cast.unconnected)),
        first_(std::move(cast.first)),
        ended_(std::move(ended)) {}
  // The stream goes first: PipeWire's data thread calls into this object
  // until it is gone.
  ~PipeWireCapture() override { stream_.reset(); }
  std::optional<capture::Error> setUp() override;
  void run(std::stop_token stop) override;

 private:
  // The stream stops, once; a window cast whose source is gone stops as
  // a destroyed window does.
  void end(const std::string& description, CastEnd why = CastEnd::other);
  void onFormat(const spa_pod* param);
  // On PipeWire's data thread: the buffers that came, into buffers_.
  void onProcess();
  // On the stream's loop: the newest buffer that came, taken.
  void onArrived();
  // Converts the newest buffer and sends or paces its picture; keeps the
  // buffer for later when no picture is free.
  void take(pw_buffer* newest, int64_t arrival);
  void armTimer(int64_t at);
  void onTimer();
  void onState(pw_stream_state old, pw_stream_state state, const char* error);
  void onCoreError(uint32_t id, int res, const char* message);
  void endWithTheSession();  // when the portal's session ended
  void onWatch();  // the watchdog's timer
  void onQuiet();  // no picture yet, a while after connecting
  void watchAt(int64_t at);
  // Into pending_, where damaged_ says: a picture, nothing to convert (or
  // nothing that changed), or no free picture to convert into.
  enum class Taken { picture, nothing, noRoom };
  Taken convert(const spa_buffer& buffer);
  // Converts `image` (`red` first, turned by `turn`) into pending_, where
  // `rows` say (only when it is `asIs`, the picture's own size), and
  // publishes it.
  void into(const capture::Image& image, bool red, capture::Turn turn, bool asIs, const capture::RowSet& rows,
            const media::Region& changed);
  void takeFirst();
  int cutRows(int height) const;  // a window's rows cut from its top, of `height`
  media::Time presentationTime(const spa_meta_header* header, int64_t arrival);
  void sendPending();

  std::unique_ptr<ScreenCast> cast_;
  // Declared in the order they are made, so that they go in reverse.
  std::unique_ptr<PipeWireConnection> pipewire_;
  std::string unconnected_;  // why there is no connection
  std::optional<FirstPicture> first_;  // to go out first
  std::function<void(CastEnd)> ended_;
  std::unique_ptr<pw_registry, ProxyDestroy> registry_;
  std::unique_ptr<pw_stream, StreamDestroy> stream_;
  spa_hook coreHook_{};
  spa_hook registryHook_{};
  spa_hook streamHook_{};
  spa_source* wake_ = nullptr;
  spa_source* arrivedEvent_ = nullptr;  // a buffer came
  spa_source* timer_ = nullptr;  // paces pictures
  spa_source* watch_ = nullptr;  // the watchdog
  spa_source* quiet_ = nullptr;  // tells of a cast that brings no picture
  spa_source* bus_ = nullptr;

  spa_video_info_raw format_{};
  bool negotiated_ = false;
  bool over_ = false;   // the stream stopped
  bool came_ = false;   // a buffer came
  int64_t interval_ = 0;  // ns
  int64_t next_ = 0;      // monotonic ns: no picture goes out before
  bool timerArmed_ = false;
  // The watchdog: a stream not streaming kStarting after it connected, or
  // paused for kPaused after streaming, can no longer deliver.
  int64_t connectedAt_ = 0;
  bool streamed_ = false;  // it has been streaming
  int64_t pausedSince_ = -1;
  // The presentation clock, chosen at the first picture: the producer's
  // header times, or arrival. A picture without a header then keeps to the
  // producer's clock by the last known offset between the two.
  enum class Clock { unknown, header, arrival } clock_ = Clock::unknown;
  int64_t headerOffset_ = 0;
  int64_t lastPts_ = 0;
  std::shared_ptr<media::PixelBuffer> pending_;  // converted, not yet sent
  media::Region pendingChanged_ = media::Region::none();  // what it changed
  media::Time pendingPts_{};
  // What the producer says changed in the buffers not converted yet
  // (everything, where it does not say), as far as the loop has taken them.
  media::Region damaged_ = media::Region::whole();
  BufferHandoff buffers_;  // between the data thread and the loop
  std::vector<uint8_t> swapped_;  // RGBx turned into BGRx
  std::vector<uint8_t> turned_;   // upright
  std::vector<uint8_t> scaled_;
  std::shared_ptr<capture::PicturePool> pool_;
};

}  // namespace sp::portal
