/*
 * Cancels ssh forwards whose creator left them unfinished and clears away what dead masters leave
 * behind. Ticket::reserve writes all that a cancellation needs into a numbered slot file and keeps
 * that file locked, so a ticket whose lock can be taken has no live holder. settleSlot decides one
 * such ticket: it deletes it when the forward has an owner or its master is gone, and otherwise
 * has ssh cancel the forward first. drain settles one master's slots before a deadline, while the
 * Reaper's thread works through the masters in short passes and runs sweepDeadTunnels now and
 * then. Reserving and settling both need the master's control socket lock, passed as Held.
 */
#include "ssh/mux_forward_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "base/fs_compat.h"
#include "base/decimal.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "ssh/ssh_command.h"
#include "ssh/transport_config.h"
#include "ssh/tunnel_record.h"
#include "state/session_state.h"

namespace kel::mux_forward_cleanup {

namespace {

constexpr auto kLog = log::scoped("mux_cleanup");

void ticketLeftBehind(std::string_view temporary, Error e) {
  kLog.warn("unfinished forward ticket retained err={} path={}", errorName(e), text_sanitize::escapeControlsForLog(temporary));
}
constexpr std::size_t kThreadStackBytes = 16u << 20;
constexpr std::size_t kThreadGuardBytes = 4096;

using strict_json::Value;
using Kind = Value::Kind;

// ---- strict reading with named errors -----------------------------------------------

// Exactly the named members: UnknownField for another, MissingField for a gap.
Result<void> exactMembers(const Value& obj, std::initializer_list<std::string_view> names) {
  if (obj.kind != Kind::Object) return fail(Error::UnexpectedToken);
  for (std::size_t i = 0; i < obj.count; ++i) {
    bool known = false;
    for (auto n : names) known = known || obj.members[i].name == n;
    if (!known) return fail(Error::UnknownField);
  }
  // The first loop refuses extra members and this one refuses gaps. After success a caller may
  // dereference find() for each listed name without a null test, as bindingOf and parseTicket do.
  for (auto n : names) {
    if (!obj.find(n)) return fail(Error::MissingField);
  }
  return {};
}

// Takes an optional '-' and decimal digits only, so the JSON numbers 1.5 and 1e3 are
// UnexpectedToken. The 128-bit width is there for change times counted in nanoseconds.
Result<__int128> wideOf(const Value& v) {
  if (v.kind != Kind::Number) return fail(Error::UnexpectedToken);
  std::string_view t = v.text;
  bool negative = t.starts_with('-');
  if (negative) t.remove_prefix(1);
  if (t.empty()) return fail(Error::UnexpectedToken);
  unsigned __int128 u = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail(Error::UnexpectedToken);
    // Asks whether u * 10 + digit would pass the signed maximum before computing it, so the cast
    // after the loop is exact. The limit applies to the magnitude, which makes the very lowest
    // __int128 an Overflow too.
    if (u > (static_cast<unsigned __int128>(std::numeric_limits<__int128>::max()) - (c - '0')) / 10) {
      return fail(Error::Overflow);
    }
    u = u * 10 + static_cast<unsigned>(c - '0');
  }
  __int128 s = static_cast<__int128>(u);
  return negative ? -s : s;
}

template <class T>
Result<T> integerOf(const Value& v) {
  __int128 w = KEL_TRY(wideOf(v));
  // The range is tested at 128 bits before narrowing: 256 or -1 read as a uint8_t is Overflow and
  // does not wrap to 0 or 255.
  if (w < static_cast<__int128>(std::numeric_limits<T>::min()) || w > static_cast<__int128>(std::numeric_limits<T>::max())) {
    return fail(Error::Overflow);
  }
  return static_cast<T>(w);
}

// A byte string: a JSON string, or an array of byte values.
Result<std::string> bytesOf(const Value& v, std::optional<std::size_t> exact = std::nullopt) {
  std::string out;
  if (v.kind == Kind::String) {
    out = std::string(v.text);
  } else if (v.kind == Kind::Array) {
    for (std::size_t i = 0; i < v.count; ++i) out += static_cast<char>(KEL_TRY(integerOf<std::uint8_t>(v.items[i])));
  } else {
    return fail(Error::UnexpectedToken);
  }
  // The length is that of the decoded bytes, not of the JSON text: [104,105] is the two bytes
  // "hi".
  if (exact && out.size() != *exact) return fail(Error::LengthMismatch);
  return out;
}

Result<ssh_executable::Binding> bindingOf(const Value& v) {
  KEL_TRY_VOID(exactMembers(v, {"token", "image"}));
  const Value& token = *v.find("token");
  KEL_TRY_VOID(exactMembers(token, {"epoch", "generation", "intent"}));
  const Value& image = *v.find("image");
  KEL_TRY_VOID(exactMembers(image, {"path", "device", "inode", "ctime_ns"}));
  ssh_executable::Binding b;
  b.token.epoch = KEL_TRY(integerOf<std::uint64_t>(*token.find("epoch")));
  b.token.generation = KEL_TRY(integerOf<std::uint64_t>(*token.find("generation")));
  // Asking for the exact length here is what bounds the memcpy that follows and makes it fill the
  // whole intent.
  std::string intent = KEL_TRY(bytesOf(*token.find("intent"), b.token.intent.size()));
  std::memcpy(b.token.intent.data(), intent.data(), intent.size());
  // A path that is not UTF-8 is written as an array of its byte values.
  b.image.path = KEL_TRY(bytesOf(*image.find("path")));
  b.image.device = KEL_TRY(integerOf<std::uint64_t>(*image.find("device")));
  b.image.inode = KEL_TRY(integerOf<std::uint64_t>(*image.find("inode")));
  b.image.ctime_ns = KEL_TRY(wideOf(*image.find("ctime_ns")));
  return b;
}

std::string slotName(std::uint16_t slot) { return std::to_string(slot); }
bool isPendingName(std::string_view name) {
  constexpr std::string_view kTail = ".pending";
  if (!name.ends_with(kTail)) return false;
  const std::string_view slot = name.substr(0, name.size() - kTail.size());
  // One to three digits, with no check of the slot's range: "7.pending" matches, ".pending" and
  // "1234.pending" do not.
  return !slot.empty() && slot.size() <= 3 && std::all_of(slot.begin(), slot.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error errnoError(int e) {
  return errno_error::fromErrno(e, {{ELOOP, Error::InsecureDirectory}}, errno_error::fromErrno(errno_error::Family::open, e));
}

// Tells one socket file from a later one at the same path. An inode number can be used again, so
// the change time goes with it. lstat describes a link itself and not its target. `err` is set
// only when the result is empty.
std::optional<Instance> instanceOf(std::string_view path, Error& err) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    err = errnoError(errno);
    return std::nullopt;
  }
  // Seconds are widened before the multiplication: 5 s and 7 ns become 5000000007.
  return Instance{static_cast<std::uint64_t>(st.st_ino),
                  static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// The forwards directory, private: created 0700, refused when it is a link
// or another uid's.
Result<fs_compat::Dir> openForwardsDir(std::string_view socket, bool create) {
  std::string path = KEL_TRY(directoryPath(socket));
  struct stat st {};
  // Looked up first because privateDir creates a missing directory, and a caller that only wants
  // to read or settle tickets must not leave an empty one behind.
  if (!create && ::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errnoError(errno));
    return fail(Error::FileNotFound);
  }
  auto dir = fs_compat::privateDir(path, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory});
  if (!dir && dir.error() == Error::FileNotFound && !create) return fail(Error::FileNotFound);
  return dir;
}

// The words that reach ssh: a destination ssh would read as an option, or a
// configuration that is no absolute path, is never run.
bool wordsSafe(const Record& r) {
  return !transport_config::destinationFault(r.host) && (!r.ssh_config || r.ssh_config->starts_with('/'));
}

Result<void> deleteTicket(const fs_compat::Dir& dir, std::uint16_t slot) {
  // A ticket that is already gone counts as deleted, so repeating the call does no harm.
  if (::unlinkat(dir.fd(), slotName(slot).c_str(), 0) != 0 && errno != ENOENT) return fail(errnoError(errno));
  return {};
}

}  // namespace

