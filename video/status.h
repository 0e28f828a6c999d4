#pragma once
// Every line scrnpipe itself writes to standard error, with the status it
// ends with after each: what a host reads. Lines both tools write are in
// common/status.h; the descriptions inside `err` and `warn stopped` lines
// come from the capture backends, and the Wayland backend writes two `warn`
// lines of its own (platform/portal: a grant that is not kept, a portal
// slow to answer).

#include <cstdint>
#include <string>

namespace sp::video::status {

// Exit statuses (0: standard input ended, or a signal's own).
constexpr int kNoEncoder = 2;     // noEncoder
constexpr int kNoTarget = 3;      // noDisplay, noWindow
constexpr int kCaptureFailed = 4; // captureFailed
constexpr int kRestarts = 5;      // tooManyRestarts
constexpr int kNoPicture = 2;     // maxWLeavesNoPicture, cropTopLeavesNoPicture

// Once capture is set up, and again after each restart:
// "size sourceW sourceH outW outH", each a decimal.
inline std::string size(const std::string& sourceW, const std::string& sourceH, const std::string& outW,
                        const std::string& outH) {
  return "size " + sourceW + " " + sourceH + " " + outW + " " + outH;
}
inline std::string noDisplay() { return "err 找不到螢幕"; }
inline std::string noWindow(uint32_t id) { return "err 找不到視窗 " + std::to_string(id); }
inline std::string noEncoder() { return "err 建不了編碼器"; }
// A setting that leaves a side of the picture below 2 pixels, in place of
// the size line: the width limit, or the crop of a window `high` points high.
inline std::string maxWLeavesNoPicture(int64_t maxW) {
  return "err maxW " + std::to_string(maxW) + " leaves no picture (2 pixels wide and high at least)";
}
inline std::string cropTopLeavesNoPicture(int64_t cropTop, const std::string& high) {
  return "err cropTop " + std::to_string(cropTop) + " leaves no picture of a window " + high + " points high";
}
// The capture service could not list content, add or start the stream.
inline std::string captureFailed(const std::string& description) { return "err " + description; }
// The stream stopped; it restarts.
inline std::string stopped(const std::string& description) { return "warn stopped " + description; }
inline std::string tooManyRestarts() { return "err 重抓太多次"; }

}  // namespace sp::video::status
