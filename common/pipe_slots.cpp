#include "common/pipe_slots.h"

#include <algorithm>

namespace sp {

PipeSlots::PipeSlots(size_t pipeBytes, size_t page, bool packets)
    : page_(page), slots_(pipeBytes / page), merging_(!packets) {}

PipeSlots::Take PipeSlots::take(size_t bytes, bool empty, size_t fill) const {
  size_t tail = bytes % page_;  // the bytes beyond whole pages
  bool tops = merging_ && !empty && tail > 0 && fill + tail <= page_;
  size_t fresh = bytes - (tops ? tail : 0);
  size_t slots = (fresh + page_ - 1) / page_;
  if (fresh == 0) return {slots, tops, fill + tail};
  return {slots, tops, tail > 0 && !tops ? tail : page_};
}

bool PipeSlots::fitsFrom(size_t bytes, size_t piece, bool empty, size_t used) const {
  // Should the reader empty the pipe between two pieces, the rest takes
  // fresh slots, but then all of them are free: fitsEmpty has counted it.
  size_t fill = fill_;
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(piece, left);
    Take t = take(n, empty, fill);
    used += t.slots;
    if (used > slots_) return false;
    fill = t.fill;
    empty = false;
    left -= n;
  }
  return true;
}

bool PipeSlots::fits(size_t bytes, size_t piece) const {
  return fitsFrom(bytes, piece, ends_.empty(), ends_.size());
}

bool PipeSlots::fitsEmpty(size_t bytes, size_t piece) const { return fitsFrom(bytes, piece, true, 0); }

void PipeSlots::reader(size_t queued) {
  uint64_t taken = written_ - std::min<uint64_t>(queued, written_);
  while (!ends_.empty() && ends_.front() <= taken) ends_.pop_front();
  if (ends_.empty()) exact_ = true;  // the next write starts a fresh page
}

void PipeSlots::wrote(size_t bytes, size_t queuedAfter) {
  if (bytes == 0) return;
  uint64_t at = written_;
  written_ += bytes;
  Take t = take(bytes, ends_.empty(), fill_);
  // Bytes from before this write still waited after it, so the pipe was not
  // empty when it took it: the kernel topped the last slot up as counted
  // (its page is filled no further than fill_ says). Otherwise the reader may
  // have emptied the pipe first, and the write took fresh slots; those are
  // counted, which hold as many slots as the top-up would, or more, for any
  // part of the write the reader has yet to take.
  bool sure = queuedAfter > bytes;
  size_t tail = bytes % page_;
  uint64_t from = at;
  if (t.tops && sure) {
    from = at + tail;
    ends_.back() = from;
  }
  for (uint64_t end = from + page_; end < written_; end += page_) ends_.push_back(end);
  if (from < written_) ends_.push_back(written_);
  if (t.tops) {
    // Either way the last page is filled no further than a top-up fills it.
    exact_ = sure && (exact_ || t.slots > 0);
    fill_ = t.fill;
  } else if (tail == 0 || !merging_ || exact_) {
    // A write of whole pages tops nothing up; and with the last page's fill
    // known, the kernel saw the same as we do.
    fill_ = t.fill;
    exact_ = true;
  } else {
    // The last page may be filled less than counted, and the kernel may have
    // topped it up where we did not: then the write ends a full page.
    fill_ = page_;
    exact_ = false;
  }
}

}  // namespace sp
