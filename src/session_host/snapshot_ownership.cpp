/*
 * Checks the on-disk storage of the snapshot endpoints and manages who owns each endpoint in it.
 * Storage::open admits a directory tree only if it is private to this account and carries the
 * expected owner text; the diagnose functions name the entry at fault. A claim on a backing
 * consists of a lock file, a pin and a record in the claims directory, plus the socket in the view
 * directory. EndpointClaim::install creates them, and reap or EndpointClaim::close removes them
 * through retireMatched. These three all hold the gate lock while they change a claim, and files
 * are matched by device and inode rather than by name.
 */
#include "session_host/snapshot_ownership.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "session_host/socket.h"

namespace kel::snapshot_ownership {

namespace {

// The names a storage operation reports for a failed call on a name.
Error pathError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

std::string z(std::string_view s) { return std::string(s); }

Result<Metadata> statxAt(int dir, const char* name, int flags) {
  struct statx st{};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &st) != 0)
    return fail(errno_error::fromErrno(errno, {{ENOENT, Error::FileNotFound}}, Error::StorageConflict));
  constexpr unsigned kWant = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO;
  // statx reports in stx_mask which fields were really filled in. A missing one must not be
  // compared as if it were a real owner, mode or inode.
  if ((st.stx_mask & kWant) != kWant) return fail(Error::StorageConflict);
  Metadata m;
  // The major number takes the upper 32 bits, so major 8, minor 1 becomes 34359738369. Records
  // store this packed value, so changing the packing would make existing records stop matching.
  m.id.device = static_cast<std::uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
  m.id.inode = st.stx_ino;
  m.uid = st.stx_uid;
  m.mode = st.stx_mode;
  return m;
}

bool validBacking(std::string_view b) {
  return !b.empty() && b != "." && b != ".." && b.find('/') == std::string_view::npos &&
         b.find('\0') == std::string_view::npos;
}

// flock belongs to the open file, not to the process, and ends when its last descriptor closes.
// Whoever receives the descriptor therefore has to keep it open for as long as the lock is needed.
// WouldBlock is kept apart from the other errors because installGate retries on it alone.
Result<void> lockNonBlocking(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return fail(Error::WouldBlock);
  if (errno == EINVAL || errno == EOPNOTSUPP) return fail(Error::FileLocksNotSupported);
  return fail(Error::SystemResources);
}

// Used to undo a failed install: a name that is gone, or that now leads to another inode, is left
// alone.
void unlinkIf(int dir, std::string_view name, const Identity& id, bool socket) {
  auto m = at(dir, name);
  if (!m || !m->id.eql(id)) return;
  if (socket && !S_ISSOCK(m->mode)) return;
  ::unlinkat(dir, z(name).c_str(), 0);
}

Result<void> unlinkName(int dir, std::string_view name) {
  if (::unlinkat(dir, z(name).c_str(), 0) != 0) return fail(pathError(errno));
  return {};
}

void sleepMs(std::uint64_t ms) {
  // nanosleep writes the unslept time back into ts, so a signal resumes the wait instead of
  // restarting it. 5 ms becomes 0 seconds and 5,000,000 nanoseconds.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Metadata> at(int dir, std::string_view name) {
  if (name.size() >= 4096) return fail(Error::NoSpaceLeft);
  return statxAt(dir, z(name).c_str(), 0);
}

// With AT_EMPTY_PATH the empty name stands for the descriptor itself, so the answer concerns the
// open file even if its name has since been moved or replaced.
Result<Metadata> ofFd(int fd) { return statxAt(fd, "", AT_EMPTY_PATH); }

Result<bool> exists(int dir, std::string_view name) {
  auto m = at(dir, name);
  if (m) return true;
  // Only FileNotFound counts as absence. Other failures are passed on, so a caller does not take a
  // name it could not examine for a free one.
  if (m.error() == Error::FileNotFound) return false;
  return fail(m.error());
}

Result<void> verifyPrivate(int fd, std::uint32_t expected_mode) {
  Metadata m = KEL_TRY(ofFd(fd));
  // The mode from statx holds the file type as well as the permission bits, and the comparison is
  // exact. expected_mode must include both, and stricter permissions are refused just as looser
  // ones are.
  if (m.uid != ::getuid() || m.mode != expected_mode) return fail(Error::StorageConflict);
  return {};
}

