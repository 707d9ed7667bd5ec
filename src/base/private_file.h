// Files of this account opened by a name that another process of the
// account may have swapped: a log, a ledger, a secret. `openOwnedAt` is the
// one open for them: it never blocks on a named pipe planted at the name,
// never follows a final symbolic link, and hands back only a regular file
// owned by the effective user. The secret-file readers on top of it (the
// push gateway's key and service-account files) also want an absolute path
// and mode exactly 0600 (no set-id or sticky bits), and are refused before
// a byte is read otherwise. Callable from any thread; `openOwnedAt` makes
// system calls only, so it also serves right after fork.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::private_file {

// Opens `path` (relative to `dir`: a directory's descriptor, or AT_FDCWD)
// with `flags`, an access mode with any of O_CREAT, O_EXCL and O_APPEND
// (never O_TRUNC: it would act before the check), close-on-exec and without
// becoming a controlling terminal. The open does not wait for a pipe's
// other end; the descriptor returned is back in blocking mode. Errors:
// SymLinkLoop for a final symbolic link, PrivateFileNotRegular for anything
// but a regular file (a pipe, a socket, a device, a directory),
// PrivateFileNotPrivate for a file of another owner, else the platform's.
Result<int> openOwnedAt(int dir, const char* path, int flags, mode_t mode = 0600);

// Whether an error of openOwnedAt says that the name held something other
// than a regular file of this account (as opposed to a missing file or a
// failing system).
bool refusedAsForeign(Error e);

// Errors besides the platform's: PrivateFilePathNotAbsolute,
// PrivateFileNotRegular, PrivateFileNotPrivate (wrong mode or another owner).
Result<fs_compat::File> open(std::string_view path);

// open(), then the whole file, at most max_bytes (StreamTooLong beyond).
Result<std::string> readAlloc(std::string_view path, std::size_t max_bytes);

// open(), then the whole file into the caller's buffer; a file larger than
// the buffer is StreamTooLong. Returns the count.
Result<std::size_t> read(std::string_view path, std::span<char> buffer);

}  // namespace kel::private_file
