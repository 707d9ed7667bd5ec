/*
 * Answers questions about the session and its attached clients straight from the host loop's live
 * records. Host::startMetadataServer points the source at those records and creates the endpoint,
 * and Host::serviceMetadataServer later hands the source to it. The static methods get the source
 * back as an untyped context and read through its pointers, so the records must outlive it.
 * Capturing is not a pure read: it can mark a client's lapsed focus lease as expired.
 */
#include "session_host/host_loop_metadata.h"

#include <sys/stat.h>
#include <time.h>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {
namespace {

// Whole milliseconds, rounded down: 5999999 ns gives 5. A later then_ns gives 0 instead of
// wrapping around.
std::uint64_t ageMs(std::uint64_t now_ns, std::uint64_t then_ns) { return now_ns > then_ns ? (now_ns - then_ns) / 1000000 : 0; }

// The terminal's focus report, a lapsed lease settled first. A client that
// reports operator presence itself never lapses.
client_metadata::Focus settleFocus(ClientLoopMeta& m, std::uint64_t now_ns) {
  using F = client_metadata::Focus;
  const bool operator_presence = m.attach_caps.operator_presence;
  switch (m.presence.state) {
    case Presence::State::unreported:
      return F{F::State::unknown, F::Source::unreported, false};
    case Presence::State::unfocused:
      return F{F::State::unfocused, F::Source::raw_focus_report, false};
    case Presence::State::focused:
      // The lease holds strictly before expires_ns; at that very instant it has lapsed.
      if (operator_presence || now_ns < m.presence.expires_ns) {
        return F{F::State::focused, F::Source::raw_focus_report, false};
      }
      // Stored so that later calls take the expired case. The true flag tells a lapse from a
      // reported loss of focus.
      m.presence.state = Presence::State::expired;
      return F{F::State::unfocused, F::Source::raw_focus_report, true};
    case Presence::State::expired:
      // Reads as focused without changing the stored state.
      if (operator_presence) return F{F::State::focused, F::Source::raw_focus_report, false};
      return F{F::State::unfocused, F::Source::raw_focus_report, true};
  }
  return F{};
}

}  // namespace

// clients_len counts every client here, whereas capture and membership count interactive ones
// only.
void MetadataSource::info(void* context, ipc::Info* out) {
  auto* self = static_cast<MetadataSource*>(context);
  const host_record::Record& d = *self->daemon;
  ipc::Info info = d.infoFor(nullptr);
  info.clients_len = d.clients.size();
  info.task_ended_at = 0;
  info.task_exit_code = 0;
  *out = std::move(info);
}

Result<void> MetadataSource::capture(void* context, client_metadata::Snapshot* s) {
  auto* self = static_cast<MetadataSource*>(context);
  std::uint32_t count = 0;
  for (const auto& m : *self->clients) count += m.role == ClientRole::interactive;
  // Set before the capacity check, so the caller learns the real number even when the capture is
  // refused.
  s->count = count;
  const io_ctx::ClockReading at = self->readClocks();
  s->sampled_at_ms = at.wall_ms;
  if (count > client_metadata::kRecordsMax) return fail(Error::Capacity);
  const std::uint64_t now = at.monotonic_ns;
  for (std::size_t i = 0; i < self->clients->size(); ++i) {
    ClientLoopMeta& m = (*self->clients)[i];
    if (m.role != ClientRole::interactive) continue;
    // The count above already fits, so this triggers only when the snapshot held records on entry.
    if (s->len >= client_metadata::kRecordsMax) return fail(Error::Capacity);
    const auto& conn = m.diagnostic;
    client_metadata::Record r;
    r.connection_id = KEL_TRY(s->keep(conn.idText()));
    // The slot index is optional and its pool entry may be empty; in either case the declared
    // fields keep their defaults.
    const client_metadata::Declaration* decl =
        conn.slot && conn.pool && conn.pool->slots[*conn.slot] ? &*conn.pool->slots[*conn.slot] : nullptr;
    if (decl) {
      for (std::size_t k = 0; k < client_metadata::kTexts; ++k) {
        if (decl->texts[k]) r.texts[k] = KEL_TRY(s->keep(*decl->texts[k]));
      }
      r.client_kind = decl->kind;
      r.transport = decl->transport;
    }
    if (conn.admitted) {
      // Timestamps come from the wall clock but ages from the monotonic one, so setting the clock
      // does not distort an age.
      r.attached_at_ms = conn.admitted->wall_ms;
      r.attached_age_ms = ageMs(now, conn.admitted->monotonic_ns);
    } else {
      // Without an admission reading, the sample time stands in and the age keeps its default.
      r.attached_at_ms = s->sampled_at_ms;
    }
    if (conn.last_input) {
      r.last_input_at_ms = conn.last_input->wall_ms;
      r.last_input_age_ms = ageMs(now, conn.last_input->monotonic_ns);
    }
    if (conn.error_tag) r.metadata_error = KEL_TRY(s->keep(client_metadata_registry::errorTagName(*conn.error_tag)));
    r.metadata_status = conn.status;
    const bool native = self->native && self->native->accepted(i);
    r.input_observation = native ? client_metadata::InputObservation::native_user_input
                                 : client_metadata::InputObservation::raw_terminal_input;
    // A native client's own report replaces the terminal's focus, and its lease is then not
    // settled. A native client with no report yet falls back to the terminal.
    if (auto ui = native ? self->native->uiReport(i) : std::nullopt) {
      using F = client_metadata::Focus;
      r.focus = F{ui->focused ? F::State::focused : F::State::unfocused, F::Source::native_client_state, false};
      r.foreground = ui->foreground;
    } else {
      r.focus = settleFocus(m, now);
    }
    s->records[s->len++] = r;
  }
  return {};
}

