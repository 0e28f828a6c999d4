#include "platform/pulse/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>

#include "common/clock.h"
#include "platform/pulse/frame_handon.h"
#include "platform/threaded_stream.h"

namespace sp::pulse {

namespace {

struct FreeMainloop {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct FreeContext {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct FreeStream {
  void operator()(pa_stream* s) const {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
struct FreeOperation {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};

constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
constexpr size_t kFragmentFrames = 1024;  // what the encoder codes at once
// The monitor of whatever output is the default one.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
// A server that takes the connection but does not answer, or does not start
// the recording, is given up on after this long.
constexpr pa_usec_t kPatience = 5 * PA_USEC_PER_SEC;

std::string errorText(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

// One recording: its own main loop and connection, on the stream's worker.
struct PulseCapture : capture::StreamCore {
  static constexpr const char* kThreadName = "pulse";

  std::optional<capture::Error> setUp() override {
    if (!config.sound || config.sound->sampleRate != int32_t(kRate) || config.sound->channelCount != kChannels) {
      return capture::Error{"only 48000 Hz stereo sound can be recorded"};
    }
    loop.reset(pa_mainloop_new());
    if (!loop) return capture::Error{"cannot make a main loop"};
    context.reset(pa_context_new(pa_mainloop_get_api(loop.get()), "sndpipe"));
    if (!context) return capture::Error{"cannot make a context"};
    pa_context_set_state_callback(context.get(), &PulseCapture::onContextState, this);
    pa_time_event* deadline = pa_context_rttime_new(
        context.get(), pa_rtclock_now() + kPatience,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          static_cast<PulseCapture*>(self)->late = true;
        },
        this);
    auto error = connectAndRecord();
    pa_mainloop_get_api(loop.get())->time_free(deadline);
    if (error) return error;
    // Recording follows the default output: when another output becomes
    // the default, the recording moves to its monitor.
    pa_context_set_subscribe_callback(context.get(), &PulseCapture::onServerChange, this);
    pa_operation_unref(pa_context_subscribe(context.get(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    return std::nullopt;
  }

  void run(std::stop_token stop) override {
    std::stop_callback wakeUp(stop, [this] { pa_mainloop_wakeup(loop.get()); });
    while (!stop.stop_requested()) {
      if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) {
        this->stop("the sound server's main loop failed");
        return;
      }
      if (failure) {
        this->stop(*failure);
        return;
      }
    }
  }

  // Why a set-up step did not finish: the server's error, or `silence` when
  // the deadline came first.
  std::string whyNot(const std::string& silence) const {
    if (late) return silence + " within " + std::to_string(kPatience / PA_USEC_PER_SEC) + " s";
    return errorText(context.get());
  }

  // Runs the loop until `done` holds, a failure or the deadline.
  template <class Done>
  bool iterateUntil(Done done) {
    while (!done() && !failure && !late) {
      if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) failure = "the main loop failed";
    }
    return done();
  }

  std::optional<capture::Error> connectAndRecord() {
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return capture::Error{"cannot reach the sound server: " + errorText(context.get())};
    }
    if (!iterateUntil([&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; })) {
      return capture::Error{"cannot reach the sound server: " + whyNot("it did not answer")};
    }
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    record.reset(pa_stream_new(context.get(), "sndpipe", &format, nullptr));
    if (!record) return capture::Error{"cannot make a recording stream: " + errorText(context.get())};
    pa_stream_set_state_callback(record.get(), &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(record.get(), &PulseCapture::onRead, this);
    // Fragments of one AAC frame (1024 samples, 21.3 ms): sound reaches the
    // encoder soon after it is played, and each fragment completes a frame.
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = uint32_t(kFragmentFrames * pa_frame_size(&format));
    if (pa_stream_connect_record(record.get(), kDefaultMonitor, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return capture::Error{"cannot record the default output: " + errorText(context.get())};
    }
    if (!iterateUntil([&] { return pa_stream_get_state(record.get()) == PA_STREAM_READY; })) {
      return capture::Error{"cannot record the default output: " + whyNot("the sound server did not start it")};
    }
    return std::nullopt;
  }

  static void onContextState(pa_context* c, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !r->failure) {
      r->failure = "the sound server went away: " + errorText(c);
    }
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !r->failure) {
      r->failure = "the recording stream failed: " + errorText(pa_stream_get_context(s));
    }
  }

  // The server's settings changed: if the default output is another one
  // now, the recording moves to its monitor.
  static void onServerChange(pa_context* c, pa_subscription_event_type_t, uint32_t, void* self) {
    pa_operation* op = pa_context_get_sink_info_by_name(
        c, "@DEFAULT_SINK@",
        [](pa_context* c, const pa_sink_info* info, int eol, void* self) {
          auto* r = static_cast<PulseCapture*>(self);
          if (eol || !info || !info->monitor_source_name) return;
          const char* now = pa_stream_get_device_name(r->record.get());
          if (now && std::strcmp(now, info->monitor_source_name) == 0) return;
          pa_operation_unref(pa_context_move_source_output_by_name(c, pa_stream_get_index(r->record.get()),
                                                                   info->monitor_source_name, nullptr, nullptr));
        },
        self);
    if (op) pa_operation_unref(op);
  }

  // The server hands sound over in blocks smaller than the encoder's frame
  // (10 ms from a null output), and each sample costs a wake-up of two
  // threads downstream: it goes on once it completes a frame.
  static void onRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    ServerRecording recording(s);
    r->handOn.read(recording, [r](std::shared_ptr<media::Pcm> pcm, size_t frames) {
      media::SampleBuffer sample;
      sample.audioFormat = media::AudioFormat{double(kRate), kChannels, false, media::AudioFormat::Sample::float32};
      sample.numSamples = int64_t(frames);
      sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid};
      sample.pcm = std::move(pcm);
      r->deliver(std::move(sample), capture::OutputType::audio);
    });
  }

