#include "platform/portal/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.h"
#include "common/log.h"

namespace sp::portal {

namespace {

// Tokens are short printable strings (the portals hand out UUIDs); anything
// else in the file is not one of ours.
constexpr size_t kMaxToken = 256;
constexpr const char* kFile = "restore-token";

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

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The token's folder, opened without following a link, when it is a
// directory of this user that no one else may write to; none (and one warn
// line in the life of the store) when it is something else.
Fd privateFolder(const std::string& path, bool& warned) {
  std::string dir = folderOf(path);
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    if (errno == ENOENT) return Fd();  // nothing kept yet
  } else if (fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fd;
  }
  if (!warned) {
    warned = true;
    log("warn the screen cast grant is not kept: " + dir +
        " is not a folder of this user closed to others, so the screen is asked for each time");
  }
  return Fd();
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
  return TokenStore(base + "/scrnpipe/" + kFile);
}

TokenStore TokenStore::forWindow(uint32_t id) const {
  if (path_.empty()) return TokenStore("");
  TokenStore store(folderOf(path_) + "/" + kFile + "-window-" + std::to_string(id));
  store.warned_ = warned_;
  return store;
}

std::optional<std::string> TokenStore::load() const {
  if (path_.empty()) return std::nullopt;
  Fd dir = privateFolder(path_, *warned_);
  if (!dir.valid()) return std::nullopt;
  // Not blocking: a FIFO planted in the file's place must not hold us.
  Fd fd(openat(dir.get(), nameOf(path_).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return std::nullopt;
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
  if (!makeFolders(folderOf(path_))) return false;
  Fd dir = privateFolder(path_, *warned_);
  if (!dir.valid()) return false;
  const std::string name = nameOf(path_), fresh = name + ".new";
  unlinkat(dir.get(), fresh.c_str(), 0);
  Fd fd(openat(dir.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  std::string line = token + "\n";
  bool written = write(fd.get(), line.data(), line.size()) == ssize_t(line.size()) && fsync(fd.get()) == 0;
  fd = Fd();
  if (!written || renameat(dir.get(), fresh.c_str(), dir.get(), name.c_str()) != 0) {
    unlinkat(dir.get(), fresh.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace sp::portal
