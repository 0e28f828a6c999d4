#pragma once
// Helpers for tests that run programs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sp::test {

struct Run {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value, added to ours
  std::optional<std::string> input;  // written to standard input, which then closes
  // Without `input`: standard input stays open until this much time has passed,
  // getting each of `timedInput` when its time has come.
  std::chrono::milliseconds holdInput{0};
  std::vector<std::pair<std::chrono::milliseconds, std::string>> timedInput;
  // Called with each new piece of standard output as it arrives.
  std::function<void(const std::string& piece)> onOutput;
  std::chrono::milliseconds timeout{60000};
};

// Runs `argv` and collects what it writes. Standard input is a pipe: it gets
// `input` or nothing, then closes.
Run run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Lines of `text` without their line feeds.
std::vector<std::string> lines(const std::string& text);

// A private X server (Xvfb on a free display number) for as long as it lives.
class XServer {
 public:
  explicit XServer(const std::string& screen = "1280x720x24");
  ~XServer();
  std::string display;  // ":N"
  std::string env() const { return "DISPLAY=" + display; }

 private:
  int pid_ = -1;
};

// A private PulseAudio server on its own socket, with a null output as the
// default, for as long as it lives.
class SoundServer {
 public:
  SoundServer();
  ~SoundServer();
  void kill();
  std::string env() const { return "PULSE_SERVER=unix:" + dir_ + "/native"; }
  std::vector<std::string> envs() const { return {env(), "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_}; }

 private:
  std::string dir_;
  int pid_ = -1;
};

// A program that runs in the background until it is destroyed; its standard
// input stays open for commands.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Background();
  void send(const std::string& line);  // writes line + "\n"
  std::string readLine();             // the next line of its standard output
  void kill();

 private:
  int pid_ = -1, in_ = -1, out_ = -1;
  std::string buffered_;
};

// Runs a shell command and returns its standard output.
std::string shell(const std::string& command);

// A file of its own in the temporary directory, removed on destruction.
struct TempFile {
  explicit TempFile(const std::string& suffix);
  ~TempFile();
  std::string path;
};

void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);

// The NAL unit types of an Annex-B stream, in order, and whether every start
// code in it has the 4-byte form.
struct NalScan {
  std::vector<int> types;
  std::vector<size_t> offsets;  // of each start code
  bool onlyFourByteStartCodes = true;
};
NalScan scanAnnexB(const std::string& stream);

}  // namespace sp::test
