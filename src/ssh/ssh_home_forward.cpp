#include "ssh/ssh_home_forward.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_gate/home_agent_paths.h"
#include "base/fs_compat.h"
#include "base/decimal.h"
#include "base/assert.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");

// A journal temporary that stays after a failed write, named in full.
void journalLeftBehind(std::string_view temporary, Error e) {
  log.warn("home forward temporary cleanup failed err={} path={}", errorName(e), text_sanitize::escapeControlsForLog(temporary));
}
using strict_json::Value;

Error pathError(int code) { return errno_error::fromErrno(errno_error::Family::open, code); }

std::string_view bytesOf(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const Value* stringMember(const Value& v, std::string_view name) {
  const Value* m = v.find(name);
  return m && m->kind == Value::Kind::String ? m : nullptr;
}

// A private directory of ours: created 0700 when missing, refused when it
// is a symbolic link or another account's, narrowed to 0700 otherwise.
Result<void> privateDirectory(const std::string& path) {
  KEL_TRY(fs_compat::privateDir(path, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory}));
  return {};
}

Result<std::size_t> countEntries(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail(pathError(errno));
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

Result<void> unlinkPath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError(errno));
  return {};
}

Result<void> unlinkIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError(errno));
  return {};
}

// Something is at the path (a socket nobody recorded, or another file).
Result<bool> occupied(const std::string& path) {
  auto state = KEL_TRY(HomeForward::readPath(path));
  return state.kind != HomeForward::PathState::Kind::absent;
}

bool sameTarget(const home_agent_wire::Target& a, const home_agent_wire::Target& b) {
  return a.kind == b.kind && a.account == b.account && a.home == b.home;
}

}  // namespace

// ---- the journal -----------------------------------------------------------------

std::string homeForwardJournalJson(const HomeForwardJournal& j) {
  std::string out = fmt::format("{{\"version\":{},\"source\":", j.version);
  ssh_executable::appendJsonBytes(out, bytesOf(j.source));
  out += j.target.kind == static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)
             ? ",\"target\":{\"kind\":\"ssh\",\"account\":"
             : ",\"target\":{\"kind\":\"local\",\"account\":";
  log::writeJsonString(out, j.target.account);
  out += ",\"home\":";
  log::writeJsonString(out, j.target.home);
  out += fmt::format("}},\"revision\":{},\"destination\":", j.revision);
  ssh_executable::appendJsonBytes(out, bytesOf(j.destination));
  out += ",\"master\":";
  ssh_executable::appendJsonBytes(out, bytesOf(j.master));
  out += fmt::format(",\"listener\":{{\"inode\":{},\"ctime_ns\":", j.listener.inode);
  out += decimal::text(j.listener.ctime_ns);
  out += "}}";
  return out;
}

Result<HomeForwardJournal> parseHomeForwardJournal(std::string_view json) {
  if (json.size() > kHomeForwardJournalMax) return fail(Error::StreamTooLong);
  if (!strict_json::validUtf8(json) || !strict_json::bounded(json, 8)) return fail(Error::InvalidDocument);
  auto tree = strict_json::parseTree(json);
  if (!tree) return fail(Error::InvalidDocument);
  const Value& v = tree->root();
  auto shape = [&]() -> std::optional<HomeForwardJournal> {
    if (!ssh_owner_wire::exactMembers(
            v, {"version", "source", "target", "revision", "destination", "master", "listener"})) {
      return std::nullopt;
    }
    HomeForwardJournal j;
    auto version = ssh_owner_wire::u64From(v.find("version"));
    auto source = ssh_owner_wire::bytesFrom<16>(v.find("source"));
    auto revision = ssh_owner_wire::u64From(v.find("revision"));
    auto destination = ssh_owner_wire::bytesFrom<32>(v.find("destination"));
    auto master = ssh_owner_wire::bytesFrom<32>(v.find("master"));
    if (!version || !source || !revision || !destination || !master) return std::nullopt;
    const Value& t = *v.find("target");
    const Value& l = *v.find("listener");
    if (!ssh_owner_wire::exactMembers(t, {"kind", "account", "home"}) ||
        !ssh_owner_wire::exactMembers(l, {"inode", "ctime_ns"})) {
      return std::nullopt;
    }
    const Value* kind = stringMember(t, "kind");
    const Value* account = stringMember(t, "account");
    const Value* home = stringMember(t, "home");
    if (!kind || !account || !home || kind->text != "ssh") return std::nullopt;
    auto inode = ssh_owner_wire::u64From(l.find("inode"));
    auto ctime = ssh_owner_wire::i128From(l.find("ctime_ns"));
    if (!inode || !ctime) return std::nullopt;
    j.version = *version;
    j.source = *source;
    j.target = {std::string(account->text), std::string(home->text),
                static_cast<std::uint8_t>(home_agent_wire::TargetKind::ssh)};
    j.revision = *revision;
    j.destination = *destination;
    j.master = *master;
    j.listener = {*inode, *ctime};
    return j;
  }();
  if (!shape) return fail(Error::InvalidDocument);
  return *shape;
}