  // What the recording stream has to read, as the hand-on reads it.
  class ServerRecording : public Recording {
   public:
    explicit ServerRecording(pa_stream* s) : s_(s) {}
    size_t readableFrames() override { return pa_stream_readable_size(s_) / kFrameBytes; }
    bool peek(Block& block) override {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s_, &data, &bytes) < 0 || bytes == 0) return false;
      block = {static_cast<const float*>(data), bytes / kFrameBytes};
      return true;
    }
    void drop() override { pa_stream_drop(s_); }

   private:
    static constexpr size_t kFrameBytes = sizeof(float) * kChannels;
    pa_stream* s_;
  };

  std::unique_ptr<pa_mainloop, FreeMainloop> loop;
  std::unique_ptr<pa_context, FreeContext> context;  // after loop: goes first
  std::unique_ptr<pa_stream, FreeStream> record;     // after context: goes first
  bool late = false;                                 // the set-up's deadline passed
  FrameHandOn handOn{kFragmentFrames, kChannels};
  std::optional<std::string> failure;
};

// The one thing to record: the default output, whichever it is when the
// recording starts (and after, as it changes). Asking the server for it
// would cost a connection of its own; the recording's connection finds out.
class PulseService : public capture::CaptureService {
 public:
  void getShareableContent(bool, std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)>
                                     done) override {
    requests_.post([done = std::move(done)] {
      capture::Content content;
      content.displays.push_back(capture::Display{1, 0, 0, "the default output", 0, 0});
      done(std::move(content), std::nullopt);
    });
  }

  uint32_t mainDisplayID() override { return 1; }
  bool hasPointPixelScale() override { return true; }

  capture::Filter displayFilter(const capture::Display& display) override { return capture::displayFilterAt(display, 1.0f); }
  capture::Filter windowFilter(const capture::Window& window) override { return capture::windowFilterAt(window, 1.0f); }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                              capture::StreamDelegate& delegate) override {
    return std::make_unique<capture::ThreadedStream<PulseCapture>>(filter, configuration, delegate,
                                                                   capture::OutputType::audio);
  }

 private:
  Worker requests_{"pulse.content"};
};

}  // namespace

std::unique_ptr<capture::CaptureService> makeService() { return std::make_unique<PulseService>(); }

}  // namespace sp::pulse