// Takes the part of `spec` before the first ':' as the socket path. The view points into `spec`,
// so the Record must outlive it. Refusing whatever is no tunnel socket path of this home matters
// because settleSlot may unlink the result.
Result<std::string_view> Record::localSocket(std::string_view home) const {
  auto colon = spec.find(':');
  if (colon == std::string::npos) return fail(Error::InvalidForwardTicket);
  std::string_view local = std::string_view(spec).substr(0, colon);
  if (!tunnel_record::isTunnelSocketPath(home, local)) return fail(Error::InvalidForwardTicket);
  return local;
}

Result<Record> parseTicket(std::string_view bytes) {
  auto tree = KEL_TRY(strict_json::parseTreeDetailed(bytes));
  const Value& root = tree.root();
  KEL_TRY_VOID(exactMembers(root, {"creator", "digest_hex", "instance", "master_listener_pid", "host", "ssh_config", "spec"}));
  Record r;
  // creator and ssh_config have to be present but may be null; exactMembers has already refused a
  // ticket that leaves one out.
  if (const Value* c = root.find("creator"); c->kind != Kind::Null) r.creator = KEL_TRY(bindingOf(*c));
  // Only the length is checked here. The reaper checks the digits when it rebuilds the digest, and
  // settleSlot compares the text with the socket's own digest.
  r.digest_hex = KEL_TRY(bytesOf(*root.find("digest_hex"), 64));
  const Value& inst = *root.find("instance");
  KEL_TRY_VOID(exactMembers(inst, {"inode", "ctime_ns"}));
  r.instance.inode = KEL_TRY(integerOf<std::uint64_t>(*inst.find("inode")));
  r.instance.ctime_ns = KEL_TRY(wideOf(*inst.find("ctime_ns")));
  r.master_listener_pid = KEL_TRY(integerOf<std::int32_t>(*root.find("master_listener_pid")));
  r.host = KEL_TRY(bytesOf(*root.find("host")));
  if (const Value* c = root.find("ssh_config"); c->kind != Kind::Null) r.ssh_config = KEL_TRY(bytesOf(*c));
  r.spec = KEL_TRY(bytesOf(*root.find("spec")));
  return r;
}

