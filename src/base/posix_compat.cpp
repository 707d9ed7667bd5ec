/*
 * Wraps Linux descriptor, process, file and socket calls so that failures come back as Result
 * errors rather than through errno. The usual path is to call io_ctx::ensureInit(), make the
 * system call, repeat it on EINTR where an interruption should stay hidden, and translate errno
 * with mapErrno() and a table meant for that call. The deadline helpers at the end combine
 * poll::once() with absolute times from monotonicMs(), so one deadline can cover several calls.
 * Other helpers keep owned descriptors off 0 to 2 and close inherited ones before an exec. No
 * mutable state is kept here.
 */
#include "base/posix_compat.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/io_ctx.h"

namespace kel::posix_compat {
namespace {

using Map = std::initializer_list<std::pair<int, Error>>;

// The first matching pair wins, and a code the table lacks becomes Unexpected, so each table names
// only what its callers can act on. A table written inline in the call lives until the end of that
// full expression, which is long enough because nothing here keeps the list.
Error mapErrno(int e, Map map) {
  for (const auto& [code, err] : map) {
    if (code == e) return err;
  }
  return Error::Unexpected;
}

// Declares `var` in the caller's scope and returns from the caller when the path doesn't fit, so
// it works only as a statement of its own in a function returning a Result. The closing semicolon
// is left to the place of use.
#define KEL_PATHZ(var, path)                             \
  PathZ var(path);                                       \
  if (!var.ok()) return fail(Error::NameTooLong)

constexpr Map kFcntlMap = {{EPERM, Error::AccessDenied},
                           {EACCES, Error::AccessDenied},
                           {EIO, Error::InputOutput},
                           {EBADF, Error::BadFileDescriptor},
                           {EINVAL, Error::InvalidArgument}};

// Hands back the command's own value: the flags for F_GETFL, the new descriptor for
// F_DUPFD_CLOEXEC. Setters drop it.
Result<int> fcntlRetry(int fd, int cmd, long arg) {
  io_ctx::ensureInit();
  while (true) {
    int rc = ::fcntl(fd, cmd, arg);
    if (rc >= 0) return rc;
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, kFcntlMap));
  }
}

// Shared by rename() and renameat2(). EINVAL is left out on purpose of the table because the two
// read it differently, and each handles it before looking here.
constexpr Map kRenameMap = {{EPERM, Error::AccessDenied},
                            {EACCES, Error::AccessDenied},
                            {ENOENT, Error::FileNotFound},
                            {EBUSY, Error::FileBusy},
                            {EEXIST, Error::PathAlreadyExists},
                            {EXDEV, Error::RenameAcrossMountPoints},
                            {ENOTDIR, Error::NotDir},
                            {EISDIR, Error::IsDir},
                            {ENOSPC, Error::NoSpaceLeft},
                            {EROFS, Error::ReadOnlyFileSystem},
                            {ELOOP, Error::SymLinkLoop}};

// Goes through syscall(2) rather than a libc wrapper. `unsupported` is the error the caller wants
// when the kernel or the filesystem doesn't know the flags.
Result<void> renameat2(std::string_view old_path, std::string_view new_path, unsigned flags,
                       Error unsupported) {
  io_ctx::ensureInit();
  KEL_PATHZ(a, old_path);
  KEL_PATHZ(b, new_path);
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) == 0) return {};
  int e = errno;
  // A filesystem that lacks a flag answers EINVAL and a kernel without the call answers ENOSYS, so
  // both mean the same to the caller, who may then choose another way.
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) return fail(unsupported);
  return fail(mapErrno(e, kRenameMap));
}

// Packs the device into one number, major in the high half and minor in the low half, so that no
// two devices collide: 8:1 becomes 0x800000001. An inode number is unique only within its device,
// hence the pair.
FileIdentity identityOf(const struct statx& sx) {
  return {(static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino};
}

Result<FileIdentity> statxIdentity(int dir, const char* path, int flags) {
  io_ctx::ensureInit();
  struct statx sx {};
  while (::statx(dir, path, flags, STATX_INO, &sx) != 0) {
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, {{ENOENT, Error::FileNotFound},
                                 {ENOMEM, Error::SystemResources},
                                 {EACCES, Error::AccessDenied},
                                 {ENOTDIR, Error::NotDir},
                                 {ENAMETOOLONG, Error::NameTooLong},
                                 {ELOOP, Error::SymLinkLoop},
                                 {EBADF, Error::BadFileDescriptor}}));
  }
  // statx may succeed without filling a requested field. Without this check a zero inode could
  // pass for a real identity, and two different files would compare equal.
  if (!(sx.stx_mask & STATX_INO)) return fail(Error::Unexpected);
  return identityOf(sx);
}

