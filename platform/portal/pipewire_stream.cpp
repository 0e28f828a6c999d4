/*
 * Carries a granted screen cast from PipeWire to the output as NV12 pictures, paced to the
 * configured frame interval. Buffers are dequeued on PipeWire's real-time thread and passed
 * through buffers_ to the worker, which runs the loop in run() and does the converting, timing and
 * sending there. Damage gathers in damaged_ until it is converted into pending_, the one picture
 * waiting to go out; a timer holds that picture back when it is early. Set-up has to succeed
 * before the loop runs. The session, the core, the registry and the stream's state can each end
 * the capture, and the first to do so gives the reason.
 */
#include "platform/portal/pipewire_stream.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <libyuv/convert_argb.h>

#include "common/clock.h"
#include "common/log.h"
#include "platform/pacing.h"
#include "platform/portal/buffer_reading.h"
#include "platform/portal/stream_params.h"
#include "platform/yuv.h"

namespace sp::portal {

namespace {

// A stream not streaming this long after it connected, or paused this long
// after streaming, can no longer deliver. Pictures are no sign of life: a
// compositor sends one when the screen changes, and a still screen may get
// none for as long as it stays still (even a first one).
constexpr int64_t kStarting = 10000000000;
constexpr int64_t kPaused = 1000000000;
// A cast that has brought no picture this long after it connected is said
// to: a host can then tell a stream that never delivers from a slow start.
constexpr int64_t kQuiet = 5000000000;

}  // namespace

// The first reason stands: losing a source often sets off several events, and over_ makes the
// later ones return at once. It also stops the loop in run(). A window whose source went away is
// reported by its id instead of by the description passed in.
void PipeWireCapture::end(const std::string& description, CastEnd why) {
  if (over_) return;
  over_ = true;
  if (ended_) ended_(why);
  if (why == CastEnd::sourceGone && filter.kind == capture::Filter::Kind::window) {
    stop("window " + std::to_string(filter.window.windowID) + " was destroyed");
  } else {
    stop(description);
  }
}

// Returns an error at the first step that fails, none when all is in place. The cast is checked
// first because the callbacks and the connect call below read its grant.
std::optional<capture::Error> PipeWireCapture::setUp() {
  if (!cast_) return capture::Error{"the screen cast was already used by another stream; ask for content again"};
  interval_ = frameInterval();
  pool_ = std::make_shared<capture::PicturePool>(config.queueDepth, int32_t(config.width), int32_t(config.height));

  if (!pipewire_) return capture::Error{unconnected_.empty() ? "cannot connect to PipeWire" : unconnected_};

  static const pw_core_events coreEvents = {
      .version = PW_VERSION_CORE_EVENTS,
      .error = [](void* self, uint32_t id, int, int res, const char* message) {
        static_cast<PipeWireCapture*>(self)->onCoreError(id, res, message);
      },
  };
  // This listener is in addition to the connection's own, which only records the error; this one
  // ends the capture. Errors from before this point are picked up in run() through lost().
  pw_core_add_listener(pipewire_->core(), &coreHook_, &coreEvents, this);

  // The node that carries the cast going away ends it.
  registry_.reset(pw_core_get_registry(pipewire_->core(), PW_VERSION_REGISTRY, 0));
  if (!registry_) return capture::Error{std::string("cannot watch PipeWire's nodes: ") + std::strerror(errno)};
  static const pw_registry_events registryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global_remove = [](void* self, uint32_t id) {
        auto* me = static_cast<PipeWireCapture*>(self);
        if (id == me->cast_->grant().node) me->end("the screen cast's PipeWire node went away", CastEnd::sourceGone);
      },
  };
  pw_registry_add_listener(registry_.get(), &registryHook_, &registryEvents, this);