// Must write just the members parseTicket demands. A member added on one side alone makes tickets
// fail with UnknownField or MissingField, and so do tickets already on disk when the set changes.
std::string encode(const Record& r) {
  std::string out = "{\"creator\":";
  if (r.creator) ssh_executable::appendBindingJson(out, *r.creator);
  else out += "null";
  out += ",\"digest_hex\":";
  ssh_executable::appendJsonBytes(out, r.digest_hex);
  out += ",\"instance\":{\"inode\":" + std::to_string(r.instance.inode) + ",\"ctime_ns\":" + decimal::text(r.instance.ctime_ns) + "}";
  out += ",\"master_listener_pid\":" + std::to_string(r.master_listener_pid);
  out += ",\"host\":";
  ssh_executable::appendJsonBytes(out, r.host);
  out += ",\"ssh_config\":";
  if (r.ssh_config) ssh_executable::appendJsonBytes(out, *r.ssh_config);
  else out += "null";
  out += ",\"spec\":";
  ssh_executable::appendJsonBytes(out, r.spec);
  return out + "}";
}

Result<std::string> directoryPath(std::string_view control_socket) {
  // 9 is the length of ".forwards": a socket path of 4086 bytes still fits, one of 4087 reaches
  // 4096 and is refused.
  if (control_socket.size() + 9 >= 4096) return fail(Error::NoSpaceLeft);
  return std::string(control_socket) + ".forwards";
}

bool socketAnswers(std::string_view path) { return net_compat::unixListenerAt(path); }

// ---- reservation ---------------------------------------------------------------------------

