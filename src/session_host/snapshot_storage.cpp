/*
 * Provisioning resolves the home, the socket directory and the namespace to canonical paths,
 * refuses layouts that overlap, and then does its work relative to one open descriptor of the
 * home. A lock file in the home is taken first, so one caller at a time decides whether the root
 * exists. If mkdirat creates the root, the tree is built and each finished entry is recorded for
 * rollback; if the root is already there, it is only opened and checked. Identity is compared by
 * inode along the way, because a name may come to mean another file between two calls.
 */
#include "session_host/snapshot_storage.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/private_file.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_ownership.h"

namespace kel::snapshot_storage {

namespace {

namespace own = snapshot_ownership;

constexpr const char* kRootName = home_dirs::kPeek.leafZ();

Error errnoError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Expects an absolute path without trailing slashes: "/a/b" gives "/a", while "/a" and a name
// without a slash both give "/", so a walk upwards ends at the root.
std::string parentOf(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(p.substr(0, slash));
}

void sleepMs(std::uint64_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept time back into ts, so a
  // sleep cut short by a signal goes on with the remainder instead of starting over.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// What one provisioning created, so a failure can remove exactly that.
struct FreshRoot {
  struct Entry {
    std::string name;
    std::uint64_t inode = 0;
    bool dir = false;
  };
  std::uint64_t inode = 0;
  std::vector<Entry> entries;

  // Records the inode and type found right after creation, which rollback later compares. Call it
  // once the entry exists, and for a directory before what lies in it, since rollback depends on
  // that order.
  Result<void> remember(int root, std::string_view name) {
    own::Metadata m = KEL_TRY(own::at(root, name));
    entries.push_back({std::string(name), m.id.inode, S_ISDIR(m.mode)});
    return {};
  }

  // Removes nothing unless the home's entry is still the directory this run created. The first
  // entry that is missing, replaced or not removable ends the rollback, leaving the rest in place
  // rather than deleting something made by others.
  void rollback(int home, int root) const {
    auto peek = own::at(home, kRootName);
    if (!peek || !S_ISDIR(peek->mode) || peek->id.inode != inode) return;
    // Newest first, so "claims/.gate" goes before "claims" and each directory is empty when its
    // turn comes.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      auto m = own::at(root, it->name);
      if (!m || m->id.inode != it->inode || S_ISDIR(m->mode) != it->dir) return;
      if (::unlinkat(root, it->name.c_str(), it->dir ? AT_REMOVEDIR : 0) != 0) return;
    }
    ::unlinkat(home, kRootName, AT_REMOVEDIR);
  }
};

// O_EXCL makes an existing entry an error rather than adopting it. The fchmod sets exactly 0600
// even when the umask has taken bits from the mode given to openat.
Result<void> createRegular(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError(errno));
  fs_compat::File f(fd);
  if (::fchmod(fd, 0600) != 0) return fail(errnoError(errno));
  if (::fsync(fd) != 0) return fail(errnoError(errno));
  return {};
}

// A symbolic link at the name fails the open, so the steps that follow work on a directory that is
// really there.
Result<fs_compat::Dir> openNoFollow(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno));
  return fs_compat::Dir(fd);
}

}  // namespace

// Compares text only, so both paths must already be canonical. "/a/b" contains "/a/b/c" but not
// "/a/bc", where the character after the prefix is "c" and not a slash.
bool contains(std::string_view a, std::string_view b) {
  if (b == a) return true;
  if (!b.starts_with(a)) return false;
  // The root already ends in a slash, so the separator test would look one character too far; it
  // contains whatever starts with it. Otherwise b is longer than a here, since equality was
  // handled above, and the index is in range.
  return a == "/" || b[a.size()] == '/';
}

std::string declaredNamespace() {
  if (auto d = env_vars::getNamed<"DOD_DIR">(); d && !d->empty()) return std::string(*d);
  if (auto x = env_vars::getNamed<"XDG_RUNTIME_DIR">()) return std::string(*x) + "/dod";
  std::string base = "/tmp";
  if (auto t = env_vars::getNamed<"TMPDIR">()) base = std::string(*t);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With TMPDIR "/var/tmp/" and uid 1000 this gives "/var/tmp/dod-1000". A TMPDIR of "/" is
  // stripped to nothing and gives "/dod-1000".
  return base + "/dod-" + std::to_string(::getuid());
}

