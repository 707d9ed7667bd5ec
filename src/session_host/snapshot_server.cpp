/*
 * Serves screen snapshots over a listening socket to at most four readers, from a loop that calls
 * in with the time and never blocks on a reader. A connection moves one way: maintainAt reads and
 * checks its request, marks it ready once the screen's revision has passed the one it asked after,
 * produce attaches a rendered frame, and later passes of maintainAt send it and free the slot.
 * Readers of one revision share a frame through a shared pointer, and anything reader-specific
 * goes in that connection's prefix. screenChanged advances the revision, which makes the kept
 * frame obsolete and wakes waiting readers. Server owns the Listener; after init fails, an error
 * or deinit there is none, and the other calls do nothing.
 */
#include "session_host/snapshot_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/place_table.h"
#include "base/private_file.h"
#include "session_host/socket.h"
#include "terminal/format/formatter.h"
#include "terminal/model/screen.h"
#include "terminal/model/selection.h"
#include "terminal/model/terminal.h"

namespace kel::snapshot_server {

namespace {

namespace fmt = terminal::formatter;
using snapshot::Status;
using snapshot::Version;

// Least significant byte first whatever the machine's byte order, with no alignment needed: a
// 32-bit 24 is written as 18 00 00 00 in hex.
template <class T>
void put(char* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    p[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}
template <class T>
T get(const char* p) {
  // Starts at the last byte, the most significant, so each shift makes room for the next lower
  // one. The unsigned char cast matters: a plain char of 0x80 could sign-extend and set all the
  // bits above it.
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = v << 8 | static_cast<unsigned char>(p[i]);
  return static_cast<T>(v);
}

// Eight bytes: the tag, the payload length, three zeros. `len` leaves out these eight, so a frame
// takes len + 8 bytes on the wire.
void frameHeader(char* out, std::uint32_t len) {
  out[0] = static_cast<char>(snapshot::kTag);
  put<std::uint32_t>(out + 1, len);
  out[5] = out[6] = out[7] = 0;
}

// Resetting the slot destroys the Connection, so a reference into it dangles afterwards; callers
// leave the slot alone at once with continue or return. Call it only before any byte of a frame
// has gone out, as the refusal is a frame of its own.
void refuse(std::optional<Connection>& slot, Status s) {
  sendRefusalVersion(slot->fd.handle(), s, slot->version);
  slot.reset();
}

// At a full table the reader silent the longest makes room for a newcomer:
// one whose request is not whole and whose socket holds nothing unread,
// a process's that already lost a reader first. A reader with a whole
// request waits on its answer or is owed it, and never gives way. The freed
// slot; none when every reader speaks.
std::optional<Connection>* giveWay(std::array<std::optional<Connection>, kSlots>& connections,
                                   place_table::Returns& returns, std::uint64_t now) {
  // Requires a full table: every slot is dereferenced without a test.
  std::array<place_table::Place, kSlots> places;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const Connection& c = *connections[i];
    places[i] = {c.fd.handle(), c.state != Connection::State::reading, static_cast<std::int64_t>(c.started / 1000000),
                 returns.returned(c.holder)};
  }
  // A screen reader sends its one request with its connect: no floor. A
  // flood that redials sheds its own readers first, so a verb's reader held
  // up between its connect and its request keeps its place.
  const place_table::Admission a =
      place_table::admit(places, kSlots, kSlots, static_cast<std::int64_t>(now / 1000000), 0);
  if (a.kind != place_table::Admission::Kind::evict) return nullptr;
  // The holder must be noted before refuse, which destroys the connection that stores it.
  returns.gaveWay(connections[a.index]->holder);
  refuse(connections[a.index], Status::limit);
  return &connections[a.index];
}

}  // namespace

void sendRefusalVersion(int fd, Status status, Version version) {
  // 8 bytes of frame header plus a 32-byte reply header; what is not set below stays zero.
  // MSG_DONTWAIT keeps a reader that does not drain its socket from stalling the loop, and
  // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
  char buf[40] = {};
  frameHeader(buf, 32);
  buf[8] = static_cast<char>(version);
  buf[9] = static_cast<char>(status);
  (void)::send(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Used before any request byte has been read, when the version the reader speaks is still unknown,
// hence plain.
void refuseAndClose(fs_compat::File& fd, Status reason) {
  sendRefusalVersion(fd.handle(), reason, Version::plain);
  fd.close();
}

// Builds a byte stream that redraws the screen from a cleared state: reset, reverse colours,
// colour overrides, formatted cells, then cursor visibility. Each write can fail for lack of room,
// and the first failure ends the rendering, so a partly filled `out` must not be used.
Result<std::size_t> renderViewport(const terminal::Terminal& term, std::span<char> out) {
  fmt::FixedWriter w(out);
  auto put_all = [&](std::string_view s) -> Result<void> { return w.write(s); };
  KEL_TRY_VOID(put_all("\x1b[2J\x1b[H\x1b[0m\x1b[?2027l"));
  KEL_TRY_VOID(put_all(term.modes.get(terminal::modes::Mode::reverse_colors) ? "\x1b[?5h" : "\x1b[?5l"));
  const std::pair<const char*, const terminal::color::DynamicRGB*> dyn[] = {
      {"10", &term.colors.foreground}, {"11", &term.colors.background}, {"12", &term.colors.cursor}};
  for (auto [num, c] : dyn) {
    // Only colours that were overridden are sent; the rest stay the reader's own. A foreground
    // override of 18, 52, 86 becomes ESC ]10;rgb:12/34/56 ESC \.
    if (!c->override_) continue;
    fmt::SeqBuffer b;
    b.put("\x1b]").put(num).put(";rgb:").hex2(c->override_->r).put("/").hex2(c->override_->g).put("/");
    b.hex2(c->override_->b).put("\x1b\\");
    KEL_TRY_VOID(put_all(b.view()));
  }
  const terminal::PageList& pages = term.screen().pages;
  terminal::PageList::Pin tl = pages.getTopLeft(terminal::point::Tag::active);
  auto br = pages.getBottomRight(terminal::point::Tag::active);
  if (!br) return fail(Error::Unexpected);
  fmt::TerminalFormatter tf;
  tf.terminal = &term;
  tf.opts = fmt::kVt;
  tf.content = fmt::ScreenFormatter::Content::of(terminal::Selection({tl, *br}, false));
  tf.extra = fmt::TerminalFormatter::kSnapshot;
  KEL_TRY_VOID(tf.format(w));
  KEL_TRY_VOID(put_all(term.modes.get(terminal::modes::Mode::cursor_visible) ? "\x1b[?25h" : "\x1b[?25l"));
  return w.written().size();
}

// Three outcomes the caller tells apart: a locked file, an empty optional when all four are held
// (answered with limit), and an error when the storage is not as it should be (answered with
// unavailable).
Result<std::optional<fs_compat::File>> Listener::acquireLease() const {
  for (const char* digit : {"0", "1", "2", "3"}) {
    std::string path = budget_dir + "/" + digit;
    if (path.size() >= 4096) return fail(Error::NoSpaceLeft);
    auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDWR);
    if (!opened) {
      // What the check below refuses: anything but a private file of this account.
      const Error e = opened.error();
      if (e == Error::FileNotFound) return fail(Error::FileNotFound);
      if (e == Error::PrivateFileNotRegular || e == Error::PrivateFileNotPrivate || e == Error::PrivateFileHardLinked)
        return fail(Error::StorageConflict);
      return fail(Error::AccessDenied);
    }
    const int fd = *opened;
    fs_compat::File f(fd);
    KEL_TRY_VOID(snapshot_ownership::verifyPrivate(fd, snapshot_ownership::kFileMode));
    // The lock belongs to this open file, so closing it, or the process dying, frees the lease. A
    // file locked elsewhere is closed at the end of the turn and the next digit is tried.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<fs_compat::File>(std::move(f));
    if (errno != EWOULDBLOCK) return fail(Error::SystemResources);
  }
  return std::optional<fs_compat::File>();
}

Result<void> Listener::maintainAt(bool accepts, std::uint64_t now) {
  if (retained && now >= retained->until_ns) dropRetained();
  if (accepts) {
    // At most four accepts a pass, so a burst of connects cannot keep the loop from the readers it
    // already has. Aborted and refused peers use up a try as well.
    for (int i = 0; i < 4; ++i) {
      auto a = socket::acceptClient(listener.handle());
      if (!a) {
        if (a.error() == Error::WouldBlock) break;
        if (a.error() == Error::ConnectionAborted || a.error() == Error::PeerRefused) continue;
        return fail(a.error());
      }
      fs_compat::File fd(*a);
      std::optional<Connection>* free_slot = nullptr;
      for (auto& s : connections)
        if (!s) {
          free_slot = &s;
          break;
        }
      // Eviction empties the slot and lets its lease go, so acquireLease below can pick that lease
      // up again even when this host held all four.
      if (!free_slot) free_slot = giveWay(connections, returns, now);
      if (!free_slot) {
        refuseAndClose(fd, Status::limit);
        continue;
      }
      auto lease = acquireLease();
      if (!lease) {
        refuseAndClose(fd, Status::unavailable);
        continue;
      }
      if (!*lease) {
        refuseAndClose(fd, Status::limit);
        continue;
      }
      // The slot is filled only once a lease is in hand, so every connection in the table holds
      // one. The loop below already reads from it in this same pass.
      Connection& c = free_slot->emplace();
      c.started = now;
      c.holder = place_table::Returns::holder(fd.handle());
      c.fd = std::move(fd);
      c.lease = std::move(**lease);
    }
  }
  for (auto& slot : connections) {
    if (!slot) continue;
    Connection& c = *slot;
    const std::uint64_t elapsed = now - c.started;
    if (elapsed >= kConnectionLimitNs) {
      // A writer may be in the middle of its frame, where a refusal would be taken for frame
      // bytes, so it is just dropped; the others can still be told why.
      if (c.state == Connection::State::writing) slot.reset();
      else refuse(slot, Status::timeout);
      continue;
    }
    if (c.state == Connection::State::reading) {
      if (elapsed >= kRequestLimitNs) {
        refuse(slot, Status::timeout);
        continue;
      }
      // A whole request is 32 bytes and the buffer holds 33, so the spare byte shows a reader that
      // sent too much. A connection still in the reading state has fewer than 32 bytes, so the
      // size asked for is never zero and a return of 0 does mean the peer closed.
      const ssize_t n = ::recv(c.fd.handle(), c.bytes.data() + c.len, c.bytes.size() - c.len, MSG_DONTWAIT);
      if (n == 0) {
        slot.reset();
        continue;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        slot.reset();
        continue;
      }
      c.len += static_cast<std::size_t>(n);
      if (c.len < 8) continue;
      // Taken before the checks so that their refusals go out in the version the reader asked for.
      // With just 8 bytes in, the version byte has not arrived and the refusal is plain.
      if (c.len > 8 && c.bytes[8] == 2) c.version = Version::stamped;
      if (static_cast<std::uint8_t>(c.bytes[0]) != snapshot::kTag) {
        refuse(slot, Status::wrong_tag);
        continue;
      }
      // The length field must be exactly 24, the payload of the 32-byte request; tag and length
      // are judged as soon as the header is in.
      if (get<std::uint32_t>(c.bytes.data() + 1) != 24) {
        refuse(slot, Status::invalid_request);
        continue;
      }
      if (c.len == 33) {
        refuse(slot, Status::wrong_tag);
        continue;
      }
      if (c.len < 32) continue;
      // Time is read again because accepting and the earlier slots may have used some since `now`
      // was taken.
      if (static_cast<std::uint64_t>(clock->monotonicNs()) - c.started >= kRequestLimitNs) {
        refuse(slot, Status::timeout);
        continue;
      }
      const auto ver = static_cast<std::uint8_t>(c.bytes[8]);
      if (ver != 1 && ver != 2) {
        refuse(slot, Status::version);
        continue;
      }
      const std::uint64_t run_req = get<std::uint64_t>(c.bytes.data() + 12);
      const std::uint64_t after = get<std::uint64_t>(c.bytes.data() + 20);
      bool reserved_zero = c.bytes[9] == 0 && c.bytes[10] == 0 && c.bytes[11] == 0;
      for (int i = 28; i < 32; ++i) reserved_zero = reserved_zero && c.bytes[i] == 0;
      // Run 0 means any run, and a revision says nothing without the run it was counted in, so
      // such a request must have `after` 0.
      if (!reserved_zero || (run_req == 0 && after != 0)) {
        refuse(slot, Status::invalid_request);
        continue;
      }
      // A revision from another run of the host cannot be compared with this one's.
      if (run_req != 0 && run_req != run) {
        refuse(slot, Status::stale_run);
        continue;
      }
      // A revision that has not happened yet cannot have been seen by the reader. Equal is allowed
      // and means: wait for the next change.
      if (after > revision) {
        refuse(slot, Status::invalid_request);
        continue;
      }
      c.state = Connection::State::waiting;
      c.request = {run_req, after, static_cast<Version>(ver)};
    }
    // Waiting or writing: one byte tells whether the reader is still there.
    char probe;
    // No more bytes are expected after the request, so 0 means the reader left, a byte breaks the
    // protocol, and EAGAIN is the normal case.
    const ssize_t n = ::recv(c.fd.handle(), &probe, 1, MSG_DONTWAIT);
    if (n == 0) {
      slot.reset();
      continue;
    }
    if (n > 0) {
      // Once part of the frame is out, a refusal would land inside it, so the connection is
      // dropped without one.
      if (c.state == Connection::State::writing && c.sent > 0) slot.reset();
      else refuse(slot, Status::wrong_tag);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      slot.reset();
      continue;
    }
    if (c.state == Connection::State::waiting) {
      // Revisions start at 1, so `after` 0 is ready in the very pass that read it; `after` 1 at
      // revision 1 waits until screenChanged makes it 2. The time is set once, so a reader keeps
      // its place in the queue over later passes.
      if (c.request.after < revision && !c.ready_since_ns) {
        c.ready_since_ns = now;
        c.last_served_ns = now;
      }
      continue;
    }
    if (static_cast<std::uint64_t>(clock->monotonicNs()) - c.started >= kConnectionLimitNs) {
      if (c.sent == 0) refuse(slot, Status::timeout);
      else slot.reset();
      continue;
    }
    // With a plain reader the prefix is empty and the whole frame is sent. A stamped reader of a
    // 100-byte body gets a 72-byte prefix and the frame from byte 40 on: 72 + (140 - 40) = 172
    // bytes.
    const std::size_t total = c.prefix_len + (c.frame->len - c.payload_start);
    bool closed = false;
    // Two sends are enough for the prefix and the start of the body. The bound keeps one fast
    // reader from holding up the pass; `sent` carries the rest over to the next one.
    for (int w = 0; w < 2 && c.sent < total; ++w) {
      const char* src;
      std::size_t len;
      if (c.sent < c.prefix_len) {
        src = c.prefix.data() + c.sent;
        len = c.prefix_len - c.sent;
      } else {
        const std::size_t off = c.payload_start + (c.sent - c.prefix_len);
        src = c.frame->bytes.get() + off;
        len = c.frame->len - off;
      }
      const ssize_t m = ::send(c.fd.handle(), src, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (m <= 0) {
        closed = true;
        break;
      }
      c.sent += static_cast<std::size_t>(m);
    }
    // One answer per connection: the slot goes with the last byte, and its lease and its share of
    // the frame go with it.
    if (closed || c.sent >= total) slot.reset();
  }
  return {};
}

void Listener::produce(const terminal::Terminal& term, int fd, ProductionPermit& permit, std::uint64_t now) {
  std::optional<Connection>* found = nullptr;
  // The descriptor is looked up afresh and must still belong to a ready, waiting connection;
  // otherwise nothing happens and the permit is not spent.
  for (auto& s : connections)
    if (s && s->fd.handle() == fd && s->ready_since_ns && s->state == Connection::State::waiting) found = &s;
  if (!found) return;
  if (!permit.available) return;
  // Spent from here on, whether the frame is rendered, shared or refused, so one permit covers at
  // most one rendering.
  permit.available = false;
  Connection& c = **found;
  if (now - c.started >= kConnectionLimitNs) {
    refuse(*found, Status::timeout);
    return;
  }
  std::shared_ptr<Frame> frame;
  if (retained && retained->frame->revision == revision) {
    frame = retained->frame;
  } else {
    dropRetained();
    // Stays unavailable unless the rendering below succeeds, so an observation of an older
    // revision cannot outlive a failed attempt.
    observation.kind = Observation::Kind::unavailable;
    frame = std::make_shared<Frame>();
    // The nothrow form turns a failed allocation of the megabyte buffer into a refusal for this
    // one reader.
    frame->bytes.reset(new (std::nothrow) char[kFrameBytes]);
    if (!frame->bytes) {
      refuse(*found, Status::unavailable);
      return;
    }
    // Buffer layout: 8 bytes of frame header, 32 of reply header, then the body, which leaves
    // 1,048,576 - 40 = 1,048,536 bytes for it.
    char* payload = frame->bytes.get() + 8;
    std::size_t payload_len = snapshot::kReplyHeaderSize;
    const terminal::PageList& pages = term.screen().pages;
    // A refusal is built as an ordinary frame with a 32-byte payload and is kept like one, so
    // readers of the same revision get the same answer without another rendering attempt.
    auto refusal = [&](Status s) {
      auto h = snapshot::refusalHeader(s, Version::plain);
      std::memcpy(payload, h.data(), h.size());
    };
    if (term.cols < 1 || term.cols > snapshot::kMaxCols || term.rows < 1 || term.rows > snapshot::kMaxRows) {
      refusal(Status::limit);
    } else if (pages.cols() == 0 || pages.rows() == 0) {
      refusal(Status::unavailable);
    } else if (auto body = renderViewport(term, {payload + 32, kBodyMax}); !body) {
      refusal(Status::limit);
    } else {
      snapshot::Viewport v;
      v.run = run;
      v.revision = revision;
      v.vt = {payload + 32, *body};
      v.cols = term.cols;
      v.rows = term.rows;
      const terminal::Screen& s = term.screen();
      // Clamped to the last column and row: at 80 columns x is at most 79. The size check above
      // ensures at least 1, so the subtraction cannot wrap.
      v.cursor_x = std::min<std::uint16_t>(s.cursor.x, term.cols - 1);
      v.cursor_y = std::min<std::uint16_t>(s.cursor.y, term.rows - 1);
      v.cursor_visible = term.modes.get(terminal::modes::Mode::cursor_visible);
      v.alternate = term.screens.active_key == terminal::ScreenSet::Key::alternate;
      snapshot::encodeHeader(v, std::span<char, 32>(payload, 32));
      payload_len += *body;
    }
    // Reads the reply back with the reader's own decoder, so a header and body that disagree stop
    // here and not at a client. The hash is taken from the decoded viewport; a refusal has none.
    auto check = snapshot::decodeReply({payload, payload_len}, {});
    KEL_ASSERT(check.has_value());
    if (auto* vp = std::get_if<snapshot::Viewport>(&check->v)) {
      frame->hash = snapshot::ScreenHash::of(backing, *vp);
      observation = {Observation::Kind::observed, revision, *frame->hash};
    }
    frameHeader(frame->bytes.get(), static_cast<std::uint32_t>(payload_len));
    frame->len = payload_len + 8;
    frame->revision = revision;
    retained = Retained{now + kRetainNs, frame};
  }
  c.state = Connection::State::writing;
  c.frame = frame;
  c.sent = 0;
  // Takes the connection out of nextReady and oldestPendingSince, which count waiting readers.
  c.ready_since_ns.reset();
  c.last_served_ns = now;
  if (c.version == Version::plain) {
    c.prefix_len = 0;
    c.payload_start = 0;
    return;
  }
  const std::size_t payload = frame->len - 8;
  // The hash adds 32 bytes that must fit the frame limit too. A body of 1,048,520 bytes gives a
  // frame of 1,048,560: a plain reader gets it, a stamped one is refused.
  if (frame->hash && frame->len + 32 > kFrameBytes) {
    observation.kind = Observation::Kind::unavailable;
    refuse(*found, Status::limit);
    return;
  }
  frameHeader(c.prefix.data(), static_cast<std::uint32_t>(payload + (frame->hash ? 32 : 0)));
  // The reply header is copied and the version byte changed in the copy, because other connections
  // may be sending from the shared frame. With a hash the order on the wire is frame header, reply
  // header, hash, body.
  std::memcpy(c.prefix.data() + 8, frame->bytes.get() + 8, 32);
  c.prefix[8] = 2;
  c.prefix_len = 40;
  if (frame->hash) {
    std::memcpy(c.prefix.data() + 40, frame->hash->bytes.data(), 32);
    c.prefix_len = 72;
  }
  c.payload_start = 40;
}

int Listener::pollTimeoutMsAt(std::uint64_t now) const {
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t deadline) {
    const std::uint64_t left = deadline > now ? deadline - now : 0;
    if (!best || left < *best) best = left;
  };
  for (const auto& s : connections)
    if (s) consider(s->started + (s->state == Connection::State::reading ? kRequestLimitNs : kConnectionLimitNs));
  if (retained) consider(retained->until_ns);
  if (!best) return -1;
  // Rounded up, so that poll does not wake just before the deadline and spin: 1 ns left gives 1
  // ms. A deadline already past gives 0, and with none at all the -1 above lets poll wait without
  // limit.
  return static_cast<int>((*best + 999'999) / 1'000'000);
}

Result<void> Server::init(std::string_view socket_dir, std::string_view snapshot_dir, std::string_view backing) {
  deinit();
  // Everything is built in a local Listener and handed to inner_ as the last step, so an early
  // return leaves the server without one.
  auto l = std::make_unique<Listener>();
  l->clock = clock_;
  l->backing = std::string(backing);
  if (snapshot_dir.empty() || snapshot_dir[0] != '/') return fail(Error::InvalidStorage);
  fs_compat::Dir sock = KEL_TRY(fs_compat::openDirAbsolute(socket_dir));
  const std::string real_sock = KEL_TRY(sock.realpath(""));
  // The resolved socket directory is the owner text the storage must carry, so a tree provisioned
  // for another socket directory is refused.
  snapshot_ownership::Storage storage =
      KEL_TRY_DROP_PATH(snapshot_ownership::Storage::open(snapshot::normalizeLexically(snapshot_dir), real_sock));
  const std::string real_root = KEL_TRY(storage.dir.realpath(""));
  l->path = KEL_TRY(snapshot::endpointPath(real_root, backing));
  l->budget_dir = real_root + "/budget";
  std::uint64_t run = 0;
  // Tries again after an interrupted or short read.
  while (::getrandom(&run, sizeof run, 0) != static_cast<ssize_t>(sizeof run)) {
  }
  // 0 is reserved: it means any run in a request and is not allowed in a claim record.
  l->run = run == 0 ? 1 : run;
  // On success the storage moves into the claim, so `storage` is not used after this.
  auto installed = KEL_TRY(snapshot_ownership::EndpointClaim::install(storage, l->path, backing, l->run));
  l->claim = std::move(installed.claim);
  l->listener = fs_compat::File(installed.listener);
  inner_ = std::move(l);
  return {};
}

void Server::maintain(bool accepts) {
  if (!inner_) return;
  if (auto r = inner_->maintainAt(accepts, monotonicNs()); !r) {
    log::default_log.warn("snapshot listener stopped err={}", errorName(r.error()));
    deinit();
  }
}

void Server::produce(const terminal::Terminal& term, int fd, ProductionPermit& permit) {
  if (inner_) inner_->produce(term, fd, permit, monotonicNs());
}

// Connections already sending keep the old frame alive through their own pointer and finish it. An
// unavailable observation stays as it is; only an observed one is turned back to unobserved.
void Server::screenChanged() {
  if (!inner_) return;
  ++inner_->revision;
  if (inner_->observation.kind == Observation::Kind::observed) inner_->observation.kind = Observation::Kind::unobserved;
  inner_->dropRetained();
}

int Server::pollTimeoutMs() const { return inner_ ? inner_->pollTimeoutMsAt(monotonicNs()) : -1; }

void Server::appendPollFds(std::vector<pollfd>& fds, bool accepts) {
  if (!inner_) return;
  const std::size_t old = fds.size();
  if (!out_of_memory::attempt([&] {
    // poll skips a negative descriptor, so the listener's entry keeps its place while accepting is
    // off.
    fds.push_back({accepts ? inner_->listener.handle() : -1, POLLIN, 0});
    for (const auto& s : inner_->connections)
      if (s)
        fds.push_back({s->fd.handle(),
                       static_cast<short>(POLLIN | (s->state == Connection::State::writing ? POLLOUT : 0)), 0});
  })) {
    // Takes back the entries added so far, since deinit is about to close the descriptors they
    // name.
    fds.resize(old);
    log::default_log.warn("snapshot listener stopped err=OutOfMemory");
    deinit();
  }
}

bool Server::hasReady() const { return nextReady().has_value(); }

std::optional<std::uint64_t> Server::oldestPendingSince() const {
  std::optional<std::uint64_t> best;
  if (!inner_) return best;
  for (const auto& c : inner_->connections)
    if (c && c->ready_since_ns && (!best || *c->ready_since_ns < *best)) best = c->ready_since_ns;
  return best;
}

// produce is meant to be given the result. last_served_ns is set when a reader becomes ready, so
// the longest-ready one comes first, and readers made ready in the same pass are ordered by
// descriptor.
std::optional<int> Server::nextReady() const {
  if (!inner_) return std::nullopt;
  const Connection* next = nullptr;
  for (const auto& c : inner_->connections) {
    if (!c || !c->ready_since_ns || c->state != Connection::State::waiting) continue;
    if (!next || c->last_served_ns < next->last_served_ns ||
        (c->last_served_ns == next->last_served_ns && c->fd.handle() < next->fd.handle())) {
      next = &*c;
    }
  }
  if (!next) return std::nullopt;
  return next->fd.handle();
}

Result<bool> Server::shedOne() {
  if (!inner_) return false;
  for (auto& c : inner_->connections) {
    if (!c) continue;
    // A peer that is already gone counts as shed. On any other failure the connection stays in its
    // slot and the error is returned.
    if (::shutdown(c->fd.handle(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
      return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
    }
    c.reset();
    return true;
  }
  return false;
}

// Readers go first, which frees their leases, then the listening socket, and the claim on the
// endpoint last. Calling it again does nothing.
void Server::deinit() {
  if (!inner_) return;
  inner_->dropRetained();
  for (auto& s : inner_->connections) s.reset();
  inner_->listener.close();
  inner_->claim.close();
  inner_.reset();
}

}  // namespace kel::snapshot_server