// Expects a positive remainder, as both callers check first. A wait longer than INT_MAX ms (about
// 24 days) is cut short, which is harmless because the deadline is looked at again after the poll.
int clampTimeout(std::int64_t remaining) {
  return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

// Waits for `events` on fd until the deadline; false when the deadline
// passed first. Interrupted polls and spurious wake-ups loop.
Result<bool> awaitReady(int fd, short events, std::int64_t deadline_ms) {
  while (true) {
    // Computed anew each turn from the absolute deadline, so a stream of interruptions can't
    // stretch the wait.
    std::int64_t remaining = deadline_ms - monotonicMs();
    if (remaining <= 0) return false;
    pollfd p{fd, events, 0};
    auto r = poll::once(std::span<pollfd>(&p, 1), clampTimeout(remaining));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(Error::Unexpected);
    }
    // Any reported event counts, including POLLERR and POLLHUP, which poll reports unasked. The
    // recv or send that follows then picks up the actual error or end of stream.
    if (*r > 0) return true;
  }
}

}  // namespace

// ---- descriptor calls ----

Filled readUpTo(int fd, std::span<char> buffer) {
  io_ctx::ensureInit();
  Filled got;
  // A read from a pipe or socket may return less than asked, so the loop goes on until the buffer
  // is full, the input ends or an error occurs. Bytes read before an error stay counted: 100 bytes
  // followed by EIO give count 100 and error EIO.
  while (got.count < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got.count, buffer.size() - got.count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.error = errno;
      break;
    }
    // End of input is not an error: the caller sees it as a count below the buffer's size with no
    // error recorded.
    if (n == 0) break;
    got.count += static_cast<std::size_t>(n);
  }
  return got;
}

// Appends to `out` and reads at most one byte past `cap`, so the caller can tell a text of exactly
// `cap` bytes from a longer one by checking whether out.size() exceeds cap. What `out` held on
// entry counts toward the cap, while got.count covers just the new bytes.
Filled readToEnd(int fd, std::string& out, std::size_t cap) {
  io_ctx::ensureInit();
  Filled got;
  char chunk[4096];
  while (out.size() <= cap) {
    // With cap 10 and 4 bytes already in `out`, this asks for 7: six up to the cap and one to
    // reveal the excess.
    const std::size_t want = std::min(sizeof chunk, cap + 1 - out.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      got.error = errno;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    got.count += static_cast<std::size_t>(n);
  }
  return got;
}

// One successful read, which may be short. A result of 0 for a non-empty buffer means end of
// input, while a nonblocking descriptor with nothing to read gives WouldBlock.
Result<std::size_t> read(int fd, std::span<char> buffer) {
  io_ctx::ensureInit();
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                                 {EACCES, Error::AccessDenied},
                                 {EIO, Error::InputOutput},
                                 {EBADF, Error::NotOpenForReading},
                                 {EAGAIN, Error::WouldBlock},
                                 {EISDIR, Error::IsDir},
                                 {EPIPE, Error::BrokenPipe},
                                 {ECONNRESET, Error::ConnectionResetByPeer}}));
  }
}

// May write fewer bytes than given, and the caller has to send the rest. BrokenPipe is seen here
// only where SIGPIPE doesn't end the process first.
Result<std::size_t> write(int fd, std::string_view bytes) {
  io_ctx::ensureInit();
  while (true) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                                 {EACCES, Error::AccessDenied},
                                 {EIO, Error::InputOutput},
                                 {EBADF, Error::NotOpenForWriting},
                                 {EAGAIN, Error::WouldBlock},
                                 {EINVAL, Error::InvalidArgument},
                                 {EFBIG, Error::FileTooBig},
                                 {ENOSPC, Error::NoSpaceLeft},
                                 {EPIPE, Error::BrokenPipe},
                                 {EDESTADDRREQ, Error::DestinationAddressRequired},
                                 {ECONNRESET, Error::ConnectionResetByPeer},
                                 {EDQUOT, Error::DiskQuota}}));
  }
}

