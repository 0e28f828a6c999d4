#pragma once
// Helpers for tests that run programs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sp::test {

using Bytes = std::vector<uint8_t>;
// The parts, one after the other.
Bytes cat(std::initializer_list<Bytes> parts);

inline constexpr int64_t kMin64 = INT64_MIN;
inline constexpr int64_t kMax64 = INT64_MAX;

struct Run {
  int status = -1;  // exit status; -1 when killed or timed out
  int signal = 0;   // the signal that killed it, if one did
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
  bool errClosed = false;  // the program has closed standard error (it ended, as a rule)
};

// What a step waits for in what the program has written so far, and how to
// say it when it never comes.
struct Condition {
  Condition(std::function<bool(const Run&)> holds, std::string what = "the step's condition")
      : holds(std::move(holds)), what(std::move(what)) {}
  template <class F, class = std::enable_if_t<std::is_invocable_r_v<bool, F, const Run&>>>
  Condition(F f) : Condition(std::function<bool(const Run&)>(std::move(f))) {}
  bool operator()(const Run& r) const { return holds(r); }
  std::function<bool(const Run&)> holds;
  std::string what;
};
inline Condition when(std::string what, std::function<bool(const Run&)> holds) {
  return Condition(std::move(holds), std::move(what));
}
inline const Condition kAtOnce = when("nothing", [](const Run&) { return true; });

// One step of a conversation on standard input: once `when` holds for what
// the program has written so far, `send` is written, then standard input
// closes if `close` is set.
struct Step {
  Condition when;
  std::string send;
  bool close = false;
  bool stopReading = false;  // closes our end of the program's standard output
  // Stops taking what the program writes to standard output, or starts
  // again (it then blocks once the pipe is full, as behind a stalled reader).
  std::optional<bool> reading;
  int sendSignal = 0;  // sent to the program, if not 0
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value, added to ours
  std::optional<std::string> input;  // written to standard input, which then closes
  // Without `input`: standard input stays open through `steps`, taken in
  // order, until one of them closes it.
  std::vector<Step> steps;
  // Called with each new piece of standard output as it arrives.
  std::function<void(const std::string& piece)> onOutput;
  // What the program's standard output is.
  enum class Output { pipe, closed, terminal, file } output = Output::pipe;
  std::string outputFile;  // with Output::file: the file standard output goes to
  bool nonBlockingOutput = false;  // the pipe of standard output is non-blocking
  // With a pace, standard output is read `paceBytes` at a time, one read
  // every `paceEvery`: a reader slower than the program.
  size_t paceBytes = 0;
  std::chrono::milliseconds paceEvery{0};
  // The program is killed after this long: a ceiling, never an expectation,
  // well under the test's own. Reaching it is a test failure that says what
  // was waited for.
  std::chrono::milliseconds timeout{30000};
};

// Conditions for steps.
Condition errHas(const std::string& text, int times = 1);  // `times` occurrences
Condition unitsAtLeast(int n);                             // access units on standard output
Condition outAtLeast(size_t bytes);
Condition idrsAtLeast(size_t n);   // access units that hold an IDR picture
Condition errClosed();
Condition adtsAtLeast(size_t n);   // ADTS frames on standard output
// Writes nothing and closes standard input once `when` holds.
inline Step closeWhen(Condition when) { return {std::move(when), "", true}; }

