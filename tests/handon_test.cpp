// When recorded sound goes on to the encoder: the server's blocks, read as
// they come, against the frames the encoder codes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "platform/pulse/frame_handon.h"

using namespace sp;

namespace {

constexpr size_t kFrame = 1024;

// A recording whose blocks come one at a time; `hole` marks a block with no
// samples. Each sample's left value is its place in the recording, the
// right one its negative.
class Blocks : public pulse::Recording {
 public:
  void arrive(size_t frames, bool hole) {
    std::vector<float> samples;
    if (!hole) {
      for (size_t i = 0; i < frames; ++i) {
        samples.push_back(float(next_ + i));
        samples.push_back(-float(next_ + i));
      }
    }
    next_ += frames;
    queue_.push_back({std::move(samples), frames});
  }
  size_t readableFrames() override {
    size_t n = 0;
    for (const auto& b : queue_) n += b.frames;
    return n;
  }
  bool peek(Block& block) override {
    if (queue_.empty()) return false;
    block = {queue_.front().samples.empty() ? nullptr : queue_.front().samples.data(), queue_.front().frames};
    return true;
  }
  void drop() override { queue_.pop_front(); }

 private:
  struct Queued {
    std::vector<float> samples;
    size_t frames;
  };
  std::deque<Queued> queue_;
  size_t next_ = 0;
};

TEST(PulseHandOn, SoundGoesOnAtTheBlockThatCompletesAFrame) {
  struct Case {
    const char* what;
    // The blocks that arrive before each read, in frames; negative: a hole.
    std::vector<std::vector<int>> reads;
    // What went on at each read ("" for nothing), as "first+frames" runs
    // of the recording.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10 ms blocks: what goes beyond a frame counts towards the next",
       {{480}, {480}, {480}, {480}, {480}, {480}, {480}, {480}, {480}},
       {"", "", "0+1440", "", "1440+960", "", "2400+960", "", "3360+960"}},
      {"a frame a block", {{1024}, {1024}, {1024}}, {"0+1024", "1024+1024", "2048+1024"}},
      {"odd blocks", {{441}, {441}, {441}, {441}, {441}}, {"", "", "0+1323", "", "1323+882"}},
      {"two frames at once, then exactly one more", {{2048}, {1000}, {24}}, {"0+2048", "", "2048+1024"}},
      {"a late read takes all that waited",
       {{300}, {300}, {300, 300, 300}, {100}, {500}},
       {"", "", "0+1500", "", "1500+600"}},
      {"a hole ends what came before it, and is not filled",
       {{600}, {-100}, {600}, {1000}},
       {"", "", "0+600 700+600", "1300+1000"}},
  };
  for (const Case& c : cases) {
    Blocks recording;
    pulse::FrameHandOn handOn(kFrame, 2);
    std::string went;
    auto deliver = [&](std::shared_ptr<media::Pcm> pcm, size_t frames) {
      ASSERT_EQ(pcm->size(), 2u);
      ASSERT_EQ((*pcm)[0].size(), frames * sizeof(float));
      ASSERT_EQ((*pcm)[1].size(), frames * sizeof(float));
      const float* left = reinterpret_cast<const float*>((*pcm)[0].data());
      const float* right = reinterpret_cast<const float*>((*pcm)[1].data());
      for (size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(left[i], left[0] + float(i)) << c.what << ": sample " << i << " out of order";
        ASSERT_EQ(right[i], -left[i]) << c.what << ": channels mixed at sample " << i;
      }
      went += (went.empty() ? "" : " ") + std::to_string(size_t(left[0])) + "+" + std::to_string(frames);
    };
    for (size_t i = 0; i < c.reads.size(); ++i) {
      for (int frames : c.reads[i]) recording.arrive(size_t(std::abs(frames)), frames < 0);
      went.clear();
      handOn.read(recording, deliver);
      EXPECT_EQ(went, c.want[i]) << c.what << ", at read " << i;
    }
  }
}

}  // namespace
