#include "relay/client_metadata_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/private_file.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_storage.h"
#include "state/shell_identity.h"

namespace kel::client_metadata_storage {
namespace {

namespace own = snapshot_ownership;

constexpr const char* kLockName = ".clients-v1-provision.lock";

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir == "/" ? "" : dir);
  out += '/';
  out += name;
  return out;
}

Result<fs_compat::Dir> openDirNoFollow(int at, const char* path) {
  const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(openError(errno));
  return fs_compat::Dir(fd);
}

Result<void> writeAt(int fd, std::string_view bytes, off_t at) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, at + static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? openError(errno) : Error::Unexpected);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

constexpr const char* kRootName = home_dirs::kClients.leafZ();

// Removes, best effort, the root this provisioning made: only while "c" is
// still the directory it created, and its "owner" only when this call made
// it and it is still that file.
void rollback(int home, std::uint64_t root_inode, std::optional<std::uint64_t> owner_inode) {
  auto c = own::at(home, kRootName);
  if (!c || !S_ISDIR(c->mode) || c->id.inode != root_inode) return;
  if (owner_inode) {
    auto root = openDirNoFollow(home, kRootName);
    if (!root) return;
    auto o = own::at(root->fd(), "owner");
    if (o) {
      if (!S_ISREG(o->mode) || o->id.inode != *owner_inode) return;
      if (::unlinkat(root->fd(), "owner", 0) != 0) return;
    } else if (o.error() != Error::FileNotFound) {
      return;
    }
  }
  ::unlinkat(home, kRootName, AT_REMOVEDIR);
}

}  // namespace

Result<Selection> Selection::init(std::string_view home, std::string_view source, std::string_view declared) {
  using snapshot_storage::contains;
  constexpr std::uint8_t kLinks = snapshot_storage::kMaxLinks;
  Selection s;
  s.home = KEL_TRY(snapshot_storage::canonicalWithLinks(home, kLinks));
  s.source = KEL_TRY(snapshot_storage::canonicalWithLinks(source, kLinks));
  if (s.source != join(s.home, home_dirs::kDod.name)) return fail(Error::SourceRedirected);
  const std::string ns = KEL_TRY(snapshot_storage::canonicalWithLinks(declared, kLinks));
  const std::string peek = join(s.home, home_dirs::kPeek.name);
  s.root = join(s.home, home_dirs::kClients.name);
  const std::string lock = join(s.home, kLockName);
  for (const std::string* other : std::initializer_list<const std::string*>{&s.source, &ns, &peek}) {
    if (contains(*other, s.root) || contains(s.root, *other) || contains(*other, lock))
      return fail(Error::NamespaceOverlap);
  }
  return s;
}

Result<Root> Root::open(std::string_view home, std::string_view source, std::string_view declared) {
  return verify(KEL_TRY(Selection::init(home, source, declared)));
}

Result<Root> Root::verify(Selection selection) {
  Root r;
  r.dir_ = KEL_TRY(openDirNoFollow(AT_FDCWD, selection.root.c_str()));
  KEL_TRY_VOID(own::verifyPrivate(r.dir_.fd(), own::kDirMode));
  fs_compat::Dir home = KEL_TRY(openDirNoFollow(AT_FDCWD, selection.home.c_str()));
  {
    own::Metadata m = KEL_TRY(own::at(home.fd(), kLockName));
    if (!S_ISREG(m.mode)) return fail(Error::StorageConflict);
    auto opened = private_file::openOwnedAt(home.fd(), kLockName, O_RDONLY);
    if (!opened) return fail(private_file::refusedAsForeign(opened.error()) ? Error::StorageConflict : opened.error());
    const int lfd = *opened;
    fs_compat::File lock(lfd);
    KEL_TRY_VOID(snapshot_storage::verifyLock(home.fd(), lfd, kLockName));
  }
  KEL_TRY_VOID(own::checkOwnerFile(r.dir_.fd(), kOwnerMagic, selection.source));
  r.selection = std::move(selection);
  return r;
}

Result<Root> provision(std::string_view home_path, std::string_view source, std::string_view declared) {
  Selection sel = KEL_TRY(Selection::init(home_path, source, declared));
  fs_compat::Dir home = KEL_TRY(openDirNoFollow(AT_FDCWD, sel.home.c_str()));
  const int hfd = home.fd();
  fs_compat::File lock = KEL_TRY(snapshot_storage::takeProvisionLock(hfd, kLockName));
  if (::mkdirat(hfd, kRootName, home_dirs::kClients.mode) != 0) {
    if (errno != EEXIST) return fail(openError(errno));
    // An existing root is verified as it is, never repaired.
    return Root::verify(std::move(sel));
  }
  auto root = openDirNoFollow(hfd, kRootName);
  if (!root) {
    // Without its inode the directory cannot be told from a replacement.
    return fail(root.error());
  }
  auto rm = own::ofFd(root->fd());
  if (!rm) return fail(rm.error());
  const std::uint64_t root_inode = rm->id.inode;
  std::optional<std::uint64_t> owner_inode;
  auto build = [&]() -> Result<void> {
    const int rfd = root->fd();
    if (::fchmod(rfd, 0700) != 0) return fail(openError(errno));
    if (::fsync(rfd) != 0) return fail(openError(errno));
    const int ofd = ::openat(rfd, "owner", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ofd < 0) return fail(openError(errno));
    fs_compat::File owner(ofd);
    own::Metadata om = KEL_TRY(own::ofFd(ofd));
    owner_inode = om.id.inode;
    if (::fchmod(ofd, 0600) != 0) return fail(openError(errno));
    KEL_TRY_VOID(writeAt(ofd, kOwnerMagic, 0));
    KEL_TRY_VOID(writeAt(ofd, sel.source, static_cast<off_t>(kOwnerMagic.size())));
    if (::fsync(ofd) != 0 || ::fsync(rfd) != 0 || ::fsync(hfd) != 0) return fail(openError(errno));
    return {};
  };
  if (auto b = build(); !b) {
    rollback(hfd, root_inode, owner_inode);
    return fail(b.error());
  }
  auto verified = Root::verify(std::move(sel));
  if (!verified) rollback(hfd, root_inode, owner_inode);
  return verified;
}

std::optional<std::uint64_t> backingGeneration(std::string_view backing) {
  auto split = shell_identity::parseSplitBackingId(backing);
  if (!split) return std::nullopt;
  return split->generation;
}

Result<std::string> endpointPath(std::string_view home, std::string_view backing) {
  auto generation = backingGeneration(backing);
  if (!generation) return fail(Error::InvalidBacking);
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(*generation));
  std::string path = join(join(home, home_dirs::kClients.name), name);
  if (path.size() > kMaxEndpointPath) return fail(Error::PathTooLong);
  return path;
}

}  // namespace kel::client_metadata_storage