Result<Ticket> Ticket::reserve(const ssh::ControlSocket::Held& held, std::int32_t master_listener_pid,
                               std::string_view host, const std::optional<std::string>& ssh_config,
                               std::string_view spec) {
  const ssh::ControlSocket& socket = held.view;
  // The reaper refuses a ticket without a creator with OwnerUnsupported, so none is written.
  if (!socket.creator) return fail(Error::OwnerUnsupported);
  Record words;
  words.host = std::string(host);
  words.ssh_config = ssh_config;
  // settleSlot makes the same test before it runs ssh. Making it here too keeps out a ticket that
  // could not be settled later.
  if (!wordsSafe(words)) return fail(Error::InvalidForwardTicket);
  Error stat_err = Error::Unexpected;
  auto instance = instanceOf(socket.path, stat_err);
  if (!instance) return fail(stat_err == Error::FileNotFound ? Error::MasterIdentityUnknown : stat_err);
  Record r;
  r.creator = socket.creator;
  hex::appendLower(r.digest_hex, socket.digest.data(), socket.digest.size());
  r.instance = *instance;
  r.master_listener_pid = master_listener_pid;
  r.host = std::string(host);
  r.ssh_config = ssh_config;
  r.spec = std::string(spec);
  const std::string bytes = encode(r);
  // Readers take at most kTicketMax bytes, so a larger ticket could not be read back.
  if (bytes.size() > kTicketMax) return fail(Error::ForwardTicketTooLarge);
  auto dir = KEL_TRY(openForwardsDir(socket.path, true));
  for (std::uint16_t slot = 0; slot < kSlotsMax; ++slot) {
    struct stat st {};
    // Whatever has the slot's name occupies it, be it a link or an empty ticket. This look and the
    // rename below are separate steps; the master lock behind `held` keeps other reservations out
    // in between.
    if (::fstatat(dir.fd(), slotName(slot).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return fail(errnoError(errno));
    // Written at a fresh temporary under its lock, then renamed over the
    // slot and kept open: the lock goes with the ticket.
    auto pending = private_file::Replacement::begin(dir.fd(), slotName(slot), 0600, ticketLeftBehind);
    if (!pending) return fail(pending.error());
    auto claimed = [&]() -> Result<int> {
      // Locked before the rename makes the ticket visible under its slot name. Otherwise
      // settleSlot could find a complete, unlocked ticket and cancel a forward that is still being
      // made. The lock belongs to the open file, so the rename does not disturb it.
      KEL_TRY_VOID(posix_compat::flock(pending->fd(), posix_compat::LOCK::EX | posix_compat::LOCK::NB));
      KEL_TRY_VOID(pending->writeAll(bytes));
      return pending->commitOpen();
    }();
    if (!claimed) return fail(claimed.error());
    fs_compat::File file(*claimed);
    Ticket t;
    // The Ticket takes over the open file and with it the lock, which holds until that file is
    // closed.
    t.dir_ = std::move(dir);
    t.file_ = std::move(file);
    t.slot_ = slot;
    return t;
  }
  return fail(Error::ForwardCapacity);
}

// For a forward that needs no ticket any more. The slot file goes while the lock is still held;
// closing first would let settleSlot pick the ticket up and cancel the forward. On a closed Ticket
// this does nothing. If the deletion fails, the file stays for settleSlot to judge.
void Ticket::forget() {
  if (!file_.isOpen()) return;
  if (auto r = deleteTicket(dir_, slot_); !r) kLog.warn("completed forward ticket retained err={}", errorName(r.error()));
  abandon();
}

// Drops the lock and leaves whatever is on disk. Called on its own, it hands the forward over to
// be settled, since the ticket can now be locked by others.
void Ticket::abandon() {
  file_.close();
  dir_.close();
}

// ---- settling --------------------------------------------------------------------------------

Result<void> settleSlot(const fs_compat::Dir& dir, std::uint16_t slot, const ssh::ControlSocket::Held& held,
                        std::uint32_t timeout_ms) {
  KEL_ASSERT(slot < kSlotsMax);
  auto opened = private_file::openOwnedAt(dir.fd(), slotName(slot).c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return {};
    return fail(opened.error());
  }
  const int fd = *opened;
  fs_compat::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError(errno));
  // Tested on the open descriptor, so the answer is about the very file that is read below.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::InvalidForwardTicket);
  // Tried once without waiting. A ticket still held by its creator is success for the caller:
  // drain and the reaper simply go on to the next slot.
  if (auto locked = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB); !locked) {
    if (locked.error() == Error::WouldBlock) return {};  // a live holder
    return fail(locked.error());
  }
  auto bytes = KEL_TRY(file.readToEndAlloc(kTicketMax));
  // An empty ticket names no forward, and the lock just taken shows that nobody is filling it in.
  if (bytes.empty()) return deleteTicket(dir, slot);
  Record r = KEL_TRY(parseTicket(bytes));
  const ssh::ControlSocket& socket = held.view;
  std::string_view home = KEL_TRY(socket.invokingHome());
  // A tunnel record that covers this socket, pid and spec has taken the forward over. In that case
  // only the ticket is removed and the forward keeps running.
  auto ownership = KEL_TRY(tunnel_record::Ownership::inspect(home));
  std::string_view local = KEL_TRY(r.localSocket(home));
  // Only a tunnel record can own the forward: the client registry's rows
  // name a TCP port, never a tunnel socket.
  if (KEL_TRY(ownership.retains(local, r.master_listener_pid, r.spec))) return deleteTicket(dir, slot);
  Error stat_err = Error::Unexpected;
  // The instance is compared with the one reserved against. A missing socket file or a different
  // one means the master that carried the forward no longer serves this path, so there is nothing
  // to ask it and the ticket goes.
  auto instance = instanceOf(socket.path, stat_err);
  if (!instance) {
    if (stat_err == Error::FileNotFound) return deleteTicket(dir, slot);
    return fail(stat_err);
  }
  if (*instance != r.instance) return deleteTicket(dir, slot);
  std::string digest_hex;
  hex::appendLower(digest_hex, socket.digest.data(), socket.digest.size());
  // The same socket file with another digest is a contradiction and not mere age, so the ticket is
  // kept and the error returned.
  if (digest_hex != r.digest_hex) return fail(Error::ForwardDestinationChanged);
  // Only a verified pid may be compared. An absent listener or another pid ends the matter;
  // no_answer and unverified prove nothing, so they return an error and keep the ticket for a
  // later try. timeout_ms applies here and again to the ssh run below.
  auto listener = held.listenerPid(timeout_ms);
  using LK = ssh::ControlSocket::ListenerPid::Kind;
  switch (listener.kind) {
    case LK::absent: return deleteTicket(dir, slot);
    case LK::no_answer: return fail(Error::MasterIdentityUnknown);
    case LK::unverified: return fail(Error::ControlSocketUnverified);
    case LK::verified:
      if (listener.pid != r.master_listener_pid) return deleteTicket(dir, slot);
      break;
  }
  // Nothing listens on the local socket, so there is no forward to cancel: it was never made or
  // has already ended.
  if (!socketAnswers(local)) return deleteTicket(dir, slot);
  if (!wordsSafe(r)) return fail(Error::InvalidForwardTicket);
  ssh_command::SshCommandBuilder b;
  b.host = r.host;
  b.ssh_config = r.ssh_config;
  b.mux_command = ssh_command::ForwardOperation::cancel;
  b.local_forward = r.spec;
  b.batch_mode = true;
  // A plain control request on the master: the destination words come from
  // the ticket, the agent stays out of it.
  b.agent_env = ssh_command::AgentEnv::removed();
  auto riding = KEL_TRY(b.buildRiding({&socket, ssh_command::Role::control_request}));
  auto run = KEL_TRY(riding.start(ssh_command::BoundedStart{4096, timeout_ms, ssh::ChildScope::child}));
  // Any ending other than exit status 0 keeps the ticket, so the cancellation can be tried again.
  // The local socket is then asked once more and its file unlinked only if nothing answers.
  if (run.term.kind != process_compat::Term::Kind::exited || run.term.value != 0) return fail(Error::RpcForwardCancelFailed);
  // The master leaves the socket file of a cancelled forward behind.
  if (!socketAnswers(local)) (void)::unlink(std::string(local).c_str());
  return deleteTicket(dir, slot);
}

