/*
 * Joins the PulseAudio capture and avcodec converter factories to runSndpipe, which never returns.
 */
#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "platform/pulse/pulse_capture.h"

int main() { sp::audio::runSndpipe(sp::pulse::makeService, sp::avcodec::makeAacConverter); }
