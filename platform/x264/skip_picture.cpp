#include "platform/x264/skip_picture.h"

#include <algorithm>
#include <cstddef>

namespace sp::x264 {

namespace {

constexpr uint8_t kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8;

// The payload of a NAL unit without its emulation prevention bytes.
std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

// The payload with emulation prevention bytes put in, after `out`'s end.
void escape(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& out) {
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t>& d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  uint32_t bit() {
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  uint32_t bits(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    uint32_t zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return ok_ ? (uint32_t((uint64_t(1) << zeros) - 1) + bits(zeros)) : 0;
  }
  int32_t se() {
    uint32_t k = ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }

 private:
  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(uint32_t b) {
    if (n_ % 8 == 0) d_.push_back(0);
    if (b) d_.back() |= uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  void bits(uint32_t v, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    const uint64_t code = uint64_t(v) + 1;
    uint32_t len = 0;
    while ((code >> len) > 1) ++len;
    bits(0, len);
    bits(uint32_t(code), len + 1);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
  // pcm_alignment_zero_bit: zeros to the byte's end.
  void align() {
    while (n_ % 8) bit(0);
  }
  // Whole bytes, once aligned.
  void bytes(const uint8_t* p, size_t n) {
    d_.insert(d_.end(), p, p + n);
    n_ += 8 * n;
  }
  // rbsp_trailing_bits: a one, then zeros to the byte's end.
  std::vector<uint8_t> finish() {
    bit(1);
    return d_;
  }

 private:
  std::vector<uint8_t> d_;
  size_t n_ = 0;
};

// Writes `n` bits of `v` over `d` from bit `pos` on.
void overwrite(std::vector<uint8_t>& d, size_t pos, uint32_t v, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, ++pos) {
    const uint8_t mask = uint8_t(0x80 >> (pos % 8));
    if ((v >> (n - 1 - i)) & 1)
      d[pos / 8] |= mask;
    else
      d[pos / 8] &= uint8_t(~mask);
  }
}

bool highProfile(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

void appendUnit(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& rbsp) {
  const size_t at = out.size();
  out.resize(at + 5);
  out[at + 4] = header;
  escape(rbsp, out);
  const size_t n = out.size() - at - 4;
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(n >> (24 - 8 * i));
}

}  // namespace

std::optional<SkipPictures> SkipPictures::of(const std::vector<media::ParameterSet>& parameterSets) {
  SkipPictures s;
  bool sps = false, pps = false;
  uint32_t widthMbs = 0, heightMbs = 0;
  for (const media::ParameterSet& set : parameterSets) {
    if (!set || set->empty()) continue;
    const uint8_t type = (*set)[0] & 0x1f;
    std::vector<uint8_t> rbsp = unescape(set->data() + 1, set->size() - 1);
    BitReader r(rbsp);
    if (type == kNalSps) {
      const uint32_t profile = r.bits(8);
      r.bits(16);  // constraint flags, level
      r.ue();      // seq_parameter_set_id
      if (highProfile(profile)) {
        if (r.ue() == 3) r.bit();  // chroma_format_idc, separate_colour_plane_flag
        r.ue();                    // bit depths
        r.ue();
        r.bit();                   // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) return std::nullopt;  // scaling matrices: not read here
      }
      s.log2MaxFrameNum_ = r.ue() + 4;
      if (r.ue() != 2) return std::nullopt;  // picture order from frame numbers alone
      r.ue();                                // max_num_ref_frames
      r.bit();                               // gaps_in_frame_num_value_allowed_flag
      widthMbs = r.ue() + 1;
      heightMbs = r.ue() + 1;
      if (!r.bit()) return std::nullopt;  // frame_mbs_only_flag
      if (!r.ok() || s.log2MaxFrameNum_ > 16) return std::nullopt;
      sps = true;
    } else if (type == kNalPps) {
      s.ppsId_ = r.ue();
      r.ue();                                // seq_parameter_set_id
      if (r.bit()) return std::nullopt;      // entropy_coding_mode_flag: CABAC
      r.bit();                               // bottom_field_pic_order_in_frame_present_flag
      if (r.ue() != 0) return std::nullopt;  // slice groups
      r.ue();                                // num_ref_idx_l0_default_active_minus1
      r.ue();
      if (r.bit()) return std::nullopt;  // weighted_pred_flag
      r.bits(2);                         // weighted_bipred_idc
      s.picInitQp_ = 26 + r.se();
      r.se();  // pic_init_qs_minus26
      r.se();  // chroma_qp_index_offset
      s.deblockingControl_ = r.bit();
      r.bit();                           // constrained_intra_pred_flag
      if (r.bit()) return std::nullopt;  // redundant_pic_cnt_present_flag
      if (!r.ok()) return std::nullopt;
      pps = true;
    }
  }
  if (!sps || !pps) return std::nullopt;
  s.macroblocks_ = widthMbs * heightMbs;
  s.widthMbs_ = widthMbs;
  return s;
}

bool SkipPictures::renumber(std::vector<uint8_t>& units) {
  // Where each slice's frame number stands, and the number it carries.
  struct Slice {
    size_t at, size;  // the NAL unit, behind its length
    std::vector<uint8_t> rbsp;
    size_t pos;
    uint32_t frameNum;
  };
  std::vector<Slice> slices;
  bool idr = false, reference = false;
  for (size_t at = 0; at + 4 <= units.size();) {
    const size_t n = (size_t(units[at]) << 24) | (size_t(units[at + 1]) << 16) | (size_t(units[at + 2]) << 8) | units[at + 3];
    if (n == 0 || n > units.size() - at - 4) return false;
    const uint8_t header = units[at + 4];
    const uint8_t type = header & 0x1f;
    if (type == kNalSlice || type == kNalIdr) {
      idr = type == kNalIdr;
      reference = (header >> 5) & 3;
      // Only the slice header's start is read: first_mb_in_slice,
      // slice_type, pic_parameter_set_id, then the frame number.
      const size_t head = std::min<size_t>(n - 1, 32);
      Slice s{at, n, unescape(units.data() + at + 5, head), 0, 0};
      BitReader r(s.rbsp);
      r.ue();
      r.ue();
      r.ue();
      s.pos = r.position();
      s.frameNum = r.bits(log2MaxFrameNum_);
      if (!r.ok()) return false;
      slices.push_back(std::move(s));
    }
    at += 4 + n;
  }
  if (slices.empty()) return false;
  const uint32_t mask = (1u << log2MaxFrameNum_) - 1;
  const uint32_t frameNum = idr ? 0 : (frameNum_ + 1) & mask;
  if (idr || reference) frameNum_ = frameNum;
  started_ = true;
  if (slices.front().frameNum == frameNum && slices.back().frameNum == frameNum) return true;

  std::vector<uint8_t> out;
  out.reserve(units.size() + 16);
  size_t copied = 0;
  for (Slice& s : slices) {
    out.insert(out.end(), units.begin() + ptrdiff_t(copied), units.begin() + ptrdiff_t(s.at));
    // The whole payload is read anew: a changed bit may make or break an
    // emulation prevention sequence anywhere after it.
    std::vector<uint8_t> rbsp = unescape(units.data() + s.at + 5, s.size - 1);
    overwrite(rbsp, s.pos, frameNum, log2MaxFrameNum_);
    appendUnit(out, units[s.at + 4], rbsp);
    copied = s.at + 4 + s.size;
  }
  out.insert(out.end(), units.begin() + ptrdiff_t(copied), units.end());
  units = std::move(out);
  return true;
}

std::vector<uint8_t> SkipPictures::next(int qp) { return next(qp, media::PixelBuffer{}, {}); }

std::vector<uint8_t> SkipPictures::next(int qp, const media::PixelBuffer& picture, const std::vector<uint8_t>& mask) {
  frameNum_ = (frameNum_ + 1) & ((1u << log2MaxFrameNum_) - 1);
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(5);  // slice_type: P, as every slice of the picture
  w.ue(ppsId_);
  w.bits(frameNum_, log2MaxFrameNum_);
  w.bit(1);  // num_ref_idx_active_override_flag: one reference
  w.ue(0);
  w.bit(0);  // ref_pic_list_modification_flag_l0
  w.bit(0);  // adaptive_ref_pic_marking_mode_flag: a sliding window
  w.se(qp - picInitQp_);
  if (deblockingControl_) w.ue(1);  // no deblocking: a skipped block stays as it was
  uint32_t run = 0;  // skipped macroblocks since the last one written
  const size_t marked = std::min<size_t>(mask.size(), macroblocks_);
  for (size_t mb = 0; mb < marked; ++mb) {
    if (!mask[mb]) {
      ++run;
      continue;
    }
    w.ue(run);  // mb_skip_run
    run = 0;
    w.ue(5 + 25);  // mb_type: I_PCM, as intra types count in a P slice
    w.align();
    const size_t x = (mb % widthMbs_) * 16, y = (mb / widthMbs_) * 16;
    for (size_t r = 0; r < 16; ++r) w.bytes(picture.planes[0] + (y + r) * size_t(picture.strides[0]) + x, 16);
    // The chroma plane interleaves Cb and Cr; I_PCM holds Cb's 8x8, then Cr's.
    uint8_t chroma[2][64];
    for (size_t r = 0; r < 8; ++r) {
      const uint8_t* row = picture.planes[1] + (y / 2 + r) * size_t(picture.strides[1]) + x;
      for (size_t c = 0; c < 8; ++c) {
        chroma[0][r * 8 + c] = row[2 * c];
        chroma[1][r * 8 + c] = row[2 * c + 1];
      }
    }
    w.bytes(chroma[0], 64);
    w.bytes(chroma[1], 64);
  }
  const uint32_t rest = run + uint32_t(macroblocks_ - marked);
  if (rest > 0) w.ue(rest);  // mb_skip_run: to the picture's end
  std::vector<uint8_t> out;
  appendUnit(out, uint8_t(2 << 5 | kNalSlice), w.finish());
  return out;
}

}  // namespace sp::x264
