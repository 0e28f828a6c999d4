#pragma once
// What each picture may spend, and the quantiser that spends it.
//
// A leaky bucket is the buffer of record: it fills at the bit rate as the
// pictures' own times pass, up to half a second of it, and every unit that
// goes out is taken from it. Any second of the stream thus holds at most
// one and a half seconds' worth of bits. A picture may spend kShare of what
// the bucket holds when it comes: after a still screen, the first picture
// of a change gets most of half a second's bits and is readable at once;
// in steady motion the bucket settles where each picture gets the rate's
// share of a frame. A picture that cost more than it was given leaves the
// bucket short, and the next ones are coded coarser until it is paid back.
//
// The quantiser comes from a model of bits against how much the coded
// macroblocks hold (their measure, from BlockMeasures): bits = coefficient
// x measure / qscale(qp), plus a few bits a coded macroblock, learnt
// after each picture, apart for pictures coded with a reference and
// without one. The finest quantiser whose bits fit is taken.

#include <cstdint>

namespace sp::x264 {

class RateControl {
 public:
  static constexpr double kBufferSeconds = 0.5;
  static constexpr double kShare = 0.75;
  // A refinement pass codes only once the bucket holds this share of its
  // size: a few passes that each have room to spend cost less than one an
  // interval that each spends a frame's share.
  static constexpr double kPassShare = 0.5;

  enum class Kind { inter, intra };

  RateControl(int64_t bitsPerSecond, int minQp, int maxQp);

  // The pictures' clock moved on by `seconds`.
  void elapse(double seconds);

  // The quantiser for a picture whose `blocks` coded macroblocks measure
  // `measure`.
  int quantiser(Kind kind, double measure, int blocks) const;

  // What such a picture cost at `qp`: the model learns from it, the bucket
  // pays for it.
  void coded(Kind kind, double measure, int blocks, int qp, double bits);

  // Bits spent outside the model (a refinement pass, a picture of skipped
  // macroblocks).
  void spent(double bits) { fill_ -= bits; }

  bool roomForPass() const { return fill_ >= kPassShare * size_; }

  double fill() const { return fill_; }
  double size() const { return size_; }

  // The bits the model expects of such a picture at `qp`.
  double predict(Kind kind, double measure, int blocks, int qp) const;

 private:
  struct Model {
    double coefficient;
    bool learnt = false;
  };

  const double rate_;
  const double size_;
  double fill_;
  const int minQp_, maxQp_;
  Model models_[2];
};

}  // namespace sp::x264
