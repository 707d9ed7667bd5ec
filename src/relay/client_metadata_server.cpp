/*
 * Listens on a private Unix socket under the storage root and holds one short conversation per
 * connection: an Info exchange, then either one membership answer or a paged list of client
 * records. service accepts at most one newcomer per call and moves peers on in small steps.
 * servePeer does the socket work, handleFrame picks the answer, and query, planPage and page serve
 * a list from one captured snapshot. A step that returns false has its peer closed by service.
 * Nothing here takes a lock, so the calls must not overlap.
 */
#include "relay/client_metadata_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>

#include "base/posix_compat.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "relay/relay_provenance.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/socket.h"
#include "session_host/snapshot_storage.h"
#include "state/presentation_membership.h"

namespace kel::client_metadata_server {

struct Server::Peer {
  // A list runs through info, query, preparing and first_page, then stays in pages until its last
  // page is framed. A list of one page goes from first_page straight to closing; a membership
  // answer or a failure also ends there. In closing the owed bytes are still sent before the peer
  // is dropped.
  enum class Phase : std::uint8_t { info = 0, query = 1, preparing = 2, first_page = 3, pages = 4, closing = 5 };
  // Set once at accept and not moved by traffic, so it bounds the whole conversation. heard_ms
  // does move with traffic, but only weighs in when a place must be given up.
  std::uint64_t deadline_ns = 0;
  std::int64_t heard_ms = 0;  // its accept, the last bytes read from it, or its last answer sent
  pid_t holder = 0;           // the process at its other end, 0 when unknown
  std::size_t read_len = 0;
  std::size_t written = 0;
  std::unique_ptr<client_metadata::Snapshot> snapshot;
  std::size_t aggregate_bytes = 0;
  int fd = -1;
  // next_cursor and pages follow what has been framed for sending; planned_cursor and
  // planned_pages follow what planning has measured. page_ends[i] is the index one past the last
  // record of page i.
  std::uint32_t next_cursor = 0;
  std::uint32_t planned_cursor = 0;
  std::array<std::uint32_t, kPagesMax> page_ends{};
  std::uint8_t pages = 0;
  std::uint8_t planned_pages = 0;
  Phase phase = Phase::info;
  std::array<char, ipc::kHeaderSize + kBodyMax> input{};
  std::string output;
  std::array<char, 32> token{};