// Reads at an explicit offset and leaves the descriptor's own file position alone, so users of a
// shared descriptor don't disturb each other.
Result<std::size_t> pread(int fd, std::span<char> buffer, std::int64_t offset) {
  io_ctx::ensureInit();
  while (true) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, {{EIO, Error::InputOutput},
                                 {EBADF, Error::NotOpenForReading},
                                 {EAGAIN, Error::WouldBlock},
                                 {EISDIR, Error::IsDir}}));
  }
}

// The result is dropped and the call is not repeated on EINTR: Linux releases the number anyway,
// and a second close could hit a descriptor another thread has just been given.
void close(int fd) { ::close(fd); }

// An interruption is reported, not retried. The new descriptor doesn't inherit close-on-exec,
// which is what lets it survive an exec; when both numbers are equal, nothing changes, the flag
// included.
Result<void> dup2(int old_fd, int new_fd) {
  io_ctx::ensureInit();
  if (::dup2(old_fd, new_fd) >= 0) return {};
  return fail(mapErrno(errno, {{EINTR, Error::Interrupted},
                               {EBADF, Error::BadFileDescriptor},
                               {EMFILE, Error::ProcessFdQuotaExceeded}}));
}

// Turns a decimal descriptor number handed over as text into a descriptor, but only if it really
// is the write end of a pipe. Each doubt gives nullopt and leaves the descriptor untouched.
std::optional<int> inheritedPipeWriter(std::optional<std::string_view> named) {
  // Nine digits at most keep the sum below within an int: 999999999 is less than INT_MAX, whereas
  // ten digits could overflow.
  if (!named || named->empty() || named->size() > 9) return std::nullopt;
  int fd = 0;
  for (char c : *named) {
    if (c < '0' || c > '9') return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  // 0 to 2 are the standard streams and are never taken for the pipe, even if one of them happens
  // to be a pipe.
  if (fd < 3) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  // F_GETFL also fails on a number that isn't open, so this one test covers a stale number as well
  // as a wrong access mode.
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

Result<Pipe> pipe2(int flags) {
  io_ctx::ensureInit();
  int fds[2];
  if (::pipe2(fds, flags) != 0) {
    return fail(mapErrno(errno, {{ENFILE, Error::SystemFdQuotaExceeded},
                                 {EMFILE, Error::ProcessFdQuotaExceeded}}));
  }
  return Pipe{fds[0], fds[1]};
}

// F_SETFD replaces the whole set of descriptor flags, and close-on-exec is the only one Linux
// defines, so there is nothing to read and merge first.
Result<void> setCloexec(int fd) {
  KEL_TRY(fcntlRetry(fd, F_SETFD, FD_CLOEXEC));
  return {};
}

Result<int> getStatusFlags(int fd) { return fcntlRetry(fd, F_GETFL, 0); }

// Replaces the status flags as a whole. To add one flag, read the old ones first, as
// setNonblocking() does.
Result<void> setStatusFlags(int fd, int flags) {
  KEL_TRY(fcntlRetry(fd, F_SETFL, flags));
  return {};
}

// With LOCK_NB a lock held elsewhere comes back as WouldBlock. Without it the call can sleep, and
// a signal ends it as Interrupted so that the caller decides whether to go on waiting.
Result<void> flock(int fd, int operation) {
  io_ctx::ensureInit();
  if (::flock(fd, operation) == 0) return {};
  return fail(mapErrno(errno, {{EINTR, Error::Interrupted},
                               {EBADF, Error::BadFileDescriptor},
                               {EWOULDBLOCK, Error::WouldBlock},
                               {EINVAL, Error::InvalidArgument}}));
}

Result<void> fsync(int fd) {
  io_ctx::ensureInit();
  if (::fsync(fd) == 0) return {};
  return fail(mapErrno(errno, {{EIO, Error::InputOutput},
                               {EBADF, Error::BadFileDescriptor},
                               {EINVAL, Error::InvalidArgument},
                               {ENOSPC, Error::NoSpaceLeft}}));
}

Result<void> fchmod(int fd, mode_t mode) {
  io_ctx::ensureInit();
  if (::fchmod(fd, mode) == 0) return {};
  return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                               {EACCES, Error::AccessDenied},
                               {EBADF, Error::BadFileDescriptor},
                               {ENOTDIR, Error::NotDir},
                               {EINVAL, Error::InvalidArgument},
                               {EROFS, Error::ReadOnlyFileSystem}}));
}

// Keeps the flags already set, such as O_APPEND. They belong to the open file description, so
// duplicates of this descriptor become nonblocking too.
Result<void> setNonblocking(int fd) {
  int flags = KEL_TRY(getStatusFlags(fd));
  return setStatusFlags(fd, flags | O_NONBLOCK);
}

