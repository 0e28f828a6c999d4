#include "platform/x264/x264_session.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/dispatch.h"
#include "platform/x264/block_measures.h"
#include "platform/x264/params.h"
#include "platform/x264/rate_control.h"
#include "platform/x264/refinement.h"

namespace sp::x264 {

namespace {

// Picture times are counted in 1/90000 s, the MPEG clock, to keep the pace.
constexpr int64_t kTimeBase = 90000;

// A refinement pass codes only once the bucket holds this share of its
// size: a few passes that each have room to spend cost less than one an
// interval that each spends a frame's share. Until then a pass codes
// nothing: it costs next to nothing, completes the unit before it, and
// lets the bucket fill.
constexpr double kPaceShare = 0.5;

// A pass that codes nothing goes at the coarsest quantiser: x264 skips a
// macroblock it is told is unchanged at once only where the reference
// stands at a quantiser no coarser than the picture's.
constexpr int kEmptyPassQp = kCoarsestQp;

// Below this quantiser a coding may leave a block sharp, and is measured
// against its source; above it every block it codes is taken to need
// refining (a flat one then costs one small pass to find it sharp), and
// pictures in motion are not measured at all.
constexpr int kMeasureBelow = 12;

class X264Session : public h264::Session {
 public:
  X264Session(EncoderHandle encoder, const x264_param_t& param, std::vector<media::ParameterSet> parameterSets,
              int64_t keyInterval, double bitsPerSecond)
      : encoder_(std::move(encoder)),
        param_(param),
        parameterSets_(std::move(parameterSets)),
        keyInterval_(std::max<int64_t>(keyInterval, 1)),
        rate_(bitsPerSecond),
        reference_(param.i_width, param.i_height),
        refinement_(reference_.mbWidth() * reference_.mbHeight(), kFinestQp),
        coded_(size_t(reference_.mbWidth() * reference_.mbHeight())),
        info_(coded_.size()),
        error_(coded_.size()) {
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

  bool isLast(const std::shared_ptr<const media::PixelBuffer>& image) const {
    return !last_.expired() && !last_.owner_before(image) && !image.owner_before(last_);
  }

  // The macroblocks `region` touches, as flags, into `mask`.
  void macroblocks(const media::Region& region, std::vector<uint8_t>& mask) const {
    const int mbWidth = reference_.mbWidth(), mbHeight = reference_.mbHeight();
    std::fill(mask.begin(), mask.end(), region.all ? 1 : 0);
    if (region.all) return;
    for (const media::PixelRect& r : region.rects) {
      const int x0 = std::max(0, r.x / 16), y0 = std::max(0, r.y / 16);
      const int x1 = std::min(mbWidth, (r.x + r.width + 15) / 16), y1 = std::min(mbHeight, (r.y + r.height + 15) / 16);
      for (int y = y0; y < y1; ++y) std::fill(mask.begin() + y * mbWidth + x0, mask.begin() + y * mbWidth + std::max(x0, x1), 1);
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
    in.i_pts = ticks(job.pts);
    const double gap = started_ ? double(in.i_pts - lastTicks_) / kTimeBase : 0;
    rate_.elapse(gap);
    lastTicks_ = in.i_pts;
    started_ = true;
    // What x264 is told of each macroblock: unchanged ones need no coding.
    // A refinement codes the very picture coded last, at the quantiser its
    // next pass has come to, where it is not sharp yet; until the bucket
    // has room for a pass, or once the picture is sharp, it goes again
    // unchanged. Anything else goes to the rate control, coded where it
    // really differs from what was coded before.
    const bool again = job.options.refine && !key && isLast(job.image);
    std::optional<Refinement::Pass> pass =
        again && rate_.fill() >= kPaceShare * rate_.size() ? refinement_.next() : std::nullopt;
    double complexity = 0;
    int qp = kEmptyPassQp;
    if (pass) {
      qp = pass->qp;
    } else if (!again) {
      if (!key && rate_.overdrawn()) {
        // The rate is spent: the change waits, and goes with the next
        // picture coded (the encoder sends this one again, as it does to
        // refine it).
        held_.add(job.options.changed);
        job.handler({0, nullptr, true});
        return;
      }
      job.options.changed.add(std::exchange(held_, media::Region::none()));
      macroblocks(key ? media::Region::whole() : job.options.changed, coded_);
      complexity = double(key ? reference_.whole(img) : reference_.change(img, coded_));
      const bool fresh = gap > 4.0 / param_.i_fps_num;
      if (key || complexity > 0) qp = rate_.quantiser(complexity, key, fresh, kFinestQp, kCoarsestQp);
    } else {
      std::fill(coded_.begin(), coded_.end(), 0);
    }
    const std::vector<uint8_t>& coded = pass ? pass->coded : coded_;
    for (size_t i = 0; i < info_.size(); ++i) info_[i] = coded[i] || key ? 0 : X264_MBINFO_CONSTANT;
    in.prop.mb_info = info_.data();
    in.i_qpplus1 = qp + 1;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t outPic;
    int size = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &outPic);
    if (size < 0) {
      job.handler({-1, nullptr, false});
      return;
    }
    if (size == 0) return;  // held back: never with the settings we use
    sinceKey_ = outPic.b_keyframe ? 1 : sinceKey_ + 1;

    if (pass) {
      rate_.spent(double(size) * 8);
      measure(img, outPic.img.plane[0], outPic.img.i_stride[0], pass->coded, error_);
      refinement_.refined(*pass, error_, true);
    } else if (!again) {
      rate_.coded(complexity, key, qp, double(size) * 8);
      if (qp < kMeasureBelow) {
        measure(img, outPic.img.plane[0], outPic.img.i_stride[0], coded, error_);
      } else {
        std::fill(error_.begin(), error_.end(), Refinement::kUnmeasured);
      }
      last_ = job.image;
      refinement_.coded(coded, qp, error_);
    } else {
      rate_.spent(double(size) * 8);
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
  int64_t ticks(const media::Time& t) const {
    int64_t v;
    if ((t.flags & media::Time::kValid) && t.timescale > 0) {
      __int128 scaled = __int128(t.value) * kTimeBase / t.timescale;
      v = scaled > INT64_MAX / 2 ? INT64_MAX / 2 : scaled < INT64_MIN / 2 ? INT64_MIN / 2 : int64_t(scaled);
    } else {
      v = lastTicks_ + kTimeBase / param_.i_fps_num;
    }
    if (started_ && v <= lastTicks_) v = lastTicks_ + 1;
    return v;
  }

  EncoderHandle encoder_;
  const x264_param_t param_;  // as opened
  const std::vector<media::ParameterSet> parameterSets_;
  std::mutex mu_;  // guards the one below, for the callers of encodeFrame and the worker
  std::optional<Job> waiting_;  // the newest picture that found no room
  // Only on the worker:
  int64_t lastTicks_ = 0;  // the last picture's time
  const int64_t keyInterval_;  // pictures from one key frame to the next, at most
  int64_t sinceKey_ = 0;       // pictures since the last key frame, it included
  bool started_ = false;
  RateControl rate_;
  media::Region held_ = media::Region::none();  // changes that wait for the rate
  Reference reference_;            // what was coded last, as its source stood
  std::weak_ptr<const media::PixelBuffer> last_;  // the picture coded last
  Refinement refinement_;          // how far it is from sharp
  std::vector<uint8_t> coded_;     // the macroblocks a picture that is no pass codes
  std::vector<uint8_t> info_;      // what x264 is told of each macroblock
  std::vector<uint32_t> error_;    // each macroblock's squared error, as measured last
  std::stop_token gone_;
  std::optional<Worker> worker_{std::in_place, "x264", kMaxInFlight};  // last: goes first
};

}  // namespace

std::unique_ptr<h264::Session> makeSession(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return nullptr;
  // That encoder is gone before the session's own is opened.
  std::vector<media::ParameterSet> sets = parameterSets(variableRate(*p));
  if (sets.empty()) return nullptr;
  EncoderHandle encoder(x264_encoder_open(&*p));
  if (!encoder) return nullptr;
  return std::make_unique<X264Session>(std::move(encoder), *p, std::move(sets), c.maxKeyFrameInterval,
                                       double(c.averageBitRate));
}

ParameterSetPair parameterSetsOf(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return {};
  return {parameterSets(variableRate(*p)), parameterSets(*p)};
}

}  // namespace sp::x264
