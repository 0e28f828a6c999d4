#include "platform/x264/x264_session.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/dispatch.h"

extern "C" {
#include <x264.h>
}

namespace sp::x264 {

namespace {

struct EncoderCloser {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};
using EncoderHandle = std::unique_ptr<x264_t, EncoderCloser>;

// Largest picture we accept: 16384 on a side and the H.264 level 6.2 frame
// size limit (139264 macroblocks).
bool sizeSupported(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0 || w % 2 || h % 2 || w > 16384 || h > 16384) return false;
  int64_t mbs = int64_t((w + 15) / 16) * int64_t((h + 15) / 16);
  return mbs <= 139264;
}

class X264Session : public h264::Session {
 public:
  X264Session(EncoderHandle encoder, std::vector<media::ParameterSet> parameterSets)
      : encoder_(std::move(encoder)), parameterSets_(std::move(parameterSets)) {
    gone_ = worker_->stopToken();
  }

  // Pictures still waiting are dropped; the one being compressed finishes.
  ~X264Session() override { worker_.reset(); }

  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time, media::Time, bool forceKeyFrame,
                   h264::OutputHandler handler) override {
    if (!image) return;
    bool key = pendingKey_.exchange(false) || forceKeyFrame;
    bool taken = worker_->post([this, job = Job{std::move(image), key, std::move(handler)}]() mutable {
      if (!gone_.stop_requested()) compress(job);
    });
    if (!taken && key) pendingKey_.store(true);  // the next picture that gets in carries it
  }

 private:
  struct Job {
    std::shared_ptr<const media::PixelBuffer> image;
    bool key;
    h264::OutputHandler handler;
  };

  void compress(Job& job) {
    const media::PixelBuffer& img = *job.image;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
      in.img.plane[i] = const_cast<uint8_t*>(img.planes[i]);
      in.img.i_stride[i] = img.strides[i];
    }
    in.i_type = job.key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_pts = frames_++;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t outPic;
    int size = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &outPic);
    if (size < 0) {
      job.handler(-1, 0, nullptr);
      return;
    }
    if (size == 0) return;  // held back: never with the settings we use

    media::CompressedSample sample;
    sample.notSync = bool(!outPic.b_keyframe);
    if (outPic.b_keyframe) sample.parameterSets = parameterSets_;  // only key frames carry them out
    std::vector<uint8_t> data;
    data.reserve(size_t(size));
    for (int i = 0; i < count; ++i) data.insert(data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    sample.data = std::move(data);
    job.handler(0, 0, &sample);
  }

  EncoderHandle encoder_;
  const std::vector<media::ParameterSet> parameterSets_;
  std::atomic<bool> pendingKey_{false};  // a request whose picture found no room
  int64_t frames_ = 0;                   // only on the worker
  std::stop_token gone_;
  std::optional<Worker> worker_{std::in_place, "x264", kMaxInFlight};  // last: goes first
};

}  // namespace

std::unique_ptr<h264::Session> makeSession(const h264::SessionConfig& c) {
  if (!sizeSupported(c.width, c.height)) return nullptr;
  if (c.expectedFrameRate < 1 || c.expectedFrameRate > INT32_MAX || c.averageBitRate < 1000) return nullptr;

  x264_param_t p;
  // ultrafast/zerolatency: no look-ahead, no B-frames, sliced threads, so each
  // picture comes out of the encode call that takes it in.
  if (x264_param_default_preset(&p, "ultrafast", c.realTime ? "zerolatency" : nullptr) < 0) return nullptr;
  p.i_log_level = X264_LOG_NONE;  // standard error carries status lines only
  // Two slices compressed side by side: real time at 1920x1080 and 60 fps on
  // two cores. More threads buy no rate here and cost memory and wake-ups.
  p.i_threads = 2;
  p.i_csp = X264_CSP_NV12;
  p.i_width = c.width;
  p.i_height = c.height;
  p.i_fps_num = uint32_t(c.expectedFrameRate);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = uint32_t(c.expectedFrameRate);
  p.b_vfr_input = 0;
  p.i_keyint_max = int(std::min<int64_t>(c.maxKeyFrameInterval, X264_KEYINT_MAX_INFINITE));
  p.i_bframe = c.allowFrameReordering ? p.i_bframe : 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(c.averageBitRate / 1000);
  if (c.lowLatencyRateControl) {
    p.rc.i_lookahead = 0;
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate / 2;  // half a second
  }
  p.b_repeat_headers = 0;  // parameter sets travel with the sample instead
  p.b_annexb = 0;          // 4-byte big-endian length before each NAL unit
  p.b_aud = 0;
  if (c.highProfile) {
    // The 8x8 transform is what makes x264 write profile_idc 100 (High).
    p.analyse.b_transform_8x8 = 1;
    if (x264_param_apply_profile(&p, "high") < 0) return nullptr;
  }

  EncoderHandle encoder(x264_encoder_open(&p));
  if (!encoder) return nullptr;

  std::vector<media::ParameterSet> sets;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder.get(), &nals, &count) < 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    if (nals[i].i_payload < 4) continue;
    sets.emplace_back(std::vector<uint8_t>(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload));
  }
  return std::make_unique<X264Session>(std::move(encoder), std::move(sets));
}

}  // namespace sp::x264