// Without a forwards directory there is nothing to settle, which is success. The first slot that
// fails ends the drain and leaves the later ones as they are.
Result<void> drain(const ssh::ControlSocket::Held& held, std::int64_t deadline_ms) {
  auto dir = openForwardsDir(held.view.path, false);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return {};
    return fail(dir.error());
  }
  for (std::uint16_t slot = 0; slot < kSlotsMax; ++slot) {
    // The time left is measured again for each slot, so a slow one shortens what the next may use.
    // It is positive and capped at kCancelMs by the time it is cast to 32 bits.
    std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return fail(Error::ForwardCleanupDeadline);
    KEL_TRY_VOID(settleSlot(*dir, slot, held, static_cast<std::uint32_t>(std::min<std::int64_t>(left, kCancelMs))));
  }
  return {};
}

// ---- tunnels of dead masters -----------------------------------------------------------------

namespace {

// refused and absent are evidence that nobody listens. unknown is not, and callers treat it like a
// live listener: they keep the record and the file.
enum class Dial : std::uint8_t { answers, refused, absent, unknown };

// One non-blocking connection attempt: a listener with a full backlog still
// answers; only a refusal proves nothing listens on the file.
Dial dialOnce(std::string_view path) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, which leaves room for the final zero that the
  // cleared address already holds.
  if (path.size() >= sizeof addr.sun_path) return Dial::unknown;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Dial::unknown;
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before close, which may change errno.
  const int e = errno;
  ::close(fd);
  if (r == 0 || e == EAGAIN || e == EINPROGRESS) return Dial::answers;
  if (e == ECONNREFUSED) return Dial::refused;
  if (e == ENOENT) return Dial::absent;
  return Dial::unknown;
}

// The local sockets the home's forward tickets name: forwards in the making
// or not yet settled, whose files are never touched here. An unreadable
// ticket makes the answer unknown (nullopt).
Result<std::optional<std::set<std::string>>> ticketedSockets(std::string_view home) {
  std::set<std::string> named;
  const std::string pool = KEL_TRY(ssh::pooledMasterDirectory(home));
  auto pool_dir = fs_compat::openDirAbsolute(pool, {.iterate = true, .follow_symlinks = false});
  if (!pool_dir) {
    // An empty set is a real answer: no ticket names any socket. nullopt means unknown, and on
    // that the sweep removes no socket file.
    if (pool_dir.error() == Error::FileNotFound) return std::optional{std::move(named)};
    return fail(pool_dir.error());
  }
  constexpr std::string_view kSuffix = ".sock.forwards";
  auto it = pool_dir->iterate();
  for (std::size_t seen = 0;;) {
    auto entry = KEL_TRY(it.next());
    if (!entry) break;
    if (++seen > Reaper::kNamespaceEntriesMax) return fail(Error::ForwardNamespaceCapacity);
    // Directories have names of a fixed length. Cutting the 9 bytes of ".forwards" leaves the path
    // of the master's socket, to which openForwardsDir adds the ending again.
    if (entry->name.size() != Reaper::kMasterNameBytes || !entry->name.ends_with(kSuffix)) continue;
    auto dir = openForwardsDir(pool + "/" + entry->name.substr(0, Reaper::kMasterNameBytes - 9), false);
    if (!dir) {
      if (dir.error() == Error::FileNotFound) continue;
      return fail(dir.error());
    }
    for (std::uint16_t slot = 0; slot < kSlotsMax; ++slot) {
      // Read without trying the ticket's lock, so tickets that are still held by their creators
      // count as well.
      auto opened = private_file::openOwnedAt(dir->fd(), slotName(slot).c_str(), O_RDONLY);
      if (!opened) {
        if (opened.error() == Error::FileNotFound) continue;
        return fail(opened.error());
      }
      const int fd = *opened;
      fs_compat::File file(fd);
      auto bytes = KEL_TRY(file.readToEndAlloc(kTicketMax));
      if (bytes.empty()) continue;  // reserved, written before its forward exists
      auto ticket = parseTicket(bytes);
      if (!ticket) return std::optional<std::set<std::string>>{};
      auto local = ticket->localSocket(home);
      if (!local) return std::optional<std::set<std::string>>{};
      named.emplace(*local);
    }
  }
  return std::optional{std::move(named)};
}

