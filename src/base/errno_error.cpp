/*
 * Translates errno values into named errors through constant tables, one for each family of system
 * calls. A lookup goes from the family to its table through table(), then scans the rows for the
 * number and falls back to Unexpected. The overload with overrides scans the caller's rows first
 * and then runs the plain lookup. The same number may mean different errors in different families,
 * so choosing the right family matters as much as passing the right number. The code comes in as
 * an argument and errno itself is never read here, so a caller can save it before cleanup calls
 * overwrite it.
 */
#include "base/errno_error.h"

#include <cerrno>

namespace kel::errno_error {
namespace {

// One line of a family's table. Rows are written with the errno constants, not with numbers,
// because the numbers behind the names differ between platforms.
struct Row {
  // The lookup key. It should appear once in a table: the scan stops at the first match, so a
  // second row with the same number would have no effect.
  int code;
  // Several codes may share one error, and the original number can't be recovered from it
  // afterwards.
  Error error;
};

// Covers path calls as a group, so some rows can come only from certain members: EXDEV from rename
// or link, EMLINK from link, mkdir or rename, ENOTEMPTY from removing or replacing a directory.
// EBUSY and ETXTBSY are merged into FileBusy, and EFBIG and EOVERFLOW into FileTooBig. EINTR has
// no row, so an interrupted call that isn't retried before the lookup comes out as Unexpected.
constexpr Row kOpen[] = {
    {ENOENT, Error::FileNotFound},
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {EEXIST, Error::PathAlreadyExists},
    {ENOTDIR, Error::NotDir},
    {EISDIR, Error::IsDir},
    {ENAMETOOLONG, Error::NameTooLong},
    {ELOOP, Error::SymLinkLoop},
    {EMFILE, Error::ProcessFdQuotaExceeded},
    {ENFILE, Error::SystemFdQuotaExceeded},
    {ENOMEM, Error::SystemResources},
    {ENOSPC, Error::NoSpaceLeft},
    {EDQUOT, Error::DiskQuota},
    {EROFS, Error::ReadOnlyFileSystem},
    {EBUSY, Error::FileBusy},
    {ETXTBSY, Error::FileBusy},
    {EAGAIN, Error::WouldBlock},
    {EIO, Error::InputOutput},
    {EXDEV, Error::RenameAcrossMountPoints},
    {EMLINK, Error::LinkQuotaExceeded},
    {ENOTEMPTY, Error::DirNotEmpty},
    {EBADF, Error::BadFileDescriptor},
    {EINVAL, Error::InvalidArgument},
    {EFBIG, Error::FileTooBig},
    {EOVERFLOW, Error::FileTooBig},
};

// EBADF becomes NotOpenForReading because read reports it both for a closed descriptor and for one
// opened only for writing. EINVAL has no row here, unlike in the write table, so it gives
// Unexpected. EAGAIN means that a non-blocking descriptor has no data yet; end of file is a zero
// return and not an error, so it never reaches this table.
constexpr Row kRead[] = {
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {EIO, Error::InputOutput},
    {EBADF, Error::NotOpenForReading},
    {EAGAIN, Error::WouldBlock},
    {ENOMEM, Error::SystemResources},
    {ENOBUFS, Error::SystemResources},
    {EISDIR, Error::IsDir},
    {ECONNRESET, Error::ConnectionResetByPeer},
    {ENOTCONN, Error::SocketNotConnected},
    {ETIMEDOUT, Error::ConnectionTimedOut},
    {EPIPE, Error::BrokenPipe},
    {ESRCH, Error::ProcessNotFound},  // a pidfd whose process is gone
};

// The counterpart of the read table, with EBADF as NotOpenForWriting and rows for full disks,
// quotas and oversized messages. EPIPE is seen only where SIGPIPE is ignored, blocked, handled or
// suppressed for the call; by default the signal ends the process before any error can be looked
// up. ENXIO shares InputOutput with EIO. ENOTCONN and ETIMEDOUT are listed for reading but not
// here, so from a write they are Unexpected.
constexpr Row kWrite[] = {
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {ESRCH, Error::ProcessNotFound},
    {EIO, Error::InputOutput},
    {ENXIO, Error::InputOutput},
    {EBADF, Error::NotOpenForWriting},
    {EAGAIN, Error::WouldBlock},
    {EINVAL, Error::InvalidArgument},
    {EFBIG, Error::FileTooBig},
    {ENOSPC, Error::NoSpaceLeft},
    {EDQUOT, Error::DiskQuota},
    {EPIPE, Error::BrokenPipe},
    {EMSGSIZE, Error::MessageTooLarge},
    {ECONNRESET, Error::ConnectionResetByPeer},
    {ENOMEM, Error::SystemResources},
    {ENOBUFS, Error::SystemResources},
};

// For a Unix socket, ENOENT means that the path is missing, while ECONNREFUSED means that it
// exists but nobody is listening. EAGAIN and EINPROGRESS both become WouldBlock, though they
// differ: after EINPROGRESS the connection is under way and its outcome is collected later,
// whereas EAGAIN on a Unix socket means that no connection was begun. A caller that must tell them
// apart needs the number or an override. Rows such as EADDRINUSE and EROFS are there for bind.
constexpr Row kConnect[] = {
    {ECONNREFUSED, Error::ConnectionRefused},
    {ENOENT, Error::FileNotFound},
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {EAGAIN, Error::WouldBlock},
    {EINPROGRESS, Error::WouldBlock},
    {ECONNRESET, Error::ConnectionResetByPeer},
    {ETIMEDOUT, Error::ConnectionTimedOut},
    {EADDRINUSE, Error::AddressInUse},
    {EADDRNOTAVAIL, Error::AddressNotAvailable},
    {ENETUNREACH, Error::NetworkUnreachable},
    {EHOSTUNREACH, Error::NetworkUnreachable},
    {ENOTDIR, Error::NotDir},
    {ENAMETOOLONG, Error::NameTooLong},
    {ELOOP, Error::SymLinkLoop},
    {EROFS, Error::ReadOnlyFileSystem},
    {ENOMEM, Error::SystemResources},
    {ENOBUFS, Error::SystemResources},
};

// Creating a socket has two separate descriptor limits: EMFILE is this process's own, ENFILE the
// whole system's. Closing descriptors here can cure only the first with certainty, which is why
// they keep different names.
constexpr Row kSocket[] = {
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {ENOMEM, Error::SystemResources},
    {ENOBUFS, Error::SystemResources},
    {ENFILE, Error::SystemFdQuotaExceeded},
    {EMFILE, Error::ProcessFdQuotaExceeded},
    {EAFNOSUPPORT, Error::AddressFamilyNotSupported},
    {EPROTONOSUPPORT, Error::ProtocolNotSupported},
};

// ECONNABORTED concerns one client that left before it was accepted; the listening socket stays
// usable. With EMFILE or ENFILE the waiting connection can remain in the queue, so a
// level-triggered poll may report the listener ready again at once. EACCES has no row, and EPERM
// doesn't follow the AccessDenied rule of the other socket tables.
constexpr Row kAccept[] = {
    {EAGAIN, Error::WouldBlock},
    {ENOMEM, Error::SystemResources},
    {ENOBUFS, Error::SystemResources},
    {ENFILE, Error::SystemFdQuotaExceeded},
    {EMFILE, Error::ProcessFdQuotaExceeded},
    {ECONNABORTED, Error::ConnectionAborted},
    {EPROTO, Error::ProtocolFailure},
    {EPERM, Error::BlockedByFirewall},  // the kernel's word for a filtered connection
    {ENOTSOCK, Error::FileDescriptorNotASocket},
    {EOPNOTSUPP, Error::OperationNotSupported},
};

// Some numbers are named more coarsely here than for paths: ELOOP and EIO both become FileSystem,
// while the open table says SymLinkLoop and InputOutput. ENOENT can also mean that the interpreter
// named by a script or a binary is missing though the program file itself exists. E2BIG, an
// argument list and environment too large for the system, counts as SystemResources. EINVAL joins
// ENOEXEC as InvalidExe and is not InvalidArgument.
constexpr Row kExec[] = {
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
    {ENOENT, Error::FileNotFound},
    {ENOTDIR, Error::NotDir},
    {ENAMETOOLONG, Error::NameTooLong},
    {ENOEXEC, Error::InvalidExe},
    {EINVAL, Error::InvalidExe},
    {ETXTBSY, Error::FileBusy},
    {EMFILE, Error::ProcessFdQuotaExceeded},
    {ENFILE, Error::SystemFdQuotaExceeded},
    {EIO, Error::FileSystem},
    {ELOOP, Error::FileSystem},
    {E2BIG, Error::SystemResources},
    {ENOMEM, Error::SystemResources},
    {EISDIR, Error::IsDir},
};

// EAGAIN means a lack of resources here, not a descriptor that isn't ready, so it becomes
// SystemResources and not WouldBlock; code that retries on WouldBlock won't be drawn into a loop
// by it. ECHILD, the answer when the process waited for isn't a child of the caller, becomes
// ChildNotOwned.
constexpr Row kProcess[] = {
    {EPERM, Error::PermissionDenied},
    {ESRCH, Error::ProcessNotFound},
    {ECHILD, Error::ChildNotOwned},
    {EINVAL, Error::InvalidArgument},
    {EAGAIN, Error::SystemResources},
    {ENOMEM, Error::SystemResources},
};

// The only table with a row for EINTR: a signal ending a wait is an ordinary event, and the caller
// can recognize it as Interrupted and work out its remaining time. A timeout is a zero return from
// poll, not an errno, so it has no row.
constexpr Row kPoll[] = {
    {EINTR, Error::Interrupted},
    {EAGAIN, Error::SystemResources},
    {ENOMEM, Error::SystemResources},
    {EINVAL, Error::InvalidArgument},
};

// ENOMEM is OutOfMemory here, while the other families that list it say SystemResources. EAGAIN,
// which mmap gives when too much memory is locked, shares that name.
constexpr Row kMemory[] = {
    {ENOMEM, Error::OutOfMemory},
    {EAGAIN, Error::OutOfMemory},
    {EINVAL, Error::InvalidArgument},
    {EACCES, Error::AccessDenied},
    {EPERM, Error::AccessDenied},
};

// Returns a view of a constant array with static storage, so nothing is copied and the span stays
// valid for the whole run. A new family needs its enumerator, its table and a case here.
std::span<const Row> table(Family f) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // family added without a table.
  switch (f) {
    case Family::open: return kOpen;
    case Family::read: return kRead;
    case Family::write: return kWrite;
    case Family::connect: return kConnect;
    case Family::socket: return kSocket;
    case Family::accept: return kAccept;
    case Family::exec: return kExec;
    case Family::process: return kProcess;
    case Family::poll: return kPoll;
    case Family::memory: return kMemory;
  }
  // Reached only for a value that is no enumerator, for example one cast from a number. The empty
  // span then makes the lookup end in Unexpected.
  return {};
}

}  // namespace

// A linear scan is enough for tables this short, on a path taken only after a call has failed. The
// family decides the meaning: EPERM gives AccessDenied for open, PermissionDenied for process and
// BlockedByFirewall for accept.
Error fromErrno(Family family, int code) {
  for (const Row& r : table(family)) {
    if (r.code == code) return r.error;
  }
  // Also the result for code 0, since errno constants are positive and no row matches it. A caller
  // that passes a cleared errno therefore still gets an error and never a success.
  return Error::Unexpected;
}

// The overrides are only read during the call, so a temporary array on the caller's side is
// enough. An empty span behaves exactly like the two-argument form.
Error fromErrno(Family family, int code, std::span<const Override> overrides) {
  for (const Override& o : overrides) {
    // The first match wins, here as in the family tables. With an override from ENOENT to
    // SessionAbsent, ENOENT on connect gives SessionAbsent, while ECONNREFUSED passes through to
    // the table and gives ConnectionRefused.
    if (o.code == code) return o.error;
  }
  return fromErrno(family, code);
}

}  // namespace kel::errno_error
