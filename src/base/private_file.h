// Which call serves which kind of name in a home (or in the account's
// state), so that what another process puts at the name never redirects
// kel:
// - a private directory: its row in base/home_dirs gives its name and mode,
//   and fs_compat::privateDir makes and opens it, setting the mode on the
//   handle it opened, never through the name; every start checks the rows
//   (cfg::initCfg), so what lies at one is refused naming it before
//   anything is written through it;
// - a private file: this module, relative to a directory descriptor or by
//   a path where no refusal need be told to the user; state/owned_files,
//   the same opens by path for the files whose refusal a verb names (it
//   notes what lay at the name and adds nothing else);
// - a socket's name a listener binds, replacing a stale socket of its own:
//   socket_name::refuseForeign first (only a socket of this account is
//   kel's to replace), then posix_compat::bindPrivate, which sets the mode
//   at the bind;
// - a temporary file: writeOwnedAt or Replacement below, which make it at a
//   fresh `.kel-tmp-<hex>` name beside the name it replaces, rename it over
//   that name and tell one they cannot remove to the writer's LeftBehind,
//   so a reader never meets a half-written file; a scratch directory (an
//   executable's hand-off copy) goes in the home's "tmp" row;
// - a name kel does not own (/proc, /dev, a file the user names on the
//   command line, which may be a link kel follows on purpose) and an
//   exclusive create: fs_compat, whose whole-file readers still refuse a
//   named pipe at once.
//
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
// - replace a file's contents (a document, a pid file, a stamp, a journal
//   rewritten whole): writeOwnedAt for bytes in hand, Replacement for a
//   file written through its descriptor. Both are one road with one rule:
//   what lies at the name is checked first (a pipe, a link, a directory or
//   another owner's file is refused and left as it was; a hard-linked file
//   is replaced, its other name keeping the old contents), a temporary file
//   is made beside it at a fresh name (random, O_CREAT | O_EXCL, another
//   fresh name when one is taken: nothing left at a name stops the write),
//   and it is renamed over the name, so a reader sees the old file or the
//   new one and nothing is ever truncated through a link. O_TRUNC is never
//   used through this module, and no other module names a temporary of its
//   own beside a rename;
// - replace a symbolic link (a launcher): Replacement::replaceLink, with
//   the same rule for what lies at the name, a link of this account being
//   what it replaces;
// - lock: openOwnedAt with O_RDWR | O_CREAT, then the caller's flock
//   (its own deadline and retries);
// - an open none of these fits (a read-write ledger, a descriptor handed to
//   a child): openOwnedAt, then the caller's own reads and writes.
// `refusedAsForeign` tells a refusal of what lies at the name apart from a
// missing file or a failing system, so the caller can name the file and the
// thing found there.
// A temporary that cannot be removed after a failed write (its directory
// refuses removals and renames, as an append-only one does) is never left
// unsaid: the writer's LeftBehind note logs it by its full path, in the
// writer's own words where its record names them.
//
// No mode, owner or time of anything is ever changed through its name.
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

// What a writer logs when the temporary it made stays behind after a failed
// write: the temporary's full path (the directory's own path joined for a
// write relative to a descriptor) and the error of its removal. Without
// one, "write temporary retained path=<path> err=<error>" is logged (scope
// "private_file").
using LeftBehind = void (*)(std::string_view temporary, Error e);

// Replaces the file at the name with `bytes`: a temporary file in the same
// directory made with O_CREAT | O_EXCL and `mode`, written (and synced when
// `sync`), then renamed over the name. What lies at the name is checked
// first: a pipe, a link, a directory or another owner's file is refused as
// by openOwnedAt and left as it was; a hard-linked file is replaced (its
// other name keeps the old contents). On failure the temporary file is gone
// and the name is as it was, or the temporary is told to `left` when it
// cannot be removed.
Result<void> writeOwnedAt(int dir, const char* path, std::string_view bytes, mode_t mode = 0600,
                          bool sync = false, LeftBehind left = nullptr);

