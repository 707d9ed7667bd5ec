// The loop's side of native app clients: where the turn hands frames, output
// and deadlines to the embedder's native implementation (host_loop_native.h)
// and how it closes a native client that broke the protocol.
#include <poll.h>

#include "base/log.h"
#include "base/posix_compat.h"
#include "session_host/host_loop_state.h"

namespace kel::host_loop {
namespace {

// Most of these hooks ask the installed NativeHost about a client by index and turn its answer
// into loop state: a close, a pending-output flag or a routing decision. An error met while
// serving a client closes that client at once, but one met in the fan-out is only parked in its
// NativeSlot until nativeVisit closes it. If startNative installs nothing, native stays null and
// the hooks hand each client back to the plain protocol.
CloseReason nativeFailure(Error e) {
  switch (e) {
    case Error::ControlOverflow: return CloseReason::native_control_overflow;
    case Error::OutputOverflow: return CloseReason::output_overflow;
    default: return CloseReason::native_protocol_error;
  }
}

}  // namespace

void Host::startNative() {
  if (!services.makeNative) return;
  // The native host is lent the dereferenced terminal, and the colour hook below reaches through
  // stream, so both must exist before this runs.
  native = services.makeNative(NativeLoop{d, meta, *term, term_restored_from_disk, program.get(), &returns});
  if (!native) return;
  auto* storage = native->colorStorage();
  if (!storage) return;
  auto& effects = stream->stream.handler.terminal.effects;
  if (effects.color_command) return;  // someone upstream already listens
  effects.color_command = terminal::stream_terminal::Handler::ColorCommand{
      [this](terminal::stream_terminal::Handler&, const terminal::native_color::Command& c) {
        if (native) native->colorCommand(c);
      },
      storage};
}

void Host::closeNativeClient(std::size_t i, Error e) {
  // Copied before the close because the log line comes after it, when index i can no longer be
  // relied on to name this client.
  const int fd = d.clients[i]->socket_fd;
  closeClientAttributed(i, nativeFailure(e));
  log::default_log.warn("native.transport_error session={} fd={} err={}", d.session_name, fd, errorName(e));
}

// No value means the frame is not native and the caller must dispatch it as an ordinary one.
std::optional<Host::FrameOutcome> Host::nativeFrame(std::size_t i, const ipc::Frame& f, bool preroll) {
  if (!native) return std::nullopt;
  auto r = native->dispatchTag(i, f.tag, f.payload);
  if (!r) {
    closeNativeClient(i, r.error());
    return FrameOutcome::client_gone;
  }
  if (!*r) return std::nullopt;
  // Input the frame queued for the shell goes out now, except in preroll; the flag is only ever
  // raised here, not cleared.
  if (!preroll && flushPtyInput()) input_delivered = true;
  if (auto s = native->stageWrites(i); !s) {
    closeNativeClient(i, s.error());
    return FrameOutcome::client_gone;
  }
  return FrameOutcome::next;
}

// The order matters: a lapsed deadline is settled first, then a failure parked since the last
// visit, and only a client that survives both is asked whether its socket may be read. Skipping
// the read while parked input cannot be queued stops more from piling up behind it.
Host::NativeVisit Host::nativeVisit(std::size_t i) {
  if (!native) return NativeVisit::serve;
  if (auto r = native->expire(i); !r) {
    closeNativeClient(i, r.error());
    return NativeVisit::gone;
  }
  if (const auto failure = meta[i].native.failure) {
    // An admission that gave way to a newcomer made room for it, as a place
    // of the loop's own does at its bound.
    closeClientAttributed(i, *failure == Error::NativeConnectionCapacity ? CloseReason::unattached_limit
                                                                         : nativeFailure(*failure));
    return NativeVisit::gone;
  }
  return native->inputReady(i) ? NativeVisit::serve : NativeVisit::skip_read;
}

// True tells the caller that no plain write is left to do for this index, even when the client has
// just been closed.
bool Host::nativeServiceOutput(std::size_t i) {
  if (!native || nativeWantsPlain(i)) return false;
  host_record::Client& c = *d.clients[i];
  if (auto s = native->stageWrites(i); !s) {
    closeNativeClient(i, s.error());
    return true;
  }
  // Plain frames of a connection mid-handshake wait until it is accepted.
  auto r = native->flush(i);
  if (!r) {
    closeNativeClient(i, r.error());
    return true;
  }
  // A connection not yet accepted does not count its write_buf here, since nothing could drain it
  // and the flag would stay raised without progress.
  c.has_pending_output = *r || (native->accepted(i) && !c.write_buf.empty());
  return true;
}

// True means the chunk must not also be sent as plain output; a client with a parked failure gets
// nothing more.
bool Host::nativeFanOut(std::size_t i, std::string_view chunk) {
  if (!native) return false;
  ClientLoopMeta& m = meta[i];
  if (m.native.failure) return true;
  switch (native->route(i)) {
    case NativeRoute::plain: return false;
    case NativeRoute::none: return true;
    case NativeRoute::channel:
      if (auto r = native->takeOutput(i, chunk); !r) m.native.failure = r.error();
      else d.clients[i]->has_pending_output = true;
      return true;
  }
  return false;
}

bool Host::nativeWantsPlain(std::size_t i) const { return !native || native->route(i) == NativeRoute::plain; }

bool Host::nativeAccepted(std::size_t i) const { return native && i < meta.size() && native->accepted(i); }

// Gives native clients until 500 ms after end_start to take their queued bytes. Polls last at most
// 50 ms: with 480 ms gone, the next waits 20.
void Host::nativeDrainAtEnd(std::int64_t end_start) {
  if (!native) return;
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < d.clients.size(); ++i) {
    if (nativeWantsPlain(i)) continue;
    if (!native->stageWrites(i)) continue;
    pending.push_back(i);
  }
  while (!pending.empty()) {
    std::vector<std::size_t> still;
    for (std::size_t i : pending) {
      auto r = native->flush(i);
      // A client whose flush fails is dropped from the wait, so one broken socket does not hold up
      // the rest.
      if (r && *r) still.push_back(i);
    }
    pending = std::move(still);
    if (pending.empty()) return;
    const std::int64_t left = 500 - (clock.monotonicMs() - end_start);
    if (left <= 0) return;
    std::vector<pollfd> fds;
    for (std::size_t i : pending) fds.push_back({d.clients[i]->socket_fd, POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(50, left))) < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace kel::host_loop
