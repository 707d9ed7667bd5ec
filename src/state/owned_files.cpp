
/*
 * Puts a path on the refusals of the base layer's owned-file calls. Most functions make one
 * private_file or fs_compat call and hand its result to noted() or, for writes by rename, to
 * notedWrite(), which turn an error into a refusal carrying the name. A file written through its
 * descriptor passes through beginReplacing(), optionally linkReplacing(), then commitReplacing(),
 * with the caller holding the Replacement between the steps; writeReplacing() does the same job in
 * one call. Nothing is remembered between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "state/owned_files.h"

namespace kel::owned_files {

namespace {

// Passes the result on; a refusal for what lay at the name carries the
// name, for the caller to tell.
template <class T>
Refused<T> noted(std::string_view path, Result<T> r) {
  // A Result<void> has no value to move out, so the branch is chosen at compile time and the move
  // is never instantiated for void.
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return fail(name_refusal::at(path, r.error()));
}

// noted() for a write by rename: a directory refusing it is told of the
// file too.
template <class T>
Refused<T> notedWrite(std::string_view path, Result<T> r) {
  if (!r) return fail(name_refusal::replacing(path, r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

Refused<int> openRead(std::string_view path, int extra) {
  // A string_view need not end in a NUL, so the name is copied before its c_str() goes to the
  // system call.
  const std::string named(path);
  return noted(path, private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY | extra));
}

Refused<fs_compat::File> openForReading(std::string_view path) { return fs_compat::File(KEL_TRY(openRead(path))); }

Refused<std::optional<std::string>> readIfPresent(std::string_view path, std::size_t max_bytes) {
  const std::string named(path);
  return noted(path, private_file::readOwnedAt(AT_FDCWD, named.c_str(), max_bytes));
}

Refused<std::optional<std::string>> readWholeIfPresent(std::string_view path) {
  // The largest size_t as cap means the length check can't be what stops the read.
  return readIfPresent(path, std::numeric_limits<std::size_t>::max());
}

Refused<std::string> readAlloc(std::string_view path, std::size_t max_bytes) {
  fs_compat::File file(KEL_TRY(openRead(path)));
  // A failure once the file is open, such as one longer than `max_bytes`, is returned without
  // passing through noted().
  return file.readToEndAlloc(max_bytes);
}

Refused<std::size_t> readInto(std::string_view path, std::span<char> buffer) {
  fs_compat::File file(KEL_TRY(openRead(path)));
  return fs_compat::readAllFd(file.handle(), buffer);
}

Refused<private_file::Replacement> beginReplacing(std::string_view path, mode_t mode, private_file::LeftBehind left) {
  return notedWrite(path, private_file::Replacement::begin(AT_FDCWD, path, mode, left));
}

Refused<void> commitReplacing(std::string_view path, private_file::Replacement& replacement, bool durable) {
  // commit() is not given the path: it serves here to name a refusal, so pass the same one as to
  // beginReplacing().
  return notedWrite(path, replacement.commit(durable));
}

Refused<void> linkReplacing(std::string_view other, private_file::Replacement& replacement) {
  return notedWrite(other, replacement.linkOver(other));
}

Refused<int> openOrCreate(std::string_view path, int flags, mode_t mode) {
  const std::string named(path);
  // O_TRUNC is stripped and O_CREAT added whatever the caller passed: O_RDWR | O_TRUNC becomes
  // O_RDWR | O_CREAT, so an existing journal keeps its bytes.
  return noted(path, private_file::openOwnedAt(AT_FDCWD, named.c_str(), (flags & ~O_TRUNC) | O_CREAT, mode));
}

Refused<void> writeReplacing(std::string_view path, std::string_view bytes, bool durable, mode_t mode) {
  const std::string named(path);
  return notedWrite(path, private_file::writeOwnedAt(AT_FDCWD, named.c_str(), bytes, mode, durable));
}

Refused<fs_compat::Dir> openPrivateDir(std::string_view path) {
  auto dir = fs_compat::privateDir(path, {.not_dir = Error::NotDir, .foreign = Error::PrivateFileNotPrivate});
  if (!dir) return fail(name_refusal::atDirectory(path, dir.error()));
  return std::move(*dir);
}

Refused<void> writeReplacingIn(const fs_compat::Dir& dir, std::string_view dir_path, std::string_view name,
                               std::string_view bytes, bool durable, mode_t mode) {
  const std::string named(name);
  // The joined path is just for the refusal's text; the write itself is relative to dir.fd(), so
  // it lands in the directory that was opened even if its path has since come to name another.
  return notedWrite(std::string(dir_path) + "/" + named,
               private_file::writeOwnedAt(dir.fd(), named.c_str(), bytes, mode, durable));
}

std::string foreignNote(std::string_view path, Error e) { return name_refusal::sentence(path, e); }

}  // namespace kel::owned_files