// The 3 is the lowest number the kernel may pick, which keeps the copy clear of the standard
// streams.
Result<int> dupCloexec(int fd) { return fcntlRetry(fd, F_DUPFD_CLOEXEC, 3); }

// Moves an owned descriptor out of 0 to 2, where it would be mistaken for a standard stream. On
// success the caller owns the returned number and must forget the old one; on failure the old one
// is still open and still the caller's. Negative values pass through unchanged.
Result<int> normalizeOwnedFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  auto dup = dupCloexec(fd);
  if (!dup) return fail(Error::DescriptorDupFailed);
  ::close(fd);
  return *dup;
}

// A process started with its standard streams closed could get 0 and 1 from pipe2; here they would
// end up at, say, 3 and 4. On failure neither end stays open.
Result<Pipe> pipeAboveStdio() {
  Pipe p = KEL_TRY(pipe2(O_CLOEXEC));
  auto r = normalizeOwnedFd(p.read);
  if (!r) {
    ::close(p.read);
    ::close(p.write);
    return fail(Error::DescriptorDupFailed);
  }
  // Stored before the write end is moved, so that the cleanup below closes the read end's new
  // number and not the old one, which is already closed.
  p.read = *r;
  auto w = normalizeOwnedFd(p.write);
  if (!w) {
    ::close(p.read);
    ::close(p.write);
    return fail(Error::DescriptorDupFailed);
  }
  p.write = *w;
  return p;
}

// `fd` has to be nonblocking, or a full pipe would put the waker to sleep. The byte's value
// carries nothing; its arrival is the signal.
void wakeNonblockingPipe(int fd) {
  static constexpr char kZero[1] = {0};
  auto r = write(fd, std::string_view(kZero, 1));
  if (r) return;
  // Full pipe: a wake-up is pending anyway. Broken pipe: nobody is left to
  // wake. Anything else means the descriptor is not what we made.
  KEL_ASSERT(r.error() == Error::WouldBlock || r.error() == Error::BrokenPipe);
}

// Upper bound for the last-resort scan. It uses the hard limit because a descriptor may have been
// opened before the soft limit was lowered, and it stops at 65536 so that a huge limit doesn't
// turn into millions of close calls.
int fdScanMax() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 4096;
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 65536) return 65536;
  return static_cast<int>(rl.rlim_max);
}

// Takes a quarter of the soft descriptor limit, held within the two bounds: with bounds 16 and
// 512, a limit of 1024 gives 256 and a limit of 40 gives 16. An unknown or unlimited value gives
// at_most. at_least must not exceed at_most, as std::clamp requires.
std::size_t peerBound(std::size_t at_least, std::size_t at_most) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return at_most;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 4), at_least, at_most);
}

// Closes each descriptor from 3 up that isn't in `keep`, trying three ways from the fastest to the
// crudest. It uses stack memory only. At most six entries are accepted, counting those below 3,
// which are then dropped because the standard streams are never touched.
void closeInheritedFdsExcept(std::span<const int> keep) {
  KEL_ASSERT(keep.size() <= 6);
  int sorted[6];
  std::size_t n = 0;
  for (int fd : keep) {
    if (fd >= 3) sorted[n++] = fd;
  }
  for (std::size_t i = 1; i < n; ++i) {  // insertion sort of at most six
    for (std::size_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
  }

  // close_range over the gaps between the kept descriptors: nothing numbered
  // above any limit survives.
  bool ranged = true;
  // `from` is the first number not dealt with yet. Keeping 7 and 4 closes 3 to 3, then 5 to 6,
  // then 8 and up.
  unsigned from = 3;
  for (std::size_t i = 0; i < n && ranged; ++i) {
    auto k = static_cast<unsigned>(sorted[i]);
    // The test skips empty gaps, as between neighbours 4 and 5, and also lets a number listed
    // twice pass without harm.
    if (k > from && ::syscall(SYS_close_range, from, k - 1, 0u) != 0) ranged = false;
    from = k + 1;
  }
  // A failure at any gap falls through to the slower ways, which start over from 3; gaps already
  // closed simply no longer show up.
  if (ranged && ::syscall(SYS_close_range, from, ~0u, 0u) == 0) return;

  auto kept = [&](int fd) {
    for (std::size_t i = 0; i < n; ++i) {
      if (sorted[i] == fd) return true;
    }
    return false;
  };

  // Without close_range: walk /proc/self/fd with getdents64 into a stack
  // buffer (no allocation, so this is safe between fork and exec). Closing
  // while listing can skip entries, so repeat until a pass closes nothing.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    bool closed_any = true;
    while (closed_any) {
      closed_any = false;
      ::lseek(dir, 0, SEEK_SET);
      alignas(8) char buf[4096];
      while (true) {
        long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (got <= 0) break;
        for (long off = 0; off < got;) {
          auto* d = reinterpret_cast<struct dirent64*>(buf + off);
          // Records vary in length, so the next one is found by the length stored in this one.
          off += d->d_reclen;
          int fd = 0;
          const char* name = d->d_name;
          auto [p, ec] = std::from_chars(name, name + std::strlen(name), fd);
          // Passes over names that aren't plain numbers, namely the "." and ".." entries.
          if (ec != std::errc() || *p != '\0') continue;
          // The listing's own descriptor shows up in the listing. Closing it would cut the walk
          // short, so it is spared here and closed after the last pass.
          if (fd < 3 || fd == dir || kept(fd)) continue;
          ::close(fd);
          closed_any = true;
        }
      }
    }
    ::close(dir);
    return;
  }

  // Last resort: the bounded scan.
  int bound = fdScanMax();
  // Numbers that aren't open merely make close fail, which is ignored.
  for (int fd = 3; fd < bound; ++fd) {
    if (!kept(fd)) ::close(fd);
  }
}

