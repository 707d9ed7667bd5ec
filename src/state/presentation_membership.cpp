/*
 * Asks a session host which viewers are attached to a backing, answers such a question, and
 * reduces the answer to one viewer or a refusal. On the asking side exchange() drives a connected
 * socket through an Info round and then a Membership round, all under one absolute deadline, and
 * turns each failure into an unavailable Membership. On the answering side answer() checks the
 * query against a Responder and captures the viewers, and encodeReply() writes the result. The
 * verdict functions build on each other: matchesPinned() calls soleViewerFor(), which calls
 * soleBoundViewer(). The name tables serve both encoding and decoding, so their order is part of
 * the protocol.
 */
#include "state/presentation_membership.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/json_limits.h"
#include "base/net_compat.h"
#include "base/out_of_memory.h"
#include "base/strict_json.h"
#include "session_host/ipc.h"
#include "state/shell_identity.h"

namespace kel::presentation_membership {

namespace {

using Value = strict_json::Value;
using Kind = Value::Kind;

constexpr json_limits::Limits kQueryLimits{512, 512, 8, 3};
constexpr json_limits::Limits kReplyLimits{32768, 32768, 265, 3};

// The position in each table is the enumerator's value: decoding casts the index to the enum, and
// stateName(), failureName() and refusalName() index by the enumerator. A name added or moved here
// has to be matched in the enum, or other names would be sent and read.
constexpr std::array<std::string_view, 4> kStates = {"available", "unsupported", "unavailable", "capacity"};
constexpr std::array<std::string_view, 17> kFailures = {
    "source_changed", "target_gone", "capacity", "endpoint_absent", "unsupported_version", "invalid_query",
    "capture_failed", "deadline",    "refused",  "access",          "backlog",             "connect",
    "eof",            "socket",      "invalid_reply", "namespace",  "allocation",
};
constexpr std::array<std::string_view, 6> kRefusals = {"no_viewer",      "ambiguous_viewers",
                                                       "membership_unsupported", "membership_unavailable",
                                                       "source_changed", "source_gone"};

template <std::size_t N>
std::optional<std::size_t> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

bool lowerHex32(std::string_view s) { return s.size() == 32 && hex::isLowerHex(s); }

std::optional<std::int64_t> integerOf(const Value& v) {
  if (v.kind != Kind::Number) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  // The whole text must be used up, so "1.5" and "1e3" are refused where the digits stop, as is a
  // number that doesn't fit in 64 bits.
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> unsignedOf(const Value& v) {
  if (v.kind != Kind::Number) return std::nullopt;
  // For an unsigned type from_chars takes no minus sign, so "-1" is refused, while values above
  // the signed range that integerOf() would refuse are read.
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return out;
}

// Written values are validated ids, backing ids and names: printable ASCII
// where only a quote or a backslash would need an escape.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void optionalQuoted(std::string& out, const std::optional<std::string>& text) {
  if (text) quoted(out, *text);
  else out += "null";
}

// The array has no terminating NUL, so the length is given explicitly. The view points into the
// array and must not outlive it.
std::string_view view(const std::array<char, 32>& a) { return {a.data(), a.size()}; }

// Polls once for the remaining time, rounded up to whole milliseconds.
Result<void> waitFor(int fd, short events, std::int64_t deadline_ns) {
  // The deadline is an absolute monotonic time, so the repeated waits of one exchange share it
  // instead of each starting a new timeout.
  const std::int64_t left = deadline_ns - io_ctx::systemClock().monotonicNs();
  if (left <= 0) return fail(Error::Deadline);
  pollfd p{fd, events, 0};
  // 1,500,000 ns left gives 2 ms, and 1 ns gives 1 ms. Rounding down would make the last fraction
  // a poll of 0 ms and report the deadline while time was left.
  const int ms = static_cast<int>((left + 999'999) / 1'000'000);
  const int rc = ::poll(&p, 1, ms);
  if (rc < 0) {
    // An interrupted poll returns success without the descriptor being ready. writeAll() and
    // readExactly() cope with that: their calls don't block, give EAGAIN, and lead back to another
    // wait.
    if (errno == EINTR) return {};
    return fail(Error::SocketWrite);
  }
  if (rc == 0) return fail(Error::Deadline);
  // POLLHUP isn't tested, so a peer that answered and then closed can still have its last bytes
  // read; recv() returning 0 tells of the end.
  if (p.revents & (POLLERR | POLLNVAL)) return fail(Error::PeerClosed);
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes, std::int64_t deadline_ns) {
  while (!bytes.empty()) {
    KEL_TRY_VOID(waitFor(fd, POLLOUT, deadline_ns));
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves all waiting to waitFor(), which knows the deadline.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET) return fail(Error::PeerClosed);
      return fail(Error::SocketWrite);
    }
    if (n == 0) return fail(Error::PeerClosed);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> readExactly(int fd, char* out, std::size_t len, std::int64_t deadline_ns) {
  std::size_t got = 0;
  while (got < len) {
    KEL_TRY_VOID(waitFor(fd, POLLIN, deadline_ns));
    // Asks for no more than is still missing, so bytes of a following frame stay in the socket.
    const ssize_t n = ::recv(fd, out + got, len - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return fail(Error::EndOfStream);
      return fail(Error::InvalidReply);
    }
    // The peer closed before `len` bytes came, which is the end of the stream even in the middle
    // of a frame.
    if (n == 0) return fail(Error::EndOfStream);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// The payload is a view into the buffer handed to readFrame(), so it holds only until that buffer
// is read into again or freed.
struct Frame {
  std::uint8_t tag = 0;
  std::string_view payload;
};

Result<Frame> readFrame(int fd, std::int64_t deadline_ns, std::vector<char>& buffer) {
  // The buffer must already be sized, to kHeaderSize at least: it is filled in place and never
  // grown here.
  KEL_TRY_VOID(readExactly(fd, buffer.data(), ipc::kHeaderSize, deadline_ns));
  auto header = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(buffer.data(), ipc::kHeaderSize),
                                  ipc::BufferKind::peer);
  // The peer chooses the length, so it is checked against the room after the header before any
  // payload is read into it.
  if (!header || header->len > buffer.size() - ipc::kHeaderSize) return fail(Error::InvalidReply);
  KEL_TRY_VOID(readExactly(fd, buffer.data() + ipc::kHeaderSize, header->len, deadline_ns));
  return Frame{header->tag, std::string_view(buffer.data() + ipc::kHeaderSize, header->len)};
}

std::string frame(std::uint8_t tag, std::string_view payload) {
  const auto header = ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  std::string out(header.data(), header.size());
  out += payload;
  return out;
}

// Sorts the errors of waiting, writing and reading into failures that a Membership can carry. An
// error without a case of its own, such as SocketWrite, becomes invalid_reply.
Failure exchangeFailure(Error e) {
  switch (e) {
    case Error::EndOfStream:
    case Error::PeerClosed:
      return Failure::eof;
    case Error::OutOfMemory:
      return Failure::allocation;
    case Error::Deadline:
      return Failure::deadline;
    default:
      return Failure::invalid_reply;
  }
}

Result<Membership> decodeReplyShape(std::string_view payload) {
  auto tree = json_limits::parseObject(payload, kReplyLimits);
  if (!tree) return fail(Error::InvalidReply);
  const Value& root = tree->root();
  static constexpr std::array<std::string_view, 9> kMembers = {
      "version", "state", "complete", "backing_id", "incarnation_id", "sampled_at_ms", "client_count", "clients",
      "error"};
  // Nine members in all, with each of the nine names found, leaves no room for an unknown one. The
  // lookups below can then dereference find() without a check.
  if (root.count != kMembers.size()) return fail(Error::InvalidReply);
  for (auto name : kMembers) {
    if (!root.find(name)) return fail(Error::InvalidReply);
  }
  auto version = integerOf(*root.find("version"));
  if (!version || *version != 1) return fail(Error::InvalidReply);
  const Value& state_v = *root.find("state");
  if (state_v.kind != Kind::String) return fail(Error::InvalidReply);
  auto state = indexOf(kStates, state_v.text);
  if (!state) return fail(Error::InvalidReply);
  Membership m;
  m.state = static_cast<State>(*state);
  const bool available = m.state == State::available;
  const Value& complete = *root.find("complete");
  // `complete` repeats the state: true with "available", false with the others. A reply in which
  // the two disagree is refused.
  if (complete.kind != Kind::Bool || complete.boolean != available) return fail(Error::InvalidReply);
  const Value& backing = *root.find("backing_id");
  if (backing.kind != Kind::String || !validBacking(backing.text)) return fail(Error::InvalidReply);
  m.backing = std::string(backing.text);
  const Value& inc = *root.find("incarnation_id");
  // A string that isn't 32 lowercase hex digits falls to the next branch and is refused there,
  // since only null may stand in for an id.
  if (inc.kind == Kind::String && lowerHex32(inc.text)) m.incarnation = std::string(inc.text);
  else if (inc.kind != Kind::Null) return fail(Error::InvalidReply);
  const Value& sampled = *root.find("sampled_at_ms");
  if (sampled.kind != Kind::Null) {
    auto v = integerOf(sampled);
    if (!v) return fail(Error::InvalidReply);
    m.sampled_at_ms = *v;
  }
  const Value& count = *root.find("client_count");
  if (count.kind != Kind::Null) {
    auto v = integerOf(count);
    // Bounded to 32 bits before the cast, which would otherwise cut a larger number down to a
    // plausible count.
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return fail(Error::InvalidReply);
    m.client_count = static_cast<std::uint32_t>(*v);
  }
  const Value& error = *root.find("error");
  if (error.kind == Kind::String) {
    auto f = indexOf(kFailures, error.text);
    if (!f) return fail(Error::InvalidReply);
    m.failure = static_cast<Failure>(*f);
  } else if (error.kind != Kind::Null) {
    return fail(Error::InvalidReply);
  }
  const Value& clients = *root.find("clients");
  if (!available) {
    // A reply in another state must give its failure and no list. The count and sample time may
    // still be there, as in a capacity reply, which tells how many viewers there were.
    if (clients.kind != Kind::Null || !m.failure) return fail(Error::InvalidReply);
    return m;
  }
  if (clients.kind != Kind::Array || !m.client_count || !m.incarnation || !m.sampled_at_ms || m.failure)
    return fail(Error::InvalidReply);
  // The limit is checked before the loop writes to the fixed members array. The list must also be
  // as long as the count claims, so a shortened list doesn't pass for a complete one.
  if (clients.count > kMembersMax || clients.count != *m.client_count) return fail(Error::InvalidReply);
  for (std::size_t i = 0; i < clients.count; ++i) {
    const Value& c = clients.items[i];
    if (c.kind != Kind::Object || c.count != 2) return fail(Error::InvalidReply);
    const Value* conn = c.find("connection_id");
    const Value* v = c.find("view_id");
    if (!conn || !v || conn->kind != Kind::String || !lowerHex32(conn->text)) return fail(Error::InvalidReply);
    Capture::Member& member = m.capture.members[i];
    // lowerHex32() has made sure of the 32 bytes copied here.
    std::memcpy(member.connection_id.data(), conn->text.data(), 32);
    if (v->kind == Kind::String && lowerHex32(v->text)) {
      std::array<char, 32> id{};
      std::memcpy(id.data(), v->text.data(), 32);
      member.view_id = id;
    } else if (v->kind != Kind::Null) {
      return fail(Error::InvalidReply);
    }
  }
  // Fills the capture as a successful answer() would: `len` is the number of entries filled in,
  // `count` the number of viewers, equal in an available reply.
  m.capture.len = static_cast<std::uint32_t>(clients.count);
  m.capture.count = m.capture.len;
  m.capture.sampled_at_ms = *m.sampled_at_ms;
  return m;
}

}  // namespace

bool validBacking(std::string_view text) {
  // The length is checked first, so the parser is never given more than 128 bytes.
  return !text.empty() && text.size() <= 128 && shell_identity::parseSplitBackingId(text).has_value();
}

// Indexes without a bounds check, so the value must be a declared enumerator; the decoder keeps to
// that by casting only indexes it found in the table.
std::string_view stateName(State s) { return kStates[static_cast<std::size_t>(s)]; }
std::string_view failureName(Failure f) { return kFailures[static_cast<std::size_t>(f)]; }
std::string_view refusalName(Refusal r) { return kRefusals[static_cast<std::size_t>(r)]; }

Membership Membership::unavailable(std::string_view backing, Failure failure) {
  Membership m;
  m.state = State::unavailable;
  m.backing = std::string(backing);
  m.failure = failure;
  return m;
}

// Writes all four members, with null for an expectation the caller doesn't have, because
// decodeQuery() refuses a query that leaves one out.
std::string encodeQuery(const Query& q) {
  std::string out = "{\"version\":1,\"backing_id\":";
  quoted(out, q.backing);
  out += ",\"expected_incarnation_id\":";
  optionalQuoted(out, q.expected_incarnation);
  out += ",\"expected_tty_rdev\":";
  out += q.expected_tty_rdev ? std::to_string(*q.expected_tty_rdev) : std::string("null");
  out += '}';
  return out;
}

Result<Query> decodeQuery(std::string_view payload) {
  auto tree = json_limits::parseObject(payload, kQueryLimits);
  if (!tree) return fail(Error::InvalidQuery);
  const Value& root = tree->root();
  const Value* version = root.find("version");
  const Value* backing = root.find("backing_id");
  const Value* inc = root.find("expected_incarnation_id");
  const Value* rdev = root.find("expected_tty_rdev");
  // All four pointers are checked here before any is dereferenced, and the count rules out further
  // members.
  if (root.count != 4 || !version || !backing || !inc || !rdev) return fail(Error::InvalidQuery);
  auto v = integerOf(*version);
  if (!v) return fail(Error::InvalidQuery);
  // Judged before the other values, so a query of version 2 with these four members is told that
  // its version isn't supported, even if its backing id would be refused too. With other members
  // it is an invalid query.
  if (*v != 1) return fail(Error::UnsupportedVersion);
  if (backing->kind != Kind::String || !validBacking(backing->text)) return fail(Error::InvalidQuery);
  Query q;
  q.backing = std::string(backing->text);
  if (inc->kind == Kind::String && lowerHex32(inc->text)) q.expected_incarnation = std::string(inc->text);
  else if (inc->kind != Kind::Null) return fail(Error::InvalidQuery);
  // Null means no expectation, which leaves the field empty and makes answer() skip the terminal
  // check.
  if (rdev->kind != Kind::Null) {
    auto n = unsignedOf(*rdev);
    if (!n) return fail(Error::InvalidQuery);
    q.expected_tty_rdev = *n;
  }
  return q;
}

Membership answer(const Responder& responder, std::string_view payload) {
  Membership m;
  auto q = decodeQuery(payload);
  if (!q) {
    m.state = State::unsupported;
    // No backing could be taken from an undecodable query, so the reply names the responder's own;
    // encodeReply() needs one that validBacking() accepts.
    m.backing = responder.backing;
    m.failure = q.error() == Error::UnsupportedVersion ? Failure::unsupported_version : Failure::invalid_query;
    return m;
  }
  if (q->backing != responder.backing) {
    m.state = State::unavailable;
    m.backing = responder.backing;
    m.failure = Failure::target_gone;
    return m;
  }
  // Set ahead of the checks, so each early return below gives an unavailable reply and needs to
  // add just its failure.
  m.state = State::unavailable;
  m.backing = q->backing;
  m.incarnation = responder.incarnation;
  // The reply already carries the responder's incarnation, so an asker that expected another
  // learns the current one along with source_changed.
  if (q->expected_incarnation && *q->expected_incarnation != responder.incarnation) {
    m.failure = Failure::source_changed;
    return m;
  }
  if (q->expected_tty_rdev) {
    // A device was expected but the responder knows none, so a change can't be proven: this is
    // told as capture_failed, and as source_changed only when both are known and differ.
    if (!responder.pty_rdev) {
      m.failure = Failure::capture_failed;
      return m;
    }
    if (*responder.pty_rdev != *q->expected_tty_rdev) {
      m.failure = Failure::source_changed;
      return m;
    }
  }
  if (!responder.capture || !responder.capture(m.capture)) {
    // A failed capture may have filled part of the structure, so it is reset and no partial viewer
    // list goes with the failure.
    m.capture = Capture{};
    m.failure = Failure::capture_failed;
    return m;
  }
  m.sampled_at_ms = m.capture.sampled_at_ms;
  m.client_count = m.capture.count;
  if (m.capture.count > kMembersMax) {
    // Too many viewers for the list: the entries are dropped, not cut short, but client_count
    // keeps the real number. incompleteRefusal() later turns this state into ambiguous_viewers.
    m.capture.len = 0;
    m.state = State::capacity;
    m.failure = Failure::capacity;
    return m;
  }
  m.state = State::available;
  return m;
}

std::string encodeReply(const Membership& m) {
  const bool available = m.state == State::available;
  std::string out = "{\"version\":1,\"state\":";
  quoted(out, stateName(m.state));
  out += available ? ",\"complete\":true" : ",\"complete\":false";
  out += ",\"backing_id\":";
  quoted(out, m.backing);
  out += ",\"incarnation_id\":";
  optionalQuoted(out, m.incarnation);
  out += ",\"sampled_at_ms\":";
  out += m.sampled_at_ms ? std::to_string(*m.sampled_at_ms) : std::string("null");
  out += ",\"client_count\":";
  out += m.client_count ? std::to_string(*m.client_count) : std::string("null");
  out += ",\"clients\":";
  // The list is written as null, not as [], when the state isn't available: an empty list would
  // mean that nobody is viewing.
  if (!available) {
    out += "null";
  } else {
    out += '[';
    for (std::uint32_t k = 0; k < m.capture.len; ++k) {
      const auto& member = m.capture.members[k];
      if (k) out += ',';
      out += "{\"connection_id\":";
      quoted(out, view(member.connection_id));
      out += ",\"view_id\":";
      if (member.view_id) quoted(out, view(*member.view_id));
      else out += "null";
      out += '}';
    }
    out += ']';
  }
  out += ",\"error\":";
  // Whoever builds a Membership in another state than available must set its failure; without one,
  // null is written here and decodeReplyShape() refuses the reply.
  if (available || !m.failure) out += "null";
  else quoted(out, failureName(*m.failure));
  out += '}';
  return out;
}

Result<Membership> decodeReply(std::string_view payload) {
  // An allocation that fails while the strings are copied has to come back as an error here, as
  // exchange() tells OutOfMemory apart from a malformed reply.
  return out_of_memory::attempt([&]() -> Result<Membership> {
    return decodeReplyShape(payload);
  });
}

Failure dialFailure(std::string_view name) {
  if (name == "endpoint_absent") return Failure::endpoint_absent;
  if (name == "refused") return Failure::refused;
  if (name == "access") return Failure::access;
  if (name == "backlog") return Failure::backlog;
  if (name == "deadline") return Failure::deadline;
  if (name == "allocation") return Failure::allocation;
  // A name not listed above is reported as a namespace failure too. The enumerator ends in an
  // underscore because `namespace` is a C++ keyword; its name in the protocol has none.
  return Failure::namespace_;
}

// Runs the whole conversation on `fd` and never closes it, so the descriptor stays the caller's.
// Each failure comes back as an unavailable Membership for the backing asked about, so the caller
// has one type to handle.
Membership exchange(int fd, const Query& query, std::int64_t deadline_ns) {
  auto lost = [&](Failure f) { return Membership::unavailable(query.backing, f); };
  // A connect still in progress completes once the socket is writable; its
  // result is the socket's pending error.
  if (auto w = waitFor(fd, POLLOUT, deadline_ns); !w) return lost(exchangeFailure(w.error()));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Being writable doesn't mean connected: a refused connect makes the socket writable as well,
  // and SO_ERROR is what tells the two apart.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return lost(Failure::eof);
  // The endpoint must belong to this account before it is told anything.
  if (!net_compat::requireOwnPeer(fd)) return lost(Failure::access);
  std::vector<char> buffer;
  if (!out_of_memory::attempt([&] {
    // Sized once for a header and the largest payload accepted, then used for both replies. The
    // Info payload is only measured, and that before the second readFrame() overwrites it.
    buffer.resize(kReplyMax + ipc::kHeaderSize);
  })) {
    return lost(Failure::allocation);
  }
  if (auto w = writeAll(fd, frame(static_cast<std::uint8_t>(ipc::Tag::Info), {}), deadline_ns); !w)
    return lost(exchangeFailure(w.error()));
  auto info = readFrame(fd, deadline_ns, buffer);
  if (!info) return lost(exchangeFailure(info.error()));
  // The query is sent only after an Info answer of exactly the expected size; a peer that answers
  // otherwise never gets it.
  if (info->tag != static_cast<std::uint8_t>(ipc::Tag::Info) || info->payload.size() != kInfoAnswer)
    return lost(Failure::invalid_reply);
  const std::string q = encodeQuery(query);
  // A query over the limit is given up here without being sent.
  if (q.size() > kQueryMax) return lost(Failure::invalid_reply);
  if (auto w = writeAll(fd, frame(static_cast<std::uint8_t>(ipc::Tag::Membership), q), deadline_ns); !w)
    return lost(exchangeFailure(w.error()));
  auto reply = readFrame(fd, deadline_ns, buffer);
  if (!reply) return lost(exchangeFailure(reply.error()));
  if (reply->tag != static_cast<std::uint8_t>(ipc::Tag::Membership)) return lost(Failure::invalid_reply);
  auto m = decodeReply(reply->payload);
  if (!m) return lost(m.error() == Error::OutOfMemory ? Failure::allocation : Failure::invalid_reply);
  // A reply about another backing is refused whatever its state, so its viewers can't be taken for
  // those of the backing asked about.
  if (m->backing != query.backing) return lost(Failure::invalid_reply);
  // An available reply must come from the expected incarnation. Other states are exempt, because a
  // source_changed reply names the new incarnation and has to reach the caller as it is.
  if (query.expected_incarnation && m->state == State::available && m->incarnation &&
      *m->incarnation != *query.expected_incarnation)
    return lost(Failure::invalid_reply);
  return std::move(*m);
}

// Returns nothing when the viewer list can be used and otherwise the refusal to give. Capacity
// counts as ambiguous, since more viewers than the list holds are certainly more than one.
std::optional<Refusal> incompleteRefusal(const Membership& m) {
  switch (m.state) {
    case State::available:
      return std::nullopt;
    case State::unsupported:
      return Refusal::membership_unsupported;
    case State::capacity:
      return Refusal::ambiguous_viewers;
    case State::unavailable:
      break;
  }
  if (m.failure == Failure::source_changed) return Refusal::source_changed;
  if (m.failure == Failure::target_gone) return Refusal::source_gone;
  return Refusal::membership_unavailable;
}

// Clients are counted before bindings: two clients of which one has a view are ambiguous, while a
// single client without a view counts as no viewer.
Verdict soleBoundViewer(const Membership& m) {
  if (auto r = incompleteRefusal(m)) return *r;
  if (m.capture.len == 0) return Refusal::no_viewer;
  if (m.capture.len > 1) return Refusal::ambiguous_viewers;
  const auto& member = m.capture.members[0];
  if (!member.view_id) return Refusal::no_viewer;
  // The ids are copied into strings, so the result can outlive `m` and be kept as the pin for
  // matchesPinned().
  return Sole{m.incarnation.value_or(std::string()), std::string(view(member.connection_id)),
              std::string(view(*member.view_id))};
}

Verdict soleViewerFor(const Membership& m, std::string_view v) {
  Verdict verdict = soleBoundViewer(m);
  // Only a found viewer is compared; a refusal from soleBoundViewer() is passed on with its own
  // reason.
  if (const Sole* s = std::get_if<Sole>(&verdict); s && s->view != v) return Refusal::source_changed;
  return verdict;
}

Verdict matchesPinned(const Membership& m, const Sole& pinned) {
  Verdict verdict = soleViewerFor(m, pinned.view);
  // The view alone isn't enough. If view A was pinned on connection 1 and is now shown on
  // connection 2, soleViewerFor() still accepts it, but the viewer has reconnected and the pin no
  // longer holds. The same goes for a new incarnation of the source.
  if (const Sole* s = std::get_if<Sole>(&verdict);
      s && (s->incarnation != pinned.incarnation || s->connection != pinned.connection))
    return Refusal::source_changed;
  return verdict;
}

}  // namespace kel::presentation_membership
