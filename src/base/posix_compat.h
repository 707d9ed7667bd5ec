// The POSIX call layer: every operating-system call kel makes on
// descriptors, files, processes and sockets goes through one wrapper here.
// Each wrapper makes one kernel call and maps a failing errno to one named
// error of its own fixed set (anything else is Unexpected); the comment on
// each says whether EINTR is retried or reported as Interrupted. The capped
// reads repeat read(2) until their buffer fills or the input ends and hand
// back the errno of a failed read, for the caller to map as it must. EFAULT, which
// only a bug of ours can cause, ends the process where noted.
//
// Conventions:
// - A path is bytes without NUL; 4,096 bytes or more fail with NameTooLong
//   before any call. Relative paths are taken from the working directory.
// - Every wrapper leaves the descriptor it was given open; wrappers that
//   create descriptors close what they made before returning an error.
// - Deadlines are absolute monotonic milliseconds (io_ctx::MonotonicMs); a
//   bounded exchange is one poll and one transfer and returns partial counts.
// - Descriptors made here are close-on-exec.
//
// Every call is safe from any thread and keeps no state; each first ensures
// the I/O context, so SIGPIPE never ends the process (a write to a vanished
// reader fails with BrokenPipe) and blocking calls may see EINTR.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/assert.h"
#include "base/error.h"
#include "base/poll.h"

namespace kel::posix_compat {

// ---- types ----------------------------------------------------------------

// A file as the kernel's extended stat names it: dev is major << 32 | minor.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool eql(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A process as it survives pid reuse: start time in clock ticks after boot
// (field 22 of /proc/<pid>/stat) and the pid.
struct ProcessIdentity {
  std::uint64_t start = 0;
  std::int32_t pid = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// One reading of a process's stat line: start time and state letter.
struct ProcIdentity {
  std::uint64_t start = 0;
  std::uint8_t state = 0;
};

struct WaitPidResult {
  std::int32_t pid = 0;
  std::uint32_t status = 0;  // the raw wait status
};

enum class EntryKind : std::uint8_t { regular = 0, directory = 1, other = 2 };

struct Entry {
  std::uint32_t uid = 0;
  EntryKind kind = EntryKind::other;
};

// flock operations.
namespace LOCK {
inline constexpr int SH = 1;
inline constexpr int EX = 2;
inline constexpr int NB = 4;
inline constexpr int UN = 8;
}  // namespace LOCK

struct Pipe {
  int read = -1;
  int write = -1;
};

// Longest path handed to the kernel, plus its NUL.
inline constexpr std::size_t kPathMax = 4096;

// A path copied into a NUL-terminated stack buffer for a kernel call; a path
// of kPathMax bytes or more is not ok() (the caller fails NameTooLong).
class PathZ {
 public:
  explicit PathZ(std::string_view p) : ok_(p.size() < kPathMax) {
    if (ok_) {
      __builtin_memcpy(buf_, p.data(), p.size());
      buf_[p.size()] = '\0';
    }
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return buf_; }

