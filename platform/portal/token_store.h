#pragma once
// Where a screen cast grant's restore token is kept between runs:
// $XDG_STATE_HOME/scrnpipe/restore-token (~/.local/state when unset), in a
// folder of mode 0700 and a file of mode 0600. The token lets a later
// session start without asking the person again, so only they may read it.

#include <optional>
#include <string>

namespace sp::portal {

class TokenStore {
 public:
  // The file from the environment; none when neither XDG_STATE_HOME nor
  // HOME is set (tokens are then not kept).
  static TokenStore fromEnvironment();
  explicit TokenStore(std::string path) : path_(std::move(path)) {}

  // The token kept, when there is one that reads as a token.
  std::optional<std::string> load() const;
  // Replaces the file whole (a new file renamed over the old one). False
  // when it could not be written; the grant still stands for this run.
  bool save(const std::string& token) const;
  void forget() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace sp::portal
