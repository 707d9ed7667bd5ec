// The daemon's keeping of one surface's program status: the marks a receipt
// carries (how far a surface's sequence has got in the broker: staged,
// applied in memory, committed to its checkpoint file), the checkpoint
// file's name and document, and the disk operations of the checkpoint
// directory "<home>/attention-program/".
//
// Checkpoint file, one per surface key: the SHA-256 of the key's bytes as
// 64 lower-case hexadecimal digits, then ".json"; mode 0600 in a 0700
// directory. Content: one compact JSON object
//   {"version":1,"surface_key":K,"program":<snapshot>}
// at most 65,536 bytes. It is written to "<name>.tmp-<broker instance>-
// <generation>-<revision>-<seq>", synced, renamed into place and the
// directory synced; a reader refuses a document of another version or key.
//
// Not done here yet: the owner's gate and phase machine and the batch
// scheduler (checkpoints are written one owner at a time by the broker).
// Pure functions and file operations; any thread, no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"
#include "program/program_status.h"
#include "state/session_state.h"

namespace kel::program_status_store {

inline constexpr std::size_t kFileMax = 65536;
inline constexpr std::string_view kDirName = "attention-program";
inline constexpr std::string_view kQuarantineName = "quarantine";

enum class ReceiptStatus : std::uint8_t {
  committed = 0,
  applied = 1,
  staged = 2,
  absent = 3,
  instance_mismatch = 4,
  retired = 5,
};
std::string_view statusName(ReceiptStatus s);

struct Mark {
  std::uint64_t staged_seq = 0;
  std::uint64_t applied_seq = 0;
  std::uint64_t committed_seq = 0;
  ReceiptStatus status = ReceiptStatus::absent;
};

// "<sha256 hex>.json".
std::string filename(std::string_view surface_key);
// The document of a checkpoint; ProgramStoreTooLarge beyond 65,536 bytes.
Result<std::string> encodeFile(std::string_view surface_key, const program_status::Snapshot& s);
// InvalidProgramStore, UnsupportedProgramStore, ProgramStoreKeyMismatch
// (when `expected_key` is given and differs), or a snapshot decode error.
struct FileValue {
  std::string surface_key;
  program_status::Snapshot program;
};
Result<FileValue> decodeFile(std::string_view text, std::optional<std::string_view> expected_key);

// The open checkpoint directory (made 0700 with its parents as needed).
// Documents are replaced through `ops` (sync the file, rename it into
// place, sync the directory): StateDurabilityUnknown when the rename
// happened and the directory sync failed.
class Disk {
 public:
  static Result<Disk> open(std::string_view home, session_state::StateWriteOps ops);
  Result<void> write(std::string_view surface_key, const program_status::Snapshot& s);
  Result<void> syncDirectory();
  // Deletes the key's file (a missing one is fine) and syncs the directory.
  Result<void> remove(std::string_view surface_key);
  int fd() const { return dir_.get(); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  session_state::StateWriteOps ops_;
  session_state::DirFd dir_;
};

}  // namespace kel::program_status_store
