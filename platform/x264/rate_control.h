#pragma once
// The stream's rate, kept by the session itself over x264 at a constant
// quantiser: each picture's quantiser comes from a model of its bits
// against the complexity of what changed in it, and a leaky bucket of our
// own is the buffer of record.
//
// The bucket fills at the bit rate, per second of the pictures' own times,
// up to its size, and each picture drains what it cost. A change is given
// a share of what the bucket holds: a change after a still spell finds it
// full and is coded as well as the channel allows at once; in motion the
// bucket holds about a picture's share and each picture spends that. A
// picture that overshoots leaves the bucket below empty, and the next ones
// are coded coarser until it is paid back. Any second holds at most the
// bucket's size more than the rate.
//
// The model: a picture's bits are its complexity (the sum of absolute
// differences of what it codes) times a factor over the quantiser's step,
// the factor learnt from each picture, apart for key frames and others.

#include <cstdint>

namespace sp::x264 {

class RateControl {
 public:
  // The bucket's size in seconds of the rate: with what one picture may
  // overdraw, any second holds at most 1.5 times the rate, and a full change
  // after a still spell may take most of it.
  static constexpr double kBucketSeconds = 0.4;

  // A bucket of `bucketSeconds` of `bitsPerSecond`, full at the start.
  RateControl(double bitsPerSecond, double bucketSeconds = kBucketSeconds);

  // `seconds` have gone by since the last picture.
  void elapse(double seconds);
  // The quantiser for a picture of `complexity` (key frame or not), between
  // `finest` and `coarsest`; `fresh` when it follows a still spell (it may
  // take a larger share of the bucket).
  int quantiser(double complexity, bool key, bool fresh, int finest, int coarsest) const;
  // Nothing left to spend: a change waits until the rate has paid back
  // what the bucket owes.
  bool overdrawn() const { return fill_ < 0; }
  // A picture of `complexity` cost `bits` at `qp`: the bucket drains and the
  // model learns.
  void coded(double complexity, bool key, int qp, double bits);
  // A refinement pass cost `bits`: the bucket drains, the model is left as
  // it is (a pass codes what is not sharp yet, not a change).
  void spent(double bits) { fill_ -= bits; }

  double fill() const { return fill_; }
  double size() const { return size_; }

  // The share of the bucket a change may take, in motion and after a still
  // spell.
  static constexpr double kShare = 0.5;
  static constexpr double kFreshShare = 0.8;

 private:
  static double step(int qp);  // x264's quantiser step, relative

  double rate_;
  double size_;
  double fill_;
  double factor_[2];  // bits per unit of complexity at step 1: others, key frames
};

}  // namespace sp::x264
