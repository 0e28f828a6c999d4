#include "platform/pulse/pulse_capture.h"

#include <pulse/pulseaudio.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What one recording thread uses, shared by the stream and its thread.
struct Recording : cap::StreamState, std::enable_shared_from_this<Recording> {
  pa_mainloop* loop = nullptr;  // valid while the thread runs; guarded by mu

  // Thread-only.
  Connection conn;
  std::unique_ptr<pa_stream, FreeStream> record;
  bool ready = false;
  std::optional<std::string> failure;

  void wake() override {
    std::lock_guard<std::mutex> lock(mu);
    if (loop) pa_mainloop_wakeup(loop);
  }

  std::optional<cap::Error> setUp() override {
    if (!config.capturesAudio || config.sampleRate != int32_t(kRate) || config.channelCount != kChannels) {
      return cap::Error{"only 48000 Hz stereo sound can be recorded"};
    }
    if (auto e = conn.connect()) return cap::Error{"cannot reach the sound server: " + *e};
    {
      std::lock_guard<std::mutex> lock(mu);
      loop = conn.loop.get();
    }
    pa_context_set_state_callback(conn.context.get(), &Recording::onContextState, this);
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(config.sampleRate), uint8_t(config.channelCount)};
    record.reset(pa_stream_new(conn.context.get(), "sndpipe", &format, nullptr));
    if (!record) return cap::Error{"cannot make a recording stream: " + errorText(conn.context.get())};
    pa_stream_set_state_callback(record.get(), &Recording::onStreamState, this);
    pa_stream_set_read_callback(record.get(), &Recording::onRead, this);
    // Fragments of 20 ms: sound reaches the encoder soon after it is played.
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &format));
    std::string source = filter.display.name + ".monitor";
    if (pa_stream_connect_record(record.get(), source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      return cap::Error{"cannot record " + source + ": " + errorText(conn.context.get())};
    }
    while (!ready && !failure) {
      if (pa_mainloop_iterate(conn.loop.get(), 1, nullptr) < 0) failure = "the main loop failed";
    }
    if (failure) return cap::Error{"cannot record " + source + ": " + *failure};
    return std::nullopt;
  }

  void run() override {
    while (!stopping()) {
      if (pa_mainloop_iterate(conn.loop.get(), 1, nullptr) < 0) {
        stop("the sound server's main loop failed");
        break;
      }
      if (failure) {
        stop(*failure);
        break;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    loop = nullptr;
  }

  static void onContextState(pa_context* c, void* self) {
    auto* r = static_cast<Recording*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && !r->failure) {
      r->failure = "the sound server went away: " + errorText(c);
    }
  }

  static void onStreamState(pa_stream* s, void* self) {
    auto* r = static_cast<Recording*>(self);
    pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) r->ready = true;
    if (!PA_STREAM_IS_GOOD(st) && !r->failure) {
      r->failure = "the recording stream failed: " + errorText(pa_stream_get_context(s));
    }
  }

  static void onRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<Recording*>(self);
    const void* data;
    size_t bytes;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) r->deliver(static_cast<const float*>(data), bytes / (sizeof(float) * kChannels));
      pa_stream_drop(s);
    }
  }

  // Hands interleaved stereo on as a planar sample buffer.
  void deliver(const float* interleaved, size_t frames) {
    if (frames == 0 || !output) return;
    media::SampleBuffer sample;
    sample.audioFormat = media::AudioFormat{double(kRate), kChannels, false, media::AudioFormat::Sample::float32};
    sample.numSamples = int64_t(frames);
    sample.pts = media::Time{monotonicNanos(), 1000000000, media::Time::kValid, 0};
    sample.pcm.assign(kChannels, std::vector<uint8_t>(frames * sizeof(float)));
    float* planes[kChannels] = {reinterpret_cast<float*>(sample.pcm[0].data()),
                                reinterpret_cast<float*>(sample.pcm[1].data())};
    for (size_t i = 0; i < frames; ++i) {
      planes[0][i] = interleaved[2 * i];
      planes[1][i] = interleaved[2 * i + 1];
    }
    queue->async([self = shared_from_this(), sample = std::move(sample)] {
      if (!self->stopping()) self->output->didOutputSampleBuffer(*self->stream, sample, cap::OutputType::audio);
    });
  }
};

class PulseService : public cap::CaptureService {
 public:
  void getShareableContent(bool, bool,
                           std::function<void(std::optional<cap::Content>, std::optional<cap::Error>)> done) override {
    tasks_.spawn([done = std::move(done)] {
      Connection conn;
      if (auto e = conn.connect()) {
        done(std::nullopt, cap::Error{"cannot reach the sound server: " + *e});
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
      cap::Content content;
      for (int32_t pid : q.pids) content.applications.push_back(cap::Application{pid});
      if (q.defaultSink.empty()) {
        done(content, cap::Error{"the sound server has no default output"});
        return;
      }
      content.displays.push_back(cap::Display{1, 0, 0, q.defaultSink, 0, 0});
      done(content, std::nullopt);
    });
  }

  uint32_t mainDisplayID() override { return 1; }
  bool hasPointPixelScale() override { return true; }

  cap::Filter displayFilter(const cap::Display& display, std::vector<cap::Application> apps,
                            std::vector<cap::Window> windows) override {
    return cap::Filter::forDisplay(display, std::move(apps), std::move(windows), 1.0f);
  }

  cap::Filter windowFilter(const cap::Window& window) override { return cap::Filter::forWindow(window, 1.0f); }

  std::unique_ptr<cap::Stream> makeStream(const cap::Filter& filter, const cap::Configuration& configuration,
                                          cap::StreamDelegate& delegate) override {
    return std::make_unique<cap::ThreadedStream<Recording>>(filter, configuration, delegate, cap::OutputType::audio);
  }

 private:
  Tasks tasks_;
};

}  // namespace

std::unique_ptr<cap::CaptureService> makeService() { return std::make_unique<PulseService>(); }

}  // namespace sp::pulse
