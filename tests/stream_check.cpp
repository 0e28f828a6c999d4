/*
 * Reads an H.264 byte stream as a decoder would, down to the slice headers, and gathers what
 * breaks the rules as a list of faults. The stream is first cut into NAL units, which are then
 * taken in order: parameter sets go into maps by id, and slice headers are parsed with the sets
 * they name, so an SPS must come before its PPS and both before the slice. Slices pile up until
 * the next delimiter or the end of the stream, when the picture is judged as a whole. Last, the
 * sizes and rates measured on the way are held against the level the stream declares.
 */
#include "tests/stream_check.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>

#include "platform/x264/levels.h"

namespace sp::test {

namespace {

// Bits of one RBSP, most significant first. Reading past the end leaves
// `ok` false and reads zeros.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> rbsp) : d_(std::move(rbsp)) {
    // The stop bit: the last one in the payload.
    stop_ = 0;
    // Zero bytes at the end are passed over. If the last nonzero byte is 0xA0 at index 2, ctz
    // gives 5 and stop_ becomes 16 + 7 - 5 = 18. A payload of zeros only leaves stop_ at 0, so
    // more() is false.
    for (size_t i = d_.size(); i-- > 0;) {
      if (!d_[i]) continue;
      stop_ = i * 8 + 7 - size_t(__builtin_ctz(d_[i]));
      break;
    }
  }
  // Once false it stays false, so a caller can read a whole header and test it once at the end.
  // Loops whose length comes from the data must test it on each turn.
  bool ok = true;
  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= d_.size() * 8) {
        ok = false;
        return 0;
      }
      v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  // Exp-Golomb code: count the zeros before the first 1, then read as many bits again. 00101 has
  // two zeros and then 01, so it gives 4 - 1 + 1 = 4. More than 31 zeros is refused, which keeps
  // the result within 32 bits.
  uint32_t ue() {
    int zeros = 0;
    while (u(1) == 0) {
      if (!ok || ++zeros > 31) {
        ok = false;
        return 0;
      }
    }
    return uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
  }
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2: odd codes are positive, even ones zero or negative.
  int32_t se() {
    const uint32_t k = ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  // more_rbsp_data(): bits before the stop bit.
  bool more() const { return pos_ < stop_; }

 private:
  std::vector<uint8_t> d_;
  size_t pos_ = 0, stop_ = 0;
};

// What later parsing needs from an SPS: the widths of slice header fields, which optional fields
// are present, and the picture size. heightMbs counts macroblock rows of a whole frame, also when
// the stream allows fields.
struct Sps {
  int profile = 0, level = 0;
  bool cs1 = false, cs3 = false;
  bool separateColourPlanes = false;
  int log2MaxFrameNum = 4, pocType = 0, log2MaxPocLsb = 4;
  bool deltaPocAlwaysZero = false;
  int refFrames = 0;
  bool gapsAllowed = false;
  int widthMbs = 0, heightMbs = 0;
  bool frameMbsOnly = true;
};

struct Pps {
  int sps = 0;
  bool cabac = false, bottomFieldPicOrder = false, weighted = false, redundantPicCnt = false, deblockingControl = false;
  int weightedBipred = 0, picInitQp = 26, sliceGroups = 0;
};

struct Slice {
  int type = 0;  // nal_unit_type
  int refIdc = 0;
  uint32_t firstMb = 0;
  int sliceType = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t pps = 0;
  uint32_t frameNum = 0;
  uint32_t idrPicId = 0;
  bool allSkip = false;  // P, CAVLC, skipped macroblocks only
  uint32_t skipRun = 0;
};