  Peer();
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

// Room for a full page frame is reserved here, so building a planned page does not make the string
// grow.
Server::Peer::Peer() { output.reserve(kPageFrameMax); }

namespace {

std::int64_t nowMs() { return io_ctx::systemClock().monotonicNs() / 1000000; }

using Phase = Server::Peer::Phase;
namespace own = snapshot_ownership;

// One call of service shares this many bytes, sent and received together, among the peers.
// Planning and building pages spend no bytes, so the time slice below, just under 2 ms, bounds
// them instead.
constexpr std::size_t kTurnBudget = 16384;
constexpr std::uint64_t kTurnSliceNs = 1999999;
constexpr json_limits::Limits kQueryLimits{512, 256, 8, 3};

// Sixteen random bytes become 32 lowercase digits, high half first: 0xa7 is written as "a7". Used
// for the server's incarnation and for each peer's snapshot token.
void randomHex(std::array<char, 32>& out) {
  std::array<std::uint8_t, 16> raw{};
  io_ctx::randomBytes(raw.data(), raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    out[2 * k] = hex::kLowerDigits[raw[k] >> 4];
    out[2 * k + 1] = hex::kLowerDigits[raw[k] & 15];
  }
}

bool lowerHex32(std::string_view s) { return s.size() == 32 && hex::isLowerHex(s); }

// A JSON number that is a plain non-negative integer.
template <class T>
bool unsignedOf(std::string_view text, T& out) {
  // Twenty digits suffice for the largest 64-bit value, 18446744073709551615, and cannot overflow
  // the 128-bit sum. "0" passes, "007" does not; a sign, point or exponent fails the digit test.
  // For a 32-bit T, "4294967296" is refused, and out is left untouched on failure.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

std::string_view view(const std::array<char, 32>& a) { return {a.data(), a.size()}; }

void str(std::string& out, std::string_view s) { relay_provenance::writeJsonString(out, s); }
void optStr(std::string& out, const std::optional<std::string_view>& s) {
  if (s) str(out, *s);
  else out += "null";
}
template <class T>
void optNum(std::string& out, const std::optional<T>& v) {
  out += v ? std::to_string(*v) : std::string("null");
}

void appendRecord(std::string& out, const client_metadata::Record& r) {
  using client_metadata::Text;
  // Writes its own leading comma, so it can only follow a member already written. An absent text
  // becomes null rather than being left out.
  auto text = [&](std::string_view key, Text t) {
    out += ",\"";
    out += key;
    out += "\":";
    optStr(out, r.texts[static_cast<std::size_t>(t)]);
  };
  out += "{\"connection_id\":";
  str(out, r.connection_id);
  out += ",\"client_run_id\":";
  optStr(out, r.texts[static_cast<std::size_t>(Text::client_run_id)]);
  out += ",\"client_kind\":";
  str(out, client_metadata::kindName(r.client_kind));
  for (Text t : {Text::app_version, Text::app_build, Text::app_commit, Text::libkel_version, Text::libkel_commit,
                 Text::os_name, Text::os_version, Text::architecture, Text::device_model}) {
    text(client_metadata::textName(t), t);
  }
  out += ",\"transport\":";
  str(out, client_metadata::transportName(r.transport));
  out += ",\"attached_at_ms\":" + std::to_string(r.attached_at_ms);
  out += ",\"attached_age_ms\":" + std::to_string(r.attached_age_ms);
  out += ",\"last_input_at_ms\":";
  optNum(out, r.last_input_at_ms);
  out += ",\"last_input_age_ms\":";
  optNum(out, r.last_input_age_ms);
  out += r.input_observation == client_metadata::InputObservation::native_user_input
             ? ",\"input_observation\":\"native_user_input\""
             : ",\"input_observation\":\"raw_terminal_input\"";
  // Both arrays are indexed by the enum's numeric value, so a change in either enum's order needs
  // the same change here.
  static constexpr std::string_view kStates[] = {"focused", "unfocused", "unknown"};
  static constexpr std::string_view kSources[] = {"native_client_state", "raw_focus_report", "unreported"};
  out += ",\"focus\":{\"state\":";
  str(out, kStates[static_cast<std::size_t>(r.focus.state)]);
  out += ",\"source\":";
  str(out, kSources[static_cast<std::size_t>(r.focus.source)]);
  out += r.focus.lease_expired ? ",\"reason\":\"lease_expired\"}" : ",\"reason\":null}";
  out += ",\"foreground\":";
  out += r.foreground ? (*r.foreground ? "true" : "false") : "null";
  out += ",\"metadata_status\":";
  str(out, client_metadata::statusName(r.metadata_status));
  out += ",\"metadata_error\":";
  optStr(out, r.metadata_error);
  out += '}';
}

// The page envelope up to and including the opening of "clients".
void appendPageHead(std::string& out, std::string_view backing, std::string_view incarnation,
                    const client_metadata::Snapshot& s, std::string_view token, std::uint32_t cursor,
                    std::optional<std::uint32_t> next) {
  out += "{\"version\":1,\"state\":\"available\",\"backing_id\":";
  str(out, backing);
  out += ",\"incarnation_id\":";
  str(out, incarnation);
  out += ",\"sampled_at_ms\":" + std::to_string(s.sampled_at_ms);
  out += ",\"client_count\":" + std::to_string(s.count);
  out += ",\"snapshot_token\":";
  str(out, token);
  out += ",\"cursor\":" + std::to_string(cursor);
  out += ",\"next_cursor\":";
  optNum(out, next);
  out += ",\"clients\":[";
}

// Appends one frame: header, then what `body` writes after it.
template <class F>
void frame(std::string& out, std::uint8_t tag, F&& body) {
  // The header's length is known only after the body is written, so its place is filled with zeros
  // and patched at the end. An offset is kept, not a pointer, because body may make the string
  // reallocate. A 300-byte body gives a length field of 300, without the header.
  const std::size_t at = out.size();
  out.append(ipc::kHeaderSize, '\0');
  body();
  const auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(out.size() - at - ipc::kHeaderSize));
  std::memcpy(out.data() + at, h.data(), h.size());
}

}  // namespace

Result<Query> parseQuery(std::string_view body) {
  auto tree = json_limits::parseObject(body, kQueryLimits);
  if (!tree) return fail(tree.error());
  const strict_json::Value& root = tree->root();
  using K = strict_json::Value::Kind;
  const auto* version = root.find("version");
  const auto* backing = root.find("backing_id");
  const auto* cursor = root.find("cursor");
  const auto* token = root.find("snapshot_token");
  if (!version || !backing || !cursor || !token) return fail(Error::InvalidMetadata);
  // The number is compared as text, so "1.0" and "1e0" are refused although they equal 1.
  if (version->kind != K::Number || version->text != "1") return fail(Error::InvalidMetadata);
  if (backing->kind != K::String || !client_metadata_storage::backingGeneration(backing->text))
    return fail(Error::InvalidMetadata);
  Query q;
  q.backing = std::string(backing->text);
  if (cursor->kind != K::Number || !unsignedOf(cursor->text, q.cursor) || q.cursor > 128)
    return fail(Error::InvalidMetadata);
  // A null token leaves q.token empty, which query demands of the first request and refuses
  // afterwards. The bounds here are looser than a real token's 32 digits; the exact comparison is
  // made in query.
  if (token->kind == K::String) {
    if (token->text.empty() || token->text.size() > 64 || !strict_json::validUtf8(token->text) ||
        token->text.find('\0') != std::string_view::npos)
      return fail(Error::InvalidMetadata);
    q.token = std::string(token->text);
  } else if (token->kind != K::Null) {
    return fail(Error::InvalidMetadata);
  }
  return q;
}

Result<std::unique_ptr<Server>> Server::init(client_metadata_storage::Root root, std::string_view backing) {
  std::unique_ptr<Server> s(new Server());
  s->path_ = KEL_TRY(client_metadata_storage::endpointPath(root.selection.home, backing));
  s->backing_ = std::string(backing);
  // The endpoint's file name is the last 16 bytes of its path. The checks and the removal use this
  // name relative to the root's descriptor, while the bind uses the full path.
  const std::string_view name = std::string_view(s->path_).substr(s->path_.size() - 16);
  std::memcpy(s->name_.data(), name.data(), 16);
  auto there = own::exists(root.fd(), name);
  if (!there) return fail(there.error());
  if (*there) return fail(Error::EndpointConflict);
  sockaddr_un addr{};
  if (s->path_.size() >= sizeof addr.sun_path) return fail(Error::NameTooLong);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  s->listener_ = fd;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s->path_.data(), s->path_.size());
  // Made 0600 by the bind: the mode is never set through the name.
  if (!posix_compat::bindPrivate(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
    const int e = errno;
    ::close(fd);
    // With -1 the destructor returns early and does not go on to look at the name, which this
    // server did not manage to bind.
    s->listener_ = -1;
    // EADDRINUSE means that something took the name after the check above, so it is reported like
    // a name found occupied there.
    return fail(errno_error::fromErrno(e, {{EADDRINUSE, Error::EndpointConflict}}, errno_error::fromErrno(errno_error::Family::connect, e)));
  }
  s->root_ = std::move(root);
  auto installed = [&]() -> Result<void> {
    own::Metadata m = KEL_TRY(own::at(s->root_.fd(), name));
    // Device and inode are remembered so the destructor can tell this socket from a later file of
    // the same name. The test that follows refuses anything but a socket of this uid with no
    // group, other or special mode bits.
    s->socket_identity_ = {m.id.device, m.id.inode};
    if (!S_ISSOCK(m.mode) || (m.mode & 07077) != 0 || m.uid != ::getuid())
      return fail(Error::StorageConflict);
    // A backlog as deep as every other socket of the home: a flood that
    // redials fills a shallow one as fast as places give way, and the
    // reader that dials then is refused by the kernel before the table
    // sees it.
    if (::listen(fd, 128) != 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
    return {};
  }();
  if (!installed) return fail(installed.error());  // the destructor removes what was bound
  randomHex(s->incarnation_);
  return s;
}

Server::~Server() {
  for (std::size_t k = 0; k < kPeers; ++k) peers_[k].reset();
  // Reached when init failed before or during the bind; there is no endpoint to remove.
  if (listener_ < 0) return;
  ::close(listener_);
  const std::string_view name(name_.data(), 16);
  auto m = own::at(root_.fd(), name);
  Result<void> removed{};
  if (!m) {
    if (m.error() != Error::FileNotFound) removed = fail(m.error());
  } else if (S_ISSOCK(m->mode) && (m->mode & 07777) == 0600 && m->uid == ::getuid() &&
             m->id.device == socket_identity_.device && m->id.inode == socket_identity_.inode) {
    // Unlinked only after type, mode, owner, device and inode have all matched what init bound. A
    // name that is already gone counts as removed and logs nothing.
    if (::unlinkat(root_.fd(), name_.data(), 0) != 0)
      removed = fail(errno_error::fromErrno(errno_error::Family::open, errno));
  } else {
    // Someone else's file now: left alone.
    removed = fail(Error::StorageConflict);
  }
  if (!removed) log::default_log.warn("clients-v1 owned endpoint cleanup failed: {}", errorName(removed.error()));
  root_.close();
}

void Server::appendPollFds(std::vector<pollfd>& fds) const {
  // A newcomer waiting for a place stays in the backlog; the timeout wakes
  // the loop once one may give way.
  const bool waits = wait_until_ms_ && nowMs() < *wait_until_ms_;
  // The listener's entry is pushed even while waiting, with descriptor -1, which poll ignores; the
  // listener therefore keeps the first position among the entries added here.
  fds.push_back({waits ? -1 : listener_, POLLIN, 0});
  for (const auto& p : peers_) {
    if (!p) continue;
    // Output is finished before more input is read, so a peer is polled for one direction at a
    // time. One in preparing or first_page needs no socket event, and its descriptor is masked as
    // well because poll reports a hang-up even when no events are asked for.
    short ev = POLLIN;
    if (p->written < p->output.size()) ev = POLLOUT;
    else if (p->phase == Phase::preparing || p->phase == Phase::first_page) ev = 0;
    fds.push_back({ev ? p->fd : -1, ev, 0});
  }
}

std::optional<std::int64_t> Server::pollTimeoutMs() const {
  std::optional<std::int64_t> best;
  const std::uint64_t now = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
  for (const auto& p : peers_) {
    if (!p) continue;
    // Zero stands for a peer whose next step is pure computation, or whose deadline has passed;
    // both should be served at once.
    std::int64_t t = 0;
    // Rounded up, so the loop does not wake just before the deadline and spin: 1,500,000 ns left
    // gives 2 ms, not 1.
    if (p->phase != Phase::preparing && p->phase != Phase::first_page && p->deadline_ns > now)
      t = static_cast<std::int64_t>((p->deadline_ns - now + 999999) / 1000000);
    if (!best || t < *best) best = t;
  }
  if (wait_until_ms_) {
    const std::int64_t t = std::max<std::int64_t>(0, *wait_until_ms_ - nowMs());
    if (!best || t < *best) best = t;
  }
  // Empty when there is no peer and no newcomer is being held back, so this server sets no limit
  // on the poll.
  return best;
}

// Gives up the peer in the lowest occupied slot, whatever its phase, and returns false when there
// is none to give up.
bool Server::refuseOne() {
  for (std::size_t k = 0; k < kPeers; ++k) {
    if (peers_[k]) {
      closePeer(k);
      return true;
    }
  }
  return false;
}

void Server::closePeer(std::size_t slot) { peers_[slot].reset(); }

place_table::Admission Server::room(std::int64_t now_ms) const {
  std::array<place_table::Place, kPeers> places;
  std::size_t held = 0;
  for (const auto& p : peers_) {
    if (!p) continue;
    // Owed bytes, or a request in hand whose answer is being made.
    const bool speaks = p->written < p->output.size() || p->phase == Phase::preparing ||
                        p->phase == Phase::first_page || p->phase == Phase::closing;
    // Occupied slots are packed together here, so the index in the returned Admission counts held
    // places and is not a slot number. acceptOne translates it back.
    places[held++] = place_table::Place{p->fd, speaks, p->heard_ms, returns_.returned(p->holder)};
  }
  // A reader sends its Info with its connect, and its places are shed
  // before a process's that never lost one: no floor, so a flood is turned
  // over as fast as it dials and a reader behind it in the backlog is
  // reached within its second.
  return place_table::admit(std::span(places.data(), held), held, kPeers, now_ms, 0);
}

void Server::acceptOne() {
  const std::int64_t now_ms = nowMs();
  if (wait_until_ms_ && now_ms < *wait_until_ms_) return;
  wait_until_ms_.reset();
  // Decided before accept, so that a newcomer told to wait is still in the kernel's queue and
  // holds no descriptor here.
  const place_table::Admission place = room(now_ms);
  if (place.kind == place_table::Admission::Kind::wait) {
    wait_until_ms_ = now_ms + place.wait_ms;
    return;
  }
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      log::default_log.warn("client_metadata error={}",
                            errorName(errno_error::fromErrno(errno_error::Family::accept, errno)));
    }
    return;
  }
  // The records name the shell's command line and its clients: only the
  // host's own uid may read them, as on every other socket of the home.
  const auto holder = socket::checkPeerUidHolder(fd);
  // Checked before any eviction, so a connection from another uid cannot cost an existing reader
  // its place.
  if (!holder) {
    refusals_.note("client_metadata refused client of another uid", now_ms);
    ::close(fd);
    return;
  }
  if (place.kind == place_table::Admission::Kind::refuse) {
    ::close(fd);  // every reader is owed an answer
    return;
  }
  if (place.kind == place_table::Admission::Kind::evict) {
    std::size_t seen = 0;
    for (std::size_t k = 0; k < kPeers; ++k) {
      // seen advances on occupied slots only. With slots 0, 2 and 3 held and index 1, slot 0 is
      // passed, slot 1 is skipped uncounted and slot 2 is closed.
      if (!peers_[k] || seen++ != place.index) continue;
      // Must precede closePeer, which destroys the Peer that holds the pid. room later asks
      // returns_ about that pid when it weighs places.
      returns_.gaveWay(peers_[k]->holder);
      closePeer(k);
      break;
    }
  }
  for (auto& p : peers_) {
    if (p) continue;
    p = std::make_unique<Peer>();
    p->fd = fd;
    p->deadline_ns = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs()) + static_cast<std::uint64_t>(kPeerLifeMs) * 1000000;
    p->heard_ms = now_ms;
    p->holder = *holder;
    randomHex(p->token);
    return;
  }
  ::close(fd);
}