// ---- process calls ----

Result<pid_t> fork() {
  // Done before the fork, so the child starts with it already behind it. The result is 0 in the
  // child and the child's pid in the parent.
  io_ctx::ensureInit();
  pid_t pid = ::fork();
  if (pid >= 0) return pid;
  return fail(mapErrno(errno, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}));
}

// A pid of 0 in the result means that WNOHANG was given and no child has changed state yet. The
// status is the raw wait status, to be read with the W* macros.
Result<WaitPidResult> waitpid(pid_t pid, int flags) {
  io_ctx::ensureInit();
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, flags);
    if (got >= 0) return WaitPidResult{got, static_cast<std::uint32_t>(status)};
    if (errno == EINTR) continue;
    if (errno == ECHILD) return fail(Error::ChildMissing);
    return WaitPidResult{0, 0};
  }
}

// Takes the text of /proc/<pid>/stat and returns field 22, the start time in clock ticks since
// boot. Together with the pid it tells a process from a later one that got the same number.
std::optional<std::uint64_t> procStartTime(std::string_view text) {
  // The command name may itself contain spaces and parentheses, as in "7 (a) b) S 1", so only the
  // last ')' marks its end. Splitting from the front would shift the later fields.
  auto close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close_paren + 1);
  int field = 2;  // the command name is field 2
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    // Counted after a field is found, so the first one behind the name, the state letter, is field
    // 3.
    ++field;
    if (field == 22) {
      std::string_view f = rest.substr(start, i - start);
      // The stat text ends in a newline; it belongs to no field.
      while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.remove_suffix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      // The field must be digits through to its end. A sign, trailing characters or a value beyond
      // 64 bits gives nullopt rather than a partial number.
      if (ec != std::errc() || p != f.data() + f.size() || f.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::uint32_t getuid() { return ::getuid(); }
std::uint32_t geteuid() { return ::geteuid(); }

// ---- file calls ----

Result<int> openat(int dir_fd, std::string_view path, int flags, mode_t mode) {
  io_ctx::ensureInit();
  KEL_PATHZ(p, path);
  while (true) {
    int fd = ::openat(dir_fd, p.c_str(), flags, mode);
    if (fd >= 0) return fd;
    int e = errno;
    if (e == EINTR) continue;
    // The path is a copy built just above, so a bad address could only mean a broken program, not
    // a bad argument.
    KEL_ASSERT(e != EFAULT);
    return fail(mapErrno(e, {{EPERM, Error::AccessDenied},
                             {EACCES, Error::AccessDenied},
                             {ENOENT, Error::FileNotFound},
                             {EAGAIN, Error::WouldBlock},
                             {ENOMEM, Error::SystemResources},
                             {EBUSY, Error::DeviceBusy},
                             {ENODEV, Error::DeviceBusy},
                             {EEXIST, Error::PathAlreadyExists},
                             {ENOTDIR, Error::NotDir},
                             {EISDIR, Error::IsDir},
                             {EINVAL, Error::BadPathName},
                             {ENFILE, Error::SystemFdQuotaExceeded},
                             {EMFILE, Error::ProcessFdQuotaExceeded},
                             {ETXTBSY, Error::FileBusy},
                             {ENOSPC, Error::NoSpaceLeft},
                             {ELOOP, Error::SymLinkLoop},
                             {EOVERFLOW, Error::FileTooBig}}));
  }
}

Result<int> open(std::string_view path, int flags, mode_t mode) {
  return openat(AT_FDCWD, path, flags, mode);
}

// Removes the name only: descriptors already open on the file keep working. A symbolic link is
// itself removed, not its target.
Result<void> unlink(std::string_view path) {
  io_ctx::ensureInit();
  KEL_PATHZ(p, path);
  if (::unlink(p.c_str()) == 0) return {};
  return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                               {EACCES, Error::AccessDenied},
                               {ENOENT, Error::FileNotFound},
                               {EIO, Error::InputOutput},
                               {EBUSY, Error::FileBusy},
                               {ENOTDIR, Error::NotDir},
                               {EISDIR, Error::IsDir},
                               {EROFS, Error::ReadOnlyFileSystem},
                               {ENAMETOOLONG, Error::NameTooLong},
                               {ELOOP, Error::SymLinkLoop}}));
}

