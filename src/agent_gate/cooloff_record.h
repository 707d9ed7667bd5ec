// Cool-off count records: the one reader and locker of the small files that
// count recent failures, shared byte for byte by the SSH layer's target
// cool-offs and the agent gate's outcome files (<key>.cooloff,
// <key>-<lane>.cooloff).
//
// Record: the decimal failure count and one newline ("3\n"), at most 32
// bytes. The failure time is not in the content but in the file's
// modification time, in milliseconds (written as ms x 1,000,000 ns, read
// back as floor(ns / 1,000,000)). Reading is conservative: a file that
// cannot be examined counts as six failures now; one that cannot be read,
// is too long, is not a decimal number or holds 0 counts as six failures at
// its modification time; any record older than 600,000 ms counts as none. A
// time in the future counts as now.
//
// Writers hold an exclusive flock on the record itself; readers take no
// lock and see the old or the new file. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::cooloff_record {

inline constexpr std::int64_t kStaleAfterMs = 600'000;
inline constexpr std::uint32_t kConservativeCount = 6;
inline constexpr std::size_t kCountMax = 32;
inline constexpr std::int64_t kLockBudgetMs = 250;
inline constexpr std::int64_t kLockPauseMs = 5;

// 0 for no failure; 2000 << (n - 1) for n = 1..5; 60,000 from 6 on.
std::int64_t delayMs(std::uint32_t failures);

struct State {
  std::int64_t mtime_ms = 0;  // the last failure, wall-clock ms
  std::uint32_t fail_count = 0;
  bool operator==(const State&) const = default;
};

// The time left of a state at `now_ms`: last failure + delay - now, or 0.
std::int64_t remainingForState(const State& state, std::int64_t now_ms);
// The time left of the record at `path` (0 when it reads as none).
std::int64_t remainingMs(std::string_view path, std::int64_t now_ms);

// The record at `path`; none for a missing or stale file.
std::optional<State> read(std::string_view path, std::int64_t now_ms);
// The same rules on an open file (read from its start).
std::optional<State> readFromFile(int fd, std::int64_t now_ms);

struct OpenedFile {
  int fd = -1;
  bool created = false;  // this call created the file (it is empty)
};
enum class UpdateLockMode : std::uint8_t { bounded = 0, blocking = 1 };

// Opens the record read-write and close-on-exec, creating it exclusively
// with mode 0600 when missing (retrying when another process created it
// meanwhile), takes an exclusive flock, and starts over when the path was
// replaced while it waited. Bounded mode gives up after 250 ms with
// StampLockTimeout. The caller unlocks and closes fd.
Result<OpenedFile> lockForUpdate(std::string_view path, UpdateLockMode mode);

}  // namespace kel::cooloff_record