// The entry itself is examined, so a link to a socket does not pass.
bool ownedSocketFile(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// Works in two stages. First it drops the records whose forward is dead; then it unlinks socket
// files that no kept record and no ticket names and that refuse a connection. `lock` stays in
// scope to the end, so publications cannot change the records between the stages, and removal uses
// removeUnlocked because the lock is already held.
Result<void> sweepOrError(std::string_view home) {
  const std::string tunnels = std::string(home) + "/run/tunnels";
  struct stat st {};
  if (::lstat(tunnels.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errnoError(errno));
  }
  // One attempt: a busy lock means a publication or a removal is at work.
  auto lock = tunnel_record::lockRecords(home);
  if (!lock) {
    if (lock.error() == Error::WouldBlock) return {};
    return fail(lock.error());
  }
  auto records = KEL_TRY(tunnel_record::openRecordsDir(home));
  // The sockets of records whose forward lives (or cannot be judged).
  std::set<std::string> kept;
  // Collected here and removed after the loop, so the directory does not change while it is being
  // listed.
  std::vector<std::pair<tunnel_record::MasterIdentity, std::string>> dead;
  auto it = records.iterate();
  for (std::size_t seen = 0;;) {
    auto entry = KEL_TRY(it.next());
    if (!entry) break;
    if (++seen > tunnel_record::kOwnershipEntriesMax) return fail(Error::ForwardNamespaceCapacity);
    const std::string& name = entry->name;
    tunnel_record::MasterIdentity identity;
    // 69 is 64 hex digits plus ".json". The digits are the master's digest, which becomes the
    // identity used to remove the record.
    if (name.size() != 69 || !name.ends_with(".json") ||
        !hex::decode(std::string_view(name).substr(0, 64), identity.digest.data(), true)) {
      continue;
    }
    auto opened = private_file::openOwnedAt(records.fd(), name.c_str(), O_RDONLY);
    if (!opened) continue;
    const int fd = *opened;
    fs_compat::File file(fd);
    auto bytes = file.readToEndAlloc(tunnel_record::kMaxRecordBytes);
    if (!bytes) continue;
    // A record that cannot be read is its readers' to report; it stays.
    auto record = tunnel_record::parseRecord(*bytes, home);
    // A skipped record adds nothing to `kept`. For its socket the ticket and dial tests further
    // down decide alone.
    if (!record) continue;
    bool alive = true;
    if (record->owner) {
      auto owned = record->owner->listener.stillOwned();
      // When stillOwned cannot tell, the forward counts as alive: doubt keeps the record.
      alive = !owned || *owned;
    } else {
      const Dial d = dialOnce(record->rpc_tunnel_socket);
      alive = d != Dial::refused && d != Dial::absent;
    }
    if (alive) {
      kept.insert(record->rpc_tunnel_socket);
    } else {
      dead.emplace_back(identity, record->rpc_tunnel_socket);
    }
  }
  for (const auto& [identity, socket] : dead) {
    KEL_TRY_VOID(tunnel_record::removeUnlocked(home, identity));
    kLog.info("tunnel record of a gone master removed sock={}", text_sanitize::escapeControlsForLog(socket));
  }

  const std::string sockets = tunnels + "/s";
  auto dir = fs_compat::openDirAbsolute(sockets, {.iterate = true, .follow_symlinks = false});
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return {};
    return fail(dir.error());
  }
  // Asked of the directory that was opened, so the owner that is checked is the owner of the files
  // judged below.
  if (::fstat(dir->fd(), &st) != 0) return fail(errnoError(errno));
  if (st.st_uid != ::geteuid()) return fail(Error::InsecureDirectory);
  auto ticketed = KEL_TRY(ticketedSockets(home));
  if (!ticketed) return {};  // a ticket this build cannot read: its socket is unknown
  auto files = dir->iterate();
  for (std::size_t seen = 0;;) {
    auto entry = KEL_TRY(files.next());
    if (!entry) break;
    if (++seen > tunnel_record::kOwnershipEntriesMax) return fail(Error::ForwardNamespaceCapacity);
    const std::string& name = entry->name;
    // Only a place for decode to write to: the test is whether the name is 16 hex digits and
    // ".sock", 21 bytes in all. The value is not used.
    std::uint8_t digits[8];
    if (name.size() != 21 || !name.ends_with(".sock") ||
        !hex::decode(std::string_view(name).substr(0, 16), digits, true)) {
      continue;
    }
    const std::string path = sockets + "/" + name;
    // Both sets are searched as text, so `path` must be spelled as records and tickets spell it,
    // starting from the same `home`. These tests come before the dial, so a socket that is still
    // spoken for is not even connected to.
    if (kept.contains(path) || ticketed->contains(path) || !ownedSocketFile(dir->fd(), name)) continue;
    // The master that listened there is gone: ssh leaves the file of a
    // forward it no longer holds.
    if (dialOnce(path) != Dial::refused) continue;
    if (::unlinkat(dir->fd(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errnoError(errno));
    kLog.info("tunnel socket of a gone master removed sock={}", text_sanitize::escapeControlsForLog(path));
  }
  return {};
}

}  // namespace

void sweepDeadTunnels(std::string_view home) {
  // A failed sweep is logged and goes no further; the next one starts again from the beginning.
  if (auto r = sweepOrError(home); !r) kLog.warn("dead tunnel sweep retained for retry err={}", errorName(r.error()));
}

// ---- the reaper ------------------------------------------------------------------------------

Result<std::unique_ptr<Reaper>> Reaper::start(std::string home, std::chrono::milliseconds interval) {
  std::unique_ptr<Reaper> r(new Reaper(std::move(home), interval));
  // The thread works on the raw pointer. It stays good when the unique_ptr is moved, but the
  // Reaper must not be freed before destroy has joined the thread.
  r->thread_ = KEL_TRY(thread_start::start(
      kThreadStackBytes, kThreadGuardBytes,
      [](void* p) -> void* {
        static_cast<Reaper*>(p)->run();
        return nullptr;
      },
      r.get()));
  // Named for whoever reads the daemon's threads (an idle daemon's wakes).
  ::pthread_setname_np(*r->thread_, "kel fwd reap");
  return r;
}

void Reaper::destroy() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so run cannot find it false and then miss the notification on its way into
    // the wait.
    stop_ = true;
  }
  cv_.notify_all();
  // Waits for a pass in progress, which looks at stop_ before each slot. Resetting thread_
  // afterwards keeps a second call from joining twice.
  if (thread_) ::pthread_join(*thread_, nullptr);
  thread_.reset();
}

