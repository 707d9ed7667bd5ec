/*
 * Turns descriptor-relative Linux calls into Result values behind File, Dir and a set of path
 * functions. Paths become NUL-terminated PathZ buffers first, and errno values mostly pass through
 * one shared mapping. The absolute-path functions assert a leading slash and largely delegate to
 * Dir::cwd(), since the kernel ignores the directory descriptor for such paths. Whole-file reads
 * share one size-limited loop that grows its string as data arrives. The private-directory
 * functions open the directory first, then check its owner and mode through that descriptor rather
 * than through the name again.
 */
#include "base/fs_compat.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/assert.h"
#include "base/byte_growth.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"

namespace kel::fs_compat {
namespace {

using posix_compat::PathZ;

// Declares var in the caller's scope and returns from the caller when the path does not fit. It
// expands to two statements, so it cannot be the unbraced body of an if.
#define KEL_FS_PATHZ(var, path)          \
  PathZ var(path);                       \
  if (!var.ok()) return fail(Error::NameTooLong)

// The mapping shared by the directory operations that have no wrapper of
// their own in posix_compat.
Error fsError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

Kind kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFBLK: return Kind::block_device;
    case S_IFCHR: return Kind::character_device;
    case S_IFDIR: return Kind::directory;
    case S_IFIFO: return Kind::named_pipe;
    case S_IFLNK: return Kind::sym_link;
    case S_IFREG: return Kind::file;
    case S_IFSOCK: return Kind::unix_domain_socket;
    default: return Kind::unknown;
  }
}

// Nanoseconds since the epoch in 64 bits, which reach to the year 2262. A time before 1970 comes
// out negative.
std::int64_t ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// permissions keeps the setuid, setgid and sticky bits as well as the nine access bits, so a
// comparison with 0700 also fails for a mode such as 02700.
Metadata metadataOf(const struct stat& st) {
  Metadata m;
  m.atime = ns(st.st_atim);
  m.mtime = ns(st.st_mtim);
  m.ctime = ns(st.st_ctim);
  m.inode = st.st_ino;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.nlink = st.st_nlink;
  m.permissions = st.st_mode & 07777;
  m.block_size = static_cast<std::uint32_t>(st.st_blksize);
  m.uid = st.st_uid;
  m.kind = kindOf(st.st_mode);
  return m;
}

// "" means the directory itself for the operations that allow it.
std::string_view selfIfEmpty(std::string_view sub) { return sub.empty() ? "." : sub; }

// Opens sub relative to dir; with beneath set, the kernel itself refuses any resolution that
// leaves dir, whether through "..", a link or an absolute path. That needs openat2, called here by
// its system call number.
Result<int> openBeneath(int dir, std::string_view sub, int flags, mode_t mode, bool beneath) {
  if (!beneath) return posix_compat::openat(dir, sub, flags, mode);
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, sub);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 fails with EINVAL on a mode it has no use for, where openat ignores it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH;
  while (true) {
    long fd = ::syscall(SYS_openat2, dir, p.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == EXDEV) return fail(Error::AccessDenied);  // the path left the directory
    return fail(fsError(errno));
  }
}

// Takes the lock asked for, starting again when a signal interrupts the wait. With nonblocking
// set, a lock held elsewhere is returned as an error at once.
Result<void> applyLock(int fd, Lock lock, bool nonblocking) {
  if (lock == Lock::none) return {};
  int op = lock == Lock::shared ? posix_compat::LOCK::SH : posix_compat::LOCK::EX;
  if (nonblocking) op |= posix_compat::LOCK::NB;
  while (true) {
    auto r = posix_compat::flock(fd, op);
    if (r || r.error() != Error::Interrupted) return r;
  }
}

std::size_t grownCapacity(std::size_t need) { return byte_growth::capacityFor(need); }

