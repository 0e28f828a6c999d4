#pragma once
// Pictures in which every macroblock is skipped, written by the session
// itself: the decoder shows the picture before again, exactly, and they cost
// some 20 bytes and microseconds where x264 would walk every macroblock.
// The same with a few macroblocks written raw: a small change, exact, at
// 384 bytes a macroblock.
//
// Each such picture is a reference picture of its own (a non-reference one
// may not follow another under the picture order of a stream without
// B-frames), so it takes a frame number. x264 knows nothing of it: the frame
// numbers of its slices are written anew, each reference picture one after
// the one before, back to 0 at every IDR picture.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace sp::x264 {

class SkipPictures {
 public:
  // Over the stream that `parameterSets` (an SPS and a PPS, without length
  // prefixes) describe; none when it is one this writer cannot follow
  // (CABAC, weighted prediction, field coding, picture order counts in the
  // slices).
  static std::optional<SkipPictures> of(const std::vector<media::ParameterSet>& parameterSets);

  // Gives the slices of one picture of x264's, as length-prefixed NAL units,
  // their frame number in the stream. False when a slice cannot be read: the
  // data is then as it was.
  bool renumber(std::vector<uint8_t>& units);

  // A picture of skipped macroblocks that follows the last one, as one
  // length-prefixed NAL unit; its slice stands at quantiser `qp` (which
  // changes nothing a decoder shows). Needs a picture before it.
  std::vector<uint8_t> next(int qp);

  // A picture that follows the last one with the macroblocks marked in
  // `mask` (one flag a macroblock, in raster order) written raw (I_PCM:
  // their samples as they are, exact in any decoder) from `picture`, and
  // every other one skipped. `picture` is as large as the stream's
  // pictures.
  std::vector<uint8_t> next(int qp, const media::PixelBuffer& picture, const std::vector<uint8_t>& mask);

  // Whether raw macroblocks decode exactly as written: only where the
  // slices can turn deblocking off (a decoder would otherwise filter the
  // edges between raw and skipped blocks).
  bool rawExact() const { return deblockingControl_; }

  // Whether a picture came before (an IDR picture started the stream).
  bool started() const { return started_; }

 private:
  uint32_t log2MaxFrameNum_ = 4;
  uint32_t ppsId_ = 0;
  int32_t picInitQp_ = 26;
  bool deblockingControl_ = false;
  uint32_t macroblocks_ = 0;
  uint32_t widthMbs_ = 0;
  uint32_t frameNum_ = 0;  // the last reference picture's
  bool started_ = false;
};

}  // namespace sp::x264