// A file being written to replace the one at a name (see the rule above).
// The directory descriptor given to begin() must stay open until commit().
// Moving only; an uncommitted temporary is removed when the object ends.
class Replacement {
 public:
  // Checks what lies at `path` (relative to `dir`, or AT_FDCWD), then makes
  // the temporary `.kel-tmp-<16 hex digits>` in the same directory with
  // `mode` (a short name, whatever the length of the name it replaces). Errors: those
  // of writeOwnedAt's check (SymLinkLoop, IsDir, PrivateFileNotRegular,
  // PrivateFileNotPrivate), NameTooLong, else the platform's. A temporary
  // that cannot be removed once the write has failed is told to `left`.
  static Result<Replacement> begin(int dir, std::string_view path, mode_t mode = 0600, LeftBehind left = nullptr);

  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&& o) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // The temporary's descriptor, open for reading and writing until commit().
  int fd() const { return fd_; }
  // Writes all of `bytes` to the temporary at its current offset.
  Result<void> writeAll(std::string_view bytes);
  // The temporary's name, relative to the directory given to begin(), for a
  // caller that hands it on (a child that writes the file by its name).
  const std::string& temporaryName() const { return temporary_; }
  // Syncs the file when `sync`, closes it, checks what lies at the name once
  // more and renames the temporary over it. On failure the temporary is
  // gone and the name is as it was.
  Result<void> commit(bool sync = false);
  // commit() that hands the descriptor back, still open for writing, to a
  // caller that goes on writing the file at its name.
  Result<int> commitOpen(bool sync = false);
  // commit() that only gives the file a name nothing holds yet
  // (RENAME_NOREPLACE): PathAlreadyExists, with nothing changed, when the
  // name is taken; a link or another owner's file there is refused first.
  Result<void> commitNew(bool sync = false);
  // commit() that only replaces a file still at the name: the two are
  // exchanged (RENAME_EXCHANGE) and the old one, now at the temporary
  // name, is removed. FileNotFound, with nothing changed, when the name
  // holds nothing.
  Result<void> exchange(bool sync = false);
  // Before commit(): gives the file being written a second name, `other`
  // in the same directory, by a hard link at a fresh name renamed over it
  // (what lies at `other` is checked as at the first name). The file stays
  // open for writing and commit() still gives it the first name.
  Result<void> linkOver(std::string_view other);

  // The same road for a symbolic link (a launcher): puts a link holding
  // `target` at `path` (relative to `dir`, or AT_FDCWD). What lies at the
  // name is checked first and again before the rename: nothing, a link or a
  // regular file of this account is replaced; a pipe or other special file
  // (PrivateFileNotRegular), a directory (IsDir) or anything of another
  // owner (PrivateFileNotPrivate) is refused and left as it was. The link
  // is made at a fresh temporary name beside it and renamed over the name;
  // on failure the temporary is gone.
  static Result<void> replaceLink(int dir, std::string_view path, std::string_view target,
                                  LeftBehind left = nullptr);

 private:
  // A fresh name beside `path`, made by `make` (an exclusive create or a
  // link), drawn again while one is taken.
  template <class Make>
  static Result<std::string> freshName(const std::string& path, Make make);
  Replacement() = default;
  void abandon();
  Result<void> rename(bool sync, bool keep_open, unsigned flags);
  // Removes the temporary `name`; what stays is told to `left`.
  static void removeTemporary(int dir, const std::string& name, LeftBehind left);
  int dir_ = -1;
  LeftBehind left_ = nullptr;
  int fd_ = -1;
  std::string path_;
  std::string temporary_;
};

// The temporaries of Replacement: ".kel-tmp-" and 16 lower-case hex digits.
// A listing of a directory kel writes in skips them (one may be half
// written); a sweep of a directory nothing writes in may remove them.
inline constexpr std::string_view kTemporaryPrefix = ".kel-tmp-";
bool isTemporaryName(std::string_view name);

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