// Reads from the current offset to end of file without asking for a size, so it also serves pipes
// and stdin. Exactly max_bytes is accepted; one byte more is StreamTooLong, and what was read so
// far is dropped.
Result<std::string> readToEndFd(int fd, std::size_t max_bytes) {
  std::string out;
  char chunk[8192];
  return out_of_memory::attempt([&]() -> Result<std::string> {
    while (true) {
      auto n = posix_compat::read(fd, chunk);
      if (!n) return fail(n.error());
      if (*n == 0) {
        out.shrink_to_fit();
        // out is captured by reference, so without the explicit move the return would copy the
        // whole string.
        return std::move(out);
      }
      std::size_t total = out.size() + *n;
      // Tested before the string grows, so out never holds more than max_bytes.
      if (total > max_bytes) return fail(Error::StreamTooLong);
      if (out.capacity() < total) out.reserve(grownCapacity(total));
      out.append(chunk, *n);
    }
  });
}

// Removes sub and everything below it, trying a plain unlink first so that files and links need no
// type check. A name that is already gone counts as success at every step, which lets another
// process delete the same tree meanwhile. Each directory level keeps one descriptor open while it
// recurses, and the depth limit bounds that.
Result<void> deleteTreeAt(int dir, std::string_view sub, int depth) {
  KEL_FS_PATHZ(p, sub);
  if (::unlinkat(dir, p.c_str(), 0) == 0) return {};
  int e = errno;
  if (e == ENOENT) return {};
  // Linux answers EISDIR for a directory and POSIX names EPERM, so either may mean a directory.
  // EPERM can also be a real refusal on a file, which the open below tells apart.
  if (e != EISDIR && e != EPERM) return fail(fsError(e));
  // A directory: empty it, then remove it. Never follow a link inside it.
  if (depth > 256) return fail(Error::NameTooLong);
  // O_NOFOLLOW matters if the name has become a link since the unlink: following it would empty a
  // directory outside the tree.
  int fd = ::openat(dir, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all, so the first EPERM was the true reason and is reported instead of
    // ENOTDIR.
    return fail(fsError(e == EPERM && errno == ENOTDIR ? EPERM : errno));
  }
  Dir child(fd);
  while (true) {
    auto it = child.iterate();
    // The names are collected before anything is deleted, because removing entries during a
    // listing can make the kernel skip others.
    std::vector<std::string> names;
    while (true) {
      auto entry = it.next();
      if (!entry) return fail(entry.error());
      if (!*entry) break;
      if (!out_of_memory::attempt([&] {
        names.push_back(std::move((*entry)->name));
      })) {
        return fail(Error::OutOfMemory);
      }
    }
    // Only an empty listing ends the loop, so entries created while the previous batch was being
    // deleted are picked up by another pass.
    if (names.empty()) break;
    for (const auto& n : names) KEL_TRY_VOID(deleteTreeAt(fd, n, depth + 1));
  }
  if (::unlinkat(dir, p.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(fsError(errno));
  return {};
}

// Returns the link's text as stored, without resolving it. EINVAL is how readlinkat reports a name
// that is not a link, hence its own mapping to NotLink.
Result<std::string> readLinkAt(int dir, std::string_view sub) {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, sub);
  char buf[posix_compat::kPathMax];
  ssize_t n = ::readlinkat(dir, p.c_str(), buf, sizeof buf);
  if (n < 0) return fail(errno_error::fromErrno(errno, {{EINVAL, Error::NotLink}}, fsError(errno)));
  // readlinkat cuts a long target short without saying so; a completely filled buffer may be such
  // a cut and is refused.
  if (static_cast<std::size_t>(n) >= sizeof buf) return fail(Error::NameTooLong);
  return std::string(buf, static_cast<std::size_t>(n));
}

void requireAbsolute(std::string_view path) { KEL_ASSERT(!path.empty() && path[0] == '/'); }

}  // namespace

// ---- File ----

File& File::operator=(File&& o) noexcept {
  // Without this test a self-assignment would close the handle and then keep its number. The
  // source is set to -1 below so that one object alone closes the descriptor.
  if (this != &o) {
    close();
    handle_ = o.handle_;
    nonblocking_ = o.nonblocking_;
    o.handle_ = -1;
  }
  return *this;
}

