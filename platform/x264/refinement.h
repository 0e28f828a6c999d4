#pragma once
// How far the picture coded last is from its source, macroblock by
// macroblock, and which of them the next refinement pass codes at which
// quantiser.
//
// Each macroblock stands at the quantiser of its latest coding. A pass
// codes only the macroblocks that are not sharp yet (the others are told to
// x264 as unchanged), all at one quantiser, never coarser than the one a
// macroblock it codes stands at. After a pass, each macroblock it coded is
// measured against its source (the squared error of its luma):
// - it stands further from its source than a coding at the quantiser
//   leaves (kCodedFactor times the error of uniform quantisation at its
//   step): the pass fell short of it, so the next pass tries the same
//   quantiser again; the same when it improved (by a twentieth or more; at
//   the floor, at all);
// - it did not improve, and stands as a coding at its quantiser leaves: it
//   is done at that quantiser, and the next pass codes it kStep finer;
// - done at the floor, or within a hair of its source: it is sharp.
// A macroblock that changes starts over at the quantiser the rate control
// gave it; its first pass is kStep finer. One the rate control coded at the
// floor is sharp at once: no pass could code it finer.

#include <cstdint>
#include <optional>
#include <vector>

namespace sp::x264 {

class Refinement {
 public:
  static constexpr int kStep = 6;
  // A macroblock this close to its source is sharp: two pixels a level off.
  static constexpr uint32_t kSharpError = 2;
  static constexpr double kCodedFactor = 8;

  Refinement(int macroblocks, int floorQp) : blocks_(size_t(macroblocks)), floor_(floorQp) {}

  // A picture coded by the rate control at `qp`: the macroblocks marked in
  // `changed` start over there. `error` is the squared error of each
  // macroblock now (only those changed are read).
  void coded(const std::vector<uint8_t>& changed, int qp, const std::vector<uint32_t>& error);

  // The next pass: its quantiser, and the macroblocks it codes. None when
  // every macroblock is sharp.
  struct Pass {
    int qp = 51;
    std::vector<uint8_t> coded;  // one flag a macroblock
  };
  std::optional<Pass> next() const;

  // After `pass`: the squared error of each macroblock (only those it coded
  // are read).
  void refined(const Pass& pass, const std::vector<uint32_t>& error);

  bool sharp() const;

 private:
  enum class State : uint8_t { fresh, improving, done, sharp };
  struct Block {
    uint8_t qp = 51;
    State state = State::sharp;  // nothing coded yet: nothing to refine
    uint32_t error = 0;
  };
  // The quantiser the next pass would code `b` at; none when it is sharp.
  std::optional<int> target(const Block& b) const;

  std::vector<Block> blocks_;
  int floor_;
};

}  // namespace sp::x264
