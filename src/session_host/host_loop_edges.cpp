// Accept edges: every connection starts as one. Its first frame says what
// the peer is: a one-shot control request (Info, send-paste, empty history
// probe, Kill), a history reader, or an interactive peer, which is promoted
// to a client with the frames it already sent and the shell output held for
// it meanwhile. A silent peer moves aside as a watcher, which takes no
// output and is closed when it has sent no whole frame in time.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "session_host/host_loop_state.h"
#include "session_host/posix.h"
#include "session_host/socket.h"

namespace kel::host_loop {
namespace {

using T = ipc::Tag;

bool isHandoffTag(std::uint8_t t) {
  switch (static_cast<T>(t)) {
    case T::Input:
    case T::Resize:
    case T::Detach:
    case T::DetachAll:
    case T::Init:
    case T::Run:
      return true;
    default:
      return false;
  }
}

bool isFrameClassTag(std::uint8_t t) {
  switch (t) {
    case 6: case 8: case 22: case 24: case 129: case 133: case 139:
      return true;
    default:
      return false;
  }
}

// The lengths an edge admits beyond the request grammar.
bool edgeHeaderAdmissible(ipc::Header h) {
  switch (h.tag) {
    case 6: return h.len < 464;
    case 22: case 129: case 135: return h.len == 8;
    case 130: return h.len == 64;
    case 133: return h.len >= 8 && h.len <= 65536;
    case 139: return h.len == 48;
    case 132: case 134: case 136: return false;
    case 0: case 2: case 3: case 4: case 7: case 9: return true;
    case 8: return h.len <= 1;
    case 24: return h.len <= ipc::kSendPasteMax;
    default: return h.len <= 65536;
  }
}

// Non-blocking writes until the buffer is empty, a write takes nothing, or
// the socket would block (WouldBlock).
Result<void> flushWriteBuf(int fd, send_queue::Queue& buf) {
  auto f = KEL_TRY(buf.flush(fd));
  if (f.would_block) return fail(Error::WouldBlock);
  return {};
}

EdgeStep closed() { return EdgeStep{EdgeStep::Kind::closed, false, {}}; }
EdgeStep promoteAs(bool reader, std::string consumed = {}) {
  return EdgeStep{EdgeStep::Kind::promote, reader, std::move(consumed)};
}

bool hasActionableFrame(const AcceptEdge& e);

bool awaitingFlush(const AcceptEdge& e) {
  if (e.write_buf.empty()) return false;
  auto f = e.read_buf.peek();
  if (!f || isHandoffTag(f->tag)) return false;
  return e.phase == AcceptEdge::Phase::control || f->tag == 130 || f->tag == 133 || f->tag == 135;
}

bool hasActionableFrame(const AcceptEdge& e) {
  return e.phase != AcceptEdge::Phase::reply_then_close && e.read_buf.peek() && !awaitingFlush(e);
}

void dropHold(AcceptEdge& e) {
  e.held.release();
  e.hold = AcceptEdge::Hold::dropped;
}

}  // namespace

// A new edge still waiting for its first frame, or one whose requests are
// all answered, may give its slot up to a connection that waits to be
// accepted: with every slot held by peers that send nothing, send a frame
// they never finish, or ask once and stay open, a client that writes its
// request with its connect would otherwise wait in the backlog behind all of
// them, a second of slot each. An answered one goes first: it keeps its
// connection as a client that has not attached, so a reader of kel's own
// between two requests is never cut; then the oldest silent one is closed.
// One that is being answered, or holds a whole frame, keeps its slot.
std::optional<std::size_t> Host::evictableEdge() const {
  std::optional<std::size_t> answered, oldest;
  const auto older = [&](std::size_t s, const std::optional<std::size_t>& than) {
    return !than || edges[s]->accepted_ms < edges[*than]->accepted_ms;
  };
  for (std::size_t s = 0; s < kNewEdgeSlots; ++s) {
    const auto& e = edges[s];
    if (!e || e->read_buf.peek() || !e->deadline_ms) continue;
    if (e->phase == AcceptEdge::Phase::control && e->write_buf.empty()) {
      if (older(s, answered)) answered = s;
    } else if (e->phase == AcceptEdge::Phase::first_frame) {
      if (older(s, oldest)) oldest = s;
    }
  }
  return answered ? answered : oldest;
}

bool Host::edgesAccepting(std::int64_t now_ms) const {
  if (backoff_until_ms && now_ms < *backoff_until_ms) return false;
  for (std::size_t s = 0; s < kNewEdgeSlots; ++s)
    if (!edges[s]) return true;
  return evictableEdge().has_value();
}

std::optional<int> Host::edgesTimeoutMs(std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  auto take = [&](std::int64_t v) {
    v = std::clamp<std::int64_t>(v, 0, 2147483647);
    if (!best || v < *best) best = v;
  };
  for (const auto& e : edges) {
    if (!e) continue;
    if (hasActionableFrame(*e)) take(0);
    else if (e->deadline_ms) take(*e->deadline_ms - now_ms);
  }
  if (backoff_until_ms) take(*backoff_until_ms - now_ms);
  if (!best) return std::nullopt;
  return static_cast<int>(*best);
}

void Host::edgePollFd(const AcceptEdge& e, pollfd& p) const {
  short ev = 0;
  if (e.phase == AcceptEdge::Phase::reply_then_close) {
    ev = POLLOUT;
  } else {
    if (!e.read_buf.peek()) ev |= POLLIN;
    if (e.phase != AcceptEdge::Phase::first_frame && !e.write_buf.empty()) ev |= POLLOUT;
  }
  p.fd = ev ? e.fd : -1;
  p.events = ev;
  p.revents = 0;
}

std::optional<std::size_t> Host::acceptEdge(std::int64_t now_ms) {
  auto fd = posix::accept(listen_fd);
  if (!fd) {
    Error e = fd.error();
    if (e == Error::WouldBlock || e == Error::ConnectionAborted || e == Error::ProtocolFailure) return std::nullopt;
    if (!backoff_until_ms || now_ms >= *backoff_until_ms) {
      log::default_log.warn("accept.backoff err={} backoff_ms=100", errorName(e));
    }
    backoff_until_ms = now_ms + 100;
    return std::nullopt;
  }
  // Only the host's own user may talk to the shell: another uid could type
  // into it, kill it or re-point its agent socket.
  if (auto ok = socket::checkPeerUid(*fd); !ok) {
    log::default_log.warn("refused client of another uid fd={}", *fd);
    ::close(*fd);
    return std::nullopt;
  }
  std::optional<std::size_t> free;
  for (std::size_t s = 0; s < kNewEdgeSlots && !free; ++s)
    if (!edges[s]) free = s;
  if (!free) {
    free = evictableEdge();
    if (free && edges[*free]->phase == AcceptEdge::Phase::control) {
      // Its later requests are served on the client side.
      promote(*free, promoteAs(false));
      if (end_loop) {
        ::close(*fd);
        return std::nullopt;
      }
    }
  }
  if (!free) {
    ::close(*fd);
    return std::nullopt;
  }
  edges[*free] = std::make_unique<AcceptEdge>(*fd);
  edges[*free]->deadline_ms = now_ms + 1000;
  edges[*free]->accepted_ms = now_ms;
  return *free;
}

void Host::closeEdge(std::size_t slot) { edges[slot].reset(); }

bool Host::watchEdge(std::size_t slot) {
  auto& e = edges[slot];
  if (!e || slot >= kNewEdgeSlots || e->phase != AcceptEdge::Phase::first_frame ||
      e->hold != AcceptEdge::Hold::holding || !e->write_buf.empty()) {
    return false;
  }
  for (std::size_t s = kNewEdgeSlots; s < kEdgeSlots; ++s) {
    if (edges[s]) continue;
    edges[s] = std::move(e);
    auto& w = *edges[s];
    // A watcher has not attached: it is sent no output, and it is closed
    // unless it sends a whole frame before the cut-frame deadline.
    w.held.release();
    w.phase = AcceptEdge::Phase::watching;
    w.deadline_ms = w.accepted_ms + kCutFrameMs;
    w.hold = AcceptEdge::Hold::released;
    return true;
  }
  return false;
}

void Host::offerEdgeOutput(std::string_view chunk) {
  const std::size_t frame = ipc::kHeaderSize + chunk.size();
  for (std::size_t s = 0; s < kNewEdgeSlots; ++s) {
    auto& e = edges[s];
    if (!e || e->phase != AcceptEdge::Phase::first_frame || e->hold != AcceptEdge::Hold::holding) continue;
    if (e->held.size() + frame <= kEdgeHeldMax) {
      if (!e->held.appendMessage(ipc::Tag::Output, chunk)) dropHold(*e);
      continue;
    }
    if (e->received || e->read_buf.pending() > 0 || !watchEdge(s)) {
      if (e) dropHold(*e);
    }
  }
}

// A control peer that asked its last question and ended its stream (a
// listing's probe does) is done once its answers are written: it is dropped
// in this pass rather than in one more turn of the loop woken by the end.
// The look leaves unread bytes where they are, for the next pass.
bool Host::peerFinished(const AcceptEdge& e) const {
  if (!e.write_buf.empty() || !e.read_buf.unread().empty()) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(e.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

EdgeStep Host::finish(AcceptEdge& e) {
  (void)flushWriteBuf(e.fd, e.write_buf);
  return closed();
}

std::optional<EdgeStep> Host::checkDeadline(AcceptEdge& e, std::int64_t now_ms) {
  if (!e.deadline_ms || now_ms < *e.deadline_ms) return std::nullopt;
  switch (e.phase) {
    case AcceptEdge::Phase::first_frame:
      if (e.read_buf.pending() > 0) return closed();
      if (e.hold == AcceptEdge::Hold::holding) return EdgeStep{EdgeStep::Kind::watch, false, {}};
      return closed();
    case AcceptEdge::Phase::watching:
    case AcceptEdge::Phase::dismiss_await:
      return closed();
    case AcceptEdge::Phase::control:
    case AcceptEdge::Phase::reply_then_close:
      return finish(e);
  }
  return std::nullopt;
}

Result<std::optional<EdgeStep>> Host::classifyFirst(AcceptEdge& e, std::int64_t now_ms) {
  std::string_view unread = e.read_buf.unread();
  if (unread.empty()) return std::optional<EdgeStep>();
  const std::uint8_t tag = static_cast<std::uint8_t>(unread[0]);
  if (!isFrameClassTag(tag)) {
    if (e.hold == AcceptEdge::Hold::dropped) return std::optional<EdgeStep>(closed());
    return std::optional<EdgeStep>(promoteAs(false));
  }
  if (!e.read_buf.peek()) return std::optional<EdgeStep>();
  dropHold(e);
  if (tag == 8 || tag == 22 || tag == 129 || tag == 139) return std::optional<EdgeStep>(promoteAs(true));
  auto f = e.read_buf.next();
  if (tag == 133) return std::optional<EdgeStep>(startProbe(e, f->payload, now_ms));
  if (tag == static_cast<std::uint8_t>(T::SendPaste)) {
    e.input_started = true;
    if (auto r = handleProgramSendPaste(e.write_buf, f->payload); !r) {
      log::default_log.warn("send-paste handling failed err={}", errorName(r.error()));
    }
  } else {
    // Info: a payload of a native record of kind 23 probes the program
    // status, one of kind 25 starts a dismissal.
    if (f->payload.size() >= 8) {
      std::uint16_t kind = static_cast<std::uint16_t>(static_cast<unsigned char>(f->payload[6]) |
                                                      (static_cast<unsigned char>(f->payload[7]) << 8));
      if (kind == 23) return std::optional<EdgeStep>(startProbe(e, f->payload, now_ms));
      if (kind == 25) return std::optional<EdgeStep>(startDismiss(e, f->payload, now_ms));
    }
    auto info = ipc::encodeInfo(d.infoFor(nullptr));
    KEL_TRY_VOID(e.write_buf.appendMessage(ipc::Tag::Info, std::string_view(info.data(), info.size())));
  }
  e.phase = AcceptEdge::Phase::control;
  e.deadline_ms = now_ms + 1000;
  return serveControl(e, now_ms);
}

EdgeStep Host::startProbe(AcceptEdge& e, std::string_view payload, std::int64_t now_ms) {
  auto answer = program ? program->probe(payload) : std::nullopt;
  // Unanswered: the prober sees the end of the stream.
  if (!answer || !e.write_buf.appendMessage(kProgramAnswerTag, *answer)) return closed();
  e.phase = AcceptEdge::Phase::reply_then_close;
  e.deadline_ms = now_ms + 100;
  return EdgeStep{};
}

EdgeStep Host::startDismiss(AcceptEdge& e, std::string_view payload, std::int64_t now_ms) {
  Result<std::string> challenge =
      program ? program->startDismiss(payload, e.dismiss_context) : Result<std::string>(fail(Error::ProgramStatusUnavailable));
  Result<void> queued = challenge ? e.write_buf.appendMessage(kProgramAnswerTag, *challenge)
                                  : Result<void>(fail(challenge.error()));
  if (!queued) {
    log::default_log.warn("program dismiss refused err={}", errorName(queued.error()));
    return closed();
  }
  e.phase = AcceptEdge::Phase::dismiss_await;
  e.deadline_ms = now_ms + 800;
  return EdgeStep{};
}

std::optional<EdgeStep> Host::serveDismiss(AcceptEdge& e) {
  auto f = e.read_buf.next();
  if (!f) return std::nullopt;
  auto refuse = [&](Error err) {
    log::default_log.warn("program dismiss refused err={}", errorName(err));
    (void)finish(e);
    return closed();
  };
  if (f->tag != static_cast<std::uint8_t>(T::Info)) return refuse(Error::ProgramDismissUnsupported);
  if (f->payload.size() >= 464) return refuse(Error::InvalidLength);
  auto receipt = program->finishDismiss(e.dismiss_context, f->payload);
  if (!receipt) return refuse(receipt.error());
  if (auto r = e.write_buf.appendMessage(kProgramAnswerTag, *receipt); !r) return refuse(r.error());
  // The dismissal's deadline still runs while the receipt goes out.
  e.phase = AcceptEdge::Phase::reply_then_close;
  e.dismiss_context.clear();
  return EdgeStep{};
}

Result<std::optional<EdgeStep>> Host::serveControl(AcceptEdge& e, std::int64_t) {
  for (;;) {
    if (awaitingFlush(e)) {
      auto r = flushWriteBuf(e.fd, e.write_buf);
      if (!r && r.error() != Error::WouldBlock) return fail(r.error());
      if (!e.write_buf.empty()) return std::optional<EdgeStep>();
    }
    std::string_view unread = e.read_buf.unread();
    if (unread.empty()) return std::optional<EdgeStep>();
    if (isHandoffTag(static_cast<std::uint8_t>(unread[0]))) return std::optional<EdgeStep>(promoteAs(false));
    auto f = e.read_buf.next();
    if (!f) return std::optional<EdgeStep>();
    auto reencode = [&]() {
      std::string out;
      (void)ipc::appendMessage(out, f->tag, f->payload);
      return out;
    };
    switch (f->tag) {
      case 6: {
        auto info = ipc::encodeInfo(d.infoFor(nullptr));
        KEL_TRY_VOID(e.write_buf.appendMessage(ipc::Tag::Info, std::string_view(info.data(), info.size())));
        break;
      }
      case 8:
        if (auto r = e.write_buf.appendMessage(ipc::Tag::History, ""); !r) {
          log::default_log.warn("history reply dropped err={}", errorName(r.error()));
        }
        break;
      case 24:
        e.input_started = true;
        if (auto r = handleProgramSendPaste(e.write_buf, f->payload); !r) {
          log::default_log.warn("send-paste handling failed err={}", errorName(r.error()));
        }
        break;
      case 33: {
        const std::string answer =
            agent ? agent->stateResponse(f->payload, static_cast<std::uint32_t>(d.clients.size())) : std::string();
        KEL_TRY_VOID(e.write_buf.appendMessage(std::uint8_t{33}, answer));
        break;
      }
      case 34: {
        Result<std::string> answer =
            services.loginSessionAnswer
                ? services.loginSessionAnswer()
                : Result<std::string>(R"({"state":"unsupported","responsible":{"state":"unknown","pid":0,"name":""}})");
        Result<void> r = answer ? e.write_buf.appendMessage(std::uint8_t{34}, *answer) : fail(answer.error());
        if (!r) log::default_log.warn("session reply dropped err={}", errorName(r.error()));
        break;
      }
      case 5:
        (void)finish(e);
        return std::optional<EdgeStep>(EdgeStep{EdgeStep::Kind::kill_session, false, {}});
      case 129:
      case 139:
        return std::optional<EdgeStep>(promoteAs(true, reencode()));
      case 130:
      case 133:
      case 135:
        return std::optional<EdgeStep>(promoteAs(false, reencode()));
      default:
        break;
    }
  }
}

Result<EdgeStep> Host::stepEdge(AcceptEdge& e, short revents, std::int64_t now_ms) {
  using P = AcceptEdge::Phase;
  if (e.output_overflowed) return closed();
  if (e.phase != P::first_frame && !e.write_buf.empty()) {
    auto r = flushWriteBuf(e.fd, e.write_buf);
    if (!r && r.error() != Error::WouldBlock) return closed();
  }
  if (e.phase == P::reply_then_close) {
    if (e.write_buf.empty() || (e.deadline_ms && now_ms >= *e.deadline_ms)) return closed();
    return EdgeStep{};
  }
  std::string_view unread = e.read_buf.unread();
  if (unread.size() >= ipc::kHeaderSize) {
    auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(unread.data(), ipc::kHeaderSize),
                               ipc::BufferKind::peer);
    if (!h || !edgeHeaderAdmissible(*h)) return finish(e);
  }
  if (!e.read_buf.peek()) {
    if (revents & POLLIN) {
      auto n = e.read_buf.read(e.fd);
      if (!n) {
        if (n.error() != Error::WouldBlock) return finish(e);
      } else if (*n == 0) {
        return finish(e);
      } else {
        e.received = true;
      }
      unread = e.read_buf.unread();
      if (unread.size() >= ipc::kHeaderSize) {
        auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(unread.data(), ipc::kHeaderSize),
                                   ipc::BufferKind::peer);
        if (!h || !edgeHeaderAdmissible(*h)) return finish(e);
      }
    } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return finish(e);
    }
  }
  if (e.phase == P::watching) {
    if (e.read_buf.pending() == 0) return checkDeadline(e, now_ms).value_or(EdgeStep{});
    if (!e.watch_armed) {
      e.deadline_ms = std::min(*e.deadline_ms, now_ms + 1000);
      e.watch_armed = true;
    }
  }
  std::optional<EdgeStep> step;
  if (e.phase == P::first_frame || e.phase == P::watching) {
    step = KEL_TRY(classifyFirst(e, now_ms));
  } else if (e.phase == P::control) {
    step = KEL_TRY(serveControl(e, now_ms));
  } else if (e.phase == P::dismiss_await) {
    step = serveDismiss(e);
  }
  if (!step) step = checkDeadline(e, now_ms);
  EdgeStep result = step.value_or(EdgeStep{});
  if (result.kind == EdgeStep::Kind::pending) {
    if (e.phase != P::first_frame && !e.write_buf.empty()) {
      auto r = flushWriteBuf(e.fd, e.write_buf);
      if (!r && r.error() != Error::WouldBlock) return closed();
    }
    if (e.phase == P::reply_then_close && e.write_buf.empty()) return closed();
    if (e.phase == P::control && peerFinished(e)) return closed();
  }
  return result;
}