// Shortens prefix one component at a time until realpath accepts it, then appends the part that
// does not exist yet. If only "/run" exists, "/run/x/y" is tried whole, then as "/run/x", then as
// "/run", and "x/y" is put back. A relative or empty input starts from the working directory.
Result<std::string> canonicalWithLinks(std::string_view in, std::uint8_t links_left) {
  std::string path;
  if (!in.empty() && in[0] == '/') {
    path = std::string(in);
  } else {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return fail(errnoError(errno));
    path = std::string(cwd) + (in.empty() ? "" : "/" + std::string(in));
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string prefix = path;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(prefix.c_str(), resolved)) {
      std::string_view rest = std::string_view(path).substr(prefix.size());
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      std::string joined = resolved;
      if (!rest.empty()) joined += "/" + std::string(rest);
      return snapshot::normalizeLexically(joined);
    }
    if (errno != ENOENT) return fail(errnoError(errno));
    struct stat st{};
    // realpath reports ENOENT both for a missing name and for a link whose target is missing;
    // lstat tells them apart. A missing name moves the walk up, but a dangling link must be
    // followed, or the result would name the link and not the place it leads to.
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(errnoError(errno));
    } else if (S_ISLNK(st.st_mode)) {
      if (links_left == 0) return fail(Error::SymLinkLoop);
      std::array<char, 4096> buf;
      const ssize_t n = ::readlink(prefix.c_str(), buf.data(), buf.size());
      if (n < 0) return fail(errnoError(errno));
      std::string target(buf.data(), static_cast<std::size_t>(n));
      // A relative target counts from the directory holding the link. With "/a/l" pointing to
      // "../b", the path "/a/l/d" continues as "/a/../b/d", and the whole is resolved afresh with
      // one link fewer to spend.
      std::string next = target.starts_with('/') ? target : parentOf(prefix) + "/" + target;
      next += path.substr(prefix.size());
      return canonicalWithLinks(next, static_cast<std::uint8_t>(links_left - 1));
    }
    if (prefix.size() < 2) return fail(Error::FileNotFound);
    prefix = parentOf(prefix);
  }
}

// Compares the open descriptor with what the name gives now. If the entry was replaced, two
// processes could each hold a lock on a different file and both believe they were alone.
Result<void> verifyLock(int home, int lock, std::string_view name) {
  KEL_TRY_VOID(own::verifyPrivate(lock, own::kFileMode));
  own::Metadata mine = KEL_TRY(own::ofFd(lock));
  own::Metadata there = KEL_TRY(own::at(home, name));
  if (!S_ISREG(there.mode) || !mine.id.eql(there.id)) return fail(Error::StorageConflict);
  return {};
}