void File::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

Result<std::size_t> File::read(std::span<char> buffer) { return posix_compat::read(handle_, buffer); }

// Fills the buffer across short reads. A count smaller than the buffer means end of file was
// reached, not an error.
Result<std::size_t> File::readAll(std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = KEL_TRY(posix_compat::read(handle_, buffer.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// One write may take only part of the bytes, for instance on a pipe, so the rest is sent again. On
// an error, some of the bytes may already have been written.
Result<void> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(posix_compat::write(handle_, bytes));
    bytes.remove_prefix(n);
  }
  return {};
}

Result<Metadata> File::stat() const {
  struct stat st = KEL_TRY(posix_compat::fstat(handle_));
  return metadataOf(st);
}

// Takes the size from fstat, so the read and write offset does not move.
Result<std::uint64_t> File::getEndPos() const {
  Metadata m = KEL_TRY(stat());
  return m.size;
}

// Cuts the file or extends it with zero bytes. The offset stays where it was, even when that is
// now past the end.
Result<void> File::setEndPos(std::uint64_t length) {
  io_ctx::ensureInit();
  while (::ftruncate(handle_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(fsError(errno));
  }
  return {};
}

Result<void> File::seekTo(std::uint64_t pos) {
  io_ctx::ensureInit();
  if (::lseek(handle_, static_cast<off_t>(pos), SEEK_SET) < 0) return fail(fsError(errno));
  return {};
}

Result<void> File::sync() { return posix_compat::fsync(handle_); }

Result<void> File::chmod(mode_t mode) { return posix_compat::fchmod(handle_, mode); }

Result<std::string> File::readToEndAlloc(std::size_t max_bytes) {
  return readToEndFd(handle_, max_bytes);
}

// Works on descriptor 0 directly, without a File around it, so stdin stays open afterwards.
Result<std::string> readStdinToEndAlloc(std::size_t max_bytes) {
  io_ctx::ensureInit();
  return readToEndFd(0, max_bytes);
}

// ---- Dir ----

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// AT_FDCWD is a negative marker and not an open descriptor, so close() with its fd_ >= 0 test has
// nothing to close here.
Dir Dir::cwd() { return Dir(AT_FDCWD); }

void Dir::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Yields one entry per call and an empty optional at the end. Entries are fetched in batches into
// buf_, and pos_ walks through them until it reaches len_, when the next batch is asked for.
Result<std::optional<DirEntry>> Dir::Iterator::next() {
  if (first_) {
    first_ = false;
    // The offset belongs to the descriptor, not to the iterator: rewinding at the first call gives
    // a full listing even after an earlier iterator ran to the end. Two iterators in use on one
    // descriptor would disturb each other.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(fsError(errno));
  }
  while (true) {
    if (pos_ >= len_) {
      long got = ::syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
      if (got < 0) return fail(fsError(errno));
      if (got == 0) return std::optional<DirEntry>();
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
    }
    auto* d = reinterpret_cast<struct dirent64*>(buf_ + pos_);
    // Records vary in length with the name, so the step is the record's own d_reclen and not the
    // size of the struct.
    pos_ += d->d_reclen;
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::unknown;
    // Some file systems report DT_UNKNOWN for every entry; the kind then stays unknown and a
    // caller that needs it has to stat the name.
    switch (d->d_type) {
      case DT_BLK: kind = Kind::block_device; break;
      case DT_CHR: kind = Kind::character_device; break;
      case DT_DIR: kind = Kind::directory; break;
      case DT_FIFO: kind = Kind::named_pipe; break;
      case DT_LNK: kind = Kind::sym_link; break;
      case DT_REG: kind = Kind::file; break;
      case DT_SOCK: kind = Kind::unix_domain_socket; break;
      default: break;
    }
    // The name is copied because d points into buf_, which the next batch overwrites.
    return out_of_memory::attempt([&]() -> Result<std::optional<DirEntry>> {
      return std::optional<DirEntry>(DirEntry{std::string(name), kind});
    });
  }
}

// O_NOFOLLOW concerns the last component only; links earlier in sub_path are still followed.
Result<Dir> Dir::openDir(std::string_view sub_path, OpenDirOptions options) const {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  int fd = KEL_TRY(posix_compat::openat(fd_, selfIfEmpty(sub_path), flags, 0));
  return Dir(fd);
}

// Opens an existing file and never creates or truncates one. The checks after the open look at the
// descriptor, so they judge the very file that was opened even if the name changes meanwhile.
Result<File> Dir::openFile(std::string_view sub_path, OpenFlags f) const {
  int flags = O_CLOEXEC;
  switch (f.mode) {
    case OpenMode::read_only: flags |= O_RDONLY; break;
    case OpenMode::write_only: flags |= O_WRONLY; break;
    case OpenMode::read_write: flags |= O_RDWR; break;
  }
  // Replaces the access mode altogether: an O_PATH descriptor names the file but cannot read or
  // write it.
  if (f.path_only) flags = O_PATH | O_CLOEXEC;
  if (!f.follow_symlinks) flags |= O_NOFOLLOW;
  if (!f.allow_ctty) flags |= O_NOCTTY;
  int fd = KEL_TRY(openBeneath(fd_, sub_path, flags, 0, f.resolve_beneath));
  File file(fd);
  // A read-only open of a directory succeeds, so the refusal has to be made here.
  if (!f.allow_directory) {
    struct stat st = KEL_TRY(posix_compat::fstat(fd));
    if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
  }
  // flock fails with EBADF on an O_PATH descriptor, so a lock request is ignored for path_only.
  if (!f.path_only) KEL_TRY_VOID(applyLock(fd, f.lock, f.lock_nonblocking));
  return file;
}

Result<File> Dir::createFile(std::string_view sub_path, CreateFlags f) const {
  // O_EXCL makes an existing name an error, including a dangling link, so a success means that
  // this call made the file. The umask still applies to f.permissions.
  const int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (f.read ? O_RDWR : O_WRONLY);
  int fd = KEL_TRY(openBeneath(fd_, sub_path, flags, f.permissions, f.resolve_beneath));
  File file(fd);
  KEL_TRY_VOID(applyLock(fd, f.lock, f.lock_nonblocking));
  return file;
}

// Follows links: the result describes the target, and a dangling link is reported as missing.
Result<Metadata> Dir::statFile(std::string_view sub_path) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, selfIfEmpty(sub_path));
  struct stat st {};
  if (::fstatat(fd_, p.c_str(), &st, 0) != 0) return fail(fsError(errno));
  return metadataOf(st);
}