bool Host::promote(std::size_t slot, const EdgeStep& step) {
  std::unique_ptr<AcceptEdge> e = std::move(edges[slot]);
  (void)flushWriteBuf(e->fd, e->write_buf);
  // A control connection has completed its requests, and read its answers
  // once its queue is empty.
  const bool answered = e->phase == AcceptEdge::Phase::control;
  const bool read_answers = answered && e->write_buf.empty();
  const std::int64_t accepted_ms = e->accepted_ms;
  if (step.reader) dropHold(*e);
  send_queue::Queue held = std::move(e->held);
  const bool input_started = e->input_started;
  const int fd = e->fd;
  e->fd = -1;
  appendClient(fd, ClientLoopMeta{});
  const std::size_t i = d.clients.size() - 1;
  host_record::Client& c = *d.clients[i];
  c.write_buf = std::move(e->write_buf);
  if (!c.write_buf.empty()) c.has_pending_output = true;
  if (auto r = c.read_buf.takeOver(step.consumed, e->read_buf); !r) {
    log::default_log.warn("accept-edge interactive promote failed err={}", errorName(r.error()));
    closeClientAttributed(i, CloseReason::read_error);
    return false;
  }
  meta[i].frame_done = answered || !step.consumed.empty();
  meta[i].ever_read = read_answers;
  // Counted among the connections that have not attached once the frames
  // it already sent are served (an Init among them attaches it); a frame it
  // left cut is timed from its connect.
  const auto admitted = [&] {
    if (d.clients.empty() || d.clients.back().get() != &c) return;
    ClientLoopMeta& m = meta.back();
    if (m.role != ClientRole::interactive && c.read_buf.pending() > 0 && !c.read_buf.peek()) {
      m.cut_since_ms = accepted_ms;
    }
    boundUnattached();
  };
  if (input_started && native) {
    // A peer that already typed into the shell is never a native client.
    if (auto r = native->markLegacy(i); !r) {
      log::default_log.warn("accept-edge interactive promote failed err={}", errorName(r.error()));
      closeClientAttributed(i, CloseReason::read_error);
      return false;
    }
  }
  if (step.reader) {
    markHistoryReader(i);
    admitted();
    return true;
  }
  FrameOutcome o = serveFrames(i, true);
  if (o == FrameOutcome::client_gone || o == FrameOutcome::end_pass) return true;
  if (o == FrameOutcome::end_loop) return true;
  if (o == FrameOutcome::end_turn) {
    admitted();
    return true;
  }
  // Held output goes only to a peer that attached among its first frames;
  // one that attaches later gets its screen with its Init.
  if (i < d.clients.size() && d.clients[i].get() == &c && meta[i].role == ClientRole::interactive && !held.empty() &&
      nativeWantsPlain(i)) {
    c.write_buf.prepend(held.view());
    c.has_pending_output = true;
  }
  admitted();
  return true;
}

