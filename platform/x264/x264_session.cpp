#include "platform/x264/x264_session.h"

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cmath>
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

// Picture times are counted in 1/90000 s, the MPEG clock, to keep the pace.
constexpr int64_t kTimeBase = 90000;

// A still picture is refined: sent again, pass after pass, each at a
// quantiser no coarser than the one before and finer than the picture's
// first coding, down to kFloorQp, the finest any picture is coded at (the
// rate control never goes below it either: a small change needs no finer
// coding when refinement follows). x264 measures each pass's fidelity
// (PSNR of the luma). x264's buffer (VBV) holds a pass to what the buffer
// can spare and codes the rows beyond that coarser than asked, so a picture
// may take several passes at one quantiser, and a pass made while the
// buffer ran low may add almost nothing. The next pass keeps the quantiser
// while the last one still added kDoneGain or more, or was made with less
// than kRoomShare of the buffer to spend. Once a pass with room to spend
// adds less, the quantiser is done with; at the floor, the picture is sharp.
constexpr int kRefinementStep = 6;
constexpr int kFloorQp = 10;
constexpr double kDoneGain = 0.25;  // dB
constexpr double kRoomShare = 0.75;

// Largest picture we accept: 16384 on a side and the H.264 level 6.2 frame
// size limit (139264 macroblocks).
bool sizeSupported(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0 || w % 2 || h % 2 || w > 16384 || h > 16384) return false;
  int64_t mbs = int64_t((w + 15) / 16) * int64_t((h + 15) / 16);
  return mbs <= 139264;
}

// The SPS and PPS of an encoder opened with `p`, without their length
// prefixes; none when it cannot be opened.
std::vector<media::ParameterSet> parameterSets(x264_param_t p) {
  EncoderHandle encoder(x264_encoder_open(&p));
  if (!encoder) return {};
  std::vector<media::ParameterSet> sets;
  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(encoder.get(), &nals, &count) < 0) return {};
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
    if (nals[i].i_payload < 4) continue;
    sets.emplace_back(std::vector<uint8_t>(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload));
  }
  return sets;
}

class X264Session : public h264::Session {
 public:
  X264Session(EncoderHandle encoder, const x264_param_t& param, std::vector<media::ParameterSet> parameterSets)
      : encoder_(std::move(encoder)),
        param_(param),
        parameterSets_(std::move(parameterSets)),
        bitRate_(param.rc.i_bitrate),
        vbvRate_(param.rc.i_vbv_max_bitrate),
        bufferBits_(double(param.rc.i_vbv_buffer_size) * 1000),
        fill_(bufferBits_ * param.rc.f_vbv_buffer_init) {
    gone_ = worker_->stopToken();
  }