  stream_.reset(pw_stream_new(pipewire_->core(), "scrnpipe",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
  if (!stream_) return capture::Error{std::string("cannot make a PipeWire stream: ") + std::strerror(errno)};
  static const pw_stream_events streamEvents = {
      .version = PW_VERSION_STREAM_EVENTS,
      .state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                          const char* error) { static_cast<PipeWireCapture*>(self)->onState(old, state, error); },
      .param_changed =
          [](void* self, uint32_t id, const spa_pod* param) {
            if (id == SPA_PARAM_Format && param) static_cast<PipeWireCapture*>(self)->onFormat(param);
          },
      .remove_buffer =
          [](void* self, pw_buffer* buffer) { static_cast<PipeWireCapture*>(self)->buffers_.remove(buffer); },
      .process = [](void* self) { static_cast<PipeWireCapture*>(self)->onProcess(); },
  };
  pw_stream_add_listener(stream_.get(), &streamHook_, &streamEvents, this);

  uint8_t room[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
  // The rate offered is whole pictures per second, at most 1000: an interval of 33333333 ns gives
  // 30, one of 100000 ns would give 10000 and is cut to 1000. interval_ must not be 0.
  const spa_pod* params[] = {formatsOffered(b, int(std::min<int64_t>(1000000000 / interval_, 1000)))};
  int r = pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, cast_->grant().node,
                            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  if (r < 0) return capture::Error{std::string("cannot connect to the screen cast's stream: ") + spa_strerror(r)};
  connectedAt_ = monotonicNanos();

  // The handler is empty on purpose: signalling the event makes the endless pw_loop_iterate() in
  // run() return, and the loop condition then sees the stop request.
  wake_ = pw_loop_add_event(pipewire_->loop(), [](void*, uint64_t) {}, nullptr);
  arrivedEvent_ = pw_loop_add_event(
      pipewire_->loop(), [](void* self, uint64_t) { static_cast<PipeWireCapture*>(self)->onArrived(); }, this);
  timer_ = pw_loop_add_timer(
      pipewire_->loop(), [](void* self, uint64_t) { static_cast<PipeWireCapture*>(self)->onTimer(); }, this);
  watch_ = pw_loop_add_timer(
      pipewire_->loop(), [](void* self, uint64_t) { static_cast<PipeWireCapture*>(self)->onWatch(); }, this);
  quiet_ = pw_loop_add_timer(
      pipewire_->loop(), [](void* self, uint64_t) { static_cast<PipeWireCapture*>(self)->onQuiet(); }, this);
  // The session's bus is polled by the same loop, so its messages are handled on the worker
  // thread, in turn with the pictures. The false leaves the descriptor open when the source is
  // destroyed, as it belongs to the cast.
  bus_ = pw_loop_add_io(
      pipewire_->loop(), cast_->fd(), SPA_IO_IN | SPA_IO_ERR | SPA_IO_HUP, false,
      [](void* self, int, uint32_t) {
        auto* me = static_cast<PipeWireCapture*>(self);
        me->cast_->process();
        me->endWithTheSession();
      },
      this);
  if (!wake_ || !arrivedEvent_ || !timer_ || !watch_ || !quiet_ || !bus_) {
    return capture::Error{"cannot watch the screen cast"};
  }
  if (!streamed_) watchAt(connectedAt_ + kStarting);
  const int64_t quietAt = connectedAt_ + kQuiet;
  timespec when{time_t(quietAt / 1000000000), long(quietAt % 1000000000)};
  // The time is absolute, on the monotonic clock that connectedAt_ was read from, and without an
  // interval the timer fires once.
  pw_loop_update_timer(pipewire_->loop(), quiet_, &when, nullptr, true);
  return std::nullopt;
}

// The stop callback runs on whichever thread asks for the stop, so it does no more than signal an
// event. What ended the cast before the loop runs is looked at first; over_ is then set and the
// loop is not entered.
void PipeWireCapture::run(std::stop_token stop) {
  std::stop_callback wakeUp(stop, [this] { pw_loop_signal_event(pipewire_->loop(), wake_); });
  pw_loop_enter(pipewire_->loop());
  // Signals that came while the session was being set up.
  cast_->process();
  endWithTheSession();
  // And what PipeWire said before this stream listened.
  if (pipewire_->lost()) end(*pipewire_->lost());
  // The picture kept from sizing goes out before the first iterate. Live buffers reach take()
  // through loop events, so none of them can be sent ahead of it.
  if (first_ && !over_) takeFirst();
  while (!stop.stop_requested() && !over_) pw_loop_iterate(pipewire_->loop(), -1);
  pw_loop_leave(pipewire_->loop());
}

void PipeWireCapture::endWithTheSession() {
  if (cast_->ended()) end(*cast_->ended(), cast_->closed() ? CastEnd::sourceGone : CastEnd::other);
}

void PipeWireCapture::onCoreError(uint32_t id, int res, const char* message) {
  // A connection lost once the cast streamed is PipeWire lost; one that
  // never carried a cast is this cast's fault.
  if (id == PW_ID_CORE) end(PipeWireConnection::describe(res, message), streamed_ ? CastEnd::pipewireLost : CastEnd::other);
}

// This only logs; a still screen may rightly bring nothing, so the capture goes on. A first
// picture taken over from sizing counts as one that came.
void PipeWireCapture::onQuiet() {
  if (came_ || over_) return;
  log("warn no picture yet from the desktop's screen cast (PipeWire node " + std::to_string(cast_->grant().node) +
      ", " + pw_stream_state_as_string(pw_stream_get_state(stream_.get(), nullptr)) + ") " +
      std::to_string(kQuiet / 1000000000) + " s after it connected");
}

// One timer serves both deadlines, and setting it replaces the earlier time. Nothing is lost by
// that: a pause is watched only after streaming, and by then the starting deadline no longer
// applies.
void PipeWireCapture::watchAt(int64_t at) {
  timespec when{time_t(at / 1000000000), long(at % 1000000000)};
  pw_loop_update_timer(pipewire_->loop(), watch_, &when, nullptr, true);
}

void PipeWireCapture::onState(pw_stream_state old, pw_stream_state state, const char* error) {
  const int64_t now = monotonicNanos();
  if (state == PW_STREAM_STATE_ERROR) {
    end(std::string("the screen cast's stream failed: ") + (error ? error : "no reason given"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
    end("the screen cast's stream was disconnected");
  } else if (state == PW_STREAM_STATE_STREAMING) {
    // -1 stands for not paused. The timer may stay armed from the pause, but onWatch() then finds
    // nothing due.
    pausedSince_ = -1;
    streamed_ = true;
  } else if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_STREAMING) {
    // A producer that goes takes the stream from streaming to paused; one
    // that renegotiates comes back at once.
    pausedSince_ = now;
    watchAt(now + kPaused);
  }
}

// The times are checked again because the timer may fire for a state that has passed. With a pause
// at 5 s and streaming again at 5.2 s, it fires at 6 s, finds pausedSince_ at -1 and does nothing.
void PipeWireCapture::onWatch() {
  const int64_t now = monotonicNanos();
  if (pausedSince_ >= 0 && now - pausedSince_ >= kPaused) {
    end("the screen cast's stream was paused: its source went away", CastEnd::sourceGone);
  } else if (!streamed_ && now - connectedAt_ >= kStarting) {
    end("the screen cast's stream did not start streaming within " + std::to_string(kStarting / 1000000000) +
        " s of connecting");
  }
}

// Runs again at each renegotiation, for instance when the size changes. A format that cannot be
// converted ends the capture, since no later buffer in it could be used.
void PipeWireCapture::onFormat(const spa_pod* param) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  spa_video_info_raw raw{};
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &raw) < 0 ||
      !(blueFirst(raw.format) || redFirst(raw.format)) || raw.size.width == 0 || raw.size.height == 0) {
    end("the screen cast's stream offers no picture format this tool converts");
    return;
  }
  format_ = raw;
  negotiated_ = true;
  // Damage reported later is relative to pictures in the new format, so the first of them has to
  // be converted whole.
  damaged_ = media::Region::whole();
  uint8_t room[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(room, sizeof room);
  const spa_pod* params[kBufferParams];
  buffersAsked(b, params);
  pw_stream_update_params(stream_.get(), params, kBufferParams);
}

// The first picture decides the clock for the whole capture. On the header's clock, a stamp of
// 5000 at arrival 1000 sets the offset to 4000, and an unstamped picture arriving at 1200 gets
// 5200. If the first had no stamp, arrival times are used throughout and later stamps are ignored,
// so the two clocks never mix.
media::Time PipeWireCapture::presentationTime(const spa_meta_header* header, int64_t arrival) {
  const bool stamped = header && header->pts > 0;
  if (clock_ == Clock::unknown) clock_ = stamped ? Clock::header : Clock::arrival;
  int64_t pts = arrival;
  if (clock_ == Clock::header) {
    if (stamped) headerOffset_ = header->pts - arrival;
    pts = arrival + headerOffset_;
  }
  // Times strictly increase: after 5200, a picture stamped 5100 goes out as 5201.
  pts = std::max(pts, lastPts_ + 1);
  lastPts_ = pts;
  return media::Time{pts, 1000000000, media::Time::kValid};
}

// Runs on PipeWire's real-time thread because of PW_STREAM_FLAG_RT_PROCESS, so it leaves the
// converting to the worker and just signals it.
void PipeWireCapture::onProcess() {
  pw_stream* s = stream_.get();
  const bool came = buffers_.process([s] { return pw_stream_dequeue_buffer(s); },
                                     [s](pw_buffer* b) { pw_stream_queue_buffer(s, b); }, monotonicNanos());
  if (came) pw_loop_signal_event(pipewire_->loop(), arrivedEvent_);
}

void PipeWireCapture::onArrived() {
  BufferHandoff::Arrival arrived = buffers_.take();
  // Damage is added even when no buffer comes with it, and it stays until a conversion covers it.
  // Changes from buffers that were passed over would otherwise be missing from the output.
  damaged_.add(arrived.damaged);
  if (arrived.buffer) {
    came_ = true;
    take(arrived.buffer, arrived.at);
  }
}

void PipeWireCapture::take(pw_buffer* newest, int64_t arrival) {
  auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(newest->buffer, SPA_META_Header, sizeof(spa_meta_header)));
  // A corrupted buffer, or one from before the format is known, is not converted. Its damage stays
  // in damaged_, so the next good buffer covers those rows too.
  const Taken taken = negotiated_ && !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
                          ? convert(*newest->buffer)
                          : Taken::nothing;
  const int64_t now = monotonicNanos();
  if (taken == Taken::noRoom) {
    // Every picture is still downstream. The buffer is kept, with what
    // changed, and tried again an interval later (or with the next buffer):
    // on a still screen none may come again.
    buffers_.keep(newest, arrival);
    armTimer(now + interval_);
    return;
  }
  // The header lies inside the buffer, so it has to be read before giveBack() lets the producer
  // write there again.
  if (taken == Taken::picture) pendingPts_ = presentationTime(header, arrival);
  buffers_.giveBack(newest);
  if (taken != Taken::picture) return;
  // A picture that is early stays in pending_ until the timer fires. Buffers arriving meanwhile
  // are converted into the same picture, so the newest content goes out and the rate still holds.
  if (now >= next_) {
    sendPending();
  } else if (!timerArmed_) {
    armTimer(next_);
  }
}

