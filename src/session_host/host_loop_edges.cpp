// Accept edges: every connection starts as one. Its first frame says what
// the peer is: a one-shot control request (Info, send-paste, empty history
// probe, Kill), a history reader, or an interactive peer, which is promoted
// to a client with the frames it already sent and the shell output held for
// it meanwhile. Every connection keeps its place until it loses it for what
// it did itself (Host::judgePlace): silence, a cut frame, a refused frame;
// at a full table the one silent the longest makes room for a newcomer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/place_table.h"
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

EdgeStep promoteAs(bool reader, std::string consumed = {}) {
  return EdgeStep{EdgeStep::Kind::promote, reader, std::move(consumed), {}};
}

bool hasActionableFrame(const AcceptEdge& e);

bool awaitingFlush(const AcceptEdge& e) {
  if (e.write_buf.empty()) return false;
  auto f = e.read_buf.peek();
  if (!f || isHandoffTag(f->tag)) return false;
  return e.phase == AcceptEdge::Phase::control || f->tag == 130 || f->tag == 133 || f->tag == 135;
}

bool hasActionableFrame(const AcceptEdge& e) {
  return e.phase != AcceptEdge::Phase::reply_then_close && e.phase != AcceptEdge::Phase::watching &&
         e.read_buf.peek() && !awaitingFlush(e);
}

void dropHold(AcceptEdge& e) {
  e.held.release();
  e.hold = AcceptEdge::Hold::dropped;
}

EdgeStep closedFor(std::string_view reason) { return EdgeStep{EdgeStep::Kind::closed, false, {}, reason}; }

}  // namespace

// The listener is heard outside a backoff while a newcomer can be taken
// in: a free place, a place silent past the floor to take (the one silent
// the longest), or every place speaking, when it is refused at once. So a
// flood of the account's idle connections never keeps kel's own clients,
// which send their request with their connect, in the backlog for longer
// than the floor.
bool Host::edgesAccepting(std::int64_t now_ms) const {
  if (backoff_until_ms && now_ms < *backoff_until_ms) return false;
  return roomFor(now_ms).admission.kind != place_table::Admission::Kind::wait;
}

Host::Room Host::roomFor(std::int64_t now_ms) const {
  Room room;
  // One walk over the places collects them and counts them; a full table
  // is the only one whose places are looked at.
  std::vector<place_table::Place>& places = room_places;
  // Where each place lives: an edge slot, or a client index.
  std::vector<std::pair<bool, std::size_t>>& at = room_at;
  places.clear();
  at.clear();
  // A flood's places are mostly one process's: its standing is looked up
  // once for a run of them.
  pid_t last_holder = 0;
  bool last_returned = false;
  const auto returned = [&](pid_t holder) {
    if (holder == 0) return false;
    if (holder != last_holder) {
      last_holder = holder;
      last_returned = returns.returned(holder);
    }
    return last_returned;
  };
  for (std::size_t s = 0; s < edges.size(); ++s) {
    const AcceptEdge* e = edges[s].get();
    if (!e || !unattached(standingOf(*e))) continue;
    places.push_back({e->fd, edgeSpeaks(*e), e->place.heard_ms, returned(e->place.holder)});
    at.emplace_back(true, s);
  }
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (!unattached(standingOf(i))) continue;
    places.push_back({d.clients[i]->socket_fd, clientSpeaks(i), meta[i].place.heard_ms, returned(meta[i].place.holder)});
    at.emplace_back(false, i);
  }
  room.admission = place_table::admit(places, places.size(), unattached_max, now_ms, place_table::kFloorMs);
  if (room.admission.kind == place_table::Admission::Kind::evict) {
    room.edge = at[room.admission.index].first;
    room.index = at[room.admission.index].second;
  }
  return room;
}

