#pragma once
// What the stream asks of the producer: the formats it converts, and once
// a format is agreed, the buffers and the metas that come with each one.

#include <spa/pod/builder.h>

#include <cstddef>

namespace sp::portal {

// Raw video, 4 bytes a pixel (blue or red first), any size, up to `fps`
// pictures a second.
const spa_pod* formatsOffered(spa_pod_builder& b, int fps);

// The buffer and meta params into `params` (room for kBufferParams).
constexpr size_t kBufferParams = 5;
void buffersAsked(spa_pod_builder& b, const spa_pod* params[kBufferParams]);

}  // namespace sp::portal