// ---- state ---------------------------------------------------------------------

Result<HomeForward::PathState> HomeForward::readPath(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return PathState{};
    return fail(pathError(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return PathState{PathState::Kind::other, {}};
  const __int128 ctime = static_cast<__int128>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return PathState{PathState::Kind::socket, {static_cast<std::uint64_t>(st.st_ino), ctime}};
}

Result<std::optional<ControlSocket::Instance>> HomeForward::instance(std::string_view path) {
  auto state = KEL_TRY(readPath(path));
  switch (state.kind) {
    case PathState::Kind::absent: return std::optional<ControlSocket::Instance>{};
    case PathState::Kind::socket: return std::optional<ControlSocket::Instance>{state.instance};
    case PathState::Kind::other: break;
  }
  return fail(Error::HomeForwardUnverified);
}

std::uint32_t HomeForward::remaining(io_ctx::MonotonicMs deadline) {
  const auto left = io_ctx::MonotonicMs::now().msUntil(deadline);
  if (left <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
}

void HomeForward::assertOwner() const { KEL_ASSERT(claim_.owner_pid == ::getpid()); }

void HomeForward::closeLock() {
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

HomeForward::~HomeForward() {
  KEL_ASSERT(phase_ == Phase::prepared || phase_ == Phase::closed);
  closeLock();
}

Result<std::unique_ptr<HomeForward>> HomeForward::prepare(const HomeClaim& claim, const HomeRegistry& registry,
                                                          std::uint8_t slot, const HomeReceipt& receipt,
                                                          std::string_view holder) {
  KEL_ASSERT(claim.owner_pid == ::getpid());
  if (home_agent_paths::trimmed(registry.home()) != home_agent_paths::trimmed(claim.home)) {
    return fail(Error::SourceHomeMismatch);
  }
  auto record = KEL_TRY(receipt.verify());
  if (!registry.eligible(slot)) return fail(Error::EnrollmentSuspended);
  KEL_TRY_VOID(registry.checkRecovery(slot, record));
  auto listener = KEL_TRY(home_agent_paths::listener(claim.home, slot, receipt.instance()));
  auto broker = KEL_TRY(home_agent_paths::broker(record.source, record.target));
  auto spec = KEL_TRY(home_agent_paths::forwardSpec(listener, broker));
  const std::string home(home_agent_paths::trimmed(claim.home));
  const std::string journal = fmt::format("{}/home-agent-forward-{}.json", home_dirs::kLocal.at(home), slot);

  const std::string directory = home_agent_paths::directory(claim.home);
  KEL_TRY_VOID(privateDirectory(directory));
  if (KEL_TRY(countEntries(directory)) >= kHomeForwardEntriesMax) return fail(Error::HomeForwardCapacity);
  KEL_TRY_VOID(privateDirectory(home_dirs::kLocal.at(home)));

  const std::string lock_path = journal + ".lock";
  const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return fail(Error::HomeForwardBusy);
    return fail(pathError(e));
  }
  auto copy = receipt.dupe();
  if (!copy) {
    ::close(fd);
    return fail(copy.error());
  }
  std::unique_ptr<HomeForward> f(new HomeForward(std::move(*copy)));
  f->lock_ = fd;  // closed by the destructor on every failure below
  f->claim_ = claim;
  f->registry_ = &registry;
  f->holder_ = std::string(holder);
  f->path_ = std::move(listener);
  f->spec_ = std::move(spec);
  f->journal_ = journal;
  f->slot_ = slot;
  auto entry = registry.entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  f->revision_ = entry->target_revision;
  KEL_TRY_VOID(f->adopt());
  return f;
}

Result<void> HomeForward::adopt() {
  auto opened = private_file::openOwnedAt(AT_FDCWD, journal_.c_str(), O_RDONLY);
  if (!opened && opened.error() == Error::PrivateFileNotRegular) return fail(Error::HomeForwardUnverified);
  const int fd = opened.value_or(-1);
  if (fd < 0) {
    if (opened.error() != Error::FileNotFound) return fail(opened.error());
    if (KEL_TRY(occupied(path_))) return fail(Error::HomeForwardUnverified);
    return {};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::HomeForwardUnverified);
  }
  std::string text(kHomeForwardJournalMax + 1, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(fd, text);
  ::close(fd);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  text.resize(got.count);
  auto j = KEL_TRY(parseHomeForwardJournal(text));

  auto record = KEL_TRY(receipt_.verify());
  if (j.version != 2 || j.revision != revision_ || j.source != record.source || !sameTarget(j.target, record.target) ||
      j.destination != record.destination) {
    return fail(Error::HomeForwardConflict);
  }
  auto old_path = KEL_TRY(home_agent_paths::listener(claim_.home, slot_, j.master));
  auto old = KEL_TRY(instance(old_path));
  if (!old) {
    KEL_TRY_VOID(unlinkPath(journal_));
    if (KEL_TRY(occupied(path_))) return fail(Error::HomeForwardUnverified);
    return {};
  }
  if (*old != j.listener) return fail(Error::HomeForwardUnverified);
  if (j.master != receipt_.instance()) {
    // The forward rode an earlier master: its listener and journal go.
    KEL_TRY_VOID(unlinkPath(old_path));
    KEL_TRY_VOID(unlinkPath(journal_));
    if (KEL_TRY(occupied(path_))) return fail(Error::HomeForwardUnverified);
    return {};
  }
  phase_ = Phase::adoptable;
  instance_ = j.listener;
  return {};
}

Result<void> HomeForward::publish(const ControlSocket::Instance& listener) {
  assertOwner();
  auto record = KEL_TRY(receipt_.verify());
  HomeForwardJournal j;
  j.source = record.source;
  j.target = record.target;
  j.revision = revision_;
  j.destination = record.destination;
  j.master = receipt_.instance();
  j.listener = listener;
  const std::string text = homeForwardJournalJson(j);

  // A fresh file at a fresh name, synced and renamed over the journal.
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, journal_.c_str(), text, 0600, /*sync=*/true, journalLeftBehind));
  const std::string directory = journal_.substr(0, journal_.rfind('/'));
  int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(pathError(errno));
  const int synced = ::fsync(dfd);
  const int e = errno;
  ::close(dfd);
  if (synced != 0) return fail(errno_error::fromErrno(errno_error::Family::write, e));
  return {};
}

Result<HomeForward::Closure> HomeForward::finishClosure(Closure closure) {
  KEL_TRY_VOID(unlinkIfPresent(journal_));
  phase_ = Phase::closed;
  instance_.reset();
  closeLock();
  return closure;
}

void HomeForward::abandon() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  closeLock();
}

