/*
 * Encodes planar float PCM to AAC with libavcodec, reached through function pointers that are
 * looked up at run time. makeAacConverter opens the encoder and allocates a reusable frame, a
 * packet and a sample FIFO, which the converter then owns. Each convert call pulls PCM buffers
 * into the FIFO, cuts them into frames of the encoder's size and gathers the finished packets.
 * Encoder, FIFO and time stamp persist between calls, so one converter serves one continuous
 * stream.
 */
#include "platform/avcodec/aac_converter.h"

#include <dlfcn.h>

#include <memory>

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace sp::avcodec {

namespace {

// libavcodec and libavutil are loaded when the first converter is made, not
// when the process starts: with their dependencies they are a hundred
// libraries, whose loading took 80 to 120 ms of every start. A tool can so
// load them while it does other work. The functions used, each from the
// library of the major version the tool was built against:
#define SP_AVCODEC_FUNCTIONS(F)                                                                               \
  F(avcodec_find_encoder_by_name) F(avcodec_alloc_context3) F(avcodec_open2) F(avcodec_free_context)          \
  F(avcodec_send_frame) F(avcodec_receive_packet) F(av_packet_alloc) F(av_packet_free) F(av_packet_unref)
#define SP_AVUTIL_FUNCTIONS(F)                                                                                \
  F(av_log_set_level) F(av_strerror) F(av_channel_layout_default) F(av_channel_layout_copy) F(av_frame_alloc) \
  F(av_frame_free) F(av_frame_get_buffer) F(av_frame_make_writable) F(av_audio_fifo_alloc)                    \
  F(av_audio_fifo_free) F(av_audio_fifo_write) F(av_audio_fifo_read) F(av_audio_fifo_size)

// One pointer per listed function, under the function's own name and with its type taken from the
// header. Extending a list above adds both the member and its lookup.
struct Av {
#define SP_MEMBER(name) decltype(&::name) name = nullptr;
  SP_AVCODEC_FUNCTIONS(SP_MEMBER)
  SP_AVUTIL_FUNCTIONS(SP_MEMBER)
#undef SP_MEMBER
};

// Once one lookup fails, `all` stays false whatever the later ones find.
template <class F>
void bind(void* lib, const char* name, F& f, bool& all) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  all = all && f;
}

// The two libraries, loaded once for the life of the process; none when
// either or any function is missing.
const Av* av() {
  // The initializer runs once even when several threads arrive together. A failure is kept too:
  // later calls get nullptr without another attempt. The handles are never closed, so the pointers
  // stay valid.
  static const Av* loaded = []() -> const Av* {
    const std::string codec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    const std::string util = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
    void* c = dlopen(codec.c_str(), RTLD_LAZY | RTLD_LOCAL);
    void* u = dlopen(util.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!c || !u) return nullptr;
    auto a = std::make_unique<Av>();
    bool all = true;
#define SP_FROM_CODEC(name) bind(c, #name, a->name, all);
#define SP_FROM_UTIL(name) bind(u, #name, a->name, all);
    SP_AVCODEC_FUNCTIONS(SP_FROM_CODEC)
    SP_AVUTIL_FUNCTIONS(SP_FROM_UTIL)
#undef SP_FROM_CODEC
#undef SP_FROM_UTIL
    return all ? a.release() : nullptr;
  }();
  return loaded;
}

// These deleters use av() unchecked: makeAacConverter creates the objects only after av() has
// succeeded, and its result never changes.
struct FreeContext {
  void operator()(AVCodecContext* c) const { av()->avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av()->av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av()->av_packet_free(&p); }
};
struct FreeFifo {
  void operator()(AVAudioFifo* f) const { av()->av_audio_fifo_free(f); }
};

std::string describe(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av()->av_strerror(err, buf, sizeof buf);
  return buf;
}

class AvAacConverter : public aac::Converter {
 public:
  AvAacConverter(std::unique_ptr<AVCodecContext, FreeContext> ctx, std::unique_ptr<AVFrame, FreeFrame> frame,
                 std::unique_ptr<AVPacket, FreePacket> packet, std::unique_ptr<AVAudioFifo, FreeFifo> fifo)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)), fifo_(std::move(fifo)) {}

  // A raw data block holds at most 6144 bits per channel.
  uint32_t maximumOutputPacketSize() const override { return 768u * uint32_t(ctx_->ch_layout.nb_channels); }

  // Each turn tries the cheapest source first: a finished packet, then a frame from the FIFO, and
  // only then new input. Input is therefore requested only when the encoder is hungry and less
  // than one frame is buffered.
  aac::OutputStatus convert(aac::CompressedBuffer& out, std::optional<aac::Error>& error,
                            const aac::InputBlock& input) override {
    out.data.clear();
    out.packetCount = 0;
    out.packetDescriptions.emplace();
    const int frameSize = ctx_->frame_size;
    for (;;) {
      // Checked before receiving, so a packet that has no room stays in the encoder for the next
      // call.
      if (out.packetCount >= out.packetCapacity) return aac::OutputStatus::haveData;
      int r = av()->avcodec_receive_packet(ctx_.get(), packet_.get());
      if (r == 0) {
        auto size = uint32_t(packet_->size);
        // The offset is the data size before the packet is appended. Packets of 200 and 180 bytes
        // get offsets 0 and 200.
        out.packetDescriptions->push_back({int64_t(out.data.size()), size});
        out.data.insert(out.data.end(), packet_->data, packet_->data + size);
        ++out.packetCount;
        av()->av_packet_unref(packet_.get());
        continue;
      }
      // EAGAIN means the encoder needs another frame before it can give a packet; any other result
      // ends the call as an error.
      if (r != AVERROR(EAGAIN)) return fail(error, r);

      // Only full frames are sent. With a frame size of 1024, three buffers of 480 samples make
      // 1440: one frame goes out and 416 samples wait for more input.
      if (av()->av_audio_fifo_size(fifo_.get()) >= frameSize) {
        // The encoder may still hold a reference to the samples sent last; this gives the frame
        // fresh buffers in that case instead of overwriting them.
        if ((r = av()->av_frame_make_writable(frame_.get())) < 0) return fail(error, r);
        av()->av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame_->data), frameSize);
        // Counted in samples per channel, matching the time base of 1/sample_rate: with
        // 1024-sample frames, 0, 1024, 2048.
        frame_->pts = pts_;
        pts_ += frameSize;
        if ((r = av()->avcodec_send_frame(ctx_.get(), frame_.get())) < 0) return fail(error, r);
        continue;
      }

      aac::InputStatus status = aac::InputStatus::noDataNow;
      std::unique_ptr<aac::PcmBuffer> pcm = input(1, status);
      // Packets gathered so far stay in `out`, so a dry result can still carry some. Samples short
      // of a frame remain in the FIFO for the next call.
      if (status != aac::InputStatus::haveData || !pcm) return aac::OutputStatus::inputRanDry;
      if ((r = append(*pcm)) < 0) return fail(error, r);
    }
  }

 private:
  // Takes a whole buffer into the FIFO; one of another channel count, or
  // with less PCM than its count, is left out.
  int append(const aac::PcmBuffer& pcm) {
    const size_t channels = size_t(ctx_->ch_layout.nb_channels);
    // Returning 0 for a skipped buffer lets convert carry on and ask for the next one. The frame
    // limit keeps the later cast to int in range.
    if (pcm.channels() != channels || pcm.frames > uint32_t(INT32_MAX)) return 0;
    // Has 8 entries, which is enough because makeAacConverter refuses more than 8 channels.
    void* planes[AV_NUM_DATA_POINTERS];
    for (size_t c = 0; c < channels; ++c) {
      if ((*pcm.pcm)[c].size() < size_t(pcm.frames) * sizeof(float)) return 0;
      // The FIFO call takes non-const pointers but only reads the samples.
      planes[c] = const_cast<float*>(pcm.channel(c));
    }
    int r = av()->av_audio_fifo_write(fifo_.get(), planes, int(pcm.frames));
    return r < 0 ? r : 0;
  }

  static aac::OutputStatus fail(std::optional<aac::Error>& error, int r) {
    error = aac::Error{describe(r)};
    return aac::OutputStatus::error;
  }

  std::unique_ptr<AVCodecContext, FreeContext> ctx_;
  std::unique_ptr<AVFrame, FreeFrame> frame_;
  std::unique_ptr<AVPacket, FreePacket> packet_;
  std::unique_ptr<AVAudioFifo, FreeFifo> fifo_;  // samples not yet sent
  // Time stamp of the next frame to send.
  int64_t pts_ = 0;
};

}  // namespace