Standing Host::standingOf(const AcceptEdge& e) {
  switch (e.phase) {
    case AcceptEdge::Phase::first_frame:
    case AcceptEdge::Phase::watching: return Standing::accepted;
    case AcceptEdge::Phase::control:
    case AcceptEdge::Phase::dismiss_await: return Standing::answering;
    case AcceptEdge::Phase::reply_then_close: return Standing::closing;
  }
  return Standing::accepted;
}

bool Host::edgeSpeaks(const AcceptEdge& e) { return e.read_buf.peek().has_value() || !e.write_buf.empty(); }

void Host::giveWay(const Room& room) {
  if (room.edge) {
    returns.gaveWay(edges[room.index]->place.holder);
    closeEdge(room.index, closeReasonName(CloseReason::unattached_limit));
  } else {
    returns.gaveWay(meta[room.index].place.holder);
    closeClientAttributed(room.index, CloseReason::unattached_limit);
  }
}

void Host::placeEnded(pid_t holder, std::string_view reason) {
  if (reason == closeReasonName(CloseReason::read_eof) || reason == closeReasonName(CloseReason::hup) ||
      reason == closeReasonName(CloseReason::detach) || reason == "replied") {
    returns.forget(holder);
  }
}

void Host::refuseCrowded(int fd) {
  std::array<char, ipc::kGoodbyeMax> buf{};
  std::string frame;
  (void)ipc::appendMessage(frame, ipc::Tag::Goodbye,
                           ipc::encodeGoodbye(ipc::Goodbye{ipc::GoodbyeCause::crowded, std::nullopt}, buf));
  // One attempt: a socket just accepted takes a few bytes at once.
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
  d.client_lines.note(fmt::format("attach.edge_refused session={} reason=crowded places={}", d.session_name,
                                  unattached_max),
                      turn_at.monotonicMs());
}

std::optional<int> Host::edgesTimeoutMs(std::int64_t now_ms) const {
  std::optional<std::int64_t> best;
  auto take = [&](std::int64_t v) {
    v = std::clamp<std::int64_t>(v, 0, 2147483647);
    if (!best || v < *best) best = v;
  };
  for (const auto& e : edges) {
    if (!e || e->phase == AcceptEdge::Phase::watching) continue;
    if (hasActionableFrame(*e)) take(0);
    if (e->deadline_ms) take(*e->deadline_ms - now_ms);
    if (e->hold == AcceptEdge::Hold::holding) take(e->accepted_ms + kHoldMs - now_ms);
    if (auto left = judgePlace(e->place, standingOf(*e), edgeSpeaks(*e), now_ms).left_ms) take(*left);
  }
  if (backoff_until_ms) take(*backoff_until_ms - now_ms);
  // A newcomer waiting for a place to reach the floor is taken in then.
  if (!backoff_until_ms || now_ms >= *backoff_until_ms) {
    const Room room = roomFor(now_ms);
    if (room.admission.kind == place_table::Admission::Kind::wait) take(room.admission.wait_ms);
  }
  if (!best) return std::nullopt;
  return static_cast<int>(*best);
}

void Host::edgePollFd(const AcceptEdge& e, pollfd& p) const {
  short ev = 0;
  if (e.phase == AcceptEdge::Phase::reply_then_close) {
    ev = POLLOUT;
  } else if (e.phase != AcceptEdge::Phase::watching) {
    if (!e.read_buf.peek()) ev |= POLLIN;
    if (e.phase != AcceptEdge::Phase::first_frame && !e.write_buf.empty()) ev |= POLLOUT;
  }
  p.fd = ev ? e.fd : -1;
  p.events = ev;
  p.revents = 0;
}

