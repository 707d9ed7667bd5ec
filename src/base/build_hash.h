// Knowing exactly which bytes are about to be run, copied or replaced: an
// executable is opened, proven to carry a build record, hashed whole with
// SHA-256 and kept open, so the bytes that were hashed are the bytes used later.
//
// - CurrentImage: the running program's own image (/proc/self/exe), which must
//   carry exactly the build compiled into the program.
// - Executable: an executable file a caller opened; any marked build.
// - openExecutable: an executable by absolute path, opened without waiting.
// - hashFile: a one-shot digest by absolute path.
// - sameBytes: whether a file holds exactly an Executable's bytes.
// - DigestCache: digests this account already found, kept in a home and keyed
//   by the file's stamp, so an unchanged executable is not read again.
//
// Hashing streams large positioned reads (the descriptor's offset is left
// alone) and reports a file that grows or shrinks while it is hashed as
// ExecutableChanged. Deadlines are wall-clock milliseconds. Used by the
// daemon's ensure, start, continuation and hand-off paths and by deployment.
// No shared state; a handle is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/fs_compat.h"
#include "base/name_refusal.h"

namespace kel::build_hash {

struct FileIdentity {
  std::uint64_t device = 0;  // major << 32 | minor
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// 64 lower-case hexadecimal characters.
using Digest = std::array<char, 64>;
inline std::string_view text(const Digest& d) { return {d.data(), d.size()}; }

// statx on the descriptor itself. ImageMetadataUnavailable when it fails,
// InvalidExecutable for anything but a regular file.
Result<FileIdentity> fileIdentity(int fd);

// A file as it stood at one moment: which file, how long, and when its data
// and its metadata last changed. Any write to the file moves its change time,
// so an equal complete stamp taken later means the same, unchanged bytes.
// `complete` is false when the file system reported no such times.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool complete = false;
  bool operator==(const FileStamp&) const = default;
};

// statx on the descriptor itself; the errors of fileIdentity.
Result<FileStamp> fileStamp(int fd);

// SHA-256 of the whole file, which must be exactly `expected_size` bytes long
// from start to end of file (ExecutableChanged otherwise). A read error is
// ReadFailed; a deadline reached before a chunk is DaemonReadyTimeout.
Result<Digest> hashRetained(int fd, std::uint64_t expected_size, std::optional<std::int64_t> deadline_ms);

// Opens an executable kel hashes, copies or runs (a run target, a payload,
// a launcher) by its absolute path. A symbolic link is followed: an
// installation's executable and the home's launcher are links kel follows
// on purpose. The open never waits for a named pipe's other end, and
// anything but a regular file is refused at once (PrivateFileNotRegular;
// IsDir for a directory).
Result<fs_compat::File> openExecutable(std::string_view path);

// Opens a regular file of at most 4 GiB (InvalidExecutable otherwise), hashes
// it with no deadline and closes it.
Result<Digest> hashFile(std::string_view absolute_path);

// Digests of files hashed before, kept in `<home>/executable-digests` so the
// processes that start after one another from the same executable (a session
// start, its ensure child, the next start) need not read an unchanged file of
// many megabytes again. An entry is keyed by the file's whole stamp: a write
// to the file moves its change time, so an equal stamp means the bytes that
// were hashed. An entry is made only for a file whose stamp stood still
// across the hashing and whose change time lies clearly before the hashing
// began, on a local file system that keeps sub-second times: a write in the
// same clock tick as the last one could otherwise leave the stamp as it was.
//
// The file holds up to kEntries lines, newest first, each
//   <device> <inode> <size> <mtime_ns> <ctime_ns> <digest> <check>\n
// in decimal, the digest's 64 hexadecimal characters, and the check: 16
// hexadecimal characters of a 64-bit hash of everything before it on the
// line. A line that does not parse or check is no entry. It is replaced whole
// (a private temporary file renamed over it); two writers racing lose an
// entry at worst, which only costs a later hash. Nothing here fails its
// caller: an unreadable or unwritable cache is an empty one.
class DigestCache {
 public:
  static constexpr std::size_t kEntries = 16;

  explicit DigestCache(std::string_view home);