void Reaper::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    // Runs with mu_ free: passOrError locks it to look at stop_, and destroy has to be able to set
    // stop_ meanwhile.
    pass();
    std::unique_lock lock(mu_);
    // The condition covers both a stray wake and a stop made before the wait began. The interval
    // counts from the end of a pass, so passes do not overlap or pile up.
    cv_.wait_for(lock, interval_, [&] { return stop_; });
    if (stop_) return;
  }
}

void Reaper::pass() {
  // The first pass (the daemon's start) and then one a minute also clear the
  // tunnels of masters that are gone: a master that exits leaves its
  // forwards' socket files, and a daemon that died left its records.
  if (passes_++ % kSweepEveryPasses == 0) sweepDeadTunnels(home_);
  if (auto r = passOrError(); !r) kLog.warn("forward cleanup retained for retry err={}", errorName(r.error()));
}

Result<void> Reaper::passOrError() {
  auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stop_;
  };
  const std::string pool = KEL_TRY(ssh::pooledMasterDirectory(home_));
  auto pool_dir = fs_compat::openDirAbsolute(pool, {.iterate = true, .follow_symlinks = false});
  if (!pool_dir) {
    if (pool_dir.error() == Error::FileNotFound) return {};
    return fail(pool_dir.error());
  }
  constexpr std::string_view kSuffix = ".sock.forwards";
  // A next_slot_ other than 0 means the last pass ended partway through master_, and this one
  // resumes there. Only at 0 is another master chosen.
  if (next_slot_ == 0) {
    std::optional<std::string> after, first;
    auto it = pool_dir->iterate();
    std::size_t seen = 0;
    for (;;) {
      auto entry = KEL_TRY(it.next());
      if (!entry) break;
      if (++seen > kNamespaceEntriesMax) return fail(Error::ForwardNamespaceCapacity);
      const std::string& name = entry->name;
      if (name.size() != kMasterNameBytes || !name.ends_with(kSuffix)) continue;
      if (entry->kind != fs_compat::Kind::directory) continue;
      if (!first || name < *first) first = name;
      // Listing order is arbitrary, so the turn goes by name: the smallest name after master_, or
      // else the smallest of all. With A, B and C, B is followed by C and C by A. Masters that
      // come or go between passes need no extra bookkeeping.
      if (name > master_ && (!after || name < *after)) after = name;
    }
    if (!first) return {};
    master_ = after ? *after : *first;
  }
  auto dir = openForwardsDir(pool + "/" + master_.substr(0, kMasterNameBytes - 9), false);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) {
      // The directory went away between passes, so the next pass picks another master.
      next_slot_ = 0;
      return {};
    }
    return fail(dir.error());
  }
  const std::string socket_path = pool + "/" + master_.substr(0, kMasterNameBytes - 9);
  if (socket_path.size() >= 4096) return fail(Error::NoSpaceLeft);
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + kPassBudgetMs;
  while (next_slot_ <= 255) {
    if (stopping()) break;
    // Advanced before the slot is examined. A ticket that makes this pass fail is therefore passed
    // over by the next one and gets its turn again when the master does, so it cannot block the
    // slots behind it.
    const std::uint16_t slot = next_slot_++;
    auto opened = private_file::openOwnedAt(dir->fd(), slotName(slot).c_str(), O_RDONLY);
    if (!opened) {
      if (opened.error() == Error::FileNotFound) continue;
      return fail(opened.error());
    }
    const int fd = *opened;
    fs_compat::File file(fd);
    auto bytes = KEL_TRY(file.readToEndAlloc(kTicketMax));
    if (bytes.empty()) {
      auto locked = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB);
      if (!locked) {
        if (locked.error() == Error::WouldBlock) continue;
        return fail(locked.error());
      }
      struct stat st {};
      // The size is taken again under the lock, because a writer may have filled the file between
      // the read and the lock.
      if (::fstat(fd, &st) == 0 && st.st_size == 0) KEL_TRY_VOID(deleteTicket(*dir, slot));
      continue;
    }
    auto record = parseTicket(bytes);
    if (!record) {
      // Text that is not complete JSON is left in place and skipped. A ticket that parses but has
      // the wrong members or values ends the pass with its error.
      if (record.error() == Error::SyntaxError || record.error() == Error::UnexpectedEndOfInput) continue;
      return fail(record.error());
    }
    // This reading, made without the lock, serves only to find the digest and creator needed to
    // reach the master. settleSlot opens and reads the ticket again under the locks, and decides
    // on that.
    file.close();
    ssh::Digest digest{};
    if (record->digest_hex.size() != 64) return fail(Error::InvalidDigest);
    for (std::size_t i = 0; i < 32; ++i) {
      // Two hex digits make one byte: "a7" is 10 * 16 + 7 = 167. This is also where a digest_hex
      // of the right length but with other characters is refused.
      int hi = hex::digitValue(record->digest_hex[2 * i]), lo = hex::digitValue(record->digest_hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail(Error::InvalidDigest);
      digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (!record->creator) return fail(Error::OwnerUnsupported);
    ssh::ControlSocket socket = KEL_TRY(ssh::ControlSocket::mint(socket_path, digest));
    socket.creator = record->creator;
    // One attempt: a busy lock means another process works on this master.
    auto held = socket.lockUntil(io_ctx::systemClock().monotonicMs());
    if (!held) {
      if (held.error() == Error::ChannelLockTimeout) continue;
      return fail(held.error());
    }
    // One ticket that cannot be settled is logged and kept; the remaining slots still get their
    // turn.
    if (auto r = settleSlot(*dir, slot, *held, kCancelMs); !r) {
      kLog.warn("forward cancellation retained sock={} slot={} err={}", text_sanitize::escapeControlsForLog(socket_path), slot, errorName(r.error()));
    }
    held->guard.release();
    // Tested after a ticket has been handled, so a pass makes progress even when one cancellation
    // uses up the whole budget. next_slot_ stays where it is; if it has reached 256, the next pass
    // skips the loop and goes straight to the tidying below.
    if (io_ctx::systemClock().monotonicMs() >= deadline) return {};
  }
  // End of this master: stale pending files and an empty directory go, under
  // the master's lock, which every reservation holds.
  next_slot_ = 0;
  auto lock = ssh::tryLockExistingControlSocket(socket_path);
  if (!lock) {
    auto fd = ssh::openControlLock(socket_path);
    if (!fd) return fail(fd.error());
    ::close(*fd);
    lock = ssh::tryLockExistingControlSocket(socket_path);
    // If the second attempt gets no lock either, the tidying is left for this master's next turn.
    if (!lock) return {};
  }
  auto listing = KEL_TRY(dir->openDir(".", fs_compat::OpenDirOptions{.iterate = true}));
  auto names = listing.iterate();
  std::vector<std::string> stale;
  for (std::size_t seen = 0;;) {
    auto entry = KEL_TRY(names.next());
    if (!entry) break;
    if (++seen > tunnel_record::kOwnershipEntriesMax) return fail(Error::ForwardNamespaceCapacity);
    // Older kels wrote a ticket at "<slot>.pending" first.
    if (private_file::isTemporaryName(entry->name) || isPendingName(entry->name)) stale.push_back(entry->name);
  }
  // A reservation holds this lock from its temporary to its rename, so a temporary found now
  // belongs to none in progress. Names are unlinked only after the listing is complete. The rmdir
  // that follows succeeds only on an empty directory: a ticket that remains keeps it, which is why
  // the result is ignored.
  for (const std::string& name : stale) {
    if (::unlinkat(dir->fd(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(errnoError(errno));
  }
  (void)::rmdir((pool + "/" + master_).c_str());
  return {};
}

#if defined(KEL_TEST_SEAMS)
const std::string& Reaper::master() const { return master_; }
#endif

}  // namespace kel::mux_forward_cleanup