Result<fs_compat::File> takeProvisionLock(int hfd, const char* name) {
  // The lock file: created here, or an existing private regular file.
  int lfd = ::openat(hfd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // Remembers who made the file: only a file created here gets its mode set, and only such a file
  // is removed when the check fails.
  bool created_lock = lfd >= 0;
  if (lfd < 0) {
    if (errno != EEXIST) return fail(errnoError(errno));
    auto m = own::at(hfd, name);
    if (!m) return fail(m.error());
    if (!S_ISREG(m->mode)) return fail(Error::StorageConflict);
    auto opened = private_file::openOwnedAt(hfd, name, O_RDWR);
    if (!opened) {
      const Error e = opened.error();
      if (e == Error::PrivateFileNotRegular || e == Error::PrivateFileNotPrivate || e == Error::PrivateFileHardLinked)
        return fail(Error::StorageConflict);
      return fail(e);
    }
    lfd = *opened;
  }
  fs_compat::File lock(lfd);
  auto lock_ok = [&]() -> Result<void> {
    if (created_lock && ::fchmod(lfd, 0600) != 0) return fail(errnoError(errno));
    return verifyLock(hfd, lfd, name);
  }();
  if (!lock_ok) {
    // A lock file this call made and could not vouch for is removed again.
    if (created_lock) {
      auto mine = own::ofFd(lfd);
      auto there = own::at(hfd, name);
      if (mine && there && mine->id.eql(there->id)) ::unlinkat(hfd, name, 0);
    }
    return fail(lock_ok.error());
  }
  const std::uint64_t start = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicMs());
  for (;;) {
    if (::flock(lfd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return fail(Error::SystemResources);
    const std::uint64_t elapsed = static_cast<std::uint64_t>(io_ctx::systemClock().monotonicMs()) - start;
    // The lock is tried before the clock is looked at, so there is at least one attempt. Below the
    // limit, 500 - elapsed cannot wrap: at 497 ms the sleep is 3 ms and not 5.
    if (elapsed >= 500) return fail(Error::ProvisionTimeout);
    sleepMs(std::min<std::uint64_t>(5, 500 - elapsed));
  }
  // The file locked is still the one the name gives.
  KEL_TRY_VOID(verifyLock(hfd, lfd, name));
  return lock;
}

Result<std::string> provision(std::string_view home, std::string_view socket_dir, std::string_view ns) {
  const std::string H = KEL_TRY(canonicalWithLinks(home, kMaxLinks));
  const std::string S = KEL_TRY(canonicalWithLinks(socket_dir, kMaxLinks));
  // The socket directory must resolve to the home's own one. A link that leads elsewhere changes S
  // and is refused before anything is created.
  if (S != home_dirs::kDod.at(H)) return fail(Error::SourceRedirected);
  const std::string N = KEL_TRY(canonicalWithLinks(ns, kMaxLinks));
  const std::string P = home_dirs::kPeek.at(H);
  const std::string L = H == "/" ? "/.peek-provision.lock" : H + "/.peek-provision.lock";
  auto overlap = [](std::string_view a, std::string_view b) { return contains(a, b) || contains(b, a); };
  // Overlap is tested both ways for directories; the lock is a file, so it only has to lie outside
  // them. A namespace of "/home/u" with that same home contains the storage root and is refused.
  if (overlap(P, S) || contains(S, L) || overlap(N, P) || contains(N, L)) return fail(Error::NamespaceOverlap);

  const int hfd = ::open(H.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (hfd < 0) return fail(errnoError(errno));
  fs_compat::Dir home_dir(hfd);

  fs_compat::File lock = KEL_TRY(takeProvisionLock(hfd, ".peek-provision.lock"));

  // mkdirat decides between the two paths. EEXIST means an earlier provisioning or something else
  // holds the name; Storage::open must accept it, and nothing in it is created or repaired here.
  if (::mkdirat(hfd, kRootName, home_dirs::kPeek.mode) != 0) {
    if (errno != EEXIST) return fail(errnoError(errno));
    own::Storage s = KEL_TRY_DROP_PATH(own::Storage::open(P, S));
    return P;
  }
  FreshRoot fresh;
  // The new root's inode, taken at once, so that even a failure to open it
  // removes only the empty directory this call made.
  if (auto m = own::at(hfd, kRootName)) fresh.inode = m->id.inode;
  auto root = openNoFollow(hfd, kRootName);
  auto drop_empty_root = [&](Error e) -> Result<std::string> {
    auto m = own::at(hfd, kRootName);
    // An inode of 0 means the new root could not be identified, and then nothing is removed.
    if (fresh.inode != 0 && m && S_ISDIR(m->mode) && m->id.inode == fresh.inode)
      ::unlinkat(hfd, kRootName, AT_REMOVEDIR);
    return fail(e);
  };
  if (!root) return drop_empty_root(root.error());
  const int rfd = root->fd();
  if (::fchmod(rfd, home_dirs::kPeek.mode) != 0) return drop_empty_root(errnoError(errno));
  auto rm = own::ofFd(rfd);
  // The directory opened must be the one mkdirat made, not one put at the name in between; the
  // entries below are created through this descriptor.
  if (!rm || rm->id.inode != fresh.inode) return drop_empty_root(rm ? Error::StorageConflict : rm.error());

  // The subdirectories come first, then their files, then the owner record, and the root and home
  // are synced last, after what they refer to. A failure at any step returns to the caller below,
  // which rolls back the recorded entries.
  auto build = [&]() -> Result<void> {
    for (const home_dirs::Dir& row : {home_dirs::kPeekView, home_dirs::kPeekBudget, home_dirs::kPeekClaims}) {
      const char* d = row.leafZ();
      if (::mkdirat(rfd, d, row.mode) != 0) return fail(errnoError(errno));
      fs_compat::Dir sub = KEL_TRY(openNoFollow(rfd, d));
      if (::fchmod(sub.fd(), row.mode) != 0) return fail(errnoError(errno));
      KEL_TRY_VOID(fresh.remember(rfd, d));
      if (::fsync(sub.fd()) != 0) return fail(errnoError(errno));
    }
    KEL_TRY_VOID(createRegular(rfd, "claims/.gate"));
    KEL_TRY_VOID(fresh.remember(rfd, "claims/.gate"));
    for (const char* l : {"budget/0", "budget/1", "budget/2", "budget/3"}) {
      KEL_TRY_VOID(createRegular(rfd, l));
      KEL_TRY_VOID(fresh.remember(rfd, l));
    }
    const std::string text = std::string(own::kOwnerMagic) + S;
    for (const char* d : {"budget", "claims"}) {
      fs_compat::Dir sub = KEL_TRY(openNoFollow(rfd, d));
      if (::fsync(sub.fd()) != 0) return fail(errnoError(errno));
    }
    const int ofd = ::openat(rfd, "owner", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (ofd < 0) return fail(errnoError(errno));
    fs_compat::File owner(ofd);
    if (::fchmod(ofd, 0600) != 0) return fail(errnoError(errno));
    KEL_TRY_VOID(fresh.remember(rfd, "owner"));
    std::size_t off = 0;
    while (off < text.size()) {
      // A short write continues at the new offset and an interrupted one is repeated. A result of
      // zero is an error, as otherwise the loop could spin without progress.
      const ssize_t n = ::pwrite(ofd, text.data() + off, text.size() - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? errnoError(errno) : Error::Unexpected);
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(ofd) != 0) return fail(errnoError(errno));
    if (::fsync(rfd) != 0 || ::fsync(hfd) != 0) return fail(errnoError(errno));
    // A tree that cannot be opened the ordinary way counts as a failed build and is rolled back.
    // The opened storage is dropped again, since only the path is returned.
    own::Storage s = KEL_TRY_DROP_PATH(own::Storage::open(P, S));
    return {};
  };
  if (auto r = build(); !r) {
    fresh.rollback(hfd, rfd);
    return fail(r.error());
  }
  return P;
}

}  // namespace kel::snapshot_storage