void Server::service(const Source& source, bool listener_ready) {
  if (listener_ready) acceptOne();
  const std::uint64_t start = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs());
  std::size_t budget = kTurnBudget;
  for (std::size_t k = 0; k < kPeers; ++k) {
    // Tested between peers, not inside a step, so one long step can overrun the slice.
    if (budget == 0 || static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs()) - start >= kTurnSliceNs) break;
    const std::size_t slot = (rotation_ + k) % kPeers;
    if (peers_[slot] && !servePeer(slot, source, budget)) closePeer(slot);
  }
  // The starting slot moves on by one each call, so a peer that uses up the budget does not keep
  // going first and starve those behind it.
  rotation_ = (rotation_ + 1) % kPeers;
}

bool Server::servePeer(std::size_t slot, const Source& source, std::size_t& budget) {
  Peer& p = *peers_[slot];
  // Returns true to keep the peer and false to have it closed. The deadline comes before
  // everything else, so a peer that is still being planned or still owed bytes is dropped too.
  if (static_cast<std::uint64_t>(io_ctx::systemClock().monotonicNs()) >= p.deadline_ns) return false;
  if (p.phase == Phase::preparing) return planPage(p);
  if (p.phase == Phase::first_page) return page(p);
  while (p.written < p.output.size() && budget > 0) {
    const std::size_t n = std::min(p.output.size() - p.written, budget);
    const ssize_t w = ::send(p.fd, p.output.data() + p.written, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer or an interrupted call is no failure: written keeps the position and a
    // later turn resumes from it.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (w <= 0) return false;
    p.written += static_cast<std::size_t>(w);
    budget -= static_cast<std::size_t>(w);
  }
  if (p.written < p.output.size()) return true;
  // Answered: its silence counts from here.
  if (!p.output.empty()) p.heard_ms = nowMs();
  p.output.clear();
  p.written = 0;
  // Reached only once the output is fully sent, so the final answer is handed to the kernel before
  // the close.
  if (p.phase == Phase::closing) return false;
  // The frame: its header first, then as much body as it announces.
  for (;;) {
    // want is worked out anew on each pass: at first just the header, then, once that is in, the
    // header plus its announced length. With a length of 300 the second pass asks for 300 more
    // bytes. Bytes of a following frame are therefore not taken from the socket early.
    std::size_t want = ipc::kHeaderSize;
    if (p.read_len >= ipc::kHeaderSize) {
      std::uint32_t len = 0;
      std::memcpy(&len, p.input.data() + 1, 4);
      len = le32toh(len);
      // Checked before the length is used, since input has room for one header and kBodyMax bytes
      // only.
      if (len > kBodyMax) return false;
      want += len;
    }
    if (p.read_len == want) break;
    // read_len keeps the partial frame, and reading goes on from there in a later turn.
    if (budget == 0) return true;
    const std::size_t n = std::min(want - p.read_len, budget);
    const ssize_t r = ::recv(p.fd, p.input.data() + p.read_len, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (r <= 0) return false;
    p.read_len += static_cast<std::size_t>(r);
    p.heard_ms = nowMs();
    budget -= static_cast<std::size_t>(r);
  }
  return handleFrame(p, source);
}

bool Server::handleFrame(Peer& p, const Source& source) {
  const auto tag = static_cast<std::uint8_t>(p.input[0]);
  const std::string_view body(p.input.data() + ipc::kHeaderSize, p.read_len - ipc::kHeaderSize);
  // Makes the buffer free for the next frame. body still points into it and stays intact, because
  // nothing is received until this call has returned.
  p.read_len = 0;
  switch (p.phase) {
    case Phase::info: {
      // The first frame must be an Info; its body is not looked at. The host's own Info goes back
      // under the same tag, and only then are queries accepted.
      if (tag != static_cast<std::uint8_t>(ipc::Tag::Info)) return false;
      ipc::Info info;
      source.info(source.context, &info);
      const auto bytes = ipc::encodeInfo(info);
      frame(p.output, tag, [&] { p.output.append(bytes.data(), bytes.size()); });
      p.phase = Phase::query;
      return true;
    }
    case Phase::query:
      if (tag == kQueryTag) return query(p, source, body);
      if (tag == static_cast<std::uint8_t>(ipc::Tag::Membership)) {
        answerMembership(p, source, body);
        return true;
      }
      return false;
    case Phase::pages:
      return tag == kQueryTag && query(p, source, body);
    default:
      return false;
  }
}

bool Server::query(Peer& p, const Source& source, std::string_view body) {
  auto q = parseQuery(body);
  if (!q || q->backing != backing_) return false;
  if (p.phase == Phase::query) {
    // The first query cannot name a token, as the peer learns it from the first page.
    if (q->cursor != 0 || q->token) return false;
    p.snapshot = std::make_unique<client_metadata::Snapshot>();
    auto captured = source.capture(source.context, p.snapshot.get());
    // A capture that holds fewer records than it counted is answered as a capacity failure, not as
    // a shorter list. After a good capture nothing is sent yet; planning starts on a later turn.
    if (captured && p.snapshot->len == p.snapshot->count && p.snapshot->len <= client_metadata::kRecordsMax) {
      p.phase = Phase::preparing;
    } else {
      failure(p, "capacity");
    }
    return true;
  }
  // Pages can only be read in order and once each: the cursor must be the next_cursor of the page
  // before, under this connection's token. Anything else closes the peer without an answer.
  if (q->cursor != p.next_cursor || !q->token || *q->token != view(p.token)) return false;
  return page(p);
}

// Measures one page per call, which spreads a long list over several turns. Nothing is sent until
// the whole list is planned, so a list that is too large gets a single failure answer and not some
// pages followed by an error.
bool Server::planPage(Peer& p) {
  const client_metadata::Snapshot& s = *p.snapshot;
  std::string scratch;
  // Measured with a null next cursor. Its four characters cover any cursor of up to four digits,
  // so the page built later is no longer than planned.
  appendPageHead(scratch, backing_, incarnation(), s, view(p.token), p.planned_cursor, std::nullopt);
  scratch += "]}";
  std::size_t size = scratch.size() + ipc::kHeaderSize;
  std::uint32_t end = p.planned_cursor;
  while (end - p.planned_cursor < kRecordsPerPage && end < s.len) {
    const client_metadata::Record& r = s.records[end];
    if (!client_metadata::validateRecord(r)) {
      failure(p, "encoding_capacity");
      return true;
    }
    scratch.clear();
    appendRecord(scratch, r);
    // The extra byte is the comma before every record but the page's first.
    const std::size_t add = scratch.size() + (end > p.planned_cursor ? 1 : 0);
    if (size + add > kPageFrameMax) break;
    size += add;
    ++end;
  }
  // One record alone exceeds a page. Without this test planning would add empty pages and make no
  // progress.
  if (end == p.planned_cursor && end < s.len) {
    failure(p, "encoding_capacity");
    return true;
  }
  if (p.planned_pages == kPagesMax || p.aggregate_bytes + size > kAggregateMax) {
    failure(p, "aggregate_capacity");
    return true;
  }
  p.page_ends[p.planned_pages++] = end;
  p.planned_cursor = end;
  p.aggregate_bytes += size;
  // An empty snapshot also arrives here on its first call, with end and len both 0, and yields one
  // page with an empty client list.
  if (end == s.len) p.phase = Phase::first_page;
  return true;
}

bool Server::page(Peer& p) {
  const client_metadata::Snapshot& s = *p.snapshot;
  const std::uint32_t cursor = p.next_cursor;
  const std::uint32_t end = p.page_ends[p.pages];
  const bool last = end == s.len;
  // If 5 records were planned with ends 2, 4 and 5, the pages carry cursor 0 with next 2, cursor 2
  // with next 4, and cursor 4 with next null.
  const std::optional<std::uint32_t> next = last ? std::nullopt : std::optional<std::uint32_t>(end);
  if (!client_metadata_storage::backingGeneration(backing_) || !lowerHex32(incarnation()) || !lowerHex32(view(p.token)) ||
      s.count > client_metadata::kRecordsMax || end - cursor > kRecordsPerPage || cursor > end || end > s.count ||
      !(last || (cursor < end && end < s.count)))
    return false;
  // Checked before frame is entered, so a bad record leaves no half-written page in the output.
  for (std::uint32_t k = cursor; k < end; ++k)
    if (!client_metadata::validateRecord(s.records[k])) return false;
  frame(p.output, kQueryTag, [&] {
    appendPageHead(p.output, backing_, incarnation(), s, view(p.token), cursor, next);
    for (std::uint32_t k = cursor; k < end; ++k) {
      if (k > cursor) p.output += ',';
      appendRecord(p.output, s.records[k]);
    }
    p.output += "]}";
  });
  p.next_cursor = end;
  ++p.pages;
  // After the last page the peer closes once it is sent; otherwise it waits in pages for the query
  // that names next_cursor.
  p.phase = p.pages == p.planned_pages ? Phase::closing : Phase::pages;
  return true;
}

// Queues a complete answer in place of a list: clients is null and error names the limit that was
// hit. The phase becomes closing, so callers still return true to let it be sent.
void Server::failure(Peer& p, std::string_view error) {
  frame(p.output, kQueryTag, [&] {
    p.output += "{\"version\":1,\"state\":\"capacity\",\"complete\":false,\"backing_id\":";
    str(p.output, backing_);
    p.output += ",\"incarnation_id\":";
    str(p.output, incarnation());
    p.output += ",\"sampled_at_ms\":";
    p.output += p.snapshot ? std::to_string(p.snapshot->sampled_at_ms) : std::string("null");
    p.output += ",\"client_count\":";
    p.output += p.snapshot ? std::to_string(p.snapshot->count) : std::string("null");
    p.output += ",\"clients\":null,\"error\":";
    str(p.output, error);
    p.output += '}';
  });
  p.phase = Phase::closing;
}

void Server::answerMembership(Peer& p, const Source& source, std::string_view body) {
  presentation_membership::Responder responder;
  responder.pty_rdev = source.pty_rdev;
  responder.backing = backing_;
  responder.incarnation = std::string(incarnation());
  // Without a membership source the responder's capture stays unset. The lambda holds source by
  // reference, which is enough because responder does not outlive this call.
  if (source.membership) {
    responder.capture = [&](MembershipCapture& out) { return source.membership(source.context, &out); };
  }
  const presentation_membership::Membership m = presentation_membership::answer(responder, body);
  frame(p.output, static_cast<std::uint8_t>(ipc::Tag::Membership),
        [&] { p.output += presentation_membership::encodeReply(m); });
  p.phase = Phase::closing;
}

namespace {

// The server as the host's loop drives it.
class Endpoint final : public host_loop::MetadataEndpoint {
 public:
  explicit Endpoint(std::unique_ptr<Server> server) : server_(std::move(server)) {}
  void appendPollFds(std::vector<pollfd>& fds) const override { server_->appendPollFds(fds); }
  std::optional<std::int64_t> pollTimeoutMs() const override { return server_->pollTimeoutMs(); }
  void service(const Source& source, bool listener_ready) override { server_->service(source, listener_ready); }
  bool refuseOne() override { return server_->refuseOne(); }

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace

void install(host_loop::Services& services) {
  services.makeMetadataEndpoint = [](std::string_view home, std::string_view socket_dir, std::string_view backing)
      -> Result<std::unique_ptr<host_loop::MetadataEndpoint>> {
    // A backing without a generation is no error: the caller gets a success holding a null
    // endpoint, and no storage is opened.
    if (!client_metadata_storage::backingGeneration(backing)) return std::unique_ptr<host_loop::MetadataEndpoint>{};
    auto root = KEL_TRY(client_metadata_storage::Root::open(home, socket_dir, snapshot_storage::declaredNamespace()));
    auto server = KEL_TRY(Server::init(std::move(root), backing));
    return std::unique_ptr<host_loop::MetadataEndpoint>(std::make_unique<Endpoint>(std::move(server)));
  };
}

}  // namespace kel::client_metadata_server