// Fails with PathAlreadyExists if the new name is taken, so of several processes linking to one
// name exactly one succeeds. Both paths must be on the same mount.
Result<void> link(std::string_view existing, std::string_view new_path) {
  io_ctx::ensureInit();
  KEL_PATHZ(a, existing);
  KEL_PATHZ(b, new_path);
  if (::link(a.c_str(), b.c_str()) == 0) return {};
  return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                               {EACCES, Error::AccessDenied},
                               {ENOENT, Error::FileNotFound},
                               {EEXIST, Error::PathAlreadyExists},
                               {EXDEV, Error::RenameAcrossMountPoints},
                               {ENOTDIR, Error::NotDir},
                               {ENOSPC, Error::NoSpaceLeft},
                               {EROFS, Error::ReadOnlyFileSystem},
                               {EMLINK, Error::LinkQuotaExceeded},
                               {ELOOP, Error::SymLinkLoop}}));
}

// The kernel checks for an existing target and renames in one step. Looking first and renaming
// afterwards would leave a gap in which another process could create the target.
Result<void> renameNoReplace(std::string_view old_path, std::string_view new_path) {
  return renameat2(old_path, new_path, RENAME_NOREPLACE, Error::RenameNoReplaceUnsupported);
}

// Replaces an existing target atomically, so other processes see either the old file or the new
// one.
Result<void> rename(std::string_view old_path, std::string_view new_path) {
  io_ctx::ensureInit();
  KEL_PATHZ(a, old_path);
  KEL_PATHZ(b, new_path);
  if (::rename(a.c_str(), b.c_str()) == 0) return {};
  // Here EINVAL speaks of the arguments, such as moving a directory into itself, because no flags
  // are involved.
  if (errno == EINVAL) return fail(Error::InvalidArgument);
  return fail(mapErrno(errno, kRenameMap));
}

// Follows symbolic links: a link and its target give the same identity.
Result<FileIdentity> fileIdentity(std::string_view path) {
  KEL_PATHZ(p, path);
  return statxIdentity(AT_FDCWD, p.c_str(), 0);
}

// An empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. Comparing the
// result with fileIdentity() shows whether a path still names the open file.
Result<FileIdentity> descriptorIdentity(int fd) { return statxIdentity(fd, "", AT_EMPTY_PATH); }

// Looks at the entry itself without following a final symbolic link, so a link to a directory
// comes back as `other` and not as `directory`.
Result<Entry> lstatEntry(std::string_view path) {
  io_ctx::ensureInit();
  KEL_PATHZ(p, path);
  struct statx sx {};
  while (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID, &sx) != 0) {
    if (errno == EINTR) continue;
    return fail(mapErrno(errno, {{ENOENT, Error::FileNotFound},
                                 {ENOMEM, Error::SystemResources},
                                 {EACCES, Error::AccessDenied},
                                 {ENOTDIR, Error::NotDir}}));
  }
  // Both fields must really have been filled in, otherwise a missing owner would read as uid 0.
  if ((sx.stx_mask & (STATX_TYPE | STATX_UID)) != (STATX_TYPE | STATX_UID)) {
    return fail(Error::Unexpected);
  }
  EntryKind kind = S_ISREG(sx.stx_mode)   ? EntryKind::regular
                   : S_ISDIR(sx.stx_mode) ? EntryKind::directory
                                          : EntryKind::other;
  return Entry{sx.stx_uid, kind};
}

