#pragma once
// A PipeWire stream's buffers as they pass between PipeWire's data thread
// and the stream's loop. A producer that drives the stream only when it
// sends a buffer gets one back only then, one each time: buffers kept here
// while more come would leave it none to draw into, and the screen's last
// change would never be sent. So no more are kept than the newest that
// came, the one the loop reads, and one the loop keeps while it has no
// picture to convert it into; every other buffer goes back at once, and
// one the loop is done with goes back with the next that comes.
//
// What the buffers say changed adds up, those that went back unread
// included, until the loop takes the newest: a buffer that never reached
// the stream (a gap in the producer's count) took what it changed with it,
// and everything may have changed.

#include <pipewire/stream.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media.h"

namespace sp::portal {

class BufferHandoff {
 public:
  // On the data thread, for one process call: gives back (through
  // `queue`) the buffers the loop is done with, then takes every buffer
  // `dequeue` hands out, which came at `now`; the newest is kept for the
  // loop, each one it replaces given back at once. True when one came.
  template <class Dequeue, class Queue>
  bool process(Dequeue&& dequeue, Queue&& queue, int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    for (pw_buffer* b : done_) queue(b);
    done_.clear();
    bool came = false;
    while (pw_buffer* b = dequeue()) {
      if (newest_) queue(newest_);
      newest_ = b;
      at_ = now;
      noteChanges(*b->buffer);
      came = true;
    }
    return came;
  }

  // On the loop: the newest buffer that came since it last took one (none
  // when none did), when it came, and what changed since the loop last took
  // one. A buffer kept for want of a picture goes back once a newer one is
  // taken (what it changed still counts: the newer one is read whole where
  // it changed).
  struct Arrival {
    pw_buffer* buffer = nullptr;
    int64_t at = 0;
    media::Region damaged = media::Region::none();
  };
  Arrival take();

  // The loop is done with `buffer`: it goes back with the next process
  // call (the producer gets a buffer back only then).
  void giveBack(pw_buffer* buffer);

  // The loop keeps `buffer`, which came at `at`, to read it again once a
  // picture is free.
  void keep(pw_buffer* buffer, int64_t at);
  struct Kept {
    pw_buffer* buffer;
    int64_t at;
  };
  // The buffer kept, to read now; none when none is kept.
  std::optional<Kept> takeKept();

  // PipeWire takes `buffer` away: it is forgotten wherever it waits.
  void remove(pw_buffer* buffer);

 private:
  // What `buffer` says changed, into damaged_. Under mu_.
  void noteChanges(const spa_buffer& buffer);

  std::mutex mu_;
  pw_buffer* newest_ = nullptr;  // for the loop to take
  int64_t at_ = 0;               // when it came, monotonic ns
  media::Region damaged_ = media::Region::none();  // what came since the loop last took
  std::vector<pw_buffer*> done_;  // the loop is done with these
  pw_buffer* kept_ = nullptr;     // the loop keeps it while no picture is free
  int64_t keptAt_ = 0;
  uint64_t lastSeq_ = 0;  // the producer's count of the last buffer that came
  bool counted_ = false;  // one came with a count
};

}  // namespace sp::portal