Result<fs_compat::File> regular(int dir, std::string_view name) {
  Metadata m = KEL_TRY(at(dir, name));
  // The type is looked up before the open, so a FIFO or device found here is refused without being
  // opened.
  if (!S_ISREG(m.mode)) return fail(Error::StorageConflict);
  auto opened = private_file::openOwnedAt(dir, z(name).c_str(), O_RDONLY);
  if (!opened) {
    const Error e = opened.error();
    if (e == Error::PrivateFileNotRegular || e == Error::PrivateFileNotPrivate) return fail(Error::StorageConflict);
    return fail(e);
  }
  const int fd = *opened;
  fs_compat::File f(fd);
  // Checked again on the descriptor, since the name could have changed after the lookup above.
  KEL_TRY_VOID(verifyPrivate(fd, kFileMode));
  return f;
}

Result<fs_compat::Dir> child(int dir, std::string_view name) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail on a symbolic link or a file, so the mode check
  // below concerns the directory that lies at the name itself.
  const int fd = ::openat(dir, z(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(pathError(errno));
  fs_compat::Dir d(fd);
  KEL_TRY_VOID(verifyPrivate(fd, kDirMode));
  return d;
}

Result<void> readExact(int fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // pread takes its offset from the count so far, so reading starts at byte 0 whatever the file
    // position is, and a short read continues where it stopped.
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::InputOutput);
    }
    // The end came before the expected size, so the file is shorter than its caller measured.
    if (n == 0) return fail(Error::StorageConflict);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// What is wrong with what lies at `name` in `dir`, when it is not a
