#include "platform/pulse/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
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

std::string errorText(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

// A main loop and a context connected to the server, on the calling thread.
struct Connection {
  std::unique_ptr<pa_mainloop, FreeMainloop> loop{pa_mainloop_new()};
  std::unique_ptr<pa_context, FreeContext> context;

  // Connects, blocking; an error text when the server cannot be reached.
  std::optional<std::string> connect() {
    if (!loop) return "cannot make a main loop";
    context.reset(pa_context_new(pa_mainloop_get_api(loop.get()), "sndpipe"));
    if (!context) return "cannot make a context";
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return errorText(context.get());
    for (;;) {
      pa_context_state_t s = pa_context_get_state(context.get());
      if (s == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(s)) return errorText(context.get());
      if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) return "the main loop failed";
    }
  }

  // Runs the loop until `op` is done.
  void wait(pa_operation* op) {
    std::unique_ptr<pa_operation, FreeOperation> owned(op);
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) break;
    }
  }
};

struct ContentQuery {
  std::string defaultSink;
  std::vector<int32_t> pids;
};

// What one recording keeps, on the stream's worker.
struct PulseCapture : capture::StreamCore {
  static constexpr const char* kThreadName = "pulse";

  std::optional<capture::Error> setUp() override {
    if (!config.capturesAudio || config.sampleRate != int32_t(kRate) || config.channelCount != kChannels) {
      return capture::Error{"only 48000 Hz stereo sound can be recorded"};
    }
    if (auto e = conn.connect()) return capture::Error{"cannot reach the sound server: " + *e};
    pa_context_set_state_callback(conn.context.get(), &PulseCapture::onContextState, this);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(config.sampleRate), uint8_t(config.channelCount)};
    record.reset(pa_stream_new(conn.context.get(), "sndpipe", &format, nullptr));
    if (!record) return capture::Error{"cannot make a recording stream: " + errorText(conn.context.get())};
    pa_stream_set_state_callback(record.get(), &PulseCapture::onStreamState, this);
    pa_stream_set_read_callback(record.get(), &PulseCapture::onRead, this);
    // Fragments of one AAC frame (1024 samples, 21.3 ms): sound reaches the
    // encoder soon after it is played, and each fragment completes a frame.
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = uint32_t(1024 * pa_frame_size(&format));
    std::string source = filter.display.name + ".monitor";
    if (pa_stream_connect_record(record.get(), source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return capture::Error{"cannot record " + source + ": " + errorText(conn.context.get())};
    }
    while (!ready && !failure) {
      if (pa_mainloop_iterate(conn.loop.get(), 1, nullptr) < 0) failure = "the main loop failed";
    }
    if (failure) return capture::Error{"cannot record " + source + ": " + *failure};
    return std::nullopt;
  }

  void run(std::stop_token stop) override {
    std::stop_callback wakeUp(stop, [this] { pa_mainloop_wakeup(conn.loop.get()); });
    while (!stop.stop_requested()) {
      if (pa_mainloop_iterate(conn.loop.get(), 1, nullptr) < 0) {
        this->stop("the sound server's main loop failed");
        return;
      }
      if (failure) {
        this->stop(*failure);
        return;
      }
    }
  }

  static void onContextState(pa_context* c, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !r->failure) {
      r->failure = "the sound server went away: " + errorText(c);
    }
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) r->ready = true;
    if (!PA_STREAM_IS_GOOD(st) && !r->failure) {
      r->failure = "the recording stream failed: " + errorText(pa_stream_get_context(s));
    }
  }

  static void onRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<PulseCapture*>(self);
    const void* data;
    size_t bytes;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) r->deliverPlanar(static_cast<const float*>(data), bytes / (sizeof(float) * kChannels));
      pa_stream_drop(s);
    }
  }

  // The server's interleaved stereo, split into one array a channel: the
  // one copy between the server's buffer and the encoder's input.
  void deliverPlanar(const float* interleaved, size_t frames) {
    if (frames == 0) return;
    auto pcm = std::make_shared<media::Pcm>(kChannels, std::vector<uint8_t>(frames * sizeof(float)));
    float* planes[kChannels] = {reinterpret_cast<float*>((*pcm)[0].data()), reinterpret_cast<float*>((*pcm)[1].data())};
    for (size_t i = 0; i < frames; ++i) {
      planes[0][i] = interleaved[2 * i];
      planes[1][i] = interleaved[2 * i + 1];
    }
    media::SampleBuffer sample;
    sample.audioFormat = media::AudioFormat{double(kRate), kChannels, false, media::AudioFormat::Sample::float32};
    sample.numSamples = int64_t(frames);
    sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid, 0};
    sample.pcm = std::move(pcm);
    deliver(std::move(sample), capture::OutputType::audio);
  }

  Connection conn;
  std::unique_ptr<pa_stream, FreeStream> record;  // after conn: goes first
  bool ready = false;
  std::optional<std::string> failure;
};

class PulseService : public capture::CaptureService {
 public:
  void getShareableContent(bool, std::function<void(std::optional<capture::Content>, std::optional<capture::Error>)>
                                     done) override {
    requests_.post([done = std::move(done)] {
      Connection conn;
      if (auto e = conn.connect()) {
        done(std::nullopt, capture::Error{"cannot reach the sound server: " + *e});
        return;
      }
      ContentQuery q;
      conn.wait(pa_context_get_server_info(
          conn.context.get(),
          [](pa_context*, const pa_server_info* info, void* p) {
            if (info && info->default_sink_name) static_cast<ContentQuery*>(p)->defaultSink = info->default_sink_name;
          },
          &q));
      conn.wait(pa_context_get_client_info_list(
          conn.context.get(),
          [](pa_context*, const pa_client_info* info, int eol, void* p) {
            if (eol || !info) return;
            const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (pid) static_cast<ContentQuery*>(p)->pids.push_back(int32_t(std::strtol(pid, nullptr, 10)));
          },
          &q));
      capture::Content content;
      for (int32_t pid : q.pids) content.applications.push_back(capture::Application{pid});
      if (q.defaultSink.empty()) {
        done(content, capture::Error{"the sound server has no default output"});
        return;
      }
      content.displays.push_back(capture::Display{1, 0, 0, q.defaultSink, 0, 0});
      done(content, std::nullopt);
    });
  }

  uint32_t mainDisplayID() override { return 1; }
  bool hasPointPixelScale() override { return true; }

  capture::Filter displayFilter(const capture::Display& display, std::vector<capture::Application> apps) override {
    return {.kind = capture::Filter::Kind::display, .display = display, .excludedApplications = std::move(apps)};
  }

  capture::Filter windowFilter(const capture::Window& window) override {
    return {.kind = capture::Filter::Kind::window, .window = window};
  }

  std::unique_ptr<capture::Stream> makeStream(const capture::Filter& filter, const capture::Configuration& configuration,
                                          capture::StreamDelegate& delegate) override {
    return std::make_unique<capture::ThreadedStream<PulseCapture>>(filter, configuration, delegate, capture::OutputType::audio);
  }

 private:
  Worker requests_{"pulse.content"};
};

}  // namespace

std::unique_ptr<capture::CaptureService> makeService() { return std::make_unique<PulseService>(); }

}  // namespace sp::pulse
