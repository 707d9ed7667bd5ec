// Ending masters for good: the destination teardown of the owner and
// private roles, the owner service's retirement of a private-role master,
// and the doctor's private master with its receipt file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

std::string forLog(std::string_view word) { return text_sanitize::escapeControlsForLog(word); }

using strict_json::Value;

// Whether connecting to the socket is refused: a socket file whose master
// is gone. A socket that answers, or a dial that times out, is a master.
bool nobodyListens(const std::string& socket) {
  auto dialed = net_compat::dialUnixSocketTo(socket, io_ctx::MonotonicMs::now().plus(200).value());
  // Only a refused connection counts as nobody listening. Any other dial failure gives false, so
  // teardown still goes through exitMaster before it removes the socket.
  return !dialed && dialed.error() == Error::ConnectionRefused;
}

// A byte string written by appendJsonBytes: a string, or an array of byte
// values.
Result<std::string> bytesFrom(const Value& v) {
  if (v.kind == Value::Kind::String) return std::string(v.text);
  if (v.kind != Value::Kind::Array) return fail(Error::InvalidDocument);
  std::string out;
  for (std::size_t i = 0; i < v.count; ++i) {
    const Value& item = v.items[i];
    unsigned b = 0;
    if (item.kind != Value::Kind::Number) return fail(Error::InvalidDocument);
    // The number has to fill the whole item and fit a byte: 255 is taken, 256 is refused by the
    // range test, "1.5" stops at the dot with p short of the end, and a minus sign is no part of
    // an unsigned number for from_chars.
    auto [p, ec] = std::from_chars(item.text.data(), item.text.data() + item.text.size(), b);
    if (ec != std::errc{} || p != item.text.data() + item.text.size() || b > 255) return fail(Error::InvalidDocument);
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// Takes the pointer that find returns, so a missing member fails like a malformed one. The range
// is that of T: 2147483648 is accepted as a std::uint64_t but refused as a std::int32_t, since
// from_chars reports a value that does not fit.
template <class T>
Result<T> integerFrom(const Value* v) {
  T out{};
  if (!v || v->kind != Value::Kind::Number) return fail(Error::InvalidDocument);
  auto [p, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  if (ec != std::errc{} || p != v->text.data() + v->text.size()) return fail(Error::InvalidDocument);
  return out;
}

// Checks both ways: a member outside names is UnknownField, and a name without a member is
// InvalidDocument. Callers dereference the result of find for these names without a null test, so
// this has to succeed first.
Result<void> onlyMembers(const Value& v, std::initializer_list<std::string_view> names) {
  if (v.kind != Value::Kind::Object) return fail(Error::InvalidDocument);
  for (std::size_t i = 0; i < v.count; ++i) {
    if (std::find(names.begin(), names.end(), v.members[i].name) == names.end()) return fail(Error::UnknownField);
  }
  for (auto n : names) {
    if (!v.find(n)) return fail(Error::InvalidDocument);
  }
  return {};
}

}  // namespace

// ---- the receipt file -----------------------------------------------------------

std::string renderPrivateReceipt(const PrivateReceipt& r) {
  std::string out;
  // The one member's name is the state and its value holds what that state knows.
  // parsePrivateReceipt accepts exactly these three shapes, so a new field or state has to be
  // added to both functions together.
  switch (r.kind) {
    case PrivateReceipt::Kind::idle: return "{\"idle\":{}}";
    case PrivateReceipt::Kind::pending:
      out = "{\"pending\":";
      ssh_executable::appendJsonBytes(out, r.control_path);
      out += "}";
      return out;
    case PrivateReceipt::Kind::running:
      out = "{\"running\":{\"control_path\":";
      // A path may hold bytes that are not valid text, which is why it goes through
      // appendJsonBytes here and through bytesFrom on the way back.
      ssh_executable::appendJsonBytes(out, r.control_path);
      out += fmt::format(",\"process\":{{\"pid\":{},\"start\":{},\"micros\":{},\"boot_id\":", r.process.pid,
                         r.process.start, r.process.micros);
      ssh_executable::appendJsonBytes(out, r.process.bootId());
      out += "}}}";
      return out;
  }
  return out;
}

Result<PrivateReceipt> parsePrivateReceipt(std::string_view text) {
  // Both checks run on the raw text, so an oversized document is turned away before a tree is
  // built for it.
  if (text.size() > kPrivateReceiptMax || !strict_json::bounded(text, 8)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTree(text));
  const Value& root = tree.root();
  // Exactly one state may be named: an empty object and one that holds both "idle" and "running"
  // are refused alike.
  if (root.kind != Value::Kind::Object || root.count != 1) return fail(Error::InvalidDocument);
  PrivateReceipt r;
  const std::string_view tag = root.members[0].name;
  const Value& body = root.members[0].value;
  if (tag == "idle") {
    if (body.kind != Value::Kind::Object || body.count != 0) return fail(Error::InvalidDocument);
    // The kind is not set here, so a default PrivateReceipt has to be idle. teardownPrivate leans
    // on the same default when it publishes {}.
    return r;
  }
  if (tag == "pending") {
    r.kind = PrivateReceipt::Kind::pending;
    r.control_path = KEL_TRY(bytesFrom(body));
    return r;
  }
  if (tag != "running") return fail(Error::UnknownField);
  r.kind = PrivateReceipt::Kind::running;
  // Has to come before the two dereferences of find below, which would otherwise meet a null for a
  // missing member.
  KEL_TRY_VOID(onlyMembers(body, {"control_path", "process"}));
  r.control_path = KEL_TRY(bytesFrom(*body.find("control_path")));
  const Value& p = *body.find("process");
  KEL_TRY_VOID(onlyMembers(p, {"pid", "start", "micros", "boot_id"}));
  r.process.pid = KEL_TRY(integerFrom<std::int32_t>(p.find("pid")));
  r.process.start = KEL_TRY(integerFrom<std::uint64_t>(p.find("start")));
  r.process.micros = KEL_TRY(integerFrom<std::uint64_t>(p.find("micros")));
  auto boot = KEL_TRY(bytesFrom(*p.find("boot_id")));
  // The copy below writes as many bytes as boot holds into the fixed space of boot_id, so a longer
  // value would run past its end and a shorter one would leave the tail unset.
  if (boot.size() != process_birth::kBootIdBytes) return fail(Error::InvalidDocument);
  std::copy(boot.begin(), boot.end(), r.process.boot_id.begin());
  return r;
}

Result<void> Pool::publishPrivateReceipt(const PrivateReceipt& receipt) {
  const std::string text = renderPrivateReceipt(receipt);
  const std::string path = kel_home_ + "/" + std::string(kPrivateReceiptName);
  // Keeps 32 bytes spare below kControlPathMax. That is stricter than the limit in
  // teardownPrivate, so a path short enough to publish to is also short enough to be read back
  // there.
  if (path.size() + 32 > kControlPathMax) return fail(Error::NoSpaceLeft);
  // A fresh file at a fresh name, synced and renamed over the name: never
  // one left at a name, never truncated through or following a link.
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, path.c_str(), text, 0600, /*sync=*/true));
  // The rename changes the directory, not the file, so the directory is synced as well: without it
  // a crash could bring back the previous receipt. The descriptor is closed whether or not the
  // sync worked, and the sync's result goes to the caller.
  int dir = KEL_TRY(posix_compat::open(kel_home_, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  auto synced = posix_compat::fsync(dir);
  ::close(dir);
  return synced;
}

// ---- teardown -------------------------------------------------------------------

Result<void> Pool::teardown(std::string_view destination) {
  const std::string d = forLog(destination);
  // The pool mutex is taken first and the master file lock after it. The entry lookups and the
  // helpers named Locked below run with both in hand.
  std::lock_guard l(mutex);
  if (auto r = ensureSshDir(); !r) {
    log.warn("teardown ensureSshDir failed host={} err={}", d, errorName(r.error()));
    return fail(Error::MasterUnhealthy);
  }
  auto lock = lockMasterFileLocked(destination);
  if (!lock) {
    log.warn("teardown lockMasterFileLocked failed host={} err={}", d, errorName(lock.error()));
    return fail(Error::MasterUnhealthy);
  }
  auto found = KEL_TRY(lookupConnectionIdentity(destination));
  const std::string s = KEL_TRY(controlSocketPathForDigest(found.digest));
  // The identity is looked up a second time once the path is known: the first digest names the
  // socket, the second is the one its receipt is observed against. If the second lookup fails, the
  // socket is refused and stays where it is.
  auto again = lookupConnectionIdentity(destination);
  if (!again) {
    refuseUnverifiedSocket(destination, s);
    return fail(Error::MasterUnhealthy);
  }
  // Reaps the entry's process before erasing the entry that records it. With no entry for the
  // destination it does nothing, so a socket without an entry in this pool can still be torn down.
  auto endEntry = [&] {
    if (auto it = masters.find(destination); it != masters.end()) {
      reapMasterEntryLocked(it->second);
      masters.erase(it);
    }
  };
  // An unverified socket ends the call before any process or file is touched. One still being
  // established is left to retireMasterLocked and skips the exit request below. Verified and
  // absent both go on to look at the socket itself.
  switch (control_receipt::observe(s, again->digest).kind) {
    case control_receipt::Outcome::Kind::unverified:
      refuseUnverifiedSocket(destination, s);
      return fail(Error::MasterUnhealthy);
    case control_receipt::Outcome::Kind::establishing:
      retireMasterLocked(destination, s);
      endEntry();
      return {};
    case control_receipt::Outcome::Kind::verified:
    case control_receipt::Outcome::Kind::absent: break;
  }
  auto* record = KEL_TRY(controlSocketFor(destination));
  struct stat st {};
  if (::stat(s.c_str(), &st) == 0) {
    // A socket nobody listens on is what a killed master leaves: there is
    // no process to ask, only its socket to remove.
    if (!nobodyListens(s)) KEL_TRY_VOID(exitMaster(destination, {MasterReach::Kind::riding, record}));
  } else if (errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  // Reached only when the master was asked to exit without error, or when there was none to ask. A
  // failed exitMaster returns earlier and leaves both the entry and the socket in place.
  endEntry();
  // A master that exits in order removes its own socket, so finding it gone already is success.
  if (::unlink(s.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  return {};
}

// Ends the master by signalling its process group instead of asking through the socket. Every
// check on the record, the receipt, the instance and the supervisor therefore comes before
// signalGroup, and a failed one returns with process, socket and entry untouched.
Result<void> Pool::retireOwnedProcess(std::string_view destination, const Digest& digest) {
  std::lock_guard l(mutex);
  auto it = masters.find(destination);
  // Without an entry there is no process to signal. The call succeeds if the socket is missing
  // too, so repeating a finished retirement is harmless; a socket that does exist cannot be tied
  // to a process here and is refused.
  if (it == masters.end()) {
    const std::string s = KEL_TRY(controlSocketPathForDigest(digest));
    struct stat st {};
    if (::stat(s.c_str(), &st) == 0) return fail(Error::ControlSocketUnverified);
    if (errno == ENOENT) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  const ControlSocket* record = nullptr;
  {
    // Taken while mutex is already held. Code that takes the two in the opposite order could
    // deadlock with this.
    std::lock_guard sl(sockets_mutex_);
    if (auto r = control_sockets_.find(destination); r != control_sockets_.end()) record = r->second.get();
  }
  if (!record || record->digest != digest || !it->second.socket_identity) return fail(Error::ControlSocketUnverified);
  auto seen = control_receipt::observe(record->path, digest);
  // A verified receipt is not enough: the instance must also equal the one stored in the entry, or
  // the socket could belong to a different master than the child about to be signalled.
  if (seen.kind != control_receipt::Outcome::Kind::verified || seen.instance != *it->second.socket_identity) {
    return fail(Error::ControlSocketUnverified);
  }
  if (!it->second.child || !it->second.child->group_supervisor) return fail(Error::MasterUnhealthy);
  it->second.child->signalGroup();
  reapMasterChild(*it->second.child);
  // Once reaped, the pid may be given to another process, so the child record is dropped before
  // the steps that can fail.
  it->second.child.reset();
  if (::unlink(record->path.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  withdrawEstablishmentClaim(record->path);
  removeMasterEntryLocked(destination);
  return {};
}

// The receipt decides what happens: idle means nothing to do, pending is an error, running has its
// process stopped and its files removed. Idle is published last, so a failure on the way leaves
// the receipt that names the process.
Result<void> Pool::teardownPrivate() {
  const std::string path = kel_home_ + "/" + std::string(kPrivateReceiptName);
  if (path.size() > kControlPathMax) return fail(Error::NoSpaceLeft);
  auto fd = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd) return fail(fd.error() == Error::FileNotFound ? Error::PrivateMasterIdentityMissing : fd.error());
  // Every later return, including those inside KEL_TRY, closes the descriptor through this guard.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  std::string text;
  const posix_compat::Filled got = posix_compat::readToEnd(*fd, text, kPrivateReceiptMax);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  if (text.size() > kPrivateReceiptMax) return fail(Error::FileTooBig);
  auto receipt = KEL_TRY(parsePrivateReceipt(text));
  if (receipt.kind == PrivateReceipt::Kind::idle) return {};
  // A pending receipt holds a control path but no process identity, so there is nothing to stop
  // by.
  if (receipt.kind == PrivateReceipt::Kind::pending) return fail(Error::PrivateMasterIdentityMissing);
  // When this pool holds the process itself, its identity must match the receipt; otherwise the
  // stop would hit a process other than the recorded one.
  if (private_process) {
    if (!(private_process->identity() == receipt.process)) return fail(Error::ProcessIdentityMismatch);
    KEL_TRY_VOID(private_process->stop(budgets.master_kill_ms));
  } else {
    // The receipt stores start time and boot id beside the pid because a pid alone may have passed
    // to another process since it was written.
    auto handle = process_birth::Handle::open(receipt.process);
    if (!handle) {
      return fail(handle.error() == Error::ProcessNotFound ? Error::PrivateMasterIdentityNotLive : handle.error());
    }
    KEL_TRY_VOID(handle->stop(budgets.master_kill_ms));
  }
  // Taken only after the stop, so other users of the pool are not held up while the process is
  // being ended.
  std::lock_guard l(mutex);
  for (auto& [dest, entry] : masters) {
    if (!entry.child || !entry.child->spawned()) continue;
    // Each child gets the full budget, so waits can add up: three children that each take just
    // under 1000 ms of a 1000 ms budget cost nearly three seconds. The first to exceed it ends the
    // call, with the socket and receipt still in place.
    auto w = pollWaitpidBounded(entry.child->id, budgets.master_kill_ms, 20);
    if (w.kind == PollWaitOutcome::Kind::timed_out) return fail(Error::PrivateMasterStillRunning);
    entry.child->forgetReaped();
    entry.child.reset();
  }
  if (::unlink(receipt.control_path.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  // A socket kept outside the pool's home (a run's private pool whose home
  // is too deep for one) does not go with that home's tree: its lock and
  // receipt files beside it are removed with it.
  if (!receipt.control_path.starts_with(kel_home_ + "/") && receipt.control_path.ends_with(".sock")) {
    // Five is the length of ".sock". For "/tmp/k/ab.sock" the stem is "/tmp/k/ab", so the loop
    // removes "/tmp/k/ab.lock" and "/tmp/k/ab.channel.lock", then "/tmp/k/ab.sock.identity" and
    // "/tmp/k/ab.sock.establishing". Files that do not exist are passed over.
    const std::string stem = receipt.control_path.substr(0, receipt.control_path.size() - 5);
    for (const std::string& f : {stem + ".lock", stem + ".channel.lock", receipt.control_path + ".identity",
                                 receipt.control_path + ".establishing"}) {
      (void)::unlink(f.c_str());
    }
    // The forward tickets of its tunnels: their forwards ended with it.
    (void)fs_compat::deleteTreeAbsolute(receipt.control_path + ".forwards");
  }
  return publishPrivateReceipt({});
}

}  // namespace kel::ssh