// Standard output quiet for `quiet` once `after` holds: the tool has sent
// the last change, completed it and refined it as far as it goes. Sets the
// options' onOutput to watch the output.
Condition settled(RunOptions& options, std::function<bool(const Run&)> after,
                  std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

// Runs `argv` and collects what it writes. Standard input is a pipe: it gets
// `input` or nothing, then closes.
Run run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Lines of `text` without their line feeds.
std::vector<std::string> lines(const std::string& text);

// A private X server on a free display number for as long as it lives.
class XServer {
 public:
  // Xvfb with one screen "WxHxD".
  explicit XServer(const std::string& screen = "1280x720x24");
  // Xorg with its dummy driver, a w x h screen and one RandR monitor on it,
  // the primary one, at `monitor` ("WIDTH/MMxHEIGHT/MM+X+Y", as xrandr's
  // --setmonitor takes it). Xvfb lists only its whole screen.
  XServer(int w, int h, const std::string& monitor);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  std::string display;  // ":N"
  std::string env() const { return "DISPLAY=" + display; }

 private:
  void end();  // the server ended and its folder gone
  int pid_ = -1;
  std::string dir_;  // the Xorg server's configuration and log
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

// Busy loops on one processor, for as long as it lives: a program run
// through pinned() shares that processor with them (a starved machine).
class BusyCore {
 public:
  explicit BusyCore(int loops = 4);
  std::vector<std::string> pinned(std::vector<std::string> argv) const;  // argv, run on that processor
  const int core;

 private:
  std::vector<std::unique_ptr<Background>> loops_;
};

// A server that takes connections on a unix socket at `path` and never
// says a word, for as long as it lives.
class SilentServer {
 public:
  explicit SilentServer(std::string path);
  ~SilentServer();
  const std::string path;

 private:
  int fd_ = -1;
};

// A private D-Bus session bus, for as long as it lives.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus"; }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  int pid_ = -1;
};

// Waits until `holds` (looked at every 10 ms), at most `patience`; false,
// with a test failure that names `what`, when it never came.
bool eventually(const std::string& what, const std::function<bool()>& holds,
                std::chrono::milliseconds patience = std::chrono::seconds(10));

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

// The access units of a stream as the tool frames them: each opened by the
// delimiter 00 00 00 01 09 F0, each IDR picture right behind delimiter, SPS
// and PPS. `framed` is false at the first unit that breaks the pattern.
struct AccessUnits {
  int count = 0;
  std::vector<int> idr;  // indices of the units that hold an IDR picture
  bool framed = true;
  std::string problem;
};
AccessUnits accessUnits(const std::string& stream);

// The pictures of an Annex-B stream of `width` x `height` decoded to I420,
// rows unpadded, by libavcodec (through ffmpeg) and by OpenH264 (through
// GStreamer), and what ffmpeg said.
struct Decoded {
  std::string ffmpeg, openh264, complaints;
};
Decoded decodeBoth(const std::string& path, int width, int height);

// The stream holds H.264's rules (checkStream), and libavcodec and OpenH264
// both decode every access unit of it to the same pictures.
void expectEveryDecoderShowsEveryPicture(const std::string& stream, const std::string& what);

// The pictures of an H.264 stream as ffprobe decodes them.
struct Probe {
  int width = 0, height = 0, frames = 0;  // of the last picture; how many
  std::string keys;                       // one 0/1 a picture
};
Probe probe(const std::string& stream);

// A display stream that ran until its input ended: status 0, the one size
// line `sizeLine`, whole access units, at least 10 pictures of width x
// height, the first a key frame. Checked with gtest expectations.
void expectDisplayStream(const Run& r, const std::string& sizeLine, int width, int height);

// The last picture of an H.264 stream, decoded to RGB (3 bytes a pixel);
// empty when it does not decode to width x height.
std::string lastPictureRgb(const std::string& stream, int width, int height);
// A rectangle of an X screen as it is now, in RGB, with the pointer drawn
// or without it.
std::string screenRgb(const std::string& display, int x, int y, int width, int height, bool pointer = false);

// How far one RGB picture is from another, in luma (BT.601): its PSNR and
// the 16x16 blocks whose mean difference is above `level`, with where the
// first of them are.
struct PictureMatch {
  double psnrY = 0;
  int staleBlocks = 0;
  std::string where;
};
PictureMatch compareRgb(const std::string& ours, const std::string& reference, int width, int height,
                        int level = 8);
// The picture matches: PSNR-Y of at least 40 dB and no block off.
void expectSamePicture(const PictureMatch& m, const std::string& what);

// The ADTS frames of `stream` (AAC-LC, 48000 Hz, two channels, no CRC), or
// none at a bad header or a frame that runs past the end.
std::optional<size_t> adtsFrames(const std::string& stream);

// The dominant frequency of 16-bit mono PCM at 48000 Hz: the median period
// between rising crossings, with hysteresis so that quiet stretches add none.
// 0 when fewer than 100 periods are found.
double dominantFrequency(const std::string& s16le);

// Standard error of this process, caught in a file for the life of the
// object.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();  // what was written so far; ends the capture

 private:
  void restore();
  TempFile file_{".err"};
  int saved_ = -1;
};

}  // namespace sp::test