void PipeWireCapture::armTimer(int64_t at) {
  timespec when{time_t(at / 1000000000), long(at % 1000000000)};
  pw_loop_update_timer(pipewire_->loop(), timer_, &when, nullptr, true);
  timerArmed_ = true;
}

void PipeWireCapture::onTimer() {
  timerArmed_ = false;
  // A kept buffer found no free picture to be converted into, so it is tried again; without one,
  // the timer was set for a picture that was early.
  if (std::optional<BufferHandoff::Kept> kept = buffers_.takeKept()) {
    take(kept->buffer, kept->at);
  } else {
    sendPending();
  }
}

PipeWireCapture::Taken PipeWireCapture::convert(const spa_buffer& buffer) {
  const std::optional<Placement> placed = placementOf(buffer, format_.size.width, format_.size.height);
  if (!placed) return Taken::nothing;
  const size_t stride = placed->stride;
  const int w = placed->width;
  const int top = cutRows(placed->height);
  // The cut moves the start down by whole rows: with a stride of 7680 and 60 rows to cut, reading
  // starts 460800 bytes further on, and the height shrinks by 60.
  const size_t first = placed->first + size_t(top) * stride;
  const int h = placed->height - top;
  // Only what changed is converted, where the picture is the buffer as it
  // is: not cropped, turned or scaled.
  const int outW = int(config.width), outH = int(config.height);
  const capture::Turn turn = turnOf(buffer);
  const bool asIs = !placed->cropMeta && top == 0 && turn == capture::Turn{} && w == outW && h == outH;
  // Damage is given in the buffer's coordinates, which match the output's only when asIs holds. A
  // cropped, turned or scaled picture is therefore converted whole.
  const media::Region changed = asIs ? capture::clip(damaged_, outW, outH) : media::Region::whole();
  const capture::RowSet rows = capture::rowsOf(changed, outH);
  if (rows.empty()) {
    damaged_ = media::Region::none();
    return Taken::nothing;  // nothing in the picture changed
  }
  // A picture converted but not yet sent is written to again, and a new one is taken from the pool
  // only when none is waiting.
  if (!pending_) pending_ = pool_->take(rows);
  if (!pending_) return Taken::noRoom;
  const Reading reading(buffer.datas[0]);
  if (!reading.bytes()) return Taken::nothing;
  into(capture::Image{reading.bytes() + first, int(stride), w, h}, redFirst(format_.format), turn, asIs, rows, changed);
  return Taken::picture;
}

