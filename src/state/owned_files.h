// The files of a home that kel reads and writes by a fixed name (pid
// records, cursors, journals, locks, sidecars), opened the one safe way:
// never waiting on a named pipe another process put at the name, never
// following a final symbolic link, and only ever a regular file of this
// account. A reader gets the bytes, "absent", or the refusal; a writer at a
// fixed name makes a fresh file and renames it into place, never writing
// through what lay at the name (one road: writeReplacing for bytes in hand,
// beginReplacing and commitReplacing for a file written through its
// descriptor). The opens themselves are base/private_file's;
// what this module adds to them is the refusal: each refusal for what lay
// at the name is returned as a name_refusal::Refusal (the error and the
// path), which the callers carry up to the one place that tells it (the
// verb's sentence, the daemon's reply or its FATAL line), so it is told once
// and never kept aside for a later step to find. Called by the state,
// daemon and session host code on any thread; system calls only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/private_file.h"
#include "base/name_refusal.h"

namespace kel::owned_files {

using name_refusal::Refused;
using name_refusal::Refusal;

// Opens `path` for reading (O_RDONLY plus `extra` flags, e.g. O_RDWR for a
// lock taken on a file that must already exist). Errors of
// private_file::openOwnedAt: FileNotFound, SymLinkLoop,
// PrivateFileNotRegular, PrivateFileNotPrivate, ...
Refused<int> openRead(std::string_view path, int extra = 0);

// openRead() as a file object.
Refused<fs_compat::File> openForReading(std::string_view path);

// The whole file, at most `max_bytes` (StreamTooLong beyond); none when
// nothing is at the name.
Refused<std::optional<std::string>> readIfPresent(std::string_view path, std::size_t max_bytes);

// The whole file, however long (a journal its writer bounds); none when
// absent.
Refused<std::optional<std::string>> readWholeIfPresent(std::string_view path);

// The whole file, at most `max_bytes`; FileNotFound when absent.
Refused<std::string> readAlloc(std::string_view path, std::size_t max_bytes);

// The whole file into the caller's buffer (fs_compat::readAllFd: a file
// longer than the buffer is StreamTooLong); FileNotFound when absent.
Refused<std::size_t> readInto(std::string_view path, std::span<char> buffer);

// Begins replacing the file at `path` with one written through a
// descriptor (private_file::Replacement: a temporary at a fresh name beside
// it, renamed over the name by commitReplacing). What lies at the name is
// checked as by writeReplacing.
Refused<private_file::Replacement> beginReplacing(std::string_view path, mode_t mode = 0600,
                                                  private_file::LeftBehind left = nullptr);

// Renames the written file over `path` (synced first when `durable`).
Refused<void> commitReplacing(std::string_view path, private_file::Replacement& replacement, bool durable = false);

// Gives the file being written the second name `other` before it is
// committed (private_file::Replacement::linkOver); a refusal names `other`.
Refused<void> linkReplacing(std::string_view other, private_file::Replacement& replacement);

// Opens, creating it when absent, a lock or journal file kept open for
// reading and writing (never truncated).
Refused<int> openOrCreate(std::string_view path, int flags = O_RDWR, mode_t mode = 0600);

// Writes `bytes` as the whole new content of `path` by a fresh file renamed
// over the name (private_file::writeOwnedAt): a pipe, a link, a directory or
// another owner's file at the name is refused and left as it was.
Refused<void> writeReplacing(std::string_view path, std::string_view bytes, bool durable = false,
                            mode_t mode = 0600);

// Opens (making it, and any missing parent, when absent) a directory of the
// home that kel writes or sweeps below by name: fs_compat::privateDir, so a
// link or anything but a directory at the name is refused (NotDir), as is
// another account's directory (PrivateFileNotPrivate), and the mode is set
// on the handle. A refusal names the directory (name_refusal::atDirectory);
// what is written below goes through the handle returned, never the name.
Refused<fs_compat::Dir> openPrivateDir(std::string_view path);

// writeReplacing for the file `name` of the directory `dir` opened by
// openPrivateDir at `dir_path` (the path only names a refusal).
Refused<void> writeReplacingIn(const fs_compat::Dir& dir, std::string_view dir_path, std::string_view name,
                               std::string_view bytes, bool durable = false, mode_t mode = 0600);

// The sentence a refusal carries: "<path> is not a regular file of this
// account that kel may use (<Error>): move it aside, then retry", or empty
// for an error that says nothing of what lies at the name (a missing file,
// a failing system).
std::string foreignNote(std::string_view path, Error e);

}  // namespace kel::owned_files
