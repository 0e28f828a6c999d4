#include "platform/x264/parameters.h"

#include <algorithm>
#include <cstdint>

#include "platform/x264/levels.h"
#include "platform/x264/rate_control.h"

namespace sp::x264 {

namespace {

// Largest picture we accept: 16384 on a side and the H.264 level 6.2 frame
// size limit (139264 macroblocks).
bool sizeSupported(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0 || w % 2 || h % 2 || w > 16384 || h > 16384) return false;
  int64_t mbs = int64_t((w + 15) / 16) * int64_t((h + 15) / 16);
  return mbs <= 139264;
}

}  // namespace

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
  // Opened without decimation; the session switches it on and off by the
  // kind of picture it codes (decimating).
  p = decimating(p, false);
  // CAVLC, no deblocking, no adaptive quantisation (ultrafast's choices),
  // kept on measurement of screen content at 1080p60: CABAC gave 0.005 SSIM
  // on a busy picture and nothing on text for 6-12 % more time a frame;
  // deblocking, sub-pel refinement and intra 4x4/8x8 partitions cost more
  // still for less; adaptive quantisation takes bits from flat text.
  p.i_csp = X264_CSP_NV12;
  p.i_width = c.width;
  p.i_height = c.height;
  // The expected rate is nominal: pictures come when the screen changes,
  // and the sequence parameter set claims no fixed rate (below).
  p.i_fps_num = uint32_t(c.expectedFrameRate);
  p.i_fps_den = 1;
  // Colour as the pictures are made: sRGB (BT.709 primaries, the sRGB
  // transfer) through the BT.601 matrix into video range.
  p.vui.i_colorprim = 1;   // bt709
  p.vui.i_transfer = 13;   // iec61966-2-1
  p.vui.i_colmatrix = 6;   // smpte170m (BT.601)
  p.vui.b_fullrange = 0;
  // The session places key frames itself.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_bframe = c.allowFrameReordering ? p.i_bframe : 0;
  // The rate is the session's own (RateControl): x264 codes each picture at
  // the quantiser it is given, and spends nothing on analysing pictures for
  // a rate control of its own.
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = kConstantQp;
  p.rc.f_ip_factor = 10;
  p.rc.f_pb_factor = 10;
  p.rc.i_lookahead = 0;
  // What did not change is told to x264, which then need not look at it.
  p.analyse.b_mb_info = 1;
  p.b_repeat_headers = 0;  // parameter sets travel with the sample instead
  p.b_annexb = 0;          // 4-byte big-endian length before each NAL unit
  p.b_aud = 0;
  if (c.highProfile) {
    // The 8x8 transform is what makes x264 write profile_idc 100 (High).
    p.analyse.b_transform_8x8 = 1;
    if (x264_param_apply_profile(&p, "high") < 0) return std::nullopt;
  }
  // Without it, x264 writes Constrained Baseline (CAVLC, no B-frames, no
  // weighted prediction), and below High it codes a macroblock again at a
  // coarser quantiser where a coefficient would need a level_prefix above
  // 15: OpenH264 refuses such a code, and drops every picture from it to
  // the next key frame.
  p.i_level_idc = levelFor(p, c.averageBitRate);
  return p;
}

int levelFor(const x264_param_t& p, int64_t bitsPerSecond) {
  StreamDemand d;
  d.widthMbs = (p.i_width + 15) / 16;
  d.heightMbs = (p.i_height + 15) / 16;
  // The pictures never come faster than the expected rate in any second
  // (the output gate holds them to it).
  d.picturesPerSecond = int64_t(p.i_fps_num) / std::max<int64_t>(p.i_fps_den, 1);
  d.references = std::max(p.i_frame_reference, 1);
  // The rate control lets a second hold its bucket on top of the rate, and
  // a picture may cost more than it was given: twice the rate covers both,
  // in any second and as a burst the decoder holds.
  d.bitsPerSecond = d.bufferBits = int64_t(double(bitsPerSecond) * (1 + 2 * RateControl::kBufferSeconds));
  return lowestLevel(p.analyse.b_transform_8x8 ? 100 : 66, d).idc;
}

x264_param_t decimating(x264_param_t p, bool on) {
  // A refinement of a still picture is made of small coefficients (a still
  // page of text reached 48 dB a second after it appeared with decimation,
  // 50.5 without); a change in motion spends its bits better without them
  // (bench/quality.py, text scrolling at 6 Mbit/s: 66.1 dB coded in motion
  // with it, 62.2-62.8 without, and the next page at 64 dB 0.1 s after it
  // came, against 50-58).
  p.analyse.b_dct_decimate = on ? 1 : 0;
  return p;
}

x264_param_t variableRate(x264_param_t p) {
  p.b_vfr_input = 1;
  p.i_timebase_num = p.i_fps_den;
  p.i_timebase_den = p.i_fps_num;
  return p;
}

}  // namespace sp::x264
