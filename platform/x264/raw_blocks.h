#pragma once
// Small changes the session writes itself, their macroblocks raw (I_PCM),
// in place of handing them to x264: x264 walks every macroblock of the
// picture whatever changed (about 1.8 ms at 1920x1080), where a pointer's
// move or a keystroke changes a few. Raw blocks are exact, and cost 384
// bytes each; the session then writes their samples into x264's picture of
// the one coded last, which is the reference x264 predicts its next
// picture from, so that x264 and every decoder go on from the same picture.
//
// x264 extends the edges of its reference beyond the picture for motion
// vectors that point outside; that extension is made as it codes and is
// not written again, so a change that touches an edge macroblock goes to
// x264.

#include <cstdint>
#include <vector>

#include <x264.h>

#include "platform/media.h"

namespace sp::x264 {

// A raw macroblock's cost in bits: 256 luma and 128 chroma samples, and its
// type and skip run before it.
inline constexpr double kRawBlockBits = 384 * 8 + 32;
// At most this many macroblocks go raw (a pointer's old and new places, a
// few keystrokes): 50 kbit, half a frame's share of 6 Mbit/s at 60.
inline constexpr int kMaxRawBlocks = 16;

// Whether x264, opened with `p`, predicts from its reconstructed picture
// alone, so that a copy into it is all x264 needs: one reference (the
// picture just before, as every decoder has it), progressive, and no
// half-pel planes, which x264 filters from it as it codes (subme 0
// searches whole pixels only, and filters none).
bool referenceTakesRaw(const x264_param_t& p);

// Whether a change of the macroblocks marked in `mask` (of a picture
// `mbWidth` x `mbHeight` macroblocks) is written raw, when the picture may
// spend `budgetBits`.
bool writtenRaw(const std::vector<uint8_t>& mask, int mbWidth, int mbHeight, double budgetBits);

// Copies the macroblocks of `picture` marked in `mask` into `planes` (luma,
// then interleaved chroma, with their `strides`), a picture of the same
// size as x264 lays it out.
void copyBlocks(const media::PixelBuffer& picture, const std::vector<uint8_t>& mask, int mbWidth,
                uint8_t* const planes[2], const int strides[2]);

}  // namespace sp::x264
