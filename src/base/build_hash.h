// Knowing exactly which bytes are about to be run, copied or replaced: an
// executable is opened, proven to carry a build record, hashed whole with
// SHA-256 and kept open, so the bytes that were hashed are the bytes used later.
//
// - CurrentImage: the running program's own image (/proc/self/exe), which must
//   carry exactly the build compiled into the program.
// - Executable: an executable file a caller opened; any marked build.
// - hashFile: a one-shot digest by absolute path.
//
// Hashing streams 8,192-byte positioned reads (the descriptor's offset is left
// alone) and reports a file that grows or shrinks while it is hashed as
// ExecutableChanged. Deadlines are wall-clock milliseconds. Used by the
// daemon's ensure, start, continuation and hand-off paths and by deployment.
// No shared state; a handle is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/build_order_marker.h"
#include "base/error.h"
#include "base/fs_compat.h"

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

// SHA-256 of the whole file, which must be exactly `expected_size` bytes long
// from start to end of file (ExecutableChanged otherwise). A read error is
// ReadFailed; a deadline reached before a chunk is DaemonReadyTimeout.
Result<Digest> hashRetained(int fd, std::uint64_t expected_size, std::optional<std::int64_t> deadline_ms);

// Opens a regular file of at most 4 GiB (InvalidExecutable otherwise), hashes
// it with no deadline and closes it.
Result<Digest> hashFile(std::string_view absolute_path);

class CurrentImage {
 public:
  // Opens the running image above the standard descriptors, checks that its
  // record is this program's own build (DaemonBuildOrderUnreadable
  // otherwise), and hashes it.
  static Result<CurrentImage> acquire(std::optional<std::int64_t> deadline_ms);

  const FileIdentity& identity() const { return identity_; }
  const fs_compat::File& file() const { return file_; }
  const Digest& digest() const { return digest_; }

 private:
  FileIdentity identity_;
  fs_compat::File file_;
  Digest digest_{};
};

class Executable {
 public:
  // Takes the file: it becomes the handle's on success and is closed on every
  // failure. Anything but a marked record is DaemonBuildOrderUnreadable.
  static Result<Executable> fromOwnedFile(fs_compat::File file, std::uint64_t size_limit,
                                          std::optional<std::int64_t> deadline_ms);

  std::uint64_t size() const { return size_; }
  const build_order_marker::Build& build() const { return build_; }
  const fs_compat::File& file() const { return file_; }
  const Digest& digest() const { return digest_; }

 private:
  std::uint64_t size_ = 0;
  build_order_marker::Build build_;
  fs_compat::File file_;
  Digest digest_{};
};

}  // namespace kel::build_hash
