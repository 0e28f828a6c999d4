#include "platform/x264/x264_session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/dispatch.h"
#include "platform/x264/refinement.h"
#include "platform/x264/squared_error.h"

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

// A refinement pass made while x264's buffer (its VBV) holds less than this
// share of its size may have been coded coarser than asked: its result does
// not tell that a quantiser is done with.
constexpr double kRoomShare = 0.75;
// A refinement pass codes only once the buffer holds this share of its
// size: a few passes that each have room to spend cost less than one an
// interval that each spends a frame's share. Until then a pass codes
// nothing: it costs next to nothing, completes the unit before it, and
// keeps x264's buffer filling as time goes (x264 credits it a frame's
// share a picture).
constexpr double kPaceShare = 0.5;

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
  X264Session(EncoderHandle encoder, const x264_param_t& param, std::vector<media::ParameterSet> parameterSets,
              int64_t keyInterval)
      : encoder_(std::move(encoder)),
        param_(param),
        parameterSets_(std::move(parameterSets)),
        keyInterval_(std::max<int64_t>(keyInterval, 1)),
        bitRate_(param.rc.i_bitrate),
        vbvRate_(param.rc.i_vbv_max_bitrate),
        bufferBits_(double(param.rc.i_vbv_buffer_size) * 1000),
        fill_(bufferBits_ * param.rc.f_vbv_buffer_init),
        mbWidth_((param.i_width + 15) / 16),
        mbHeight_((param.i_height + 15) / 16),
        refinement_(mbWidth_ * mbHeight_, kFinestQp),
        coded_(size_t(mbWidth_ * mbHeight_)),
        info_(size_t(mbWidth_ * mbHeight_)),
        error_(size_t(mbWidth_ * mbHeight_)) {
    gone_ = worker_->stopToken();
  }

  // Pictures still waiting are dropped; the one being compressed finishes.
  ~X264Session() override { worker_.reset(); }

  void encodeFrame(std::shared_ptr<const media::PixelBuffer> image, media::Time pts, media::Time,
                   h264::FrameOptions options, h264::OutputHandler handler) override {
    if (!image) return;
    std::lock_guard<std::mutex> lock(mu_);
    Job job{std::move(image), pts, std::move(options), std::move(handler), {}};
    // Behind a picture that waits for room, a new one takes its place.
    if (!waiting_ && post(job)) return;
    standIn(std::move(job));
  }

 private:
  struct Job {
    std::shared_ptr<const media::PixelBuffer> image;
    media::Time pts;
    h264::FrameOptions options;
    h264::OutputHandler handler;
    // The pictures this one stands in for, answered as dropped before it.
    std::vector<h264::OutputHandler> replaced;
  };

  // Queues `job` for the worker; false, with `job` as it was, when the
  // worker has no room. Under mu_.
  bool post(Job& job) {
    auto queued = std::make_shared<Job>(std::move(job));
    if (worker_->post([this, queued] { run(*queued); })) return true;
    job = std::move(*queued);
    return false;
  }

  // A picture that found no room waits for it, in place of the one that
  // waited before: it takes on that one's key-frame request and what it
  // changed, so the newest picture is always coded and carries every
  // change of those it replaced. Under mu_.
  void standIn(Job job) {
    if (waiting_) {
      job.options.forceKeyFrame = job.options.forceKeyFrame || waiting_->options.forceKeyFrame;
      // A pass stays a pass only if all it stands for were passes.
      job.options.refine = job.options.refine && waiting_->options.refine;
      job.options.changed.add(waiting_->options.changed);
      job.replaced = std::move(waiting_->replaced);
      job.replaced.push_back(std::move(waiting_->handler));
    }
    waiting_ = std::move(job);
  }

  // On the worker: answers the pictures `job` stands in for, compresses it,
  // then lets the picture waiting for room in.
  void run(Job& job) {
    if (gone_.stop_requested()) return;
    for (const h264::OutputHandler& dropped : job.replaced) dropped({0, nullptr, false});
    compress(job);
    std::lock_guard<std::mutex> lock(mu_);
    if (waiting_ && post(*waiting_)) waiting_.reset();
  }

  // What x264's buffer takes in while one picture lasts, in bits.
  double frameShare() const { return double(vbvRate_) * 1000 / param_.i_fps_num; }

  bool isLast(const std::shared_ptr<const media::PixelBuffer>& image) const {
    return !last_.expired() && !last_.owner_before(image) && !image.owner_before(last_);
  }

  // The macroblocks `region` touches, as flags, into `mask`.
  void macroblocks(const media::Region& region, std::vector<uint8_t>& mask) const {
    std::fill(mask.begin(), mask.end(), region.all ? 1 : 0);
    if (region.all) return;
    for (const media::PixelRect& r : region.rects) {
      const int x0 = std::max(0, r.x / 16), y0 = std::max(0, r.y / 16);
      const int x1 = std::min(mbWidth_, (r.x + r.width + 15) / 16), y1 = std::min(mbHeight_, (r.y + r.height + 15) / 16);
      for (int y = y0; y < y1; ++y) std::fill(mask.begin() + y * mbWidth_ + x0, mask.begin() + y * mbWidth_ + std::max(x0, x1), 1);
    }
  }

  // The squared luma error against `source` of each macroblock marked in
  // `mask`, of the picture x264 reconstructed (`recon`), into error_.
  void measure(const media::PixelBuffer& source, const x264_image_t& recon, const std::vector<uint8_t>& mask) {
    const int w = source.width, h = source.height;
    for (int my = 0; my < mbHeight_; ++my) {
      for (int mx = 0; mx < mbWidth_; ++mx) {
        const size_t i = size_t(my * mbWidth_ + mx);
        if (!mask[i]) continue;
        const int x0 = mx * 16, y0 = my * 16;
        error_[i] = squaredError(source.planes[0] + size_t(y0) * size_t(source.strides[0]) + size_t(x0),
                                 source.strides[0], recon.plane[0] + size_t(y0) * size_t(recon.i_stride[0]) + size_t(x0),
                                 recon.i_stride[0], std::min(16, w - x0), std::min(16, h - y0));
      }
    }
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
    // Key frames come at least every keyInterval_ pictures, but only with a
    // change: a refinement pass as a key frame would code the whole picture
    // at its fine quantiser, and a still screen needs none.
    const bool key = job.options.forceKeyFrame || (!job.options.refine && sinceKey_ >= keyInterval_);
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // What x264's buffer holds for this picture, as the sizes of those
    // before tell: it fills at the VBV rate, a frame's share a picture.
    fill_ = std::min(bufferBits_, fill_ + frameShare());
    const bool room = fill_ >= kRoomShare * bufferBits_;
    // What x264 is told of each macroblock: unchanged ones need no coding.
    // A refinement codes the very picture coded last, at the quantiser its
    // next pass has come to, where it is not sharp yet; until the buffer
    // has room for a pass, or once the picture is sharp, it goes again
    // unchanged. Anything else goes to the rate control, unchanged outside
    // what changed.
    const bool again = job.options.refine && !key && isLast(job.image);
    std::optional<Refinement::Pass> pass =
        again && fill_ >= kPaceShare * bufferBits_ ? refinement_.next() : std::nullopt;
    if (!pass) macroblocks(again ? media::Region::none() : key ? media::Region::whole() : job.options.changed, coded_);
    const std::vector<uint8_t>& coded = pass ? pass->coded : coded_;
    for (size_t i = 0; i < info_.size(); ++i) info_[i] = coded[i] ? 0 : X264_MBINFO_CONSTANT;
    in.prop.mb_info = info_.data();
    if (pass) in.i_qpplus1 = pass->qp + 1;
    in.i_pts = ticks(job.pts);
    followPace(in.i_pts);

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
    sinceKey_ = outPic.b_keyframe ? 1 : sinceKey_ + 1;

    measure(img, outPic.img, coded);
    if (pass) {
      refinement_.refined(*pass, error_, room);
    } else if (!again) {
      // x264 gives back the quantiser it chose for the picture (its rows
      // may stand coarser, where the buffer ran low: the first pass tells).
      last_ = job.image;
      refinement_.coded(coded, outPic.i_qpplus1 > 0 ? outPic.i_qpplus1 - 1 : 51, error_);
    }

    media::CompressedSample sample;
    sample.notSync = bool(!outPic.b_keyframe);
    if (outPic.b_keyframe) sample.parameterSets = parameterSets_;  // only key frames carry them out
    std::vector<uint8_t> data;
    data.reserve(size_t(size));
    for (int i = 0; i < count; ++i) data.insert(data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    sample.data = std::move(data);
    job.handler({0, &sample, !refinement_.sharp()});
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
  std::mutex mu_;  // guards the one below, for the callers of encodeFrame and the worker
  std::optional<Job> waiting_;  // the newest picture that found no room
  // Only on the worker:
  int64_t lastTicks_ = 0;  // the last picture's time
  const int64_t keyInterval_;  // pictures from one key frame to the next, at most
  int64_t sinceKey_ = 0;       // pictures since the last key frame, it included
  bool started_ = false;
  int64_t paceTicks_ = -1;  // the time the pace was last taken at
  double pace_ = 0;         // pictures a second, lately
  int bitRate_;             // kbit/s as x264 has it now
  int vbvRate_;             // kbit/s that fill its buffer, as it has it now
  const double bufferBits_;  // the size of its buffer
  double fill_;              // what its buffer holds, as far as we can tell
  const int mbWidth_, mbHeight_;  // macroblocks
  std::weak_ptr<const media::PixelBuffer> last_;  // the picture coded last
  Refinement refinement_;          // how far it is from sharp
  std::vector<uint8_t> coded_;     // the macroblocks a picture that is no pass codes
  std::vector<uint8_t> info_;      // what x264 is told of each macroblock
  std::vector<uint32_t> error_;    // each macroblock's squared error, as measured last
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
  p.i_log_level = X264_LOG_NONE;  // standard error carries status lines only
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
  // The session places key frames itself (keyInterval_).
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_bframe = c.allowFrameReordering ? p.i_bframe : 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(c.averageBitRate / 1000);
  p.rc.i_qp_min = kFinestQp;
  // What did not change is told to x264, which then need not look at it.
  p.analyse.b_mb_info = 1;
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
  return std::make_unique<X264Session>(std::move(encoder), *p, std::move(sets), c.maxKeyFrameInterval);
}

ParameterSetPair parameterSetsOf(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return {};
  return {parameterSets(variableRate(*p)), parameterSets(*p)};
}

}  // namespace sp::x264