// ---- operations through the master -----------------------------------------------------

Result<void> HomeForward::enrolled() {
  auto record = KEL_TRY(receipt_.verify());
  if (!registry_->eligible(slot_)) return fail(Error::EnrollmentSuspended);
  auto entry = registry_->entry(slot_);
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (entry->target_revision != revision_) return fail(Error::EnrollmentRevisionConflict);
  return registry_->checkRecovery(slot_, record);
}

bool HomeForward::sameMaster(const ControlSocket::Held& held) const {
  auto observed = held.view.check();
  return observed.kind == control_receipt::Outcome::Kind::verified && observed.instance == receipt_.instance();
}

Result<void> HomeForward::operate(const ControlSocket::Held& held, ssh_command::ForwardOperation operation,
                                  io_ctx::MonotonicMs deadline) {
  const auto& record = receipt_.context()->record();
  ssh_command::SshCommandBuilder b;
  b.mux_target = ssh_command::MuxOnlyTarget{record.endpoint.hostname, record.endpoint.user, record.endpoint.port};
  b.agent_env = ssh_command::AgentEnv::removed();
  b.host = record.host;
  b.extra_args = std::vector<std::string>{"-o", "StreamLocalBindUnlink=no", "-o", "StreamLocalBindMask=0177",
                                          "-o", "ExitOnForwardFailure=yes"};
  b.local_forward = spec_;
  b.mux_command = operation;
  b.invocation = ssh_command::Invocation::child;
  b.purpose = ssh_command::Purpose::home_service;
  b.batch_mode = true;
  auto riding = KEL_TRY(b.buildRiding({&held.view, ssh_command::Role::control_request}));
  if (io_ctx::MonotonicMs::now().reached(deadline)) return fail(Error::ExecTimeout);
  if (operation == ssh_command::ForwardOperation::forward) KEL_TRY_VOID(receipt_.verify());
  auto run = KEL_TRY(riding.start(ssh_command::BoundedStart{kHomeForwardOutputMax, remaining(deadline),
                                                           ChildScope::child}));
  if (run.term.kind != Term::Kind::exited || run.term.value != 0) return fail(Error::HomeForwardFailed);
  return {};
}