// private entry of this account of the kind the storage keeps there; none
// when it is, or when nothing is there.
std::optional<Error> foreignCause(int dir, std::string_view name, bool directory) {
  struct stat st{};
  if (::fstatat(dir, z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // The stat does not follow links, so a link shows up as itself and is reported before the kind,
  // owner and mode tests could describe it less precisely.
  if (S_ISLNK(st.st_mode)) return Error::SymLinkLoop;
  if (directory != S_ISDIR(st.st_mode)) return S_ISDIR(st.st_mode) ? Error::IsDir : Error::PrivateFileNotRegular;
  if (!directory && !S_ISREG(st.st_mode)) return Error::PrivateFileNotRegular;
  if (st.st_uid != ::getuid() || st.st_mode != (directory ? kDirMode : kFileMode)) {
    return Error::PrivateFileNotPrivate;
  }
  // A second hard link would let the file be reached under a name outside the storage's own
  // checks. Directories are exempt because their link count normally exceeds one.
  if (!directory && st.st_nlink > 1) return Error::PrivateFileHardLinked;
  return std::nullopt;
}

// Whether another account owns what lies at `name` in `dir`.
bool ownedByOther(int dir, std::string_view name) {
  struct stat st{};
  return ::fstatat(dir, z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::getuid();
}

// The failure `e` of a step of the storage at `relative` (`name` in `dir`):
// it names the entry when what lies there is the cause, one of its
// directories in the directory form.
name_refusal::Refusal refusalAt(int dir, std::string_view root, std::string_view relative, std::string_view name,
                                bool directory, Error e) {
  // The cause is looked up after the step failed. If the entry now appears in order or is absent,
  // only the plain error is returned, without a name.
  if (auto cause = foreignCause(dir, name, directory)) {
    name_refusal::Refusal r(e, std::string(root) + "/" + std::string(relative), *cause);
    return directory ? name_refusal::asDirectory(std::move(r), ownedByOther(dir, name)) : r;
  }
  return e;
}

// Succeeds only if the owner file is exactly the magic followed by the owner text, with nothing
// after it. The length is compared before any content is read, so a longer file that merely begins
// correctly is refused too.
Result<void> checkOwnerFile(int dir, std::string_view magic, std::string_view owner) {
  if (owner.size() > kMaxOwnerText) return fail(Error::StorageConflict);
  const Metadata named = KEL_TRY(at(dir, "owner"));
  fs_compat::File of = KEL_TRY(regular(dir, "owner"));
  const Metadata opened = KEL_TRY(ofFd(of.handle()));
  // The file opened is the one looked up, not a replacement slipped in.
  if (!opened.id.eql(named.id)) return fail(Error::StorageConflict);
  struct stat st{};
  if (::fstat(of.handle(), &st) != 0) return fail(Error::StorageConflict);
  const std::size_t want = magic.size() + owner.size();
  if (static_cast<std::uint64_t>(st.st_size) != want) return fail(Error::StorageConflict);
  std::array<char, kMaxOwnerText + 64> buf;
  // The buffer leaves 64 bytes beyond the longest owner text for the magic; this check keeps the
  // read inside it should the magic outgrow that.
  if (want > buf.size()) return fail(Error::StorageConflict);
  KEL_TRY_VOID(readExact(of.handle(), std::span<char>(buf.data(), want)));
  if (std::string_view(buf.data(), magic.size()) != magic ||
      std::string_view(buf.data() + magic.size(), owner.size()) != owner)
    return fail(Error::StorageConflict);
  return {};
}

// Works from the outside in: the root, then the owner file, then the three directories, then the
// files inside them. Each later step uses a descriptor an earlier one opened, so the order is
// fixed. The first failure ends the open.
name_refusal::Refused<Storage> Storage::open(std::string_view root, std::string_view owner) {
  if (root.empty() || root[0] != '/' || owner.empty() || owner[0] != '/') return fail(Error::InvalidStorage);
  const int rfd = ::open(z(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return fail(pathError(errno));
  Storage s;
  s.dir = fs_compat::Dir(rfd);
  // A step refused for what lies at its name says which name, so the user
  // can move it aside.
  if (auto v = verifyPrivate(rfd, kDirMode); !v) {
    if (v.error() != Error::StorageConflict) return fail(v.error());
    return fail(name_refusal::Refusal(v.error(), std::string(root), Error::PrivateFileNotPrivate));
  }
  if (auto c = checkOwnerFile(rfd, kOwnerMagic, owner); !c) {
    return fail(refusalAt(rfd, root, "owner", "owner", false, c.error()));
  }
  // Each pair points at the member of s to fill, because the gate and lease checks below go
  // through s.claims and s.budget.
  for (auto [dir, name] : {std::pair{&s.view, home_dirs::kPeekView.leafZ()}, std::pair{&s.budget, home_dirs::kPeekBudget.leafZ()},
                           std::pair{&s.claims, home_dirs::kPeekClaims.leafZ()}}) {
    auto d = child(rfd, name);
    if (!d) return fail(refusalAt(rfd, root, name, name, true, d.error()));
    *dir = std::move(*d);
  }
  if (auto g = regular(s.claims.fd(), ".gate"); !g) {
    return fail(refusalAt(s.claims.fd(), root, "claims/.gate", ".gate", false, g.error()));
  }
  // The four lease files are opened only to prove that they are present and private; the Storage
  // keeps no descriptor for them.
  for (const char* lease : {"0", "1", "2", "3"}) {
    const std::string relative = std::string("budget/") + lease;
    if (auto f = regular(s.budget.fd(), lease); !f) {
      return fail(refusalAt(s.budget.fd(), root, relative, lease, false, f.error()));
    }
  }
  return s;
}

// Looks for the first entry with something wrong at its name, in table order. A missing entry is
// no finding, and a root that cannot be opened gives none either. Owner text and locks are not
// examined, so an empty result does not mean that open would succeed.
std::optional<name_refusal::Refusal> Storage::diagnose(std::string_view root) {
  const int rfd = ::open(z(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) return std::nullopt;
  fs_compat::Dir dir(rfd);
  struct Entry {
    const char* parent;
    const char* name;
    bool directory;
  };
  constexpr const char* kView = home_dirs::kPeekView.leafZ();
  constexpr const char* kBudget = home_dirs::kPeekBudget.leafZ();
  constexpr const char* kClaims = home_dirs::kPeekClaims.leafZ();
  static constexpr Entry kEntries[] = {{"", "owner", false},     {"", kView, true},          {"", kBudget, true},
                                       {"", kClaims, true},      {kClaims, ".gate", false},  {kBudget, "0", false},
                                       {kBudget, "1", false},    {kBudget, "2", false},      {kBudget, "3", false}};
  for (const Entry& e : kEntries) {
    // This local hides the function at inside the loop. It is the root for top-level entries and
    // the parent directory for the others.
    int at = rfd;
    fs_compat::Dir parent;
    if (*e.parent != '\0') {
      const int pfd = ::openat(rfd, e.parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The parent has its own entry earlier in the table, so what is wrong with it was already
      // looked for there.
      if (pfd < 0) continue;
      parent = fs_compat::Dir(pfd);
      at = pfd;
    }
    const std::string relative = *e.parent != '\0' ? std::string(e.parent) + "/" + e.name : std::string(e.name);
    if (auto cause = foreignCause(at, e.name, e.directory)) {
      name_refusal::Refusal r(Error::StorageConflict, std::string(root) + "/" + relative, *cause);
      return e.directory ? name_refusal::asDirectory(std::move(r), ownedByOther(at, e.name)) : r;
    }
  }
  return std::nullopt;
}

std::optional<name_refusal::Refusal> Storage::diagnoseShell(std::string_view root, std::string_view backing) {
  // Both names of a shell's socket are examined: for the backing "main" these are view/main and
  // then claims/main.pin. Each must be a socket of this account, and permission bits are not
  // compared.
  const std::string names[][2] = {{"view", std::string(backing)}, {"claims", std::string(backing) + ".pin"}};
  for (const auto& [parent, name] : names) {
    const int pfd = ::open((std::string(root) + "/" + parent).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) continue;
    fs_compat::Dir dir(pfd);
    struct stat st{};
    if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<Error> cause;
    if (S_ISLNK(st.st_mode)) {
      cause = Error::SymLinkLoop;
    } else if (S_ISDIR(st.st_mode)) {
      cause = Error::IsDir;
    } else if (!S_ISSOCK(st.st_mode)) {
      cause = Error::PrivateFileNotRegular;
    } else if (st.st_uid != ::getuid()) {
      cause = Error::PrivateFileNotPrivate;
    }
    if (cause) return name_refusal::Refusal(Error::StorageConflict, std::string(root) + "/" + parent + "/" + name, *cause);
  }
  return std::nullopt;
}

void Storage::close() {
  claims.close();
  budget.close();
  view.close();
  dir.close();
}

// Makes one attempt and fails with WouldBlock while another holder is active. The returned File is
// the lock, so the caller must keep it through the last change to the claim.
Result<fs_compat::File> Storage::gate() const {
  fs_compat::File g = KEL_TRY(regular(claims.fd(), ".gate"));
  KEL_TRY_VOID(lockNonBlocking(g.handle()));
  return g;
}

Result<fs_compat::File> Storage::installGate() const {
  // The monotonic clock keeps a change of the system time from stretching or cutting the
  // one-second wait.
  const std::uint64_t start = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicMs());
  for (;;) {
    const std::uint64_t elapsed = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicMs()) - start;
    if (elapsed >= 1000) return fail(Error::Timeout);
    auto g = gate();
    if (g) return g;
    if (g.error() != Error::WouldBlock) return fail(g.error());
    // elapsed is below 1000 here, so the subtraction cannot wrap. At 998 ms the sleep is 2 ms
    // rather than 5, which keeps the wait close to the limit.
    sleepMs(std::min<std::uint64_t>(5, 1000 - elapsed));
  }
}

Result<Names> Names::init(std::string_view backing) {
  // The backing becomes part of three file names, so a slash, a zero byte or a dot name is refused
  // before any of them is built.
  if (!validBacking(backing)) return fail(Error::InvalidBacking);
  if (backing.size() > kMaxBacking) return fail(Error::NoSpaceLeft);
  Names n;
  n.lock = std::string(backing) + ".lock";
  n.record = std::string(backing) + ".record";
  n.pin = std::string(backing) + ".pin";
  return n;
}

std::string Record::encode() const {
  std::string s(kRecordMagic);
  // After the magic come five decimal numbers with single spaces and a newline. Lock 1 and 2,
  // socket 1 and 3, run 7 give "1 2 1 3 7". parse depends on this order and spacing.
  s += std::to_string(lock.device) + " " + std::to_string(lock.inode) + " " + std::to_string(socket.device) +
       " " + std::to_string(socket.inode) + " " + std::to_string(run) + "\n";
  return s;
}

Result<Record> Record::parse(std::string_view b) {
  if (b.size() < 23 || b.size() > 160 || !b.starts_with(kRecordMagic) || b.back() != '\n')
    return fail(Error::StorageConflict);
  std::string_view rest = b.substr(kRecordMagic.size(), b.size() - kRecordMagic.size() - 1);
  std::uint64_t f[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t sp = rest.find(' ');
    // The last field takes everything that remains, so a sixth number fails below on its space,
    // which is not a digit.
    std::string_view field = i < 4 ? rest.substr(0, sp) : rest;
    if (i < 4 && sp == std::string_view::npos) return fail(Error::StorageConflict);
    if (field.empty()) return fail(Error::StorageConflict);
    std::uint64_t v = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return fail(Error::StorageConflict);
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
      // gives exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and
      // is refused.
      if (v > (UINT64_MAX - d) / 10) return fail(Error::StorageConflict);
      v = v * 10 + d;
    }
    f[i] = v;
    if (i < 4) rest.remove_prefix(sp + 1);
  }
  // Run 0 means any run in a request, so it cannot identify a claim.
  if (f[4] == 0) return fail(Error::StorageConflict);
  return Record{{f[0], f[1]}, {f[2], f[3]}, f[4]};
}

Result<Record> Record::read(int claims_dir, std::string_view name) {
  fs_compat::File f = KEL_TRY(regular(claims_dir, name));
  struct stat st{};
  if (::fstat(f.handle(), &st) != 0) return fail(Error::StorageConflict);
  // Bounds the size before the read, so the content fits the 160-byte buffer.
  if (st.st_size < 23 || st.st_size > 160) return fail(Error::StorageConflict);
  std::array<char, 160> buf;
  KEL_TRY_VOID(readExact(f.handle(), std::span<char>(buf.data(), static_cast<std::size_t>(st.st_size))));
  return parse({buf.data(), static_cast<std::size_t>(st.st_size)});
}

// False means that something else lies at the name. A missing name is an error instead, so callers
// have to handle both outcomes.
Result<bool> socketMatches(int dir, std::string_view name, const Identity& id) {
  Metadata m = KEL_TRY(at(dir, name));
  return S_ISSOCK(m.mode) && m.id.eql(id);
}

// Removes a claim whose parts all still match r. The callers hold the gate and the claim's lock.
// Every check comes before the first unlink, so a mismatch leaves the files as they were.
Result<void> retireMatched(const Storage& s, std::string_view backing, const Names& names, const Record& r,
                           bool view_present) {
  const int claims = s.claims.fd();
  Record on_disk = KEL_TRY(Record::read(claims, names.record));
  if (!on_disk.eql(r)) return fail(Error::StorageConflict);
  Metadata lock = KEL_TRY(at(claims, names.lock));
  if (!lock.id.eql(r.lock)) return fail(Error::StorageConflict);
  if (!KEL_TRY(socketMatches(claims, names.pin, r.socket))) return fail(Error::StorageConflict);
  if (view_present) {
    if (!KEL_TRY(socketMatches(s.view.fd(), backing, r.socket))) return fail(Error::StorageConflict);
    // The public name goes first, so clients can no longer reach the socket by path while the rest
    // of the claim is taken apart.
    KEL_TRY_VOID(unlinkName(s.view.fd(), backing));
  } else {
    // The caller saw no view entry, so one found now belongs to something else and stops the
    // removal.
    auto present = at(s.view.fd(), backing);
    if (present) return fail(Error::StorageConflict);
    if (present.error() != Error::FileNotFound) return fail(present.error());
  }
  KEL_TRY_VOID(unlinkName(claims, names.record));
  KEL_TRY_VOID(unlinkName(claims, names.pin));
  KEL_TRY_VOID(unlinkName(claims, names.lock));
  return {};
}

// Returns true once a dead claim is removed and false when the socket may still be served. An
// owner that still holds its lock appears as the error WouldBlock, not as false. The caller must
// hold the gate.
Result<bool> reapLocked(const Storage& s, std::string_view root, std::string_view backing, const Names& names,
                        const ipc::Deadline& deadline) {
  const int claims = s.claims.fd();
  fs_compat::File lock = KEL_TRY(regular(claims, names.lock));
  KEL_TRY_VOID(lockNonBlocking(lock.handle()));
  Record r = KEL_TRY(Record::read(claims, names.record));
  Metadata lm = KEL_TRY(ofFd(lock.handle()));
  // The record must name the very lock file that was just locked; a lock on some other inode would
  // say nothing about the recorded owner.
  if (!lm.id.eql(r.lock)) return fail(Error::StorageConflict);
  if (!KEL_TRY(socketMatches(claims, names.pin, r.socket))) return fail(Error::StorageConflict);
  const bool view_present = KEL_TRY(exists(s.view.fd(), backing));
  if (view_present && !KEL_TRY(socketMatches(s.view.fd(), backing, r.socket))) return fail(Error::StorageConflict);
  if (view_present) {
    std::string path = std::string(root) + "/view/" + std::string(backing);
    if (path.size() > 4096) return fail(Error::NoSpaceLeft);
    // A free lock alone does not prove that nobody listens, so the socket is tried as well.
    auto c = ipc::connectWithin(path, deadline);
    if (c) {
      ::close(*c);
      return false;
    }
    // Only a refused connection shows that no listener is left. A timeout or other failure counts
    // as possibly alive, and the claim stays.
    if (c.error() != Error::ConnectionRefused) return false;
  }
  KEL_TRY_VOID(retireMatched(s, backing, names, r, view_present));
  return true;
}

// Best effort: a busy gate, an invalid backing or a failed removal is dropped silently, and the
// claim then waits for a later attempt. The local gate stays open until the function returns,
// which covers the whole removal.
void reap(const Storage& s, std::string_view root, std::string_view backing, const ipc::Deadline& deadline) {
  auto gate = s.gate();
  if (!gate) return;
  auto names = Names::init(backing);
  if (!names) return;
  (void)reapLocked(s, root, backing, *names, deadline);
}

// Takes the gate, clears a dead predecessor, then creates the lock, socket, pin and record in that
// order. endpoint_path must end in /view/<backing>, since the root is derived from it. storage is
// moved from only on success, so after a failure the caller still has it.
Result<EndpointClaim::Installed> EndpointClaim::install(Storage& storage, std::string_view endpoint_path,
                                                        std::string_view backing, std::uint64_t run) {
  Names names = KEL_TRY(Names::init(backing));
  fs_compat::File gate = KEL_TRY(storage.installGate());
  const int claims = storage.claims.fd();
  const int view = storage.view.fd();

  bool view_present = false;
  if (auto m = at(view, backing)) {
    if (!S_ISSOCK(m->mode)) return fail(Error::StorageConflict);
    view_present = true;
  } else if (m.error() != Error::FileNotFound) {
    return fail(m.error());
  }
  const bool lock_present = KEL_TRY(exists(claims, names.lock));
  if (lock_present) {
    // The root is the endpoint path without its last two components.
    std::string_view root = endpoint_path;
    // "/s/view/main" is cut to "/s/view" and then to "/s".
    for (int i = 0; i < 2; ++i) root = root.substr(0, root.rfind('/'));
    const bool reaped = KEL_TRY(reapLocked(storage, root, backing, names, ipc::Deadline::after(50'000'000)));
    if (!reaped) return fail(Error::AddressInUse);
  } else if (view_present || KEL_TRY(exists(claims, names.record)) || KEL_TRY(exists(claims, names.pin))) {
    return fail(Error::StorageConflict);
  }

  // O_EXCL makes the call fail if the name exists, so the file locked below is one this call
  // created.
  const int lfd = ::openat(claims, names.lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (lfd < 0) return fail(pathError(errno));
  fs_compat::File lock(lfd);
  // A lock file this call created never outlives a failed install: it is
  // removed again, by identity, so a lock without a record cannot block
  // this backing for good.
  const Identity lock_id = KEL_TRY(ofFd(lfd)).id;
  auto drop_lock = [&](Error e) -> Result<Installed> {
    unlinkIf(claims, names.lock, lock_id, false);
    return fail(e);
  };
  // The umask can take bits away from the mode given to openat, and verifyPrivate demands the
  // exact mode.
  if (auto r = posix_compat::fchmod(lfd, 0600); !r) return drop_lock(r.error());
  if (auto r = verifyPrivate(lfd, kFileMode); !r) return drop_lock(r.error());
  if (auto r = lockNonBlocking(lfd); !r) return drop_lock(r.error());

  auto listener = socket::createSocket(endpoint_path);
  if (!listener) return drop_lock(listener.error());
  const int lis = *listener;
  Identity socket_id;
  // The identity is read through the name because fstat on a socket descriptor describes the
  // kernel's socket object, not the file in the directory.
  if (auto m = at(view, backing)) {
    socket_id = m->id;
  } else {
    ::close(lis);
    return drop_lock(m.error());
  }

  // Undoes the steps so far in any state, since unlinkIf skips names that are absent or lead
  // elsewhere. The view entry and the pin share socket_id because they are links to one inode.
  auto cleanup = [&](Error e) -> Result<Installed> {
    unlinkIf(view, backing, socket_id, true);
    unlinkIf(claims, names.pin, socket_id, true);
    unlinkIf(claims, names.lock, lock_id, false);
    ::close(lis);
    return fail(e);
  };
  // The pin is a second hard link to the socket. While it exists the inode stays allocated, so its
  // number cannot be reused by a new file even if the view entry is deleted.
  if (::linkat(view, z(backing).c_str(), claims, names.pin.c_str(), 0) != 0) return cleanup(pathError(errno));
  if (auto m = socketMatches(claims, names.pin, socket_id); !m || !*m) return cleanup(Error::StorageConflict);
  Record record{lock_id, socket_id, run};
  {
    // The record reaches its name whole and only where none is: a claim
    // another host wrote meanwhile is never replaced.
    auto file = private_file::Replacement::begin(claims, names.record, kFileMode);
    if (!file) return cleanup(file.error());
    if (!posix_compat::fchmod(file->fd(), 0600)) return cleanup(Error::AccessDenied);
    if (auto written = file->writeAll(record.encode()); !written) return cleanup(written.error());
    if (auto r = file->commitNew(true); !r) return cleanup(r.error());
  }
  // Published: from here on a failure leaves a complete claim for the reaper.
  if (::fsync(view) != 0 || ::fsync(claims) != 0) {
    ::close(lis);
    return fail(Error::InputOutput);
  }
  // The claim is read back from disk and compared, so success is reported only for a record and a
  // socket that later checks would also match.
  auto back = Record::read(claims, names.record);
  auto sock_ok = socketMatches(view, backing, socket_id);
  if (!back || !back->eql(record) || !sock_ok || !*sock_ok) {
    ::close(lis);
    return fail(Error::StorageConflict);
  }
  Installed out;
  out.claim.record_ = record;
  out.claim.names_ = std::move(names);
  out.claim.backing_ = std::string(backing);
  // The claim takes over the directories and, next, the held lock. The gate is a local and is let
  // go on return.
  out.claim.storage_ = std::move(storage);
  out.claim.lock_ = std::move(lock);
  // The listening descriptor passes to the caller; EndpointClaim::close does not close it.
  out.listener = lis;
  return out;
}

void EndpointClaim::close() {
  // An open lock marks a claim still held, so a second close, or one on an empty claim, removes
  // nothing.
  if (lock_.isOpen()) {
    auto gate = storage_.gate();
    // If the gate is busy the files stay behind. Closing the lock below then lets a later reap or
    // install recognise them as abandoned.
    if (gate) {
      auto present = exists(storage_.view.fd(), backing_);
      if (present) (void)retireMatched(storage_, backing_, names_, record_, *present);
    }
  }
  // Released only after the removal, so the claim's own lock still covers it while its files are
  // being unlinked.
  lock_.close();
  storage_.close();
}

}  // namespace kel::snapshot_ownership