void PipeWireCapture::into(const capture::Image& image, bool red, capture::Turn turn, bool asIs,
                           const capture::RowSet& rows, const media::Region& changed) {
  const int outH = int(config.height);
  // Red-first pixels are read blue first, through swapped_.
  auto blueFirstOf = [&](const capture::Image& in) {
    if (!red) return in;
    swapped_.resize(size_t(in.width) * 4 * size_t(in.height));
    // libyuv names formats from the highest byte of a little-endian word down, so its ABGR is red
    // first in memory and its ARGB blue first.
    libyuv::ABGRToARGB(in.pixels, in.stride, swapped_.data(), in.width * 4, in.width, in.height);
    return capture::Image{swapped_.data(), in.width * 4, in.width, in.height};
  };
  // Turning and scaling need the whole image, and when every row changed there is nothing to gain
  // from bands.
  if (!asIs || rows == capture::RowSet{{0, outH}}) {
    capture::toPicture(capture::upright(blueFirstOf(image), turn, turned_), scaled_, *pending_);
  } else {
    for (const capture::Rows& r : rows) {
      // Each band is read and written at the same rows: for rows 100 to 200 at a stride of 7680,
      // reading starts at byte 768000 and 100 rows are written from row 100 on. swapped_ is
      // reused, so a band is converted before the next one is swapped.
      const capture::Image band = blueFirstOf(
          capture::Image{image.pixels + size_t(r.top) * size_t(image.stride), image.stride, image.width, r.bottom - r.top});
      capture::toNV12(band.pixels, band.stride, *pending_, r.top, band.height);
    }
  }
  pool_->publish(pending_, rows);
  // Several conversions may go into one pending picture, so their changes add up here until it is
  // sent. damaged_ is cleared only now that the pixels are written.
  pendingChanged_.add(changed);
  damaged_ = media::Region::none();
}

