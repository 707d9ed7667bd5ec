// A reader that can be read twice: the page decoder's first pass reads a
// record payload through it while it keeps a copy of every byte; after
// rewind() the same bytes come again, then the rest of the source. The copy
// lives in 4 KiB chunks up to 8 MiB and beyond that, when a spool directory
// was given, in a private temporary file there (".devivad-page-" and 16
// lowercase hexadecimal digits, 0600), deleted when the replay is destroyed.
//
// Owned by one page decode on its thread. Every failure of the replay itself
// reads as ReadFailed; failure() tells OutOfMemory (no room to record) from
// ReadFailed (source or spool file trouble).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "terminal/snapshot/io.h"

namespace kel::terminal::snapshot {

class Replay final : public io::ByteReader {
 public:
  static constexpr std::size_t kChunkLen = 4096;
  static constexpr std::size_t kMaxChunks = 2048;
  static constexpr std::size_t kMemoryLimit = kChunkLen * kMaxChunks;  // 8 MiB

  // `spool` (may be null) must outlive the replay.
  Replay(io::ByteReader& source, const fs_compat::Dir* spool) : source_(source), spool_(spool) {}
  ~Replay() override;
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;
  // Serves the recording again from its first byte.
  Result<void> rewind();
  bool exhausted() const { return position_ && *position_ == length_; }
  std::optional<Error> failure() const { return failure_; }
  std::uint32_t length() const { return length_; }
  // Defined in test builds only, where tests read them.
  bool onDisk() const;
  const std::string& spoolName() const;

 private:
  Result<void> record(std::span<const std::uint8_t> bytes);
  Result<void> moveToDisk();
  Error failWith(Error recorded) {
    failure_ = recorded;
    return Error::ReadFailed;
  }

  io::ByteReader& source_;
  const fs_compat::Dir* spool_;
  std::vector<std::unique_ptr<std::array<std::uint8_t, kChunkLen>>> chunks_;
  fs_compat::File spool_file_;
  std::string spool_name_;
  std::uint32_t length_ = 0;
  std::optional<std::uint32_t> position_;
  std::optional<Error> failure_;
};

}  // namespace kel::terminal::snapshot
