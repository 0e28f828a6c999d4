#pragma once
// Every line sndpipe itself writes to standard error, with the status it
// ends with after each: what a host reads. Lines both tools write are in
// common/status.h; the descriptions inside them come from the backends.

#include <cstdint>
#include <string>

namespace sp::audio::status {

// Exit statuses (0: standard input ended, or a signal's own).
constexpr int kStartFailed = 2;  // startFailed, noDisplay, captureFailed, noAacEncoder
constexpr int kInterrupted = 3;  // interrupted

inline std::string started() { return "ok 聲音開始"; }
inline std::string startFailed(const std::string& description) { return "err 開始抓聲音失敗 " + description; }
inline std::string noDisplay(const std::string& description) {
  return "err 拿不到螢幕（沒有螢幕錄製權限？）" + description;
}
inline std::string captureFailed(const std::string& description) { return "err " + description; }
inline std::string noAacEncoder() { return "err 建不了 AAC 編碼器"; }
inline std::string interrupted(const std::string& description) { return "err 聲音中斷 " + description; }
// A frame the AAC encoder refused; the tool goes on.
inline std::string compressionFailed(const std::string& description) { return "err 壓縮失敗 " + description; }
inline std::string dropping() { return "warn dropping sound: the reader of standard output is not keeping up"; }
inline std::string dropped(int64_t ms) { return "warn dropped " + std::to_string(ms) + " ms of sound"; }

}  // namespace sp::audio::status