Result<void> HomeForward::install(std::int64_t deadline_wall_ms) {
  assertOwner();
  const io_ctx::MonotonicMs deadline(ssh_owner_wire::fromWall(deadline_wall_ms));
  KEL_TRY_VOID(receipt_.verify());
  if (phase_ == Phase::uncertain || phase_ == Phase::closed) return fail(Error::HomeForwardUncertain);
  if (phase_ == Phase::live) {
    auto now = KEL_TRY(instance(path_));
    if (!now || *now != *instance_) return fail(Error::HomeForwardUnverified);
    return {};
  }
  // The transport is resolved again first: a changed executable, target or
  // destination never gets a forward.
  auto fresh_record = KEL_TRY(receipt_.verify());
  auto recovered = KEL_TRY(HomeContext::recoverUntil(claim_, fresh_record, holder_, deadline));
  (void)recovered;
  if (io_ctx::MonotonicMs::now().reached(deadline)) return fail(Error::ExecTimeout);
  auto held = KEL_TRY(receipt_.socket().lockUntil(deadline.value()));
  if (!sameMaster(held)) return fail(Error::MasterUnhealthy);
  KEL_TRY_VOID(receipt_.verify());
  if (phase_ == Phase::adoptable) {
    auto now = KEL_TRY(instance(path_));
    if (!now || *now != *instance_) return fail(Error::HomeForwardUnverified);
    phase_ = Phase::live;
    return {};
  }
  if (KEL_TRY(occupied(path_))) return fail(Error::HomeForwardUnverified);
  phase_ = Phase::uncertain;
  instance_.reset();
  auto operated = operate(held, ssh_command::ForwardOperation::forward, deadline);
  auto seen = KEL_TRY(instance(path_));
  instance_ = seen;
  if (!operated) return fail(operated.error());
  if (!seen) return fail(Error::HomeForwardUnverified);
  KEL_TRY_VOID(publish(*seen));
  phase_ = Phase::live;
  return {};
}

Result<HomeForward::Closure> HomeForward::close(std::int64_t deadline_wall_ms) {
  assertOwner();
  const io_ctx::MonotonicMs deadline(ssh_owner_wire::fromWall(deadline_wall_ms));
  if (phase_ == Phase::prepared) {
    phase_ = Phase::closed;
    closeLock();
    return Closure::not_installed;
  }
  if (phase_ == Phase::closed) return Closure::not_installed;
  const std::optional<ControlSocket::Instance> expected = instance_;
  auto state = KEL_TRY(readPath(path_));
  if (state.kind == PathState::Kind::absent && expected) return finishClosure(Closure::listener_absent);
  if (io_ctx::MonotonicMs::now().reached(deadline)) return fail(Error::ExecTimeout);
  auto held = KEL_TRY(receipt_.socket().lockUntil(deadline.value()));
  if (!sameMaster(held)) {
    auto again = KEL_TRY(readPath(path_));
    if (again.kind == PathState::Kind::socket && expected && again.instance == *expected) {
      KEL_TRY_VOID(unlinkPath(path_));
    }
    return finishClosure(Closure::master_lost);
  }
  state = KEL_TRY(readPath(path_));
  const bool expected_socket =
      state.kind == PathState::Kind::socket && expected && state.instance == *expected;
  const bool nothing_unexpected = state.kind == PathState::Kind::absent && !expected;
  if (!expected_socket && !nothing_unexpected) return fail(Error::HomeForwardUnverified);
  Closure closure = Closure::cancelled;
  auto cancelled = operate(held, ssh_command::ForwardOperation::cancel, deadline);
  if (!cancelled) {
    auto now = KEL_TRY(instance(path_));
    if (!(expected && !now)) return fail(cancelled.error());
    closure = Closure::listener_absent;
  }
  auto now = KEL_TRY(instance(path_));
  if (now) {
    if (!expected || *now != *expected) return fail(Error::HomeForwardUnverified);
    KEL_TRY_VOID(unlinkPath(path_));
  }
  return finishClosure(closure);
}

Result<net_compat::Stream> HomeForward::connect() {
  assertOwner();
  KEL_TRY_VOID(enrolled());
  if (phase_ != Phase::live) return fail(Error::HomeForwardNotInstalled);
  auto before = KEL_TRY(instance(path_));
  if (!before || *before != *instance_) return fail(Error::HomeForwardUnverified);
  auto stream = KEL_TRY(net_compat::connectUnixSocketWithin(path_, kHomeForwardDialMs));
  KEL_TRY_VOID(enrolled());
  auto after = KEL_TRY(instance(path_));
  if (!after || *after != *instance_) return fail(Error::HomeForwardUnverified);
  return stream;
}

#if defined(KEL_TEST_SEAMS)
const std::string& HomeForward::journal() const { return journal_; }
#endif

}  // namespace kel::ssh
