/*
 * Handles the attach client's incoming frames and the last moments of its connection. Frames leave
 * read_buf through dispatchFrames, which collects output in stdout_buf, queues size replies in
 * sock_write_buf and passes goodbyes to the receiver. terminalDrain runs the same dispatcher with
 * replies turned off, writes the collected output and turns what it learned into one result.
 */
#include "session_host/host_record.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "session_host/posix.h"

namespace kel::host_record {

void GoodbyeReceiver::take(std::string_view payload) {
  if (state == State::spoiled) return;
  auto g = ipc::decodeGoodbye(payload);
  if (!g) {
    // Spoiled is final, so a valid goodbye after a malformed one is not believed. An identical
    // repeat leaves the state at received.
    state = State::spoiled;
  } else if (state == State::none_received) {
    state = State::received;
    goodbye = *g;
  } else if (!(goodbye == *g)) {
    state = State::spoiled;
  }
}

Result<std::optional<ClientResult>> ClientSession::dispatchFrames(bool replies_allowed) {
  while (auto f = read_buf.next()) {
    switch (static_cast<ipc::Tag>(f->tag)) {
      case ipc::Tag::Output:
        KEL_TRY_VOID(out_of_memory::attempt([&] { stdout_buf.append(f->payload); }));
        break;
      case ipc::Tag::Resize:
        if (replies_allowed) {
          ipc::Resize size = ipc::getTerminalSize(fds.stdout_fd);
          auto full = ipc::encodeResize(size);
          auto brief = ipc::encodeResizeShort(size);
          KEL_TRY_VOID(ipc::appendMessage(sock_write_buf, ipc::Tag::Resize, std::string_view(full.data(), full.size())));
          KEL_TRY_VOID(ipc::appendMessage(sock_write_buf, ipc::Tag::Resize, std::string_view(brief.data(), brief.size())));
        }
        break;
      case ipc::Tag::Goodbye:
        goodbye.take(f->payload);
        break;
      case ipc::Tag::Switch: {
        log::default_log.info("switch session");
        ClientResult r;
        r.kind = ClientResult::Kind::switch_session;
        auto lf = f->payload.find('\n');
        r.session_name = std::string(f->payload.substr(0, lf));
        // "work\n/tmp" gives session work and directory /tmp. With "work" or "work\n" the
        // directory stays unset rather than empty.
        if (lf != std::string_view::npos && lf + 1 < f->payload.size()) r.cwd = std::string(f->payload.substr(lf + 1));
        return std::optional<ClientResult>(std::move(r));
      }
      default:
        break;
    }
  }
  return std::optional<ClientResult>{};
}

Result<ClientResult> ClientSession::terminalDrain() {
  sock_write_buf.clear();
  const auto now = [this] { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock_->monotonicNs())); };
  const ipc::Deadline deadline{now(), kTerminalDrainBudgetNs};
  for (;;) {
    auto left_ms = deadline.remainingMsAt(now());
    if (!left_ms) break;
    auto n = read_buf.read(fds.socket_fd);
    bool ended = false;
    if (!n) {
      Error e = n.error();
      // A lost connection counts as an ordinary end, so frames already buffered are still
      // dispatched below.
      if (e == Error::BrokenPipe || e == Error::ConnectionResetByPeer) {
        ended = true;
      } else if (e == Error::WouldBlock) {
        // Waits no longer than the remaining budget. The poll result isn't needed: the next pass
        // checks the deadline and reads again.
        pollfd p{fds.socket_fd, POLLIN, 0};
        ::poll(&p, 1, *left_ms);
        continue;
      } else {
        return fail(e);
      }
    } else if (*n == 0) {
      ended = true;
    }
    auto sw = KEL_TRY(dispatchFrames(false));
    if (!stdout_buf.empty()) {
      auto w = stdout_buf.writeOnce(fds.stdout_fd);
      if (w) {
        if (*w == 0) return fail(Error::BrokenPipe);
        if (fds.output_observer) {
          auto obs = *fds.output_observer;
          // Cleared before the call so that the observer fires at most once, after the first bytes
          // are written.
          fds.output_observer.reset();
          if (obs.first_output) obs.first_output(obs.context);
        }
      } else if (w.error() != Error::WouldBlock) {
        return fail(w.error());
      }
    }
    // Checked after the write, so output received ahead of the Switch gets a write attempt first.
    if (sw) return std::move(*sw);
    if (ended) break;
  }
  ClientResult r;
  // A latched detach outranks the host's goodbye, which is then left out of the result.
  if (detach_latched_at) {
    r.kind = ClientResult::Kind::local_detach;
    return r;
  }
  r.kind = ClientResult::Kind::server_closed;
  r.goodbye = goodbye.value();
  return r;
}

}  // namespace kel::host_record