// Unlike capture, a crowd is no error: the list stops at kMembersMax while count goes on. A
// malformed id fails the call, with earlier members already written.
Result<void> MetadataSource::membership(void* context, MembershipCapture* out) {
  auto* self = static_cast<MetadataSource*>(context);
  out->sampled_at_ms = self->readClocks().wall_ms;
  for (const auto& m : *self->clients) {
    if (m.role != ClientRole::interactive) continue;
    if (!hex::isLowerHex({m.diagnostic.id.data(), m.diagnostic.id.size()})) return fail(Error::InvalidId);
    if (out->len < MembershipCapture::kMembersMax) {
      MembershipCapture::Member& mem = out->members[out->len++];
      mem.connection_id = m.diagnostic.id;
      if (m.presentation_view.kind == PresentationBinding::Kind::bound) mem.view_id = m.presentation_view.view;
      else mem.view_id.reset();
    }
    ++out->count;
  }
  return {};
}

}  // namespace kel::host_loop

namespace kel::host_loop {

// The source is filled in before the early returns; metadata_server is assigned only once an
// endpoint exists.
void Host::startMetadataServer() {
  metadata_source.daemon = &d;
  metadata_source.clients = &meta;
  metadata_source.turn_at = &turn_at;
  metadata_source.native = native.get();
  // The shell's terminal as a client in it sees it: the device of the
  // pseudo-terminal's slave side (the master's is the multiplexor's), major
  // high and minor low, the encoding a presentation client sends.
  metadata_source.pty_rdev = ptySlaveDevice();
  // Only a shell under a home has an endpoint (and, as the service decides,
  // only one with a backing id).
  if (!services.makeMetadataEndpoint) return;
  const std::string_view socket_dir = d.cfg->socket_dir;
  const std::size_t slash = socket_dir.rfind('/');
  // "/a/b/sock" gives the home "/a/b". A path with no slash, or only a leading one as in "/sock",
  // has no usable parent.
  if (slash == std::string_view::npos || slash == 0) return;
  const std::string_view home = socket_dir.substr(0, slash);
  auto server = services.makeMetadataEndpoint(home, socket_dir, d.session_name);
  if (!server) {
    log::default_log.warn("client_metadata error={}", errorName(server.error()));
    return;
  }
  metadata_server = std::move(*server);
}

void Host::serviceMetadataServer() {
  if (!metadata_server) return;
  // Read again on each call, so the source follows the current native object and not the one from
  // startup.
  metadata_source.native = native.get();
  // Only a listener this turn's poll saw readable is accepted on; a turn
  // that ended before its poll leaves a new connection to the next one.
  const bool listener_ready = metadata_poll_index && (poll_fds[*metadata_poll_index].revents & POLLIN);
  // Cleared after use, because the index is only valid for the poll_fds of this turn.
  metadata_poll_index.reset();
  metadata_server->service(metadata_source.source(), listener_ready);
}

}  // namespace kel::host_loop
