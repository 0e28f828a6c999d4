#include "platform/portal/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.h"

namespace sp::portal {

namespace {

// Tokens are short printable strings (the portals hand out UUIDs); anything
// else in the file is not one of ours.
constexpr size_t kMaxToken = 256;

bool printable(const std::string& s) {
  if (s.empty() || s.size() > kMaxToken) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// Makes each missing folder of `dir` with mode 0700.
bool makeFolders(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

TokenStore TokenStore::fromEnvironment() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  // The base directory specification asks for an absolute path; a relative
  // one is ignored.
  if (state && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return TokenStore("");
  }
  return TokenStore(base + "/scrnpipe/restore-token");
}

std::optional<std::string> TokenStore::load() const {
  if (path_.empty()) return std::nullopt;
  Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  char buf[kMaxToken + 2];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string token(buf, size_t(n));
  while (!token.empty() && token.back() == '\n') token.pop_back();
  if (!printable(token)) return std::nullopt;
  return token;
}

bool TokenStore::save(const std::string& token) const {
  if (path_.empty() || !printable(token)) return false;
  std::string dir = path_.substr(0, path_.rfind('/'));
  if (!makeFolders(dir)) return false;
  std::string temporary = path_ + ".new";
  unlink(temporary.c_str());
  Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  std::string line = token + "\n";
  bool written = write(fd.get(), line.data(), line.size()) == ssize_t(line.size()) && fsync(fd.get()) == 0;
  fd = Fd();
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void TokenStore::forget() const {
  if (!path_.empty()) unlink(path_.c_str());
}

}  // namespace sp::portal