std::optional<std::size_t> Host::acceptEdge(std::int64_t now_ms, const Room& room, bool& more) {
  more = false;
  auto fd = posix::accept(listen_fd);
  if (!fd) {
    Error e = fd.error();
    if (e == Error::ConnectionAborted || e == Error::ProtocolFailure) more = true;
    if (e == Error::WouldBlock || e == Error::ConnectionAborted || e == Error::ProtocolFailure) return std::nullopt;
    if (!backoff_until_ms || now_ms >= *backoff_until_ms) {
      log::default_log.warn("accept.backoff err={} backoff_ms=100", errorName(e));
    }
    backoff_until_ms = now_ms + 100;
    return std::nullopt;
  }
  // Only the host's own user may talk to the shell: another uid could type
  // into it, kill it or re-point its agent socket.
  more = true;
  const auto holder = socket::checkPeerUidHolder(*fd);
  if (!holder) {
    d.client_refusals.noteLine("refused client of another uid", fmt::format("refused client of another uid fd={}", *fd),
                               now_ms);
    ::close(*fd);
    return std::nullopt;
  }
  if (room.admission.kind == place_table::Admission::Kind::refuse) {
    refuseCrowded(*fd);
    return std::nullopt;
  }
  if (room.admission.kind == place_table::Admission::Kind::evict) giveWay(room);
  std::size_t slot = edges.size();
  std::size_t holding = 0;
  for (std::size_t s = 0; s < edges.size(); ++s) {
    if (!edges[s]) {
      slot = std::min(slot, s);
      continue;
    }
    holding += edges[s]->hold == AcceptEdge::Hold::holding;
  }
  if (slot == edges.size()) edges.emplace_back();
  edges[slot] = std::make_unique<AcceptEdge>(*fd);
  AcceptEdge& e = *edges[slot];
  e.serial = ++next_edge_serial;
  e.accepted_ms = now_ms;
  e.place.heard_ms = now_ms;
  e.place.holder = *holder;
  // Output is held for a few new connections at once; the others get
  // their screen with their Init as any attach does.
  if (holding >= kHoldingEdgesMax) dropHold(e);
  return slot;
}

void Host::closeEdge(std::size_t slot, std::string_view reason) {
  // The close of a connection that never became a client is one of a
  // stream a peer can repeat without end: folded per cause and second.
  d.client_lines.note(fmt::format("attach.edge_close session={} close_reason={} standing={}", d.session_name,
                                  reason, standingName(standingOf(*edges[slot]))),
                      turn_at.monotonicMs());
  placeEnded(edges[slot]->place.holder, reason);
  edges[slot].reset();
}