std::unique_ptr<aac::Converter> makeAacConverter(const aac::ConverterConfig& config) {
  // Must come first, as everything below calls through the loaded pointers.
  if (!av()) return nullptr;
  av()->av_log_set_level(AV_LOG_QUIET);  // standard error carries status lines only
  const AVCodec* codec = av()->avcodec_find_encoder_by_name("aac");
  if (!codec || config.channels < 1 || config.channels > 8) return nullptr;
  std::unique_ptr<AVCodecContext, FreeContext> ctx(av()->avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = int(config.sampleRate);
  av()->av_channel_layout_default(&ctx->ch_layout, int(config.channels));
  ctx->bit_rate = config.bitRate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->time_base = AVRational{1, ctx->sample_rate};
  // Opening the encoder sets ctx->frame_size, which the frame and the FIFO below are sized from.
  if (av()->avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;

  std::unique_ptr<AVFrame, FreeFrame> frame(av()->av_frame_alloc());
  std::unique_ptr<AVPacket, FreePacket> packet(av()->av_packet_alloc());
  if (!frame || !packet) return nullptr;
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = ctx->frame_size;
  frame->sample_rate = ctx->sample_rate;
  if (av()->av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) return nullptr;
  // Allocates the sample planes from the format, sample count and channel layout, so those must be
  // set by now.
  if (av()->av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  // Four frames is only the initial room: av_audio_fifo_write enlarges the FIFO when a buffer
  // needs more.
  std::unique_ptr<AVAudioFifo, FreeFifo> fifo(
      av()->av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, ctx->ch_layout.nb_channels, ctx->frame_size * 4));
  if (!fifo) return nullptr;
  return std::make_unique<AvAacConverter>(std::move(ctx), std::move(frame), std::move(packet), std::move(fifo));
}

}  // namespace sp::avcodec
