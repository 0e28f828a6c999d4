/*
 * Runs the sound tool with PulseAudio capture and the libavcodec AAC converter.
 */
#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "platform/pulse/pulse_capture.h"

int main(int argc, char** argv) {
  sp::audio::runSndpipe(argc, argv, sp::pulse::makeService, sp::avcodec::makeAacConverter);
}