// Goes through "." instead of fstat because the descriptor may be AT_FDCWD, which fstat does not
// accept.
Result<Metadata> Dir::stat() const { return statFile("."); }

// Tests existence alone; F_OK says nothing about whether the file can be read or written.
Result<void> Dir::access(std::string_view sub_path) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, selfIfEmpty(sub_path));
  if (::faccessat(fd_, p.c_str(), F_OK, 0) != 0) return fail(fsError(errno));
  return {};
}

Result<void> Dir::deleteFile(std::string_view sub_path) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, sub_path);
  if (::unlinkat(fd_, p.c_str(), 0) != 0) return fail(fsError(errno));
  return {};
}

Result<void> Dir::deleteDir(std::string_view sub_path) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, sub_path);
  if (::unlinkat(fd_, p.c_str(), AT_REMOVEDIR) != 0) return fail(fsError(errno));
  return {};
}

// Both names are relative to this directory. An existing file at the new name is replaced
// atomically, so other processes see either the old file or the new one.
Result<void> Dir::rename(std::string_view old_sub_path, std::string_view new_sub_path) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(a, old_sub_path);
  KEL_FS_PATHZ(b, new_sub_path);
  if (::renameat(fd_, a.c_str(), fd_, b.c_str()) != 0) return fail(fsError(errno));
  return {};
}

