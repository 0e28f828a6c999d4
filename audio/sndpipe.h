#pragma once
// sndpipe: what the machine plays, as AAC-LC in ADTS frames on standard output.

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>

#include "common/dispatch.h"
#include "platform/aac.h"
#include "platform/capture.h"

namespace sp::audio {

struct Audio;

// The stream's output and delegate.
class Out : public capture::StreamOutput, public capture::StreamDelegate {
 public:
  explicit Out(Audio& audio) : audio_(audio) {}
  // Sample intake, on "sndpipe.in": copies the PCM out and hands it to q.
  void didOutputSampleBuffer(capture::Stream& stream, const media::SampleBuffer& sample, capture::OutputType type) override;
  // The stream stopped: the tool ends.
  void didStopWithError(capture::Stream& stream, const capture::Error& error) override;

 private:
  Audio& audio_;
  bool linesInOrder_ = false;  // only on "sndpipe.in"
};

// One sample's PCM on its way from "sndpipe.in" to q, shared with the
// sample rather than copied.
struct Staged {
  media::AudioFormat format;
  uint32_t frames = 0;
  std::shared_ptr<const media::Pcm> pcm;
};

// The sound that waits between the intake and q, for the encoder and the
// writer. When the reader of standard output stalls, q blocks in a write and
// this fills: beyond `limit` frames the oldest sound goes, so that memory
// stays flat and what is written stays a valid stream. A line says when
// dropping starts and, once q takes sound again, how much went.
class Backlog {
 public:
  // At most `seconds` of sound at `rate` frames a second waits.
  Backlog(uint64_t rate, uint64_t seconds) : rate_(rate), limit_(rate * seconds) {}
  // Adds a sample; true when q must be asked to take the backlog.
  bool push(Staged staged);
  // On q: everything waiting, oldest first.
  std::deque<Staged> take();

 private:
  std::mutex mu_;
  std::deque<Staged> waiting_;
  uint64_t frames_ = 0;   // in waiting_
  uint64_t dropped_ = 0;  // frames dropped since the last take
  bool asked_ = false;    // q has been asked and has not taken yet
  const uint64_t rate_;
  const uint64_t limit_;
};

// The tool's state, made once and kept for the life of the process.
struct Audio {
  double rate = 48000.0;  // frames a second recorded, encoded and bounded below
  std::unique_ptr<aac::Converter> conv;  // made by makeConverter
  // Making the converter loads the codec library, which takes longer than
  // reaching the sound server: it is made on q while the capture starts.
  // A status line of the capture first waits for it (and makes it, if q has
  // not begun to), so that lines come in the order they would if it had
  // been made first; one that cannot be made ends the tool.
  aac::ConverterFactory converters;
  std::once_flag convOnce;
  // The start's answer came (its line may still wait for the converter),
  // and its line is out: a stop reported after the answer comes after it.
  std::atomic<bool> startAnswered{false};
  std::promise<void> startLine;
  std::shared_future<void> startLineOut = startLine.get_future().share();
  std::deque<std::unique_ptr<aac::PcmBuffer>> pending;  // only on q
  std::unique_ptr<Worker> q;  // "sndpipe.enc", the encoder queue: conversion and every write of sound
  Out o{*this};               // the stream's one output and delegate
  capture::CaptureService* service = nullptr;
  std::unique_ptr<capture::Stream> stream;
  int out = 1;  // where frames go
  Backlog backlog{uint64_t(rate), 5};

  // The converter's input layout: `rate`, 2 channels, planar 32-bit float.
  media::AudioFormat pcmFmt() const { return {rate, 2, false, media::AudioFormat::Sample::float32}; }
};

// On q: a staged sample in the converter's layout goes to `pending` and the
// pump runs; any other layout is dropped.
void queueStep(Audio& a, Staged staged);

// On q: drains `pending` through the converter, writing each packet as one
// ADTS frame in one write.
void encodeAvailable(Audio& a);

// Makes `a.conv` once, whoever asks first; the others wait for it.
void makeConverter(Audio& a);

// The tool's life on the capture service `makeService` makes (once the
// process is ready for the threads a service starts); never returns. Of
// the arguments only --help and --version mean anything.
using ServiceFactory = std::function<std::unique_ptr<capture::CaptureService>()>;
[[noreturn]] void runSndpipe(int argc, const char* const* argv, const ServiceFactory& makeService,
                             const aac::ConverterFactory& converters);

}  // namespace sp::audio
