/*
 * Sets up a PipeWire loop, context and core on a given descriptor, and runs the loop for callers
 * that need an answer within a time limit. A listener on the core records the first fatal error,
 * which callers look up after iterating.
 */
#include "platform/portal/pipewire_connection.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <ctime>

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
        // Errors on other ids concern a single object, not the connection. The first description
        // is kept, as later errors tend to follow from it.
        if (id == PW_ID_CORE && !me->lost_) me->lost_ = describe(res, message);
      },
  };
  pw_core_add_listener(c->core_.get(), &c->coreHook_, &coreEvents, c.get());
  return c;
}

PipeWireConnection::~PipeWireConnection() {
  // The hook lies in this object, so it is unlinked before the members' destructors disconnect the
  // core.
  if (core_) spa_hook_remove(&coreHook_);
}

void PipeWireConnection::iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  bool expired = false;
  spa_source* timer = pw_loop_add_timer(loop(), [](void* flag, uint64_t) { *static_cast<bool*>(flag) = true; }, &expired);
  if (!timer) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count();
  timespec after{time_t(ns / 1000000000), long(ns % 1000000000)};
  // A timer set to zero is disarmed, and the endless iterate below might then never return; a
  // patience of 0 becomes 1 ns.
  if (after.tv_sec == 0 && after.tv_nsec == 0) after.tv_nsec = 1;
  pw_loop_enter(loop());
  pw_loop_update_timer(loop(), timer, &after, nullptr, false);
  // The condition is tested first, so one that already holds costs no iteration. The timer is a
  // source of this loop, so its expiry wakes the iterate.
  while (!expired && !done()) {
    const int r = pw_loop_iterate(loop(), -1);  // a negative errno on failure
    if (r < 0 && r != -EINTR) break;
  }
  pw_loop_leave(loop());
  pw_loop_destroy_source(loop(), timer);
}

std::string PipeWireConnection::describe(int res, const char* message) {
  if (res == -EPIPE) return "the connection to PipeWire was lost";
  return std::string("PipeWire reported an error: ") + (message ? message : spa_strerror(res));
}

}  // namespace sp::portal