// The picture the cast was sized by, as the first one: the compositor sent
// it to the stream that asked for the size, and may send this stream none
// until the window changes.
void PipeWireCapture::takeFirst() {
  FirstPicture& f = *first_;
  const int top = cutRows(f.height);
  const capture::RowSet whole = capture::rowsOf(media::Region::whole(), int(config.height));
  pending_ = pool_->take(whole);
  if (!pending_) return;
  came_ = true;
  // The kept pixels have no padding, so the stride is exactly width * 4. asIs is passed as false
  // below, since this picture may be turned or of another size than the output.
  const capture::Image image{f.pixels.data() + size_t(top) * size_t(f.width) * 4, f.width * 4, f.width, f.height - top};
  into(image, f.redFirst, f.turn, false, whole, media::Region::whole());
  // This call comes before any live picture's, so the kept picture's header chooses the clock. Its
  // own arrival time is used, not the current time.
  pendingPts_ = presentationTime(f.header ? &*f.header : nullptr, f.at);
  sendPending();
  first_.reset();
}

int PipeWireCapture::cutRows(int height) const {
  if (filter.kind != capture::Filter::Kind::window || !config.sourceRect) return 0;
  // The offset is in points and becomes pixel rows: y = 28 at a scale of 2 cuts 56. A picture 50
  // rows high is cut by 49 at most, so one row is left. The height must be at least 1, or the
  // clamp's bounds would cross.
  return int(std::clamp<double>(std::lround(config.sourceRect->y * filter.pointPixelScale), 0, height - 1));
}

// The picture converted last goes out now, and the next one no sooner than
// an interval later (on a steady grid while changes keep coming).
void PipeWireCapture::sendPending() {
  if (!pending_) return;
  const int64_t now = monotonicNanos();
  next_ = capture::nextOnGrid(next_, interval_, now);
  media::SampleBuffer sample;
  // Moving the picture out makes the next convert() take another from the pool instead of writing
  // into one already delivered. Its changes are reset along with it, so the next picture reports
  // its own.
  sample.image = std::move(pending_);
  sample.changed = std::exchange(pendingChanged_, media::Region::none());
  sample.frameStatus = int64_t(0);
  sample.pts = pendingPts_;
  deliver(std::move(sample), capture::OutputType::screen);
}

}  // namespace sp::portal