 private:
  bool ok_;
  char buf_[kPathMax];
};

// ---- descriptor calls -----------------------------------------------------

// read(2), EINTR retried. EPERM, EACCES → AccessDenied; EIO → InputOutput;
// EBADF → NotOpenForReading; EAGAIN → WouldBlock; EISDIR → IsDir; EPIPE →
// BrokenPipe; ECONNRESET → ConnectionResetByPeer. 0 means end of input.
Result<std::size_t> read(int fd, std::span<char> buffer);

// The capped read of a descriptor: read(2) until the buffer is full or the
// input ends, EINTR retried. `count` bytes arrived before it stopped; `error`
// is the errno of a read that failed (0 when the input ended or the buffer
// filled), so each caller keeps its own answer to a failure, with or without
// what came before it.
struct Filled {
  std::size_t count = 0;
  int error = 0;
};
Filled readUpTo(int fd, std::span<char> buffer);
// The same read into a text that grows: appends to `out` until the input
// ends, a read fails or `out` holds more than `cap` bytes (cap + 1 at most:
// the one byte more proves the input longer). `count` is what it appended.
Filled readToEnd(int fd, std::string& out, std::size_t cap);

// write(2), EINTR retried, partial counts returned. EPERM, EACCES →
// AccessDenied; EIO → InputOutput; EBADF → NotOpenForWriting; EAGAIN →
// WouldBlock; EINVAL → InvalidArgument; EFBIG → FileTooBig; ENOSPC →
// NoSpaceLeft; EPIPE → BrokenPipe; EDESTADDRREQ → DestinationAddressRequired;
// ECONNRESET → ConnectionResetByPeer; EDQUOT → DiskQuota.
Result<std::size_t> write(int fd, std::string_view bytes);

// pread(2), EINTR retried. EIO → InputOutput; EBADF → NotOpenForReading;
// EAGAIN → WouldBlock; EISDIR → IsDir.
Result<std::size_t> pread(int fd, std::span<char> buffer, std::int64_t offset);

// close(2); the result is ignored.
void close(int fd);

// dup2(2); EINTR → Interrupted. EBADF → BadFileDescriptor; EMFILE →
// ProcessFdQuotaExceeded.
Result<void> dup2(int old_fd, int new_fd);

// pipe2(2). ENFILE → SystemFdQuotaExceeded; EMFILE → ProcessFdQuotaExceeded.
Result<Pipe> pipe2(int flags);
// The descriptor a parent named in a variable for this process to answer
// on (decimal, at most nine digits), when it is above the standard three,
// open write-only and a pipe, marked close-on-exec; none otherwise. A
// number left over in an environment may name any file the user opened
// there, and nothing must be written into it.
std::optional<int> inheritedPipeWriter(std::optional<std::string_view> named);

// fcntl wrappers, EINTR retried. EPERM, EACCES → AccessDenied; EIO →
// InputOutput; EBADF → BadFileDescriptor; EINVAL → InvalidArgument.
Result<void> setCloexec(int fd);
Result<int> getStatusFlags(int fd);
Result<void> setStatusFlags(int fd, int flags);

// flock(2) with LOCK:: operations; EINTR → Interrupted. EBADF →
// BadFileDescriptor; EWOULDBLOCK → WouldBlock; EINVAL → InvalidArgument.
Result<void> flock(int fd, int operation);

// fsync(2). EIO → InputOutput; EBADF → BadFileDescriptor; EINVAL →
// InvalidArgument; ENOSPC → NoSpaceLeft.
Result<void> fsync(int fd);

// fchmod(2). EPERM, EACCES → AccessDenied; EBADF → BadFileDescriptor;
// ENOTDIR → NotDir; EINVAL → InvalidArgument; EROFS → ReadOnlyFileSystem.
Result<void> fchmod(int fd, mode_t mode);

// Adds O_NONBLOCK to the status flags.
Result<void> setNonblocking(int fd);

// fcntl(F_DUPFD_CLOEXEC, 3): a close-on-exec duplicate numbered ≥ 3.
Result<int> dupCloexec(int fd);

// A descriptor numbered 0, 1 or 2 is replaced by a duplicate ≥ 3 and the old
// number closed; others come back unchanged. Failure → DescriptorDupFailed.
Result<int> normalizeOwnedFd(int fd);

// A close-on-exec pipe whose two ends are both above standard I/O, so a
// later redirection of 0, 1 or 2 cannot replace either end. If either end
// cannot be moved, both are closed: DescriptorDupFailed.
Result<Pipe> pipeAboveStdio();

// Writes one zero byte to a non-blocking wake pipe. A full pipe (a wake-up
// is already pending) and a pipe nobody reads any more both count as
// success; any other failure is a bug and ends the process.
void wakeNonblockingPipe(int fd);

// The bound of the descriptor scan: the RLIMIT_NOFILE hard limit when it is
// 1..65,536, 65,536 when larger or unlimited, 4,096 when unreadable.
int fdScanMax();

// How many peers that have not earned a place a server takes at once: a
// quarter of the soft descriptor limit, within [at_least, at_most] (at_most
// when the limit is unlimited or unreadable), so that the peers it serves
// and its own files always find a descriptor.
std::size_t peerBound(std::size_t at_least, std::size_t at_most);

// Closes every descriptor from 3 upward except those in `keep` (at most six),
// however high it is numbered: close_range where the kernel has it, else a
// walk of /proc/self/fd, else a scan up to fdScanMax(). Standard input,
// output and error are never touched. Safe between fork and exec (no
// allocation).
void closeInheritedFdsExcept(std::span<const int> keep);

// ---- process calls --------------------------------------------------------

// fork(2): 0 in the child. EAGAIN, ENOMEM → SystemResources.
Result<pid_t> fork();

// waitpid(2), EINTR retried. ECHILD (no such child of ours) → ChildMissing;
// any other failure gives { pid 0, status 0 }, as a WNOHANG wait on a child
// that has not changed state does.
Result<WaitPidResult> waitpid(pid_t pid, int flags);

// Field 22 (start time) of a /proc/<pid>/stat text; the command name before
// the last ')' may hold spaces and parentheses. Absent when malformed.
std::optional<std::uint64_t> procStartTime(std::string_view stat_text);

std::uint32_t getuid();
std::uint32_t geteuid();

// ---- file calls -----------------------------------------------------------

// openat(2), EINTR retried. EPERM, EACCES → AccessDenied; ENOENT →
// FileNotFound; EAGAIN → WouldBlock; ENOMEM → SystemResources; EBUSY, ENODEV
// → DeviceBusy; EEXIST → PathAlreadyExists; ENOTDIR → NotDir; EISDIR → IsDir;
// EINVAL → BadPathName; ENFILE → SystemFdQuotaExceeded; EMFILE →
// ProcessFdQuotaExceeded; ETXTBSY → FileBusy; ENOSPC → NoSpaceLeft; ELOOP →
// SymLinkLoop; EOVERFLOW → FileTooBig; EFAULT ends the process. O_CLOEXEC is
// the caller's to pass.
Result<int> openat(int dir_fd, std::string_view path, int flags, mode_t mode);
Result<int> open(std::string_view path, int flags, mode_t mode);

// unlink(2). EPERM, EACCES → AccessDenied; ENOENT → FileNotFound; EIO →
// InputOutput; EBUSY → FileBusy; ENOTDIR → NotDir; EISDIR → IsDir; EROFS →
// ReadOnlyFileSystem; ENAMETOOLONG → NameTooLong; ELOOP → SymLinkLoop.
Result<void> unlink(std::string_view path);

// link(2). EPERM, EACCES → AccessDenied; ENOENT → FileNotFound; EEXIST →
// PathAlreadyExists; EXDEV → RenameAcrossMountPoints; ENOTDIR → NotDir;
// ENOSPC → NoSpaceLeft; EROFS → ReadOnlyFileSystem; EMLINK →
// LinkQuotaExceeded; ELOOP → SymLinkLoop.
Result<void> link(std::string_view existing, std::string_view new_path);

// renameat2(RENAME_NOREPLACE); never falls back to a plain rename. EPERM,
// EACCES → AccessDenied; ENOENT → FileNotFound; EBUSY → FileBusy; EEXIST →
// PathAlreadyExists; EXDEV → RenameAcrossMountPoints; ENOTDIR → NotDir;
// EISDIR → IsDir; EINVAL, ENOSYS, EOPNOTSUPP → RenameNoReplaceUnsupported;
// ENOSPC → NoSpaceLeft; EROFS → ReadOnlyFileSystem; ELOOP → SymLinkLoop.
Result<void> renameNoReplace(std::string_view old_path, std::string_view new_path);
// rename(2): the same mapping; EINVAL → InvalidArgument.
Result<void> rename(std::string_view old_path, std::string_view new_path);

// statx following links, inode only; EINTR retried. ENOENT → FileNotFound;
// ENOMEM → SystemResources; EACCES → AccessDenied; ENOTDIR → NotDir;
// ENAMETOOLONG → NameTooLong; ELOOP → SymLinkLoop; no inode → Unexpected.
Result<FileIdentity> fileIdentity(std::string_view path);
// The same for an open descriptor (AT_EMPTY_PATH); EBADF → BadFileDescriptor.
Result<FileIdentity> descriptorIdentity(int fd);

// statx without following links, type and owner; EINTR retried. ENOENT →
// FileNotFound; ENOMEM → SystemResources; EACCES → AccessDenied; ENOTDIR →
// NotDir; an answer without type or owner → Unexpected.
Result<Entry> lstatEntry(std::string_view path);

// fstat(2). EBADF → BadFileDescriptor; ENOMEM → SystemResources; EACCES →
// AccessDenied.
Result<struct stat> fstat(int fd);

// ---- socket calls ---------------------------------------------------------

// accept4 without the peer address, flags as given (SOCK_CLOEXEC,
// SOCK_NONBLOCK); EINTR retried. EPERM → BlockedByFirewall; EBADF →
// BadFileDescriptor; EAGAIN → WouldBlock; ENOMEM, ENOBUFS → SystemResources;
// ENFILE → SystemFdQuotaExceeded; EMFILE → ProcessFdQuotaExceeded; EPROTO →
// ProtocolFailure; ENOTSOCK → FileDescriptorNotASocket; EOPNOTSUPP →
// OperationNotSupported; ECONNABORTED → ConnectionAborted.
Result<int> accept(int sock, int flags);

// bind(2). EPERM, EACCES → AccessDenied; EBADF → BadFileDescriptor; ENOMEM
// → SystemResources; EINVAL → InvalidArgument; ENOTSOCK →
// FileDescriptorNotASocket; EAFNOSUPPORT → AddressFamilyNotSupported;
// EADDRINUSE → AddressInUse; EADDRNOTAVAIL → AddressNotAvailable.
Result<void> bind(int sock, const sockaddr* address, socklen_t length);

// bind(2) of a socket whose name is made private: the socket's own mode is
// set to 0600 on its descriptor first, and Linux makes the socket file at
// the name with that mode (less the umask), so the file never exists with
// any other mode and nothing is ever changed through the name afterwards (a
// link put at the name between a bind and a chmod would have its target's
// mode changed). Thread-safe: the process umask is never touched. Errors as
// bind, and fchmod's.
Result<void> bindPrivate(int sock, const sockaddr* address, socklen_t length);

// shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR. EBADF → BadFileDescriptor;
// EINVAL → InvalidArgument; ENOTCONN → SocketNotConnected; ENOTSOCK →
// FileDescriptorNotASocket.
Result<void> shutdown(int fd, int how);

// The mapping of a getsockopt/setsockopt result shared by every socket
// option read of the system (the ssh code wraps it too). rc other than −1,
// or errno 0, is success; EPERM, EACCES → AccessDenied; ESRCH, ENODATA,
// ENOTCONN → SocketNotConnected; EBADF → BadFileDescriptor; ENOMEM, ENOBUFS
// → SystemResources; EINVAL → InvalidArgument; EPIPE → BrokenPipe; ENOTSOCK
// → FileDescriptorNotASocket; ENOPROTOOPT → OptionUnsupported; ECONNRESET →
// ConnectionResetByPeer; EFAULT ends the process; others Unexpected.
Result<void> socketOptionsCheck(int rc);

// SO_RCVTIMEO / SO_SNDTIMEO from milliseconds.
Result<void> setSocketTimeout(int sock, int option, std::uint32_t timeout_ms);
Result<void> setReadTimeout(int sock, std::uint32_t timeout_ms);
Result<void> setWriteTimeout(int sock, std::uint32_t timeout_ms);

// The peer's pid from SO_PEERCRED. pid 0 (a peer in a pid namespace where it
// has no number here) → PeerForeignNamespace; a negative pid, or the option
// failing with InvalidArgument or SocketNotConnected →
// PeerIdentityUnavailable; other option errors as mapped.
Result<pid_t> peerPid(int sock);
Result<std::uint32_t> peerUid(int sock);

// ---- readiness and deadline I/O ------------------------------------------

// Monotonic milliseconds, the same reading as io_ctx::MonotonicMs::now().
std::int64_t monotonicMs();

// One poll of one descriptor bounded by the deadline: an already passed
// deadline is Timeout; ready → true; timed out or interrupted → false; any
// other poll error → Unexpected. It does not loop.
Result<bool> pollUntil(int fd, short events, std::int64_t deadline_ms);

// One receive (MSG_DONTWAIT) after waiting for readiness until the deadline;
// a count ≥ 0 is returned unchanged (0: the peer closed). A passed deadline
// is Timeout, even with data waiting. ECONNRESET → ConnectionResetByPeer;
// others Unexpected. The buffer must not be empty.
Result<std::size_t> recvUntil(int fd, std::span<char> buffer, std::int64_t deadline_ms);

// One send (MSG_DONTWAIT | MSG_NOSIGNAL) likewise. EPIPE → BrokenPipe;
// ECONNRESET → ConnectionResetByPeer; others Unexpected.
Result<std::size_t> sendUntil(int fd, std::string_view bytes, std::int64_t deadline_ms);

// A poll set over caller-provided arrays remembering one key per entry.
template <class Key>
class ActivePolls {
 public:
  struct Ready {
    Key key;
    int fd;
    short revents;
  };

