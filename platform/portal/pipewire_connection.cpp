#include "platform/portal/pipewire_connection.h"

#include <spa/utils/result.h>

#include <cerrno>

namespace sp::portal {

std::unique_ptr<PipeWireConnection> PipeWireConnection::open(Fd remote) {
  std::unique_ptr<PipeWireConnection> c(new PipeWireConnection);
  c->loop_.reset(pw_loop_new(nullptr));
  if (!c->loop_) return nullptr;
  c->context_.reset(pw_context_new(c->loop_.get(), nullptr, 0));
  if (!c->context_) return nullptr;
  if (!remote.valid()) {
    errno = EBADF;
    return nullptr;
  }
  c->core_.reset(pw_context_connect_fd(c->context_.get(), remote.release(), nullptr, 0));  // takes the descriptor
  if (!c->core_) return nullptr;
  static const pw_core_events coreEvents = {
      .version = PW_VERSION_CORE_EVENTS,
      .error = [](void* self, uint32_t id, int, int res, const char* message) {
        auto* me = static_cast<PipeWireConnection*>(self);
        if (id == PW_ID_CORE && !me->lost_) me->lost_ = describe(res, message);
      },
  };
  pw_core_add_listener(c->core_.get(), &c->coreHook_, &coreEvents, c.get());
  return c;
}

PipeWireConnection::~PipeWireConnection() {
  if (core_) spa_hook_remove(&coreHook_);
}

std::string PipeWireConnection::describe(int res, const char* message) {
  if (res == -EPIPE) return "the connection to PipeWire was lost";
  return std::string("PipeWire reported an error: ") + (message ? message : spa_strerror(res));
}

}  // namespace sp::portal
