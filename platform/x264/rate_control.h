#pragma once
// What each picture may spend, and the quantiser that spends it.
//
// A leaky bucket is the buffer of record: it fills at the bit rate as the
// pictures' own times pass, up to half a second of it, and every unit that
// goes out is taken from it. Any second of the stream thus holds at most
// one and a half seconds' worth of bits. A picture that changes the screen
// may spend the rate over the time since the last one (so after a still
// screen the first picture of a change gets most of the bucket and is
// readable at once), more or less as it holds more or less than the
// pictures lately (a picture twice as busy gets about one and a half
// times the bits), and more or less as the bucket stands above or below
// half full; never more than kShare of what the bucket holds, which a key
// frame may take, and so may a picture kNewScreen times as busy as those
// lately. In steady motion the bucket thus settles half full, which leaves
// room for a larger change and for refinement once the screen is still. A
// picture that cost more than it was given leaves the bucket short: while
// it holds less than nothing, changes wait (mustHold), and the next one is
// coded once it is paid back.
//
// The quantiser comes from a model of bits against how much the coded
// macroblocks hold (their measure, from BlockMeasures): bits = coefficient
// x measure / qscale(qp), plus a bit a coded macroblock, learnt after each
// picture, apart for each Kind. The finest quantiser whose bits fit is
// taken.

#include <cstdint>

namespace sp::x264 {

class RateControl {
 public:
  static constexpr double kBufferSeconds = 0.5;
  static constexpr double kShare = 0.75;
  static constexpr double kNewScreen = 3;
  // The level the bucket is steered to in steady motion, as a share of its
  // size.
  static constexpr double kLevel = 0.5;
  // A refinement pass codes only once the bucket holds this share of its
  // size: a few passes that each have room to spend cost less than one an
  // interval that each spends a frame's share.
  static constexpr double kPassShare = 0.5;

  // A change coded with a reference, one coded without (a key frame), and
  // a refinement pass, each with a model of its own: a pass's measure is
  // its blocks' error against the screen, exactly what it codes.
  enum class Kind { inter, intra, pass };

  // In motion (pictures this close), a change is coded at most kQpStep
  // finer than the one before it: a picture that finds the bucket fuller
  // does not spend it all at once, and the quantiser does not swing.
  static constexpr double kMotionSeconds = 0.25;
  static constexpr int kQpStep = 4;

  RateControl(int64_t bitsPerSecond, int minQp, int maxQp);

  // The pictures' clock moved on by `seconds`.
  void elapse(double seconds);

  // The bucket holds less than nothing: a change waits.
  bool mustHold() const { return fill_ < 0; }

  // The bits a picture of `measure` may spend now; a pass may spend half
  // of what the bucket holds.
  double budget(Kind kind, double measure) const;

  // The quantiser for a picture whose `blocks` coded macroblocks measure
  // `measure`.
  int quantiser(Kind kind, double measure, int blocks) const;

  // What such a picture cost at `qp`: the model learns from it, the bucket
  // pays for it.
  void coded(Kind kind, double measure, int blocks, int qp, double bits);

  // Bits spent outside the model (a picture of skipped macroblocks, or one
  // x264 coded as unchanged everywhere).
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
  double sinceCoded_ = kBufferSeconds;  // since a picture was last coded: as after a still screen at first
  double usual_ = 0;                    // what the pictures coded with a reference held lately
  const int minQp_, maxQp_;
  Model models_[3];
  int lastQp_ = 51;  // of the last change
};

}  // namespace sp::x264