  // The digest recorded for a file that stands as `stamp` (taken on it now).
  std::optional<Digest> find(const FileStamp& stamp) const;
  // Records the digest of the open file, hashed from `before` (its stamp
  // taken before the hashing began at wall-clock `began_ns`), when the file
  // qualifies (see above).
  void record(int fd, const FileStamp& before, std::int64_t began_ns, const Digest& digest) const;

  const std::string& path() const { return path_; }

 private:
  std::string home_;
  std::string path_;
};

class Executable;

class CurrentImage {
 public:
  // Opens the running image above the standard descriptors, checks that its
  // record is this program's own build (DaemonBuildOrderUnreadable
  // otherwise), and hashes it. With a cache, a digest recorded for the
  // image's present stamp stands for the hashing, and a digest found by
  // hashing is recorded. A witness (an executable of this build whose
  // digest is known) that holds exactly the image's bytes, found by
  // comparing the two byte for byte while the witness stands as it was
  // hashed, lends the image its digest instead; any other answer of the
  // comparison, or an error in it, leaves the image to be hashed.
  static Result<CurrentImage> acquire(std::optional<std::int64_t> deadline_ms, const Executable* witness = nullptr,
                                      const DigestCache* cache = nullptr);

  const FileIdentity& identity() const { return identity_; }
  // Taken before the image was hashed.
  const FileStamp& stamp() const { return stamp_; }
  const fs_compat::File& file() const { return file_; }
  const Digest& digest() const { return digest_; }

 private:
  FileIdentity identity_;
  FileStamp stamp_;
  fs_compat::File file_;
  Digest digest_{};
};

class Executable {
 public:
  // Takes the file: it becomes the handle's on success and is closed on every
  // failure. Anything but a marked record is DaemonBuildOrderUnreadable.
  // With a cache, a digest recorded for the file's current stamp stands for
  // the hashing, and a digest found by hashing is recorded.
  static Result<Executable> fromOwnedFile(fs_compat::File file, std::uint64_t size_limit,
                                          std::optional<std::int64_t> deadline_ms,
                                          const DigestCache* cache = nullptr);
  // The same without reading the whole file: the cache's digest for the
  // file's present stamp, or nothing (no entry, not a marked regular file
  // within the limit, or any error); the file is never hashed.
  static std::optional<Executable> fromCache(fs_compat::File file, std::uint64_t size_limit,
                                             std::optional<std::int64_t> deadline_ms, const DigestCache& cache);

  std::uint64_t size() const { return size_; }
  // Taken before the file was hashed (incomplete when it could not be).
  const FileStamp& stamp() const { return stamp_; }
  const build_order_marker::Build& build() const { return build_; }
  const fs_compat::File& file() const { return file_; }
  const Digest& digest() const { return digest_; }

 private:
  std::uint64_t size_ = 0;
  FileStamp stamp_;
  build_order_marker::Build build_;
  fs_compat::File file_;
  Digest digest_{};
};

// Whether the file at `absolute_path` holds exactly the executable's bytes:
// the answer that hashing it and comparing the digest with the executable's
// gives, found by comparing the two files byte for byte, since the
// executable's retained file holds the bytes it was hashed from. A file of
// another length differs without being read. The opening errors pass through
// (FileNotFound too); anything but a regular file of at most 4 GiB is
// InvalidExecutable, a read error ReadFailed.
// Whether the open file (a regular file) holds exactly the executable's bytes,
// found by comparing it with the executable's retained file: the answer that
// hashing it and comparing digests gives, as long as that file still stands
// as it was when its digest was found. `unproven` when it does not (or its
// stamp is unknown): the comparison then proves nothing and the caller
// hashes. A read error is ReadFailed, a deadline reached before a chunk
// DaemonReadyTimeout.
enum class Comparison : std::uint8_t { same, different, unproven };
Result<Comparison> sameBytesAsHashed(int fd, const Executable& executable, std::optional<std::int64_t> deadline_ms);

// With a cache, a digest recorded for the file's stamp answers without reading
// it, and a file found to hold the executable's bytes is recorded with the
// executable's digest. What is no executable of this account at the name (a
// pipe, a directory, another account's file, a link to one) is refused as
// InvalidExecutable naming the path: nothing kel would run.
name_refusal::Refused<bool> sameBytes(std::string_view absolute_path, const Executable& executable,
                                      const DigestCache* cache = nullptr);

}  // namespace kel::build_hash
