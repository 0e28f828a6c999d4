#include "audio/sndpipe.h"
#include "platform/avcodec/aac_converter.h"
#include "platform/pulse/pulse_capture.h"

int main() {
  static auto service = sp::pulse::makeService();
  return sp::audio::runSndpipe(*service, sp::avcodec::makeAacConverter);
}