  ActivePolls(std::span<pollfd> fds, std::span<Key> keys) : fds_(fds), keys_(keys) {}

  void init() { len_ = 0; }
  std::size_t size() const { return len_; }
  // Appends an entry; the arrays must have room (a bug otherwise).
  void add(int fd, short events, Key key) {
    KEL_ASSERT(len_ < fds_.size() && len_ < keys_.size());
    fds_[len_] = {fd, events, 0};
    keys_[len_] = key;
    ++len_;
  }
  Result<std::size_t> wait(int timeout_ms) {
    cursor_ = 0;
    return poll::once(fds_.first(len_), timeout_ms);
  }
  // The next entry with returned events, in order.
  std::optional<Ready> next() {
    while (cursor_ < len_) {
      std::size_t i = cursor_++;
      if (fds_[i].revents != 0) return Ready{keys_[i], fds_[i].fd, fds_[i].revents};
    }
    return std::nullopt;
  }
  // Removes the last entry; only while more than `retained` are present.
  std::pair<Key, int> pop(std::size_t retained) {
    KEL_ASSERT(len_ > retained);
    --len_;
    return {keys_[len_], fds_[len_].fd};
  }

 private:
  std::span<pollfd> fds_;
  std::span<Key> keys_;
  std::size_t len_ = 0;
  std::size_t cursor_ = 0;
};

// ---- socket peer proof ----------------------------------------------------
//
// Binds the process at the other end of a connected Unix stream socket to a
// ProcessIdentity (pid and start time) with the strongest evidence the
// kernel offers, so that verify() can later tell whether the very same
// process is still there: the pidfd the kernel hands out for the peer
// (SO_PEERPIDFD), else a pidfd opened by pid, else /proc alone. A proof owns
// the descriptor inside its evidence, never the socket it was opened on. One
// thread uses a proof at a time; every call is short and non-blocking.
//
// Errors of open, check and verify: BadFileDescriptor, PeerForeignNamespace
// (the peer has no pid here), PeerIdentityChanged (not, or no longer, the
// proven process), PeerIdentityUnavailable (gone, exiting, unreadable, or
// the socket not connected), PeerSocketAttestationDenied, Unexpected.

// Reads "/proc/<pid>/fdinfo"-style small files: whole into `buffer`, a file
// that fills it or any failure is PeerIdentityUnavailable.
Result<std::size_t> readProcFile(std::string_view path, std::span<char> buffer);

// The "Pid:" line of a pidfd's fdinfo text; absent when missing or not a
// number.
std::optional<std::int32_t> procPid(std::string_view fdinfo_text);

// The kernel operations a peer proof is built from.
struct LinuxPeerProbe {
  // SO_PEERPIDFD. AccessDenied → PeerSocketAttestationDenied; InvalidArgument,
  // SocketNotConnected, a short reply or a negative descriptor →
  // PeerIdentityUnavailable; OptionUnsupported → PeerIdentityUnsupported.
  static Result<int> peerPidfd(int sock);
  // The pid a pidfd names, from its fdinfo (0 → PeerForeignNamespace,
  // negative → PeerIdentityUnavailable).
  static Result<pid_t> pidfdPid(int pidfd);
  // SO_PEERCRED's pid (0 → PeerForeignNamespace, any failure →
  // PeerIdentityUnavailable).
  static Result<pid_t> credentialPid(int sock);
  // pidfd_open(pid, 0); none when pidfds are unavailable (EPERM, ENODEV,
  // ENOSYS); ESRCH, EINVAL → PeerIdentityUnavailable.
  static Result<std::optional<int>> openPidfd(pid_t pid);
  // False once the process exited (the pidfd polls readable).
  static Result<bool> pidfdAlive(int pidfd);
  static void closePidfd(int pidfd);
  // One reading of /proc/<pid>/stat.
  static Result<ProcIdentity> process(pid_t pid);
};

template <class Probe>
class LinuxPeerProof {
 public:
  enum class Handle : std::uint8_t { socket_attested = 0, numeric_pidfd = 1, proc_only = 2 };