// The profile_idc values whose SPS carries chroma format, bit depths and scaling lists. A profile
// missing here would have every SPS field after its id read from the wrong place.
bool highProfile(int p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Only the position in the bits matters here, not the list. Once next is 0 the rest of the list
// repeats the last value and has no bits: from 8, a delta of -8 gives 256 % 256 = 0 and ends the
// reading.
void skipScalingList(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + b.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

class Checker {
 public:
  Checker(const std::string& s, const std::vector<double>& times) : s_(s), times_(times) {}

  // A delimiter closes the picture before it, so the last picture needs an endUnit() of its own.
  // The limit of 64 is tested between units, so the list can end up somewhat longer.
  StreamCheck run() {
    split();
    for (size_t i = 0; i < units_.size() && r_.faults.size() < 64; ++i) unit(i);
    endUnit();
    levels();
    return r_;
  }

 private:
  struct Unit {
    size_t at, size;  // the NAL unit's bytes, behind its start code
  };

  // The number counts from 0. unit() calls endUnit() before it raises the picture count, so faults
  // found when a picture closes still carry that picture's number.
  void fault(const std::string& what) {
    std::ostringstream o;
    o << "access unit " << (r_.pictures - 1) << ": " << what;
    r_.faults.push_back(o.str());
  }

  uint8_t byte(size_t i) const { return uint8_t(s_[i]); }

  // For 00 00 00 01 09 F0 00 00 00 01, the codes are at 1 and 7. The first unit begins at 4 and
  // ends at 6, after giving up the next code's leading zero, and counts 6 bytes with its start
  // code. The opening check puts the first code at 1, so codes[k] - 1 cannot fall below 0.
  void split() {
    if (s_.size() < 4 || s_.compare(0, 4, std::string("\0\0\0\1", 4)) != 0) {
      r_.faults.push_back("the stream does not open with a four-byte start code");
      return;
    }
    std::vector<size_t> codes;  // where each start code's 00 00 01 is
    for (size_t i = 0; i + 2 < s_.size(); ++i) {
      if (byte(i) || byte(i + 1) || byte(i + 2) != 1) continue;
      if (i == 0 || byte(i - 1) != 0) r_.faults.push_back("a three-byte start code at byte " + std::to_string(i));
      codes.push_back(i);
      i += 2;
    }
    for (size_t k = 0; k < codes.size(); ++k) {
      const size_t begin = codes[k] + 3;
      size_t end = k + 1 < codes.size() ? codes[k + 1] : s_.size();
      // Just one zero belongs to the next start code. A second one stays in the unit, where
      // framing() reports it.
      if (k + 1 < codes.size() && end > begin && byte(end - 1) == 0) --end;  // the next code's leading zero
      units_.push_back({begin, end > begin ? end - begin : 0});
      unitBytes_.push_back((k + 1 < codes.size() ? codes[k + 1] - 1 : s_.size()) - (codes[k] - 1));
    }
  }

  // Starts behind the header byte and drops each 03 that follows two zeros: 00 00 03 01 becomes 00
  // 00 01. The count starts again after a dropped byte, so the next two zeros can be followed by
  // another.
  std::vector<uint8_t> rbsp(const Unit& u) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 1; i < u.size; ++i) {
      const uint8_t b = byte(u.at + i);
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      out.push_back(b);
    }
    return out;
  }

  void framing(const Unit& u) {
    if (u.size == 0) return fault("an empty NAL unit");
    if (byte(u.at + u.size - 1) == 0) fault("a NAL unit that ends in a zero byte (it reads as part of the start code)");
    if (byte(u.at) & 0x80) fault("forbidden_zero_bit set");
    for (size_t i = 0; i + 2 < u.size; ++i) {
      if (byte(u.at + i) || byte(u.at + i + 1)) continue;
      const uint8_t c = byte(u.at + i + 2);
      // One such fault is enough for a unit; the return keeps a badly escaped one from filling the
      // list.
      if (c <= 2) {
        fault("00 00 0" + std::to_string(c) + " inside a NAL unit of type " + std::to_string(byte(u.at) & 0x1f) +
              " (an emulation prevention byte missing)");
        return;
      }
      if (c == 3 && i + 3 < u.size && byte(u.at + i + 3) > 3)
        fault("00 00 03 before a byte above 3 (data's own 03 without its emulation prevention byte)");
      if (c == 3) i += 2;
    }
  }

  // A delimiter opens a new access unit and closes the one before. Its own bits count toward the
  // new one, since the new entry in auBits_ is pushed before the bits are added.
  void unit(size_t index) {
    const Unit& u = units_[index];
    const int type = u.size ? byte(u.at) & 0x1f : -1;
    if (type == 9) {
      endUnit();
      ++r_.pictures;
      auBits_.push_back(0);
      if (u.size != 2 || byte(u.at) != 0x09 || byte(u.at + 1) != 0xF0) fault("a delimiter other than 09 F0");
    } else if (r_.pictures == 0) {
      // Without a delimiter an access unit is opened all the same, because auBits_.back() below
      // needs an entry and fault() a picture to number.
      r_.pictures = 1;
      auBits_.push_back(0);
      fault("the stream does not open with an access unit delimiter");
    }
    auBits_.back() += double(unitBytes_[index]) * 8;
    framing(u);
    if (u.size < 2) return;
    switch (type) {
      case 9: break;
      case 7:
        if (!slices_.empty()) fault("an SPS after the picture's slices");
        sps(u);
        seenSps_ = true;
        break;
      case 8:
        if (!slices_.empty()) fault("a PPS after the picture's slices");
        pps(u);
        seenPps_ = true;
        break;
      case 6: case 12:
        if (!slices_.empty()) fault("a unit of type " + std::to_string(type) + " after the picture's slices");
        break;
      case 1: case 5: slice(u); break;
      default: fault("a NAL unit of type " + std::to_string(type));
    }
  }

  void sps(const Unit& u) {
    Bits b(rbsp(u));
    Sps s;
    s.profile = int(b.u(8));
    const uint32_t flags = b.u(8);
    s.cs1 = flags & 0x40;
    s.cs3 = flags & 0x10;
    s.level = int(b.u(8));
    const uint32_t id = b.ue();
    if (highProfile(s.profile)) {
      const uint32_t chroma = b.ue();
      if (chroma == 3) s.separateColourPlanes = b.u(1);
      b.ue();
      b.ue();
      b.u(1);
      // Twelve lists for 4:4:4, else eight; the first six have 16 entries and the others 64. A
      // list whose flag is 0 has no bits to skip.
      if (b.u(1))
        for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i)
          if (b.u(1)) skipScalingList(b, i < 6 ? 16 : 64);
    }
    s.log2MaxFrameNum = int(b.ue()) + 4;
    s.pocType = int(b.ue());
    if (s.pocType == 0) {
      s.log2MaxPocLsb = int(b.ue()) + 4;
    } else if (s.pocType == 1) {
      s.deltaPocAlwaysZero = b.u(1);
      b.se();
      b.se();
      // The count comes from the stream and may be huge in a broken one; testing b.ok ends the
      // loop where the data ends.
      for (uint32_t n = b.ue(), i = 0; i < n && b.ok; ++i) b.se();
    }
    s.refFrames = int(b.ue());
    s.gapsAllowed = b.u(1);
    s.widthMbs = int(b.ue()) + 1;
    s.heightMbs = int(b.ue()) + 1;
    s.frameMbsOnly = b.u(1);
    // Nothing is stored before this test, so a broken SPS leaves an earlier one with the same id
    // in place.
    if (!b.ok || id > 31 || s.log2MaxFrameNum > 16 || s.pocType > 2) return fault("an SPS that does not parse");
    // Where fields are allowed, the height is coded in units of two macroblock rows: 34 stands for
    // 68.
    if (!s.frameMbsOnly) s.heightMbs *= 2;
    sps_[id] = s;
    r_.profileIdc = s.profile;
    r_.levelIdc = s.level;
    r_.constraintSet3 = s.cs3;
    r_.widthMbs = s.widthMbs;
    r_.heightMbs = s.heightMbs;
    r_.log2MaxFrameNum = s.log2MaxFrameNum;
  }

  void pps(const Unit& u) {
    Bits b(rbsp(u));
    Pps p;
    const uint32_t id = b.ue();
    p.sps = int(b.ue());
    p.cabac = b.u(1);
    p.bottomFieldPicOrder = b.u(1);
    p.sliceGroups = int(b.ue());
    b.ue();
    b.ue();
    p.weighted = b.u(1);
    p.weightedBipred = int(b.u(2));
    p.picInitQp = 26 + b.se();
    b.se();
    b.se();
    p.deblockingControl = b.u(1);
    b.u(1);
    p.redundantPicCnt = b.u(1);
    if (!b.ok || id > 255) return fault("a PPS that does not parse");
    // Tested before the lookup because operator[] on a map would add an empty SPS under that id.
    // It also lets slice() look up the SPS of any stored PPS without asking again.
    if (!sps_.count(uint32_t(p.sps))) return fault("a PPS of an SPS not seen");
    const Sps& s = sps_[uint32_t(p.sps)];
    if (s.profile == 66 && (p.cabac || p.weighted || p.sliceGroups || p.redundantPicCnt))
      fault("a Baseline PPS with CABAC, weighted prediction, slice groups or redundant pictures");
    pps_[id] = p;
  }

  void slice(const Unit& u) {
    Bits b(rbsp(u));
    Slice sl;
    sl.type = byte(u.at) & 0x1f;
    sl.refIdc = (byte(u.at) >> 5) & 3;
    sl.firstMb = b.ue();
    sl.sliceType = int(b.ue() % 5);
    sl.pps = b.ue();
    if (!pps_.count(sl.pps)) return fault("a slice of a PPS not seen");
    const Pps& p = pps_[sl.pps];
    const Sps& s = sps_[uint32_t(p.sps)];
    if (s.separateColourPlanes) b.u(2);
    sl.frameNum = b.u(s.log2MaxFrameNum);
    bool field = false;
    // The second bit, top or bottom field, is there only if the first says this is a field.
    if (!s.frameMbsOnly && (field = b.u(1))) b.u(1);
    if (sl.type == 5) sl.idrPicId = b.ue();
    if (s.pocType == 0) {
      b.u(s.log2MaxPocLsb);
      if (p.bottomFieldPicOrder && !field) b.se();
    } else if (s.pocType == 1 && !s.deltaPocAlwaysZero) {
      b.se();
      if (p.bottomFieldPicOrder && !field) b.se();
    }
    if (p.redundantPicCnt) b.ue();
    const bool pSlice = sl.sliceType == 0 || sl.sliceType == 3, bSlice = sl.sliceType == 1;
    if (s.profile == 66 && (bSlice || sl.sliceType >= 3)) fault("a B, SP or SI slice in a Baseline stream");
    if (sl.type == 5 && sl.sliceType != 2 && sl.sliceType != 4) fault("an IDR slice that is not intra");
    if (bSlice) b.u(1);
    if (pSlice || bSlice) {
      if (b.u(1)) {
        b.ue();
        if (bSlice) b.ue();
      }
    }
    for (int list = 0; list < (bSlice ? 2 : sl.sliceType == 2 || sl.sliceType == 4 ? 0 : 1); ++list) {
      if (!b.u(1)) continue;
      // Past the end ue() gives 0, which is not the closing 3, so without b.ok this loop would not
      // end.
      for (uint32_t idc = 0; (idc = b.ue()) != 3 && b.ok;) {
        if (idc > 5) return fault("a slice header that does not parse");
        b.ue();
      }
    }
    // The weight table is not parsed. Where one follows, the rest of the header is left unread:
    // the quantiser goes unchecked and allSkip stays false.
    const bool parsedOn = !((p.weighted && pSlice) || (p.weightedBipred == 1 && bSlice));
    if (parsedOn) {
      if (sl.refIdc) {
        if (sl.type == 5) {
          b.u(1);
          b.u(1);
        } else if (b.u(1)) {
          // Reference marking commands up to a 0. The number of operands depends on the command: 3
          // has two, 5 has none, the others one.
          for (uint32_t op = 0; (op = b.ue()) != 0 && b.ok;) {
            if (op > 6) return fault("a slice header that does not parse");
            if (op == 1 || op == 3) b.ue();
            if (op == 2) b.ue();
            if (op == 3 || op == 6) b.ue();
            if (op == 4) b.ue();
          }
        }
      }
      if (p.cabac && sl.sliceType != 2 && sl.sliceType != 4) b.ue();
      const int qp = p.picInitQp + b.se();
      if (qp < 0 || qp > 51) fault("a slice quantiser of " + std::to_string(qp));
      if (sl.sliceType == 3 || sl.sliceType == 4) {
        if (sl.sliceType == 3) b.u(1);
        b.se();
      }
      if (p.deblockingControl && b.ue() != 1) {
        b.se();
        b.se();
      }
      // In CAVLC the data of a P slice opens with a run of skipped macroblocks. If nothing but the
      // stop bit follows, the slice holds only that run, and endUnit() can check where it ends.
      if (pSlice && !p.cabac) {
        sl.skipRun = b.ue();
        const uint32_t total = uint32_t(s.widthMbs * s.heightMbs);
        // Added in 64 bits, since a run near 2^32 would wrap round and look small.
        if (uint64_t(sl.firstMb) + sl.skipRun > total) fault("a skip run past the picture's end");
        sl.allSkip = b.ok && !b.more();
      }
    }
    if (!b.ok) return fault("a slice header that does not parse");
    if (sl.firstMb >= uint32_t(s.widthMbs * s.heightMbs)) fault("first_mb_in_slice past the picture's end");
    slices_.push_back(sl);
  }

  // The picture of the access unit that ends here.
  void endUnit() {
    if (r_.pictures == 0) return;
    if (slices_.empty()) {
      fault("an access unit without a picture");
      return;
    }
    const Slice& first = slices_.front();
    if (!pps_.count(first.pps)) return;
    const Pps& p = pps_[first.pps];
    const Sps& s = sps_[uint32_t(p.sps)];
    const uint32_t total = uint32_t(s.widthMbs * s.heightMbs);
    const bool idr = first.type == 5;
    if (first.firstMb != 0) fault("a picture whose first slice does not begin at macroblock 0");
    for (size_t i = 0; i < slices_.size(); ++i) {
      const Slice& sl = slices_[i];
      if (sl.type != first.type || bool(sl.refIdc) != bool(first.refIdc) || sl.pps != first.pps ||
          sl.frameNum != first.frameNum || sl.idrPicId != first.idrPicId) {
        fault("slices of one picture that differ in their NAL type, reference, PPS, frame_num or idr_pic_id");
      }
      // Each slice should reach to where the next begins, the last to the picture's end. With 60
      // macroblocks and slices at 0 and 30, a first slice of skips only must have a run of 30.
      const uint32_t next = i + 1 < slices_.size() ? slices_[i + 1].firstMb : total;
      if (i + 1 < slices_.size() && next <= sl.firstMb) fault("first_mb_in_slice not rising (or a second picture)");
      if (sl.allSkip && sl.firstMb + sl.skipRun != next)
        fault("a slice of skipped macroblocks " + std::to_string(sl.firstMb) + "+" + std::to_string(sl.skipRun) +
              " that ends at neither the next slice (" + std::to_string(next) + ") nor the picture's end");
    }
    if (idr) {
      ++r_.idrs;
      // The flags cover this access unit only, so each IDR picture needs both sets repeated in
      // front of it.
      if (!(seenSps_ && seenPps_)) fault("an IDR picture without an SPS and a PPS in front of it");
      if (first.frameNum != 0) fault("an IDR picture with frame_num " + std::to_string(first.frameNum));
      if (lastWasIdr_ && first.idrPicId == lastIdrPicId_) fault("two IDR pictures in a row with one idr_pic_id");
      lastIdrPicId_ = first.idrPicId;
      prevRefFrameNum_ = 0;
      started_ = true;
    } else if (!started_) {
      fault("a picture before the first IDR picture");
    } else if (!s.gapsAllowed) {
      // frame_num goes up by one from the last reference picture and wraps: with 4 bits, 0 follows
      // 15.
      const uint32_t expected = (prevRefFrameNum_ + 1) % (1u << s.log2MaxFrameNum);
      if (first.frameNum != expected)
        fault("frame_num " + std::to_string(first.frameNum) + " where " + std::to_string(expected) + " comes next");
    }
    // Pictures not used for reference do not move the count. After reference picture 3, such a
    // picture has 4, and the picture after it has 4 again.
    if (!idr && first.refIdc) prevRefFrameNum_ = first.frameNum;
    if (s.pocType == 2 && !first.refIdc && lastWasNonRef_) fault("two non-reference pictures in a row (picture order 2)");
    lastWasNonRef_ = !first.refIdc;
    lastWasIdr_ = idr;
    // unit() takes an empty list to mean that parameter sets may still come, so this must happen
    // before the next access unit's units are read.
    slices_.clear();
    seenSps_ = seenPps_ = false;
  }

  void levels() {
    if (!r_.levelIdc) return;
    // Below profile 100, constraint_set3 tells level 1b from 1.1, which share level_idc 11. The
    // higher profiles use the flag for something else, so it is left out there.
    const auto level = x264::levelOf(r_.levelIdc, r_.constraintSet3 && r_.profileIdc < 100);
    if (!level) {
      r_.faults.push_back("level_idc " + std::to_string(r_.levelIdc) + " names no level");
      return;
    }
    x264::StreamDemand d;
    d.widthMbs = r_.widthMbs;
    d.heightMbs = r_.heightMbs;
    for (double bits : auBits_) r_.largestUnitBits = std::max(r_.largestUnitBits, bits);
    if (!times_.empty()) {
      if (times_.size() != auBits_.size()) {
        r_.faults.push_back(std::to_string(times_.size()) + " times for " + std::to_string(auBits_.size()) +
                            " access units");
        return;
      }
      // A one-second window starts at each picture and leaves out its end: with times 0, 0.5 and
      // 1.0 the first window holds two pictures. The inner loop stops at the first time outside,
      // so the times must not go backwards.
      for (size_t i = 0; i < times_.size(); ++i) {
        double bits = 0;
        int pictures = 0;
        for (size_t j = i; j < times_.size() && times_[j] < times_[i] + 1; ++j, ++pictures) bits += auBits_[j];
        r_.mostBitsInASecond = std::max(r_.mostBitsInASecond, bits);
        r_.mostPicturesInASecond = std::max(r_.mostPicturesInASecond, pictures);
      }
      d.picturesPerSecond = r_.mostPicturesInASecond;
      d.bitsPerSecond = int64_t(r_.mostBitsInASecond);
    }
    // The buffer has to hold at least the largest single access unit. This is checked even when no
    // times were given.
    d.bufferBits = int64_t(r_.largestUnitBits);
    if (!x264::covers(*level, r_.profileIdc, d)) {
      std::ostringstream o;
      o << "level_idc " << r_.levelIdc << " does not cover " << d.widthMbs << "x" << d.heightMbs << " macroblocks, "
        << d.picturesPerSecond << " pictures and " << d.bitsPerSecond << " bits in a second, a unit of "
        << d.bufferBits << " bits (the level allows " << level->maxMbps << " macroblocks a second, "
        << x264::maxBitsPerSecond(*level, r_.profileIdc) << " bits a second, a buffer of "
        << x264::maxBufferBits(*level, r_.profileIdc) << ")";
      r_.faults.push_back(o.str());
    }
  }

  // References, not copies: the stream and the times must outlive the checker.
  const std::string& s_;
  const std::vector<double>& times_;
  StreamCheck r_;
  std::vector<Unit> units_;
  std::vector<size_t> unitBytes_;  // each unit with its start code
  std::vector<double> auBits_;     // each access unit's
  std::map<uint32_t, Sps> sps_;
  std::map<uint32_t, Pps> pps_;
  std::vector<Slice> slices_;  // of the access unit under way
  bool seenSps_ = false, seenPps_ = false;  // in it
  bool started_ = false;
  uint32_t prevRefFrameNum_ = 0;
  bool lastWasNonRef_ = false, lastWasIdr_ = false;
  uint32_t lastIdrPicId_ = 0;
};

}  // namespace

// Keeps a test's failure message short: with three faults and a `most` of 2, it gives two lines
// and then "... and 1 more".
std::string StreamCheck::summary(size_t most) const {
  std::string s;
  for (size_t i = 0; i < faults.size() && i < most; ++i) s += faults[i] + "\n";
  if (faults.size() > most) s += "... and " + std::to_string(faults.size() - most) + " more\n";
  return s;
}

// A new Checker for each call, since its state belongs to one stream. With no times, the rates per
// second are not measured.
StreamCheck checkStream(const std::string& stream, const std::vector<double>& times) {
  return Checker(stream, times).run();
}

}  // namespace sp::test