// The target is stored as given and need not exist. A relative one is later resolved from the
// directory that holds the link.
Result<void> Dir::symLink(std::string_view target, std::string_view link_name) const {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(t, target);
  KEL_FS_PATHZ(l, link_name);
  if (::symlinkat(t.c_str(), fd_, l.c_str()) != 0) return fail(fsError(errno));
  return {};
}

Result<void> Dir::chmod(mode_t mode) const { return posix_compat::fchmod(fd_, mode); }

Result<void> Dir::deleteTree(std::string_view sub_path) const {
  io_ctx::ensureInit();
  return deleteTreeAt(fd_, sub_path, 0);
}

// Returns an empty optional for a missing file, also when it vanishes between the stat and the
// read; other failures stay errors.
Result<std::optional<std::string>> Dir::readFileIfPresent(std::string_view sub_path) const {
  auto meta = statFile(sub_path);
  if (!meta) {
    if (meta.error() == Error::FileNotFound) return std::optional<std::string>{};
    return fail(meta.error());
  }
  // The limit is one byte above the size just seen: a 10-byte file may grow to 11 before the read,
  // while 12 gives StreamTooLong.
  auto text = readFileAlloc(sub_path, meta->size + 1);
  if (!text) {
    if (text.error() == Error::FileNotFound) return std::optional<std::string>{};
    return fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// The whole-file readers' open: a named pipe (or a socket) at the name is
// refused at once instead of waiting for a writer that may never come; a
// regular file, a directory's error, /proc and devices read as before.
namespace {
Result<int> openWholeFileReader(int dir, std::string_view sub_path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type can be
  // checked at all.
  const int fd = KEL_TRY(posix_compat::openat(dir, sub_path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  File file(fd);
  struct stat st = KEL_TRY(posix_compat::fstat(fd));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return fail(Error::PrivateFileNotRegular);
  // The flag has served its purpose, and the caller gets a descriptor whose reads block as usual.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(fsError(errno));
  // Hands the descriptor to the caller; without release() it would be closed along with file.
  return file.release();
}
}  // namespace

Result<std::string> Dir::readFileAlloc(std::string_view sub_path, std::size_t max_bytes) const {
  File f(KEL_TRY(openWholeFileReader(fd_, sub_path)));
  return f.readToEndAlloc(max_bytes);
}

// Lets the kernel resolve every link and "..", then reads the resulting path from the descriptor's
// /proc entry. The target must exist, and O_PATH means it need not be readable.
Result<std::string> Dir::realpath(std::string_view sub_path) const {
  int fd = KEL_TRY(posix_compat::openat(fd_, selfIfEmpty(sub_path), O_PATH | O_CLOEXEC, 0));
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  auto r = readLinkAt(AT_FDCWD, link);
  ::close(fd);
  return r;
}

// ---- directory paths ----

Result<void> requireDirectory(const Dir& dir, std::string_view sub_path) {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, selfIfEmpty(sub_path));
  struct stat st {};
  if (::fstatat(dir.fd(), p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(fsError(errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::NotDir);
  return {};
}

// Creates the missing directories of a path, working backward to a usable prefix and then forward
// again. When only "a" of "a/b/c" exists, c fails as not found, b is made, and the forward pass
// makes c. A path that is already complete costs one mkdir and one check.
Result<void> createDirPathWithPermissions(const Dir& dir, std::string_view sub_path,
                                          mode_t permissions) {
  io_ctx::ensureInit();
  if (sub_path.size() >= posix_compat::kPathMax) return fail(Error::NameTooLong);
  // End offsets of the components; a leading "/" is a root, never created.
  std::size_t ends[posix_compat::kPathMax / 2 + 1];
  std::size_t count = 0;
  for (std::size_t i = 0; i < sub_path.size();) {
    while (i < sub_path.size() && sub_path[i] == '/') ++i;
    if (i >= sub_path.size()) break;
    while (i < sub_path.size() && sub_path[i] != '/') ++i;
    // For "/a//b/" the ends are 2 and 5, giving the prefixes "/a" and "/a//b"; repeated and
    // trailing slashes add no component.
    ends[count++] = i;
  }
  // An empty path or one made of slashes alone names nothing to create.
  if (count == 0) return fail(Error::BadPathName);

  auto mkdirPrefix = [&](std::size_t k) -> Result<void> {
    PathZ p(sub_path.substr(0, ends[k]));
    if (::mkdirat(dir.fd(), p.c_str(), permissions) == 0) return {};
    return fail(fsError(errno));
  };
  // Does not follow a link at the end of the prefix, so a link there is NotDir even if it leads to
  // a directory.
  auto existingIsDir = [&](std::size_t k) -> Result<void> {
    auto r = requireDirectory(dir, sub_path.substr(0, ends[k]));
    if (!r && r.error() != Error::NotDir) return r;
    if (!r) return fail(Error::NotDir);
    return {};
  };

  // Backward: find the longest prefix that exists or can be made.
  std::size_t k = count - 1;
  while (true) {
    auto r = mkdirPrefix(k);
    if (r) break;
    if (r.error() == Error::PathAlreadyExists) {
      KEL_TRY_VOID(existingIsDir(k));
      break;
    }
    // Only a missing parent is worth a step back; a refusal or a full disk would not improve with
    // a shorter prefix.
    if (r.error() != Error::FileNotFound) return r;
    if (k == 0) return fail(Error::FileNotFound);
    --k;
  }
  // Forward: every longer prefix in turn.
  for (std::size_t j = k + 1; j < count; ++j) {
    auto r = mkdirPrefix(j);
    if (r) continue;
    if (r.error() != Error::PathAlreadyExists) return r;
    // Another process may have made this component since the backward pass; that is fine as long
    // as it is a directory.
    KEL_TRY_VOID(existingIsDir(j));
  }
  return {};
}

Result<Dir> createDirPathOpenWithOptions(const Dir& dir, std::string_view sub_path,
                                         DirPathOptions options) {
  // Opening first keeps the usual case to one call and leaves an existing directory's permissions
  // alone. Errors other than FileNotFound are returned without creating anything.
  auto first = dir.openDir(sub_path, options.open);
  if (first || first.error() != Error::FileNotFound) return first;
  KEL_TRY_VOID(createDirPathWithPermissions(dir, sub_path, options.permissions));
  return dir.openDir(sub_path, options.open);
}

// ---- absolute paths ----

Result<File> openFileAbsolute(std::string_view path, OpenFlags flags) {
  requireAbsolute(path);
  return Dir::cwd().openFile(path, flags);
}

Result<Dir> openDirAbsolute(std::string_view path, OpenDirOptions options) {
  requireAbsolute(path);
  return Dir::cwd().openDir(path, options);
}

Result<Dir> privateDirAbsolute(std::string_view path) {
  requireAbsolute(path);
  return privateDir(path);
}

// Opens or creates a directory that belongs to the effective user with mode 0700. The refusal
// argument lets the caller choose which errors stand for a wrong type and a foreign owner.
Result<Dir> privateDir(std::string_view path, PrivateDirRefusal refusal) {
  auto opened = createDirPathOpenWithOptions(Dir::cwd(), path, {.permissions = 0700, .open = {.follow_symlinks = false}});
  if (!opened) {
    // O_DIRECTORY | O_NOFOLLOW on a link or a file.
    if (opened.error() == Error::NotDir || opened.error() == Error::SymLinkLoop) return fail(refusal.not_dir);
    // Another account's directory closed to this one cannot be opened: it
    // is still another account's, which a chmod of ours cannot mend.
    struct stat st{};
    if (opened.error() == Error::AccessDenied && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid != ::geteuid()) {
      return fail(refusal.foreign);
    }
    return fail(opened.error());
  }
  Dir dir = std::move(*opened);
  const Metadata m = KEL_TRY(dir.stat());
  // Ownership is tested before the mode, so a foreign directory is refused and never changed, even
  // when running as root.
  if (m.uid != ::geteuid()) return fail(refusal.foreign);
  // An existing directory may be more open, such as 0755, and a strict umask may have narrowed a
  // new one; both end at 0700.
  if (m.permissions != 0700) KEL_TRY_VOID(dir.chmod(0700));
  return dir;
}

// Unlike privateDir, fails when the name already exists. The directory is then reopened without
// following a link and its owner checked, because the name could have changed hands since the
// mkdir.
Result<void> makePrivateDir(std::string_view path) {
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, path);
  if (::mkdir(p.c_str(), 0700) != 0) return fail(fsError(errno));
  auto dir = Dir::cwd().openDir(path, {.follow_symlinks = false});
  if (!dir) return fail(dir.error() == Error::SymLinkLoop ? Error::NotDir : dir.error());
  const Metadata m = KEL_TRY(dir->stat());
  if (m.uid != ::geteuid()) return fail(Error::AccessDenied);
  if (m.permissions != 0700) KEL_TRY_VOID(dir->chmod(0700));
  return {};
}

// Makes the last component only, and the umask may clear bits of mode.
Result<void> makeDirAbsolute(std::string_view path, mode_t mode) {
  requireAbsolute(path);
  io_ctx::ensureInit();
  KEL_FS_PATHZ(p, path);
  if (::mkdir(p.c_str(), mode) != 0) return fail(fsError(errno));
  return {};
}

Result<void> accessAbsolute(std::string_view path) {
  requireAbsolute(path);
  return Dir::cwd().access(path);
}

Result<std::string> readLinkAbsolute(std::string_view path) {
  requireAbsolute(path);
  return readLinkAt(AT_FDCWD, path);
}

Result<void> deleteFileAbsolute(std::string_view path) {
  requireAbsolute(path);
  return Dir::cwd().deleteFile(path);
}

Result<void> deleteDirAbsolute(std::string_view path) {
  requireAbsolute(path);
  return Dir::cwd().deleteDir(path);
}

Result<void> deleteTreeAbsolute(std::string_view path) {
  requireAbsolute(path);
  return Dir::cwd().deleteTree(path);
}

Result<void> renameAbsolute(std::string_view old_path, std::string_view new_path) {
  requireAbsolute(old_path);
  requireAbsolute(new_path);
  return Dir::cwd().rename(old_path, new_path);
}

// Reads to end of file into a fixed buffer and fails if the data does not fit.
Result<std::size_t> readAllFd(int fd, std::span<char> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = KEL_TRY(posix_compat::read(fd, buffer.subspan(got)));
    if (n == 0) return got;
    got += n;
  }
  // A full buffer does not show whether the file ended there, so one more byte is tried: with a
  // 10-byte buffer, 10 bytes return 10 and 11 bytes give StreamTooLong.
  char probe;
  std::size_t more = KEL_TRY(posix_compat::read(fd, std::span<char>(&probe, 1)));
  if (more != 0) return fail(Error::StreamTooLong);
  return got;
}

Result<std::size_t> readFileUnsizedAbsolute(std::string_view path, std::span<char> buffer) {
  requireAbsolute(path);
  int fd = KEL_TRY(openWholeFileReader(AT_FDCWD, path));
  // The descriptor has no owner object, so the result is kept until after the close; returning
  // early on an error here would leak it.
  auto r = readAllFd(fd, buffer);
  ::close(fd);
  return r;
}

// ---- the running executable ----

Result<std::string> selfExePath() { return readLinkAt(AT_FDCWD, "/proc/self/exe"); }

Result<std::string> selfExeDirPath() {
  std::string p = KEL_TRY(selfExePath());
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return fail(Error::Unexpected);
  // "/usr/bin/kel" becomes "/usr/bin", while "/kel" keeps its slash and becomes "/" instead of an
  // empty string.
  p.resize(slash == 0 ? 1 : slash);
  return p;
}

}  // namespace kel::fs_compat
