// How the home agent's documents under <home>/local are kept: each has a
// lock file (its path with ".lock" appended, mode 0600, never truncated)
// held with an exclusive non-blocking flock by its one opener, is read whole
// with a size bound, and is written whole: a fresh temporary beside it
// (private_file::Replacement, mode 0600), written, synced, then renamed over
// the document (replace) or to a name nothing holds (create, which never
// overwrites), and the directory synced. The temporary file is removed
// whatever happened.
//
// Shared by the installation identity and the enrollment registry. Any
// thread; no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::home_agent_document {

// <home>/local, created when missing; an existing one must be a directory
// owned by this account and is set to 0700 (it holds secrets).
Result<std::string> localDirectory(std::string_view home);

// A held lock file; released when destroyed.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens or creates <path>.lock and takes the lock; `busy` when another
// holder has it, the open's error otherwise.
Result<Lock> acquireLock(const std::string& path, Error busy);

// The whole document, or none when it does not exist. `not_regular` for
// anything but a regular file, `too_large` beyond `max` bytes.
Result<std::optional<std::string>> read(const std::string& path, std::size_t max, Error not_regular,
                                        Error too_large);

enum class Mode : std::uint8_t { create, replace };

// Called after the rename (or link) step ran; tests make it fail to stand
// for a publication whose outcome is unknown.
using AfterPublish = std::function<Result<void>()>;

// Writes `text` durably at `path`. PathAlreadyExists in create mode when a
// document is there; what private_file's replacement refuses at the name
// (a link, a pipe, a directory, another owner's file) is refused and left.
Result<void> publish(const std::string& path, std::string_view text, Mode mode, const AfterPublish& after = {});

}  // namespace kel::home_agent_document
