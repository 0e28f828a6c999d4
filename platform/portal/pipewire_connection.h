#pragma once
// A connection to PipeWire over the remote a portal hands out: its loop,
// context and core. It is made where the cast is granted, asked what the
// node offers there, and then taken by the stream, whose worker iterates
// the loop from then on: one thread at a time uses it.

#include <pipewire/pipewire.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/fd.h"

namespace sp::portal {

struct LoopDestroy {
  void operator()(pw_loop* l) const { pw_loop_destroy(l); }
};
struct ContextDestroy {
  void operator()(pw_context* c) const { pw_context_destroy(c); }
};
struct CoreDisconnect {
  void operator()(pw_core* c) const { pw_core_disconnect(c); }
};

class PipeWireConnection {
 public:
  // Connects over `remote`; none (errno set) when that fails.
  static std::unique_ptr<PipeWireConnection> open(Fd remote);

  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;
  ~PipeWireConnection();

  pw_loop* loop() const { return loop_.get(); }
  pw_core* core() const { return core_.get(); }
  // Why the connection can no longer be used, once PipeWire said so on its
  // core (whoever iterated the loop at the time).
  const std::optional<std::string>& lost() const { return lost_; }

  // Iterates the loop on the calling thread until `done` holds, at most
  // `patience` (or until the loop fails).
  void iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds patience);

  // What an error on the core says.
  static std::string describe(int res, const char* message);

 private:
  PipeWireConnection() = default;
  // In the order they are made, so that they go in reverse.
  std::unique_ptr<pw_loop, LoopDestroy> loop_;
  std::unique_ptr<pw_context, ContextDestroy> context_;
  std::unique_ptr<pw_core, CoreDisconnect> core_;
  spa_hook coreHook_{};
  std::optional<std::string> lost_;
};

}  // namespace sp::portal
