#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

namespace sp {

// The room in a pipe as the kernel counts it: in slots of one page each, as
// many as the pipe's size holds pages. A write first tops up the pipe's last
// slot, when the pipe is not empty and the write's bytes beyond whole pages
// (its size modulo the page) fit in what that slot's page has left; the rest
// takes a new slot for every page, the last one partly filled. So 5000-byte
// writes take three slots a pair (the second tops up the first's 904 bytes),
// and a 1 MiB pipe of 256 slots takes 170 of them whole, not the 209 its
// bytes would hold; 3000-byte writes fill 768,000 bytes of it.
//
// Kept by the pipe's only writer, which tells it each write; what the reader
// has taken it learns from the bytes still queued (FIONREAD). It never says a
// write fits that the kernel would not take whole: where it cannot know how
// the kernel laid a write out (the reader may have emptied the pipe just
// before it), it counts the layout that holds more slots. Behind a reader
// that stops, from an empty pipe on, it is exact.
class PipeSlots {
 public:
  // A pipe of `pipeBytes` (F_GETPIPE_SZ) in pages of `page` bytes. In packet
  // mode (a write end opened O_DIRECT) no write tops up another's slot.
  PipeSlots(size_t pipeBytes, size_t page, bool packets = false);

  // The reader has left `queued` bytes in the pipe: what it took frees slots.
  void reader(size_t queued);
  // Whether `bytes`, written in writes of `piece` bytes at most one after the
  // other, are all taken without waiting by the pipe as it is now.
  bool fits(size_t bytes, size_t piece) const;
  // The same for an empty pipe: false for what the pipe never holds whole.
  bool fitsEmpty(size_t bytes, size_t piece) const;
  // A write took `bytes`; `queuedAfter` bytes waited in the pipe right after.
  void wrote(size_t bytes, size_t queuedAfter);

 private:
  // New slots for a write of `bytes` after one whose last page is filled to
  // `fill` (or into an empty pipe), and the last page's fill after it.
  struct Take {
    size_t slots;
    bool tops;  // tops up the last slot
    size_t fill;
  };
  Take take(size_t bytes, bool empty, size_t fill) const;
  bool fitsFrom(size_t bytes, size_t piece, bool empty, size_t used) const;

  size_t page_;
  size_t slots_;
  bool merging_;
  uint64_t written_ = 0;       // bytes written so far
  std::deque<uint64_t> ends_;  // where in the stream each slot still held ends, oldest first
  // How far the last slot's page is filled, at most; exact_ when it is known
  // to be just that. A page_ never takes a top-up.
  size_t fill_ = 0;
  bool exact_ = true;
};

}  // namespace sp