void Host::offerEdgeOutput(std::string_view chunk) {
  const std::size_t frame = ipc::kHeaderSize + chunk.size();
  for (auto& e : edges) {
    if (!e || e->phase != AcceptEdge::Phase::first_frame || e->hold != AcceptEdge::Hold::holding) continue;
    if (e->held.size() + frame > kEdgeHeldMax || !e->held.appendMessage(ipc::Tag::Output, chunk)) dropHold(*e);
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

EdgeStep Host::finish(AcceptEdge& e, std::string_view reason) {
  (void)flushWriteBuf(e.fd, e.write_buf);
  return closedFor(reason);
}

void Host::endHold(AcceptEdge& e) {
  // Past its first second a connection that has not spoken is owed no held
  // output: if it attaches later it gets its screen with its Init.
  if (e.hold == AcceptEdge::Hold::holding) dropHold(e);
}

std::optional<EdgeStep> Host::checkDeadline(AcceptEdge& e, std::int64_t now_ms) {
  if (e.hold == AcceptEdge::Hold::holding && now_ms >= e.accepted_ms + kHoldMs) endHold(e);
  if (e.deadline_ms && now_ms >= *e.deadline_ms) {
    // The probe's answer and the dismissal exchange run on deadlines of
    // their own.
    if (e.phase == AcceptEdge::Phase::reply_then_close) return finish(e, "reply_deadline");
    if (e.phase == AcceptEdge::Phase::dismiss_await) return closedFor("dismiss_deadline");
  }
  if (auto lapsed = judgePlace(e.place, standingOf(e), edgeSpeaks(e), now_ms).close) {
    return finish(e, closeReasonName(*lapsed));
  }
  return std::nullopt;
}

Result<std::optional<EdgeStep>> Host::classifyFirst(AcceptEdge& e, std::int64_t now_ms) {
  std::string_view unread = e.read_buf.unread();
  if (unread.empty()) return std::optional<EdgeStep>();
  const std::uint8_t tag = static_cast<std::uint8_t>(unread[0]);
  // A peer whose hold ended is promoted all the same, owed nothing held.
  if (!isFrameClassTag(tag)) return std::optional<EdgeStep>(promoteAs(false));
  if (!e.read_buf.peek()) return std::optional<EdgeStep>();
  dropHold(e);
  if (tag == 8 || tag == 22 || tag == 129 || tag == 139) return std::optional<EdgeStep>(promoteAs(true));
  auto f = e.read_buf.next();
  e.place.heard_ms = now_ms;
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
  return serveControl(e, now_ms);
}

EdgeStep Host::startProbe(AcceptEdge& e, std::string_view payload, std::int64_t now_ms) {
  auto answer = program ? program->probe(payload) : std::nullopt;
  // Unanswered: the prober sees the end of the stream.
  if (!answer || !e.write_buf.appendMessage(kProgramAnswerTag, *answer)) return closedFor("probe_unanswered");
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
    return closedFor("dismiss_refused");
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
    return finish(e, "dismiss_refused");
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

Result<std::optional<EdgeStep>> Host::serveControl(AcceptEdge& e, std::int64_t now_ms) {
  for (;;) {
    if (awaitingFlush(e)) {
      const std::size_t before = e.write_buf.size();
      auto r = flushWriteBuf(e.fd, e.write_buf);
      if (e.write_buf.size() < before) e.place.heard_ms = now_ms;
      if (!r && r.error() != Error::WouldBlock) return fail(r.error());
      if (!e.write_buf.empty()) return std::optional<EdgeStep>();
    }
    std::string_view unread = e.read_buf.unread();
    if (unread.empty()) return std::optional<EdgeStep>();
    if (isHandoffTag(static_cast<std::uint8_t>(unread[0]))) return std::optional<EdgeStep>(promoteAs(false));
    auto f = e.read_buf.next();
    if (!f) return std::optional<EdgeStep>();
    e.place.heard_ms = now_ms;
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
        (void)finish(e, "kill");
        return std::optional<EdgeStep>(EdgeStep{EdgeStep::Kind::kill_session, false, {}, "kill"});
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
  // Writes what is queued; bytes the peer took are a sign of its life.
  const auto flush = [&]() -> Result<void> {
    const std::size_t before = e.write_buf.size();
    auto r = flushWriteBuf(e.fd, e.write_buf);
    if (e.write_buf.size() < before) e.place.heard_ms = now_ms;
    if (!r && r.error() != Error::WouldBlock) return fail(r.error());
    return {};
  };
  if (e.phase == P::watching) return EdgeStep{};
  if (e.phase != P::first_frame && !e.write_buf.empty()) {
    if (!flush()) return closedFor("write_error");
  }
  if (e.phase == P::reply_then_close) {
    if (e.write_buf.empty()) return closedFor("replied");
    return checkDeadline(e, now_ms).value_or(EdgeStep{});
  }
  const auto admissible = [&] {
    std::string_view unread = e.read_buf.unread();
    if (unread.size() < ipc::kHeaderSize) return true;
    auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(unread.data(), ipc::kHeaderSize),
                               ipc::BufferKind::peer);
    return h && edgeHeaderAdmissible(*h);
  };
  if (!admissible()) return finish(e, "frame_refused");
  if (!e.read_buf.peek()) {
    if (revents & POLLIN) {
      auto n = e.read_buf.read(e.fd);
      if (!n) {
        if (n.error() != Error::WouldBlock) return finish(e, n.error() == Error::MessageRefused ? "frame_refused" : "read_error");
      } else if (*n == 0) {
        return finish(e, "read_eof");
      } else {
        e.received = true;
      }
      if (!admissible()) return finish(e, "frame_refused");
    } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return finish(e, "hup");
    }
  }
  e.place.timeCut(e.read_buf, unattached(standingOf(e)), now_ms);
  std::optional<EdgeStep> step;
  if (e.phase == P::first_frame) {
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
      if (!flush()) return closedFor("write_error");
    }
    if (e.phase == P::reply_then_close && e.write_buf.empty()) return closedFor("replied");
    // Looked at only when the poll saw the socket readable or hung up (an
    // end of stream is both): a crowd of answered connections that stay
    // open costs no call each turn.
    if (e.phase == P::control && (revents & (POLLIN | POLLHUP | POLLERR)) && peerFinished(e)) {
      return closedFor("read_eof");
    }
  }
  return result;
}

bool Host::promote(std::size_t slot, const EdgeStep& step) {
  std::unique_ptr<AcceptEdge> e = std::move(edges[slot]);
  (void)flushWriteBuf(e->fd, e->write_buf);
  if (step.reader) dropHold(*e);
  send_queue::Queue held = std::move(e->held);
  const bool input_started = e->input_started;
  const int fd = e->fd;
  e->fd = -1;
  appendClient(fd, ClientLoopMeta{});
  const std::size_t i = d.clients.size() - 1;
  host_record::Client& c = *d.clients[i];
  // The connection keeps its place and the times its deadlines run from.
  // Its silence counts from its promotion, its own step.
  meta[i].place = e->place;
  meta[i].place.heard_ms = turn_at.monotonicMs();
  // A control connection read its answers once its queue is empty.
  meta[i].ever_read = e->phase == AcceptEdge::Phase::control && e->write_buf.empty();
  c.write_buf = std::move(e->write_buf);
  if (!c.write_buf.empty()) c.has_pending_output = true;
  if (auto r = c.read_buf.takeOver(step.consumed, e->read_buf); !r) {
    log::default_log.warn("accept-edge interactive promote failed err={}", errorName(r.error()));
    closeClientAttributed(i, CloseReason::read_error);
    return false;
  }
  const auto settled = [&] {
    if (d.clients.empty() || d.clients.back().get() != &c) return;
    noteClientHeard(d.clients.size() - 1, false, turn_at.monotonicMs());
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
    settled();
    return true;
  }
  FrameOutcome o = serveFrames(i, true);
  if (o == FrameOutcome::client_gone || o == FrameOutcome::end_pass) return true;
  if (o == FrameOutcome::end_loop) return true;
  if (o == FrameOutcome::end_turn) {
    settled();
    return true;
  }
  // Held output goes only to a peer that attached among its first frames;
  // one that attaches later gets its screen with its Init.
  if (i < d.clients.size() && d.clients[i].get() == &c && meta[i].role == ClientRole::interactive && !held.empty() &&
      nativeWantsPlain(i)) {
    c.write_buf.prepend(held.view());
    c.has_pending_output = true;
  }
  settled();
  return true;
}

void Host::noteEdgesPending(bool reached, bool accepts_polled) {
  bool waiting = false;
  for (const auto& e : edges) waiting = waiting || (e && hasActionableFrame(*e));
  if (!reached && reader_plan.serve) {
    if (accepts_polled && (poll_fds[0].revents & POLLIN)) waiting = true;
    for (std::size_t s = 0; s < edges.size() && s < edge_poll_index.size(); ++s) {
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
  for (std::size_t s = 0; s < edges.size(); ++s) {
    if (!edges[s]) continue;
    short revents = s < edge_poll_index.size() && edge_poll_index[s] ? poll_fds[*edge_poll_index[s]].revents : 0;
    if (!stepEdgeSlot(s, revents, now_ms)) return;
  }
  if (accepts_polled && (listen_revents & POLLIN)) {
    // A client mostly sends its first frame with its connect (a listing's
    // probe does): the new edge is read in this turn rather than the next,
    // a turn of the whole loop less for every probe.
    bool more = true;
    give_way_queue.clear();
    give_way_next = 0;
    for (std::size_t k = 0; more && k < kAcceptsPerTurn; ++k) {
      if (k > 0 && k % kAcceptsBetweenLooks == 0 && readersWaiting()) break;
      std::optional<Room> queued = k > 0 ? queuedRoom() : std::nullopt;
      const Room room = queued ? *queued : roomFor(now_ms);
      if (!queued) queueGiveWay(room);
      if (room.admission.kind == place_table::Admission::Kind::wait) break;
      if (auto s = acceptEdge(now_ms, room, more)) {
        if (!stepEdgeSlot(*s, POLLIN, now_ms)) return;
      }
    }
  }
}

void Host::queueGiveWay(const Room& first) {
  give_way_queue.clear();
  give_way_next = 0;
  // Only after a redialer's place gave way: the places roomFor just listed
  // are those of the table as it stands.
  if (first.admission.kind != place_table::Admission::Kind::evict || !room_places[first.admission.index].returned) {
    return;
  }
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < room_places.size(); ++k) {
    if (k != first.admission.index && room_places[k].returned && !room_places[k].speaks) order.push_back(k);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (room_places[a].heard_ms != room_places[b].heard_ms) return room_places[a].heard_ms < room_places[b].heard_ms;
    return a < b;
  });
  for (std::size_t k : order) {
    const auto [edge, at] = room_at[k];
    give_way_queue.push_back({edge, at, edge ? edges[at]->serial : meta[at].admitted_seq});
  }
}

std::optional<Host::Room> Host::queuedRoom() {
  // Newcomers of the batch rank after every queued place (heard now), so
  // the queue keeps the order roomFor would find; one that spoke or took
  // its place since is passed over, and an empty queue asks roomFor again.
  while (give_way_next < give_way_queue.size()) {
    const QueuedPlace q = give_way_queue[give_way_next++];
    Room room;
    room.admission = place_table::Admission{place_table::Admission::Kind::evict, 0, 0};
    room.edge = q.edge;
    if (q.edge) {
      const AcceptEdge* e = q.slot < edges.size() ? edges[q.slot].get() : nullptr;
      if (!e || e->serial != q.serial || !unattached(standingOf(*e)) || edgeSpeaks(*e) ||
          !returns.returned(e->place.holder) || place_table::holdsUnread(e->fd)) {
        continue;
      }
      room.index = q.slot;
      return room;
    }
    // A client keeps its admitted_seq; its index is looked up, from where
    // it stood (others only close before it).
    std::optional<std::size_t> at;
    for (std::size_t i = std::min(q.slot + 1, meta.size()); i-- > 0;) {
      if (meta[i].admitted_seq == q.serial) {
        at = i;
        break;
      }
    }
    if (!at || !unattached(standingOf(*at)) || clientSpeaks(*at) || !returns.returned(meta[*at].place.holder) ||
        place_table::holdsUnread(d.clients[*at]->socket_fd)) {
      continue;
    }
    room.index = *at;
    return room;
  }
  return std::nullopt;
}

bool Host::readersWaiting() {
  std::vector<pollfd>& fds = readers_waiting_fds;
  fds.clear();
  if (!pty_eof) fds.push_back({pty_fd, POLLIN, 0});
  for (std::size_t i = 0; i < meta.size(); ++i) {
    if (standingOf(i) == Standing::attached || meta[i].role == ClientRole::reader) {
      fds.push_back({d.clients[i]->socket_fd, POLLIN, 0});
    }
  }
  int n;
  do {
    n = ::poll(fds.data(), fds.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool Host::stepEdgeSlot(std::size_t s, short revents, std::int64_t now_ms) {
  auto r = stepEdge(*edges[s], revents, now_ms);
  if (!r) {
    log::default_log.warn("accept edge failed err={}", errorName(r.error()));
    closeEdge(s, "step_failed");
    return true;
  }
  switch (r->kind) {
    case EdgeStep::Kind::pending:
      break;
    case EdgeStep::Kind::closed:
      closeEdge(s, r->reason);
      break;
    case EdgeStep::Kind::kill_session:
      closeEdge(s, r->reason);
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
  }
  return true;
}

}  // namespace kel::host_loop