  // Pictures still waiting are dropped; the one being compressed finishes.
  ~X264Session() override { worker_.reset(); }

  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time,
                   h264::FrameOptions options, h264::OutputHandler handler) override {
    if (!image) return;
    options.forceKeyFrame = pendingKey_.exchange(false) || options.forceKeyFrame;
    bool key = options.forceKeyFrame;
    bool taken = worker_->post([this, job = Job{std::move(image), pts, options, std::move(handler)}]() mutable {
      if (!gone_.stop_requested()) compress(job);
    });
    if (!taken && key) pendingKey_.store(true);  // the next picture that gets in carries it
  }

 private:
  struct Job {
    std::shared_ptr<const media::PixelBuffer> image;
    media::Time pts;
    h264::FrameOptions options;
    h264::OutputHandler handler;
  };

  // What the session knows of the picture it coded last, to refine it.
  struct Refinement {
    std::weak_ptr<const media::PixelBuffer> picture;
    int qp = 51;        // the quantiser of its last coding
    double psnr = 0;    // its fidelity then
    int next = 51;      // its next pass's quantiser
  };

  bool isLast(const std::shared_ptr<const media::PixelBuffer>& image) const {
    return !last_.picture.expired() && !last_.picture.owner_before(image) && !image.owner_before(last_.picture);
  }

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
    const bool key = job.options.forceKeyFrame;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // A refinement codes the very picture coded last at the quantiser it
    // has come to; anything else goes to the rate control.
    const bool refining = job.options.refine && !key && isLast(job.image);
    if (refining) in.i_qpplus1 = last_.next + 1;
    in.i_pts = ticks(job.pts);
    followPace(in.i_pts);
    // What x264's buffer holds for this picture, as the sizes of those
    // before tell: it fills at the VBV rate, a frame's share a picture.
    fill_ = std::min(bufferBits_, fill_ + double(vbvRate_) * 1000 / param_.i_fps_num);
    const bool room = fill_ >= kRoomShare * bufferBits_;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t outPic;
    int size = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &outPic);
    if (size < 0) {
      job.handler({-1, nullptr, false});
      return;
    }
    if (size == 0) return;  // held back: never with the settings we use
    fill_ = std::max(0.0, fill_ - double(size) * 8);

    bool refinable;
    const double psnr = outPic.prop.f_psnr[0];
    if (!refining) {
      // x264 gives back the quantiser it chose for the picture (its rows
      // may stand coarser, where the buffer ran low: a first pass tells).
      last_ = Refinement{job.image, outPic.i_qpplus1 > 0 ? outPic.i_qpplus1 - 1 : 51, psnr};
      last_.next = std::max(kFloorQp, last_.qp - kRefinementStep);
      refinable = true;
    } else {
      const double gain = psnr - last_.psnr;
      last_.qp = last_.next;
      last_.psnr = psnr;
      if (gain >= kDoneGain || !room) {
        refinable = true;  // still adding: this quantiser again
      } else if (last_.qp > kFloorQp) {
        last_.next = std::max(kFloorQp, last_.qp - kRefinementStep);
        refinable = true;
      } else {
        refinable = false;  // at the floor, and nothing more to add: sharp
      }
    }

    media::CompressedSample sample;
    sample.notSync = bool(!outPic.b_keyframe);
    if (outPic.b_keyframe) sample.parameterSets = parameterSets_;  // only key frames carry them out
    std::vector<uint8_t> data;
    data.reserve(size_t(size));
    for (int i = 0; i < count; ++i) data.insert(data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    sample.data = std::move(data);
    job.handler({0, &sample, refinable});
  }

  // A picture's time in 1/90000 s, always later than the last one's; a
  // picture without a valid time comes one nominal frame after the last.
  int64_t ticks(const media::Time& t) {
    int64_t v;
    if ((t.flags & media::Time::kValid) && t.timescale > 0) {
      __int128 scaled = __int128(t.value) * kTimeBase / t.timescale;
      v = scaled > INT64_MAX / 2 ? INT64_MAX / 2 : scaled < INT64_MIN / 2 ? INT64_MIN / 2 : int64_t(scaled);
    } else {
      v = lastTicks_ + kTimeBase / param_.i_fps_num;
    }
    if (started_ && v <= lastTicks_) v = lastTicks_ + 1;
    started_ = true;
    return lastTicks_ = v;
  }

  // Pictures come when the screen changes, at any rate up to the nominal
  // one, but x264 budgets every picture as 1/fps of a second (its variable
  // rate mode would hold each picture back until the next arrives). So the
  // rate it is given follows the pace the pictures really keep: the bit rate
  // is spent per second of their own times.
  void followPace(int64_t now) {
    if (paceTicks_ >= 0) {
      const double fps = param_.i_fps_num;
      double rate = std::clamp(double(kTimeBase) / double(now - paceTicks_), std::min(2.0, fps), fps);
      pace_ = pace_ > 0 ? 0.8 * pace_ + 0.2 * rate : rate;
      int bitRate = int(std::lround(param_.rc.i_bitrate * fps / pace_));
      if (std::abs(bitRate - bitRate_) * 10 > bitRate_) {  // off by a tenth or more
        x264_param_t p = param_;
        p.rc.i_bitrate = bitRate;
        if (p.rc.i_vbv_max_bitrate > 0) p.rc.i_vbv_max_bitrate = bitRate;
        if (x264_encoder_reconfig(encoder_.get(), &p) == 0) {
          bitRate_ = bitRate;
          vbvRate_ = p.rc.i_vbv_max_bitrate;
        }
      }
    }
    paceTicks_ = now;
  }

  EncoderHandle encoder_;
  const x264_param_t param_;  // as opened: the nominal rate and bit rate
  const std::vector<media::ParameterSet> parameterSets_;
  std::atomic<bool> pendingKey_{false};  // a request whose picture found no room
  // Only on the worker:
  int64_t lastTicks_ = 0;  // the last picture's time
  bool started_ = false;
  int64_t paceTicks_ = -1;  // the time the pace was last taken at
  double pace_ = 0;         // pictures a second, lately
  int bitRate_;             // kbit/s as x264 has it now
  int vbvRate_;             // kbit/s that fill its buffer, as it has it now
  const double bufferBits_;  // the size of its buffer
  double fill_;              // what its buffer holds, as far as we can tell
  Refinement last_;
  std::stop_token gone_;
  std::optional<Worker> worker_{std::in_place, "x264", kMaxInFlight};  // last: goes first
};

}  // namespace

