#include "platform/x11/x11_capture.h"
#include "platform/x264/x264_session.h"
#include "video/scrnpipe.h"

int main(int argc, char** argv) {
  static auto service = sp::x11::makeService();
  return sp::video::runScrnpipe(argc, argv, *service, sp::x264::makeSession);
}