Result<struct stat> fstat(int fd) {
  io_ctx::ensureInit();
  struct stat st {};
  if (::fstat(fd, &st) == 0) return st;
  return fail(mapErrno(errno, {{EBADF, Error::BadFileDescriptor},
                               {ENOMEM, Error::SystemResources},
                               {EACCES, Error::AccessDenied}}));
}

// ---- socket calls ----

Result<int> accept(int sock, int flags) {
  io_ctx::ensureInit();
  while (true) {
    // The flags apply to the new socket, which inherits neither O_NONBLOCK nor close-on-exec from
    // the listener on Linux.
    int fd = ::accept4(sock, nullptr, nullptr, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // WouldBlock means that no connection is waiting on a nonblocking listener. ConnectionAborted
    // concerns a single connection that went away before it was taken; the listener itself goes on
    // working.
    return fail(mapErrno(errno, {{EPERM, Error::BlockedByFirewall},
                                 {EBADF, Error::BadFileDescriptor},
                                 {EAGAIN, Error::WouldBlock},
                                 {ENOMEM, Error::SystemResources},
                                 {ENOBUFS, Error::SystemResources},
                                 {ENFILE, Error::SystemFdQuotaExceeded},
                                 {EMFILE, Error::ProcessFdQuotaExceeded},
                                 {EPROTO, Error::ProtocolFailure},
                                 {ENOTSOCK, Error::FileDescriptorNotASocket},
                                 {EOPNOTSUPP, Error::OperationNotSupported},
                                 {ECONNABORTED, Error::ConnectionAborted}}));
  }
}

Result<void> bind(int sock, const sockaddr* address, socklen_t length) {
  io_ctx::ensureInit();
  if (::bind(sock, address, length) == 0) return {};
  return fail(mapErrno(errno, {{EPERM, Error::AccessDenied},
                               {EACCES, Error::AccessDenied},
                               {EBADF, Error::BadFileDescriptor},
                               {ENOMEM, Error::SystemResources},
                               {EINVAL, Error::InvalidArgument},
                               {ENOTSOCK, Error::FileDescriptorNotASocket},
                               {EAFNOSUPPORT, Error::AddressFamilyNotSupported},
                               {EADDRINUSE, Error::AddressInUse},
                               {EADDRNOTAVAIL, Error::AddressNotAvailable}}));
}

// For a Unix socket, Linux gives the file created by bind the mode of the socket's own inode, less
// the umask. Setting the mode first means the file never exists with wider access, which a chmod
// after bind couldn't offer.
Result<void> bindPrivate(int sock, const sockaddr* address, socklen_t length) {
  KEL_TRY_VOID(posix_compat::fchmod(sock, 0600));
  return posix_compat::bind(sock, address, length);
}

Result<void> shutdown(int fd, int how) {
  io_ctx::ensureInit();
  if (::shutdown(fd, how) == 0) return {};
  return fail(mapErrno(errno, {{EBADF, Error::BadFileDescriptor},
                               {EINVAL, Error::InvalidArgument},
                               {ENOTCONN, Error::SocketNotConnected},
                               {ENOTSOCK, Error::FileDescriptorNotASocket}}));
}

// Has to run right after the socket option call, since it reads errno. `rc` is that call's result,
// and anything but -1 counts as success.
Result<void> socketOptionsCheck(int rc) {
  if (rc != -1) return {};
  int e = errno;
  if (e == 0) return {};
  KEL_ASSERT(e != EFAULT);
  return fail(mapErrno(e, {{EPERM, Error::AccessDenied},
                           {EACCES, Error::AccessDenied},
                           {ESRCH, Error::SocketNotConnected},
                           {ENODATA, Error::SocketNotConnected},
                           {ENOTCONN, Error::SocketNotConnected},
                           {EBADF, Error::BadFileDescriptor},
                           {ENOMEM, Error::SystemResources},
                           {ENOBUFS, Error::SystemResources},
                           {EINVAL, Error::InvalidArgument},
                           {EPIPE, Error::BrokenPipe},
                           {ENOTSOCK, Error::FileDescriptorNotASocket},
                           {ENOPROTOOPT, Error::OptionUnsupported},
                           {ECONNRESET, Error::ConnectionResetByPeer}}));
}

// A timeout of 0 means no timeout at all to the kernel, not an immediate return.
Result<void> setSocketTimeout(int sock, int option, std::uint32_t timeout_ms) {
  io_ctx::ensureInit();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  // The remainder goes into microseconds: 2500 ms becomes 2 s and 500000 us, which keeps tv_usec
  // below one million as the kernel demands.
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  return socketOptionsCheck(::setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv));
}

