// The session's C event slots: the tunnel-event observer chained onto the
// phase log (it also turns tunnel deaths and recoveries into control-plane
// evidence, with or without a consumer) and the bounded copy of every string
// handed to C. The slots start empty; this build registers no consumer.
// The observer runs on whichever thread logs the phase event.
#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/utf8.h"
#include "manager/session_manager.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");


}  // namespace

// One flag for each kind of string, shared by all sessions in the process: the first truncation of
// a kind is logged and later ones are silent.
std::atomic<bool> tunnel_event_host_truncation_warned{false};
std::atomic<bool> tunnel_event_exit_status_truncation_warned{false};
std::atomic<bool> backing_state_id_truncation_warned{false};
std::atomic<bool> detach_intent_id_truncation_warned{false};
std::atomic<bool> reconnect_intent_id_truncation_warned{false};

// The result points into `buffer` and lives only as long as it does. One byte is reserved for the
// terminator, so a 256-byte buffer holds up to 255 bytes of text. If a two-byte character starts
// at index 254 of a longer value, the cut moves back to 254 and drops that character whole.
const char* boundedCString(std::string_view value, std::span<char> buffer, std::atomic<bool>& warned,
                           std::string_view label) {
  KEL_ASSERT(!buffer.empty());
  const std::size_t limit = buffer.size() - 1;
  std::size_t cut = value.size();
  if (value.size() > limit) {
    // Never split a character: the byte after the cut must start one.
    cut = utf8::cutAtOrBefore(value, limit);
    if (!warned.exchange(true)) {
      kLog.warn("{} truncated from {} to {} bytes for C ABI callback", label, value.size(), limit);
    }
  }
  std::copy_n(value.data(), cut, buffer.data());
  buffer[cut] = '\0';
  return buffer.data();
}

// `inner` has to be filled in before this call, as it is handed to the log here and called first
// for each event. The log keeps the address of this object, so it must stay in place until
// uninstall(). A null manager is allowed: events then give no evidence and the fallback host is
// empty.
void TunnelEventChainObserver::install(SessionManager* manager, phase_timer::PhaseLog& log, std::uint32_t id) {
  session = manager;
  session_id = id;
  fallback_host = manager != nullptr ? manager->host : std::string();
  installed_on = &log;
  log.setChainedObserver(inner, this, &TunnelEventChainObserver::onEvent);
}

// Puts the inner observer back, or clears the slot if there was none. A second call finds
// `installed_on` null and does nothing.
void TunnelEventChainObserver::uninstall() {
  if (installed_on == nullptr) return;
  if (inner) {
    installed_on->setObserver(*inner);
  } else {
    installed_on->clearObserver();
  }
  installed_on = nullptr;
  session = nullptr;
}

void TunnelEventChainObserver::onEvent(void* ctx, const phase_timer::Event& event) {
  auto* self = static_cast<TunnelEventChainObserver*>(ctx);
  // The inner observer runs before anything else, so the early returns below cannot cost it an
  // event.
  if (self->inner && self->inner->onEventFn) self->inner->onEventFn(self->inner->ctx, event);

  if (SessionManager* sm = self->session; sm != nullptr && sm->orch != nullptr) {
    std::optional<ControlPlaneEvidence> evidence;
    if (std::holds_alternative<phase_timer::TunnelDied>(event)) evidence = ControlPlaneEvidence::transport_failure;
    if (std::holds_alternative<phase_timer::TunnelRecovered>(event)) evidence = ControlPlaneEvidence::channel_recovered;
    // A true answer comes with the recovery gate mutex held, which is why it is unlocked after the
    // enqueue. Any new exit between the two has to unlock it as well. The enqueue takes the
    // mailbox mutex inside the gate.
    if (evidence && sm->orch->admitReachability()) {
      sm->enqueueControlPlaneEvidence(*evidence, ControlPlaneEvidenceOrigin::genuine_use);
      sm->orch->recovery_gate_mutex.unlock();
    }
  }

  const auto cb = self->callback.load();
  if (cb == 0) return;
  // Both buffers live on this stack frame, so a consumer must copy the strings it wants before it
  // returns.
  std::array<char, 256> host_buf{};
  std::array<char, 64> status_buf{};
  status_buf[0] = '\0';
  KelTunnelEvent out{};
  out.kind = KelTunnelKind::rpc;
  // Points at an empty string unless the event is a death, so the consumer never sees a null exit
  // status.
  out.exit_status = status_buf.data();
  auto hostOf = [&](std::string_view h) {
    return boundedCString(h, host_buf, tunnel_event_host_truncation_warned, "tunnel event host");
  };
  if (const auto* e = std::get_if<phase_timer::TunnelStarted>(&event)) {
    out.event_type = KelTunnelEventType::started;
    out.local_port = e->local_port;
    out.host = hostOf(e->host);
    out.ts_ms = e->ts_ms;
  } else if (const auto* e = std::get_if<phase_timer::TunnelDied>(&event)) {
    out.event_type = KelTunnelEventType::died;
    out.local_port = e->local_port;
    out.exit_status = boundedCString(e->exit_status, status_buf, tunnel_event_exit_status_truncation_warned,
                                     "tunnel event exit_status");
    out.host = hostOf(e->host);
    out.ts_ms = e->ts_ms;
  } else if (const auto* e = std::get_if<phase_timer::TunnelRecovered>(&event)) {
    out.event_type = KelTunnelEventType::recovered;
    out.local_port = e->local_port;
    out.recovery_attempt = e->recovery_attempt;
    out.host = hostOf(e->host);
    out.ts_ms = e->ts_ms;
  } else if (const auto* e = std::get_if<phase_timer::TunnelRebuildAttempt>(&event)) {
    out.event_type = KelTunnelEventType::rebuild_attempt;
    out.local_port = e->local_port;
    out.attempt = e->attempt;
    // The event is reported under the host name copied at install().
    out.host = hostOf(self->fallback_host);
    out.ts_ms = e->ts_ms;
  } else {
    // Other phase events reach the inner observer only.
    return;
  }
  reinterpret_cast<KelTunnelCallback>(cb)(self->session_id, &out, reinterpret_cast<void*>(self->userdata.load()));
}

}  // namespace kel::session_manager
