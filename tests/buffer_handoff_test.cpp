// A PipeWire stream's buffers between the data thread and the stream's
// loop: which go back to the producer and when, the one kept while no
// picture is free, and what they say changed, a gap in their count
// included.

#include <gtest/gtest.h>
#include <spa/buffer/meta.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/portal/buffer_handoff.h"

using namespace sp;
using namespace sp::portal;

namespace {

// A producer's buffer as PipeWire hands it out: its place in the
// producer's count (none: no header meta) and the one rectangle it says
// changed (none: no damage meta, so everything).
struct Buffer {
  explicit Buffer(std::optional<uint64_t> seq = std::nullopt,
                  std::optional<media::PixelRect> damaged = media::PixelRect{0, 0, 16, 16}) {
    if (seq) {
      header.seq = *seq;
      metas[buffer.n_metas++] = {SPA_META_Header, sizeof header, &header};
    }
    if (damaged) {
      region[0].region = SPA_REGION(damaged->x, damaged->y, uint32_t(damaged->width), uint32_t(damaged->height));
      metas[buffer.n_metas++] = {SPA_META_VideoDamage, sizeof region, region};
    }
    buffer.metas = metas;
    pw.buffer = &buffer;
  }
  Buffer(const Buffer&) = delete;  // PipeWire's structures point into it
  spa_meta_header header{};
  spa_meta_region region[2]{};  // the second left empty: the list ends there
  spa_meta metas[2]{};
  spa_buffer buffer{};
  pw_buffer pw{};
};

// PipeWire's side: the buffers the producer has sent that wait to be
// dequeued, and those queued back to it, in order.
struct Producer {
  BufferHandoff handoff;
  std::deque<pw_buffer*> sent;
  std::vector<pw_buffer*> back;
  // One process call at `now` that finds `buffers` sent.
  bool process(std::vector<Buffer*> buffers = {}, int64_t now = 0) {
    for (Buffer* b : buffers) sent.push_back(&b->pw);
    return handoff.process(
        [&]() -> pw_buffer* {
          if (sent.empty()) return nullptr;
          pw_buffer* b = sent.front();
          sent.pop_front();
          return b;
        },
        [&](pw_buffer* b) { back.push_back(b); }, now);
  }
  size_t timesBack(const Buffer& b) const { return size_t(std::count(back.begin(), back.end(), &b.pw)); }
};

// However they come, the newest buffer waits for the loop and each one it
// replaced goes back to the producer at once, in the order they came; the
// loop takes the newest once, with the time of the call that brought it.
TEST(BufferHandoff, TheNewestWaitsForTheLoopAndEachOneItReplacesGoesBackAtOnce) {
  struct Case {
    const char* what;
    std::vector<int> perCall;  // buffers that come in each process call
  } cases[] = {
      {"three in one call", {3}},
      {"one in each of three calls", {1, 1, 1}},
      {"one, then two", {1, 2}},
      {"one alone", {1}},
  };
  for (const Case& c : cases) {
    Producer p;
    std::deque<Buffer> buffers;
    int64_t now = 1000;
    for (int n : c.perCall) {
      std::vector<Buffer*> these;
      for (int i = 0; i < n; ++i) these.push_back(&buffers.emplace_back());
      now += 1000;
      EXPECT_TRUE(p.process(these, now)) << c.what;
      std::vector<pw_buffer*> replaced;  // all but the newest
      for (size_t i = 0; i + 1 < buffers.size(); ++i) replaced.push_back(&buffers[i].pw);
      EXPECT_EQ(p.back, replaced) << c.what << ": the buffers replaced did not go back at once, in order";
    }
    BufferHandoff::Arrival a = p.handoff.take();
    EXPECT_EQ(a.buffer, &buffers.back().pw) << c.what;
    EXPECT_EQ(a.at, now) << c.what;
    EXPECT_EQ(p.handoff.take().buffer, nullptr) << c.what << ": the newest was taken twice";
    EXPECT_FALSE(p.process()) << c.what << ": a call that found nothing said a buffer came";
  }
}

// A buffer the loop is done with goes back with the next process call, not
// before (the data thread alone queues buffers), and once, whether a new
// buffer comes in that call or not.
TEST(BufferHandoff, ABufferTheLoopIsDoneWithGoesBackWithTheNextProcessCallOnce) {
  for (bool another : {false, true}) {
    const std::string what = another ? "with a new buffer" : "with none";
    Producer p;
    Buffer read, next;
    p.process({&read});
    ASSERT_EQ(p.handoff.take().buffer, &read.pw);
    p.handoff.giveBack(&read.pw);
    EXPECT_EQ(p.timesBack(read), 0u) << what << ": went back outside a process call";
    p.process(another ? std::vector<Buffer*>{&next} : std::vector<Buffer*>{});
    EXPECT_EQ(p.timesBack(read), 1u) << what;
    p.process();
    EXPECT_EQ(p.timesBack(read), 1u) << what;
    EXPECT_EQ(p.timesBack(next), 0u) << what << ": the newest went back before the loop took it";
  }
}

// A buffer the loop keeps while every picture is still downstream stays
// out of the producer's hands for as long as the loop may read it again
// (once a picture is free, with the time it came), and goes back once a
// newer one is taken in its place: none is kept for ever, and none twice.
TEST(BufferHandoff, ABufferKeptWhileNoPictureIsFreeGoesBackOnceANewerOneIsTaken) {
  Producer p;
  Buffer kept, newer;
  p.process({&kept}, 5000);
  BufferHandoff::Arrival a = p.handoff.take();
  ASSERT_EQ(a.buffer, &kept.pw);
  p.handoff.keep(a.buffer, a.at);  // no picture free
  p.process();
  EXPECT_EQ(p.timesBack(kept), 0u) << "a kept buffer went back while the loop may read it again";
  EXPECT_EQ(p.handoff.take().buffer, nullptr);  // the loop looks, and nothing newer came
  p.process();
  EXPECT_EQ(p.timesBack(kept), 0u) << "a kept buffer went back though nothing newer came";
  // The loop tries again: still no room.
  std::optional<BufferHandoff::Kept> again = p.handoff.takeKept();
  ASSERT_TRUE(again) << "the kept buffer is not there to read again";
  EXPECT_EQ(again->buffer, &kept.pw);
  EXPECT_EQ(again->at, 5000);
  p.handoff.keep(again->buffer, again->at);
  p.process();
  EXPECT_EQ(p.timesBack(kept), 0u);
  // A newer buffer comes: it is read in the kept one's place.
  p.process({&newer}, 6000);
  EXPECT_EQ(p.timesBack(kept), 0u) << "the kept buffer went back before the newer one was taken";
  ASSERT_EQ(p.handoff.take().buffer, &newer.pw);
  EXPECT_FALSE(p.handoff.takeKept()) << "the buffer kept before the newer one is still kept";
  p.process();
  EXPECT_EQ(p.timesBack(kept), 1u) << "the kept buffer never went back once a newer one was taken";
  p.handoff.giveBack(&newer.pw);
  p.process();
  p.process();
  EXPECT_EQ(p.timesBack(kept), 1u);
  EXPECT_EQ(p.timesBack(newer), 1u);
}

// A kept buffer the loop reads once a picture is free is given back by the
// loop, and goes back once: a newer buffer taken after it sends nothing
// back a second time.
TEST(BufferHandoff, AKeptBufferReadOnceAPictureIsFreeGoesBackOnce) {
  Producer p;
  Buffer kept, newer;
  p.process({&kept});
  BufferHandoff::Arrival a = p.handoff.take();
  p.handoff.keep(a.buffer, a.at);
  std::optional<BufferHandoff::Kept> again = p.handoff.takeKept();
  ASSERT_TRUE(again);
  p.handoff.giveBack(again->buffer);  // read, now that a picture is free
  EXPECT_FALSE(p.handoff.takeKept()) << "a buffer read again is still kept";
  p.process({&newer});
  ASSERT_EQ(p.handoff.take().buffer, &newer.pw);
  p.process();
  EXPECT_EQ(p.timesBack(kept), 1u);
}

// What the buffers say changed adds up, those that went back unread
// included, until the loop takes the newest; then it starts anew. A buffer
// that says nothing of what changed changed everything.
TEST(BufferHandoff, WhatTheBuffersSayChangedAddsUpUntilTheLoopTakesTheNewest) {
  Producer p;
  Buffer first(std::nullopt, media::PixelRect{0, 0, 16, 16}), second(std::nullopt, media::PixelRect{32, 16, 8, 8});
  Buffer third(std::nullopt, media::PixelRect{64, 0, 4, 4}), unsaid(std::nullopt, std::nullopt);
  p.process({&first});
  p.process({&second});
  BufferHandoff::Arrival a = p.handoff.take();
  EXPECT_EQ(a.damaged, (media::Region{false, {{0, 0, 16, 16}, {32, 16, 8, 8}}}));
  p.handoff.giveBack(a.buffer);
  p.process({&third});
  EXPECT_EQ(p.handoff.take().damaged, (media::Region{false, {{64, 0, 4, 4}}})) << "what was taken before came again";
  EXPECT_EQ(p.handoff.take().damaged, media::Region::none());
  p.process({&unsaid});
  EXPECT_EQ(p.handoff.take().damaged, media::Region::whole());
}

// A gap in the producer's count of the buffers that came (one that never
// reached the stream, which took what it changed with it) marks everything
// changed; buffers one after another, and the first that is counted, mark
// what they say. Each buffer comes alone and is taken before the next.
TEST(BufferHandoff, AGapInTheProducersCountMarksEverythingChanged) {
  struct Case {
    const char* what;
    std::vector<uint64_t> seqs;
    std::vector<bool> whole;  // everything changed, as each buffer is taken
  } cases[] = {
      {"one after another", {1, 2, 3}, {false, false, false}},
      {"one missing", {1, 3}, {false, true}},
      {"several missing, then one after another", {4, 5, 9, 10}, {false, false, true, false}},
      {"the first counted far from nought", {1000}, {false}},
  };
  for (const Case& c : cases) {
    Producer p;
    std::deque<Buffer> buffers;
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      p.process({&buffers.emplace_back(c.seqs[i])});
      BufferHandoff::Arrival a = p.handoff.take();
      EXPECT_EQ(a.damaged.all, c.whole[i]) << c.what << ": buffer " << c.seqs[i];
      p.handoff.giveBack(a.buffer);
    }
  }
}

// A buffer PipeWire takes away (the stream's buffers renegotiated) is
// never handed back nor read, wherever it waited.
TEST(BufferHandoff, ABufferPipeWireTakesAwayIsForgottenWhereverItWaited) {
  enum class Where { newest, done, kept };
  struct Case {
    const char* what;
    Where where;
  } cases[] = {
      {"waiting for the loop", Where::newest},
      {"given back by the loop", Where::done},
      {"kept by the loop", Where::kept},
  };
  for (const Case& c : cases) {
    Producer p;
    Buffer gone;
    p.process({&gone});
    if (c.where != Where::newest) {
      BufferHandoff::Arrival a = p.handoff.take();
      if (c.where == Where::done) p.handoff.giveBack(a.buffer);
      if (c.where == Where::kept) p.handoff.keep(a.buffer, a.at);
    }
    p.handoff.remove(&gone.pw);
    EXPECT_EQ(p.handoff.take().buffer, nullptr) << c.what;
    EXPECT_FALSE(p.handoff.takeKept()) << c.what;
    p.process();
    EXPECT_EQ(p.timesBack(gone), 0u) << c.what;
  }
}

}  // namespace
