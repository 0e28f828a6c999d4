/*
 * Passes buffers between PipeWire's data thread and the loop under one mutex, while their damage
 * adds up until the loop takes it. A buffer the loop has finished with only waits in done_; the
 * next process call queues it.
 */
#include "platform/portal/buffer_handoff.h"

#include <spa/buffer/meta.h>

#include <algorithm>
#include <utility>

#include "platform/portal/buffer_reading.h"

namespace sp::portal {

void BufferHandoff::noteChanges(const spa_buffer& buffer) {
  damaged_.add(damageOf(buffer));
  auto* header =
      static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (!header) return;
  // A count that jumps from 7 to 9 means buffer 8 was lost with its damage, so everything counts
  // as changed. The first count has nothing to compare with.
  if (counted_ && header->seq > lastSeq_ + 1) damaged_ = media::Region::whole();
  lastSeq_ = header->seq;
  counted_ = true;
}

BufferHandoff::Arrival BufferHandoff::take() {
  std::lock_guard<std::mutex> lock(mu_);
  Arrival a{std::exchange(newest_, nullptr), at_, std::exchange(damaged_, media::Region::none())};
  // Without a newer buffer the kept one stays for takeKept().
  if (a.buffer && kept_) done_.push_back(std::exchange(kept_, nullptr));
  return a;
}

void BufferHandoff::giveBack(pw_buffer* buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  done_.push_back(buffer);
}

void BufferHandoff::keep(pw_buffer* buffer, int64_t at) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_ = buffer;
  keptAt_ = at;
}

std::optional<BufferHandoff::Kept> BufferHandoff::takeKept() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!kept_) return std::nullopt;
  return Kept{std::exchange(kept_, nullptr), keptAt_};
}

void BufferHandoff::remove(pw_buffer* buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (newest_ == buffer) newest_ = nullptr;
  if (kept_ == buffer) kept_ = nullptr;
  std::erase(done_, buffer);
}

}  // namespace sp::portal
