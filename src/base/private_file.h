// Files of this account opened by a name that another process of the
// account may have swapped: every file kel opens by name in a home, a remote
// home or the account's state directory (its documents, journals, logs,
// ledgers, pid files, locks, secrets). Another program of the account (a
// command in one of its shells, a stray script) can put a named pipe, a
// symbolic link, a directory, a hard link to some other file or a file of
// another owner at any of those names; this module is the one way to open
// them, so that none of those stalls, misleads or redirects kel:
// - nothing here waits: a named pipe at the name is refused at once (the
//   open itself does not wait for the pipe's other end);
// - a final symbolic link is never followed (SymLinkLoop);
// - anything but a regular file is refused (PrivateFileNotRegular; IsDir
//   for a directory opened for writing or replaced by a rename);
// - a file of another owner is refused (PrivateFileNotPrivate);
// - a file kel writes at a fixed name is one kel made: an existing file with
//   more than one name is never opened for writing (PrivateFileHardLinked),
//   since its other name may be any file of the account on that file system
//   and kel's bytes would land there. writeOwnedAt leaves such a name to a
//   fresh file instead: the rename gives the name a new file and the other
//   name keeps the old one untouched. A read of a hard-linked file is
//   allowed: it cannot change the other file, the file is this account's
//   own, and backups that link a home's files (snapshot tools, `cp -al`)
//   must stay readable.
//
// How callers use it, by what they do with the name:
// - read a whole file that may be absent: readOwnedAt (absent is nullopt,
//   a file past the cap is StreamTooLong, nothing is returned truncated);
// - append (a log, a journal): appendOwnedAt, or openOwnedAt with
//   O_WRONLY | O_CREAT | O_APPEND when other flags are needed;
// - replace a file's contents (a document, a pid file, a stamp):
//   writeOwnedAt, which writes a temporary file made with O_CREAT | O_EXCL
//   in the same directory and renames it over the name, so a reader sees
//   the old file or the new one and nothing is ever truncated through a
//   link. O_TRUNC is never used through this module;
// - lock: openOwnedAt with O_RDWR | O_CREAT, then the caller's flock
//   (its own deadline and retries);
// - an open none of these fits (a read-write ledger, a descriptor handed to
//   a child): openOwnedAt, then the caller's own reads and writes.
// `refusedAsForeign` tells a refusal of what lies at the name apart from a
// missing file or a failing system, so the caller can name the file and the
// thing found there.
//
// Names outside a home that kel does not own (/proc, /dev, a file the user
// names on the command line) are not opened here: they are opened by
// fs_compat, whose whole-file readers still refuse a named pipe at once.
//
// The secret-file readers on top (the push gateway's key and service-account
// files) also want an absolute path and mode exactly 0600 (no set-id or
// sticky bits), and are refused before a byte is read otherwise.
// Callable from any thread; `openOwnedAt` and `appendOwnedAt` make system
// calls only, so they also serve right after fork.
#pragma once

#include <sys/types.h>

#include <optional>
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
// but a regular file (a pipe, a socket, a device, a directory opened for
// reading), IsDir for a directory opened for writing, PrivateFileNotPrivate
// for a file of another owner, PrivateFileHardLinked for a file with more
// than one name opened for writing, else the platform's.
Result<int> openOwnedAt(int dir, const char* path, int flags, mode_t mode = 0600);

// The whole file at the name, at most max_bytes (StreamTooLong beyond, with
// nothing returned); nullopt when nothing is at the name. A hard-linked file
// is read.
Result<std::optional<std::string>> readOwnedAt(int dir, const char* path, std::size_t max_bytes);

// Opens for appending, creating the file with `mode` when absent.
Result<int> appendOwnedAt(int dir, const char* path, mode_t mode = 0600);

// Replaces the file at the name with `bytes`: a temporary file in the same
// directory made with O_CREAT | O_EXCL and `mode`, written (and synced when
// `sync`), then renamed over the name. What lies at the name is checked
// first: a pipe, a link, a directory or another owner's file is refused as
// by openOwnedAt and left as it was; a hard-linked file is replaced (its
// other name keeps the old contents). On failure the temporary file is gone
// and the name is as it was.
Result<void> writeOwnedAt(int dir, const char* path, std::string_view bytes, mode_t mode = 0600,
                          bool sync = false);

// Whether an error of this module says that the name held something other
// than a regular file of this account that kel may use (as opposed to a
// missing file or a failing system).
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