  static Result<LinuxPeerProof> open(int sock) {
    auto pidfd = Probe::peerPidfd(sock);
    if (!pidfd) {
      if (pidfd.error() != Error::PeerIdentityUnsupported) return fail(pidfd.error());
      return openFallback(sock);
    }
    LinuxPeerProof proof(Handle::socket_attested, *pidfd);
    pid_t pid = KEL_TRY(Probe::pidfdPid(*pidfd));
    pid_t cred = KEL_TRY(Probe::credentialPid(sock));
    if (cred != pid) return fail(Error::PeerIdentityChanged);
    if (!KEL_TRY(Probe::pidfdAlive(*pidfd))) return fail(Error::PeerIdentityUnavailable);
    ProcIdentity p = KEL_TRY(Probe::process(pid));
    proof.identity_ = {p.start, pid};
    KEL_TRY_VOID(proof.check());
    return proof;
  }

  LinuxPeerProof(LinuxPeerProof&& o) noexcept
      : identity_(o.identity_), handle_(o.handle_), fd_(o.fd_) {
    o.fd_ = -1;
  }
  LinuxPeerProof& operator=(LinuxPeerProof&& o) noexcept {
    if (this != &o) {
      release();
      identity_ = o.identity_;
      handle_ = o.handle_;
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~LinuxPeerProof() { release(); }

  const ProcessIdentity& identity() const { return identity_; }
  Handle handle() const { return handle_; }

  // The proven process is still alive and still the one proven.
  Result<void> check() const {
    ProcIdentity p = KEL_TRY(Probe::process(identity_.pid));
    if (p.start != identity_.start || p.state == 'X' || p.state == 'Z') {
      return fail(Error::PeerIdentityUnavailable);
    }
    if (handle_ != Handle::proc_only && !KEL_TRY(Probe::pidfdAlive(fd_))) {
      return fail(Error::PeerIdentityUnavailable);
    }
    return {};
  }
  Result<void> verify() const { return check(); }

 private:
  LinuxPeerProof(Handle handle, int fd) : handle_(handle), fd_(fd) {}

  static Result<LinuxPeerProof> openFallback(int sock) {
    pid_t pid = KEL_TRY(Probe::credentialPid(sock));
    auto fd = KEL_TRY(Probe::openPidfd(pid));
    LinuxPeerProof proof(fd ? Handle::numeric_pidfd : Handle::proc_only, fd.value_or(-1));
    ProcIdentity p = KEL_TRY(Probe::process(pid));
    proof.identity_ = {p.start, pid};
    KEL_TRY_VOID(proof.check());
    return proof;
  }

  void release() {
    if (fd_ >= 0) Probe::closePidfd(fd_);
    fd_ = -1;
  }

  ProcessIdentity identity_{};
  Handle handle_ = Handle::proc_only;
  int fd_ = -1;
};

// The peer's identity at this moment (a proof opened and released).
Result<ProcessIdentity> peerProcess(int sock);
Result<ProcessIdentity> linuxPeerProcess(int sock);

}  // namespace kel::posix_compat
