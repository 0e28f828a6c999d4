#pragma once
// AAC-LC through libavcodec's native "aac" encoder.

#include <memory>

#include "platform/aac.h"

namespace sp::avcodec {

// AAC-LC at the configured rate, channel count and bit rate; raw packets
// (no ADTS from the library). None when libavcodec refuses.
std::unique_ptr<aac::Converter> makeAacConverter(const aac::ConverterConfig& config);

}  // namespace sp::avcodec
