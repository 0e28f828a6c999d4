#include "platform/x264/x264_session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/dispatch.h"
#include "platform/x264/block_measures.h"
#include "platform/x264/parameters.h"
#include "platform/x264/rate_control.h"
#include "platform/x264/raw_blocks.h"
#include "platform/x264/refinement.h"
#include "platform/x264/skip_picture.h"

namespace sp::x264 {

namespace {

struct EncoderCloser {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};
using EncoderHandle = std::unique_ptr<x264_t, EncoderCloser>;

// Picture times are counted in 1/90000 s, the MPEG clock, to keep the pace.
constexpr int64_t kTimeBase = 90000;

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
              int64_t keyInterval, int64_t bitRate)
      : encoder_(std::move(encoder)),
        param_(param),
        skip_(SkipPictures::of(parameterSets)),
        rawable_(skip_ && skip_->rawExact() && referenceTakesRaw(param)),
        parameterSets_(std::move(parameterSets)),
        keyInterval_(std::max<int64_t>(keyInterval, 1)),
        rate_(bitRate, kFinestQp, kCoarsestQp),
        blocks_(param.i_width, param.i_height),
        refinement_(int(blocks_.count()), kFinestQp),
        coded_(blocks_.count()),
        info_(blocks_.count()),
        error_(blocks_.count()),
        unmeasured_(blocks_.count()),
        codedQp_(blocks_.count()) {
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
      // A pass stays a pass only if all it stands for were passes, and a
      // repeat a repeat.
      job.options.refine = job.options.refine && waiting_->options.refine;
      job.options.repeat = job.options.repeat && waiting_->options.repeat;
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

  bool anyUnmeasured() const { return std::find(unmeasured_.begin(), unmeasured_.end(), 1) != unmeasured_.end(); }

  // Whether refining the picture coded last could still add to it.
  bool refinable() const { return anyUnmeasured() || !refinement_.sharp(); }

  // What changes coded since refinement last looked: each such macroblock
  // measured against its source now, x264's picture being the one coded
  // last (a macroblock coded since stands as it was coded; one that changed
  // since came in its change). Done when a pass is due, so that pictures
  // that follow each other fast pay nothing for it.
  void settle(const media::PixelBuffer& source) {
    if (!recon_ || !anyUnmeasured()) return;
    blocks_.error(source, recon_, reconStride_, unmeasured_, error_);
    for (int qp = kFinestQp; qp <= kCoarsestQp; ++qp) {
      bool any = false;
      for (size_t i = 0; i < coded_.size(); ++i) {
        coded_[i] = unmeasured_[i] && codedQp_[i] == qp;
        any = any || coded_[i];
      }
      if (any) refinement_.coded(coded_, qp, error_);
    }
    std::fill(unmeasured_.begin(), unmeasured_.end(), 0);
  }

  // Trims `pass` to the macroblocks, from the top, that the bucket can pay
  // for, as the model of passes foresees them (what a block's error holds);
  // the rest wait for the next pass. Returns the measure of those kept.
  double fit(Refinement::Pass& pass) const {
    const double budget = rate_.budget(RateControl::Kind::pass, 0);
    double measure = 0;
    int blocks = 0;
    for (size_t i = 0; i < pass.coded.size(); ++i) {
      if (!pass.coded[i]) continue;
      const double more = measure + std::sqrt(double(error_[i]));
      // One block at least, whatever it costs: the pass must move on.
      if (blocks > 0 && rate_.predict(RateControl::Kind::pass, more, blocks + 1, pass.qp) > budget) {
        std::fill(pass.coded.begin() + ptrdiff_t(i), pass.coded.end(), 0);
        break;
      }
      measure = more;
      ++blocks;
    }
    return measure;
  }

  // Decimation for the pictures from the next on (x264 takes a new setting
  // at its next picture); kept as it is where x264 refuses.
  void decimate(bool on) {
    if (on == decimating_) return;
    x264_param_t p;
    x264_encoder_parameters(encoder_.get(), &p);
    p = decimating(p, on);
    if (x264_encoder_reconfig(encoder_.get(), &p) == 0) decimating_ = on;
  }

  // A picture of skipped macroblocks in place of one x264 would code as
  // unchanged everywhere.
  void skip(Job& job) {
    media::CompressedSample sample;
    sample.notSync = true;
    sample.data = skip_->next(lastQp_);
    rate_.spent(double(sample.data->size()) * 8);
    ++sinceKey_;
    job.handler({0, &sample, refinable()});
  }

  // A change of a few macroblocks, written raw by the session (they are
  // then exact: refinement has nothing to add to them), and copied into
  // x264's reference.
  void raw(Job& job) {
    const media::PixelBuffer& img = *job.image;
    media::CompressedSample sample;
    sample.notSync = true;
    sample.data = skip_->next(lastQp_, img, coded_);
    rate_.spent(double(sample.data->size()) * 8);
    uint8_t* const planes[2] = {recon_, reconChroma_};
    const int strides[2] = {reconStride_, reconChromaStride_};
    copyBlocks(img, coded_, blocks_.mbWidth(), planes, strides);
    blocks_.keep(img, coded_);
    for (size_t i = 0; i < coded_.size(); ++i) {
      if (!coded_[i]) continue;
      unmeasured_[i] = 1;
      codedQp_[i] = uint8_t(kFinestQp);
    }
    ++sinceKey_;
    job.handler({0, &sample, refinable()});
  }

  // Codes `job` with x264: the macroblocks marked in `coded` at `qp`, the
  // rest as unchanged. False, the job answered, when x264 fails.
  bool encode(Job& job, bool key, const std::vector<uint8_t>& coded, int qp, x264_picture_t& out, int& size,
              std::vector<uint8_t>& data) {
    const media::PixelBuffer& img = *job.image;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    for (int i = 0; i < 2; ++i) {
      in.img.plane[i] = const_cast<uint8_t*>(img.planes[i]);
      in.img.i_stride[i] = img.strides[i];
    }
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
    for (size_t i = 0; i < info_.size(); ++i) info_[i] = coded[i] ? 0 : X264_MBINFO_CONSTANT;
    in.prop.mb_info = info_.data();
    in.i_qpplus1 = qp + 1;
    in.i_pts = ticks_;
    x264_nal_t* nals = nullptr;
    int count = 0;
    size = x264_encoder_encode(encoder_.get(), &nals, &count, &in, &out);
    if (size <= 0) {  // nothing held back with the settings we use
      job.handler({-1, nullptr, false});
      return false;
    }
    data.clear();
    data.reserve(size_t(size));
    for (int i = 0; i < count; ++i) data.insert(data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    if (skip_) skip_->renumber(data);
    recon_ = out.img.plane[0];
    reconStride_ = out.img.i_stride[0];
    reconChroma_ = out.img.i_plane >= 2 ? out.img.plane[1] : nullptr;
    reconChromaStride_ = out.img.i_stride[1];
    lastQp_ = qp;
    sinceKey_ = out.b_keyframe ? 1 : sinceKey_ + 1;
    return true;
  }

  void compress(Job& job) {
    const media::PixelBuffer& img = *job.image;
    advance(job.pts);
    // Key frames come at least every keyInterval_ pictures, but only with a
    // change: a refinement pass as a key frame would code the whole picture
    // at its fine quantiser, and a still screen needs none.
    const bool key = job.options.forceKeyFrame || heldKey_ || !recon_ ||
                     (!job.options.refine && sinceKey_ >= keyInterval_);
    const bool again = job.options.refine && !key && !holding_ && isLast(job.image);
    x264_picture_t out;
    int size = 0;
    std::vector<uint8_t> data;
    if (again) {
      // The very picture coded last: a repeat adds nothing; a pass codes,
      // at the quantiser it has come to, what is not sharp yet, once the
      // bucket has room for it. Anything else goes unchanged.
      std::optional<Refinement::Pass> pass;
      double measure = 0;
      if (!job.options.repeat) {
        settle(img);
        if (rate_.roomForPass()) pass = refinement_.next();
        if (pass) measure = fit(*pass);
      }
      if (!pass && skip_) return skip(job);
      if (!pass) std::fill(coded_.begin(), coded_.end(), 0);
      const std::vector<uint8_t>& coded = pass ? pass->coded : coded_;
      if (pass) decimate(false);
      if (!encode(job, false, coded, pass ? pass->qp : lastQp_, out, size, data)) return;
      if (pass) {
        rate_.coded(RateControl::Kind::pass, measure, int(std::count(coded.begin(), coded.end(), 1)), pass->qp,
                    double(size) * 8);
        blocks_.error(img, recon_, reconStride_, coded, error_);
        refinement_.refined(*pass, error_);
      } else {
        rate_.spent(double(size) * 8);
      }
    } else {
      // A change: what it names and really differs from what was coded
      // there last is coded, at the quantiser the rate control gives what
      // it holds; the rest goes unchanged.
      media::Region region = key ? media::Region::whole() : job.options.refine ? media::Region::none() : job.options.changed;
      region.add(held_);
      if (rate_.mustHold()) {
        // The bucket is still paying for a picture that cost more than it
        // was given: the change waits for the next picture (a repeat of
        // this one on a still screen), which codes it.
        held_ = std::move(region);
        heldKey_ = key;
        holding_ = true;
        job.handler({0, nullptr, true});
        return;
      }
      held_ = media::Region::none();
      heldKey_ = holding_ = false;
      blocks_.macroblocks(region, coded_);
      const RateControl::Kind kind = key ? RateControl::Kind::intra : RateControl::Kind::inter;
      const double measure = key ? blocks_.intraCost(img, coded_) : blocks_.changed(img, coded_);
      const int blocks = int(std::count(coded_.begin(), coded_.end(), 1));
      last_ = job.image;
      if (blocks == 0 && skip_) return skip(job);
      if (!key && rawable_ && reconChroma_ &&
          writtenRaw(coded_, blocks_.mbWidth(), blocks_.mbHeight(), rate_.budget(RateControl::Kind::inter, measure)))
        return raw(job);
      const int qp = rate_.quantiser(kind, measure, blocks);
      decimate(true);
      if (!encode(job, key, coded_, qp, out, size, data)) return;
      rate_.coded(kind, measure, blocks, qp, double(size) * 8);
      blocks_.keep(img, coded_);
      for (size_t i = 0; i < coded_.size(); ++i) {
        if (!coded_[i]) continue;
        unmeasured_[i] = 1;
        codedQp_[i] = uint8_t(qp);
      }
    }

    media::CompressedSample sample;
    sample.notSync = bool(!out.b_keyframe);
    if (out.b_keyframe) sample.parameterSets = parameterSets_;  // only key frames carry them out
    sample.data = std::move(data);
    job.handler({0, &sample, refinable()});
  }

  // A picture's time in 1/90000 s, always later than the last one's; a
  // picture without a valid time comes one nominal frame after the last.
  // The rate control's bucket fills as the pictures' times pass.
  void advance(const media::Time& t) {
    int64_t v;
    if ((t.flags & media::Time::kValid) && t.timescale > 0) {
      __int128 scaled = __int128(t.value) * kTimeBase / t.timescale;
      v = scaled > INT64_MAX / 2 ? INT64_MAX / 2 : scaled < INT64_MIN / 2 ? INT64_MIN / 2 : int64_t(scaled);
    } else {
      v = ticks_ + kTimeBase / param_.i_fps_num;
    }
    if (started_ && v <= ticks_) v = ticks_ + 1;
    if (started_) rate_.elapse(double(v - ticks_) / kTimeBase);
    started_ = true;
    ticks_ = v;
  }

  EncoderHandle encoder_;
  const x264_param_t param_;  // as opened
  std::optional<SkipPictures> skip_;  // none: x264 codes the pictures that change nothing, too
  const bool rawable_;                // small changes may be written raw
  const std::vector<media::ParameterSet> parameterSets_;
  std::mutex mu_;  // guards the one below, for the callers of encodeFrame and the worker
  std::optional<Job> waiting_;  // the newest picture that found no room
  // Only on the worker:
  int64_t ticks_ = 0;  // the last picture's time
  bool started_ = false;
  const int64_t keyInterval_;  // pictures from one key frame to the next, at most
  int64_t sinceKey_ = 0;       // pictures since the last key frame, it included
  bool decimating_ = false;    // x264 drops small coefficients (as the parameters open it: no)
  RateControl rate_;
  BlockMeasures blocks_;
  std::weak_ptr<const media::PixelBuffer> last_;  // the picture coded last
  // x264's picture of it, until the next call: the reference of its next
  // picture (written to by raw changes)
  uint8_t* recon_ = nullptr;
  int reconStride_ = 0;
  uint8_t* reconChroma_ = nullptr;  // interleaved Cb and Cr
  int reconChromaStride_ = 0;
  int lastQp_ = kCoarsestQp;       // of the last picture x264 coded
  media::Region held_ = media::Region::none();  // a change that waits for the bucket
  bool heldKey_ = false;                        // as a key frame
  bool holding_ = false;
  Refinement refinement_;          // how far it is from sharp
  std::vector<uint8_t> coded_;     // the macroblocks a picture codes
  std::vector<uint8_t> info_;      // what x264 is told of each macroblock
  std::vector<uint32_t> error_;    // each macroblock's squared error, as measured last
  std::vector<uint8_t> unmeasured_;  // coded by a change since refinement last looked
  std::vector<uint8_t> codedQp_;     // the quantiser each macroblock was coded at by its change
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
  return std::make_unique<X264Session>(std::move(encoder), *p, std::move(sets), c.maxKeyFrameInterval, c.averageBitRate);
}

ParameterSetPair parameterSetsOf(const h264::SessionConfig& c) {
  std::optional<x264_param_t> p = parameters(c);
  if (!p) return {};
  return {parameterSets(variableRate(*p)), parameterSets(*p)};
}

}  // namespace sp::x264