namespace {

// The settings of a session for `c`; none when x264 would not take them.
std::optional<x264_param_t> parameters(const h264::SessionConfig& c) {
  if (!sizeSupported(c.width, c.height)) return std::nullopt;
  if (c.expectedFrameRate < 1 || c.expectedFrameRate > INT32_MAX || c.averageBitRate < 1000) return std::nullopt;

  x264_param_t p;
  // ultrafast/zerolatency: no look-ahead, no B-frames, sliced threads, so each
  // picture comes out of the encode call that takes it in.
  if (x264_param_default_preset(&p, "ultrafast", c.realTime ? "zerolatency" : nullptr) < 0) return std::nullopt;
  // x264 measures each picture's fidelity only when it would log at this
  // level; its lines go nowhere (standard error carries status lines only).
  p.i_log_level = X264_LOG_INFO;
  p.pf_log = [](void*, int, const char*, va_list) {};
  // Two slices compressed side by side: real time at 1920x1080 and 60 fps on
  // two cores. More threads buy no rate here and cost memory and wake-ups.
  p.i_threads = 2;
  // Small coefficients are coded, not dropped by the block decimation: a
  // refinement of a still picture is made of them (a still page of text
  // reached 48 dB a second after it appeared with decimation, 50.5 without).
  p.analyse.b_dct_decimate = 0;
  // CAVLC, no deblocking, no adaptive quantisation (ultrafast's choices),
  // kept on measurement of screen content at 1080p60: CABAC gave 0.005 SSIM
  // on a busy picture and nothing on text for 6-12 % more time a frame;
  // deblocking, sub-pel refinement and intra 4x4/8x8 partitions cost more
  // still for less; adaptive quantisation takes bits from flat text.
  p.i_csp = X264_CSP_NV12;
  p.i_width = c.width;
  p.i_height = c.height;
  // The expected rate is nominal: pictures come when the screen changes.
  // The session keeps the bit rate per second of their times (followPace),
  // and the sequence parameter set claims no fixed rate (below).
  p.i_fps_num = uint32_t(c.expectedFrameRate);
  p.i_fps_den = 1;
  // Colour as the pictures are made: sRGB (BT.709 primaries, the sRGB
  // transfer) through the BT.601 matrix into video range.
  p.vui.i_colorprim = 1;   // bt709
  p.vui.i_transfer = 13;   // iec61966-2-1
  p.vui.i_colmatrix = 6;   // smpte170m (BT.601)
  p.vui.b_fullrange = 0;
  p.i_keyint_max = int(std::min<int64_t>(c.maxKeyFrameInterval, X264_KEYINT_MAX_INFINITE));
  p.i_bframe = c.allowFrameReordering ? p.i_bframe : 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(c.averageBitRate / 1000);
  p.rc.i_qp_min = kFloorQp;
  p.analyse.b_psnr = 1;  // each picture's fidelity, for refining it (and the log level above)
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
    if (x264_param_apply_profile(&p, "high") < 0) return std::nullopt;
  }
  return p;
}

// The same settings in x264's variable rate mode, at the same time base:
// its parameter sets leave fixed_frame_rate_flag clear, and differ from the
// session's own in that alone. Slices refer to nothing that flag touches.
x264_param_t variableRate(x264_param_t p) {
  p.b_vfr_input = 1;
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  return p;
}

}  // namespace

std::unique_ptr<h264::Session> makeSession(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return nullptr;
  // That encoder is gone before the session's own is opened.
  std::vector<media::ParameterSet> sets = parameterSets(variableRate(*p));
  if (sets.empty()) return nullptr;
  EncoderHandle encoder(x264_encoder_open(&*p));
  if (!encoder) return nullptr;
  return std::make_unique<X264Session>(std::move(encoder), *p, std::move(sets));
}

ParameterSetPair parameterSetsOf(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return {};
  return {parameterSets(variableRate(*p)), parameterSets(*p)};
}

}  // namespace sp::x264