void Host::noteEdgesPending(bool reached, bool accepts_polled) {
  bool waiting = false;
  for (const auto& e : edges) waiting = waiting || (e && hasActionableFrame(*e));
  if (!reached && reader_plan.serve) {
    if (accepts_polled && (poll_fds[0].revents & POLLIN)) waiting = true;
    for (std::size_t s = 0; s < kEdgeSlots; ++s) {
      if (edges[s] && edge_poll_index[s] && (poll_fds[*edge_poll_index[s]].revents & (POLLIN | POLLERR | POLLHUP))) {
        waiting = true;
      }
    }
  }
  edges_pending.update(reader_turns::Pending::seen(waiting, reached, reader_plan.serve), turn_at.monotonic_ns);
}

void Host::stepEdges(short listen_revents, bool accepts_polled) {
  if (listen_revents & (POLLERR | POLLHUP | POLLNVAL)) {
    log::default_log.err("server socket error revents={}", listen_revents);
    loop_end = LoopEnd::kill;
    delete_snapshot = false;
    end_loop = true;
    return;
  }
  const std::int64_t now_ms = turn_at.monotonicMs();
  for (std::size_t s = 0; s < kEdgeSlots; ++s) {
    if (!edges[s]) continue;
    short revents = edge_poll_index[s] ? poll_fds[*edge_poll_index[s]].revents : 0;
    if (!stepEdgeSlot(s, revents, now_ms)) return;
  }
  if (accepts_polled && (listen_revents & POLLIN)) {
    // A client mostly sends its first frame with its connect (a listing's
    // probe does): the new edge is read in this turn rather than the next,
    // a turn of the whole loop less for every probe.
    if (auto s = acceptEdge(now_ms)) (void)stepEdgeSlot(*s, POLLIN, now_ms);
  }
}

bool Host::stepEdgeSlot(std::size_t s, short revents, std::int64_t now_ms) {
  auto r = stepEdge(*edges[s], revents, now_ms);
  if (!r) {
    log::default_log.warn("accept edge failed err={}", errorName(r.error()));
    closeEdge(s);
    return true;
  }
  switch (r->kind) {
    case EdgeStep::Kind::pending:
      break;
    case EdgeStep::Kind::closed:
      closeEdge(s);
      break;
    case EdgeStep::Kind::kill_session:
      closeEdge(s);
      if (terminateShellWorkload({true, natural_exit_retry::Cause::leader_exit})) {
        loop_end = LoopEnd::kill;
        delete_snapshot = true;
        end_loop = true;
      }
      return false;
    case EdgeStep::Kind::promote:
      promote(s, *r);
      if (end_loop) return false;
      break;
    case EdgeStep::Kind::watch:
      if (!watchEdge(s)) closeEdge(s);
      break;
  }
  return true;
}

}  // namespace kel::host_loop
