#pragma once
// Where a screen cast grant's restore token is kept between runs:
// $XDG_STATE_HOME/scrnpipe/restore-token (~/.local/state when unset; a
// window's grant beside it, in restore-token-window-ID), in a
// folder of mode 0700 and a file of mode 0600. The token lets a later
// session start without asking the person again, so only they may read or
// plant it: a folder that is not a real directory of theirs, closed to
// others, keeps no token (one warn line says so), and only a regular file
// of theirs is read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sp::portal {

class TokenStore {
 public:
  // The file from the environment; none when neither XDG_STATE_HOME nor
  // HOME is set (tokens are then not kept).
  static TokenStore fromEnvironment();
  explicit TokenStore(std::string path) : path_(std::move(path)) {}
  // The store of the grant of window `id`, in the same folder.
  TokenStore forWindow(uint32_t id) const;

  // The token kept, when there is one that reads as a token.
  std::optional<std::string> load() const;
  // Replaces the file whole (a new file renamed over the old one). False
  // when it could not be written; the grant still stands for this run.
  bool save(const std::string& token) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // Whether the warning about an unsafe folder was given, by any copy.
  std::shared_ptr<bool> warned_ = std::make_shared<bool>(false);
};

}  // namespace sp::portal