Result<void> setReadTimeout(int sock, std::uint32_t timeout_ms) {
  return setSocketTimeout(sock, SO_RCVTIMEO, timeout_ms);
}

Result<void> setWriteTimeout(int sock, std::uint32_t timeout_ms) {
  return setSocketTimeout(sock, SO_SNDTIMEO, timeout_ms);
}

namespace {
// For a Unix socket the kernel recorded these credentials when the connection was made, so they
// name the process that connected, even if it has since handed the socket to another.
Result<ucred> peerCred(int sock) {
  io_ctx::ensureInit();
  ucred cred{};
  socklen_t len = sizeof cred;
  errno = 0;
  auto r = socketOptionsCheck(::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len));
  if (!r) {
    // Both errors say that the socket has no peer to tell about, so they are joined into one;
    // others pass through as they are.
    if (r.error() == Error::InvalidArgument || r.error() == Error::SocketNotConnected) {
      return fail(Error::PeerIdentityUnavailable);
    }
    return fail(r.error());
  }
  return cred;
}
}  // namespace

Result<pid_t> peerPid(int sock) {
  ucred cred = KEL_TRY(peerCred(sock));
  if (cred.pid > 0) return cred.pid;
  // The kernel reports pid 0 when the peer lives in a pid namespace not visible from here. It gets
  // its own error so that 0 is never used as a process number.
  if (cred.pid == 0) return fail(Error::PeerForeignNamespace);
  return fail(Error::PeerIdentityUnavailable);
}

// Doesn't look at the pid, so it also answers for a peer whose pid can't be seen from here.
Result<std::uint32_t> peerUid(int sock) {
  ucred cred = KEL_TRY(peerCred(sock));
  return static_cast<std::uint32_t>(cred.uid);
}

// ---- readiness and deadline I/O ----

std::int64_t monotonicMs() { return io_ctx::MonotonicMs::now().value(); }

// One poll, no loop. False means that nothing is ready yet, be it through an interruption or the
// end of the wait, and the caller may look at other things before calling again; once the deadline
// has passed, that next call reports Timeout.
Result<bool> pollUntil(int fd, short events, std::int64_t deadline_ms) {
  std::int64_t remaining = deadline_ms - monotonicMs();
  if (remaining <= 0) return fail(Error::Timeout);
  pollfd p{fd, events, 0};
  auto r = poll::once(std::span<pollfd>(&p, 1), clampTimeout(remaining));
  if (!r) {
    if (r.error() == Error::Interrupted) return false;
    return fail(Error::Unexpected);
  }
  return *r > 0;
}

// Returns whatever the first successful recv delivers, at most the buffer's size. On a stream
// socket 0 means that the peer has finished sending. A deadline already past gives Timeout even if
// bytes are waiting.
Result<std::size_t> recvUntil(int fd, std::span<char> buffer, std::int64_t deadline_ms) {
  // An empty buffer would make recv return 0, which the caller would take for the end of the
  // stream.
  KEL_ASSERT(!buffer.empty());
  while (true) {
    if (!KEL_TRY(awaitReady(fd, POLLIN, deadline_ms))) return fail(Error::Timeout);
    // Readiness may be gone by now, for instance when another reader took the bytes. MSG_DONTWAIT
    // turns that into EAGAIN and another wait instead of a block past the deadline.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) return fail(Error::ConnectionResetByPeer);
    return fail(Error::Unexpected);
  }
}

// May send only part of the bytes. A caller with more to send calls again with the rest and the
// same deadline, which then bounds the whole transfer.
Result<std::size_t> sendUntil(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  KEL_ASSERT(!bytes.empty());
  while (true) {
    if (!KEL_TRY(awaitReady(fd, POLLOUT, deadline_ms))) return fail(Error::Timeout);
    // MSG_NOSIGNAL turns a vanished peer into EPIPE here, where the default SIGPIPE would end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EPIPE) return fail(Error::BrokenPipe);
    if (errno == ECONNRESET) return fail(Error::ConnectionResetByPeer);
    return fail(Error::Unexpected);
  }
}

}  // namespace kel::posix_compat
