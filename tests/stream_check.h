#pragma once
// The rules of an H.264 Annex-B stream as the tool writes it, checked unit
// by unit: a parser of its own, apart from the tool's, so that a fault in
// what the tool writes or rewrites is not read back the same wrong way.

#include <optional>
#include <string>
#include <vector>

namespace sp::test {

struct StreamCheck {
  std::vector<std::string> faults;  // each rule broken, with where
  int pictures = 0;                 // access units
  int idrs = 0;
  int profileIdc = 0, levelIdc = 0;
  bool constraintSet3 = false;
  int widthMbs = 0, heightMbs = 0;
  int log2MaxFrameNum = 0;
  // With times: the most bits and pictures in any second, and the largest
  // access unit, in bits.
  double mostBitsInASecond = 0, largestUnitBits = 0;
  int mostPicturesInASecond = 0;

  bool ok() const { return faults.empty(); }
  // The first faults, one a line.
  std::string summary(size_t most = 8) const;
};

// Checks `stream`:
// - Annex-B framing: four-byte start codes only, no empty unit, no unit
//   that ends in a zero byte, emulation prevention in every unit (no
//   00 00 00, 00 00 01 or 00 00 02 inside one, no 00 00 03 before a byte
//   above 3), forbidden_zero_bit clear;
// - an access unit delimiter (09 F0) opening every access unit, which
//   holds one picture after its parameter sets; an SPS and a PPS in front
//   of every IDR picture, and an IDR picture first;
// - the slices of a picture alike (frame number, parameter set, IDR or not,
//   idr_pic_id), first_mb_in_slice rising from 0, quantisers within 0-51;
// - frame_num: 0 at an IDR picture, else one after the last reference
//   picture's, modulo MaxFrameNum;
// - idr_pic_id apart in two IDR pictures in a row;
// - picture order type 2: no two non-reference pictures in a row;
// - a P slice of skipped macroblocks alone (CAVLC) ending where the picture
//   or the next slice begins, and no skip run past the picture's end;
// - Constrained Baseline's tools where the SPS says so (CAVLC, no weighted
//   prediction, no B slices);
// - the level of the SPS against the picture's size and, with `times` (one
//   time in seconds an access unit), against the pictures and bits of every
//   second and the largest unit.
StreamCheck checkStream(const std::string& stream, const std::vector<double>& times = {});

}  // namespace sp::test
