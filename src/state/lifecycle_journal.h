// Leases on a home's deaths journal and the per-process cached reader
// behind them, and the file watch that ends the pauses of the journal's
// waiters (a busy lease, a wait for a death) as soon as the file they wait
// on changes.
//
// A lease is the advisory lock on "<socket_dir>/watch/deaths.lock" (shared
// for readers, exclusive for the appender; a shared lease in a home without
// the lock file takes no lock) plus the process-wide journal mutex, held for
// the lease's life, so a process holds at most one lease at a time. Taking a
// lease refreshes the cached reader of that directory incrementally: nothing
// is read while modification time, inode and size are unchanged, only the
// appended bytes while the file only grew, everything after a rewrite, cut or
// in-place change. Only complete lines (ending in LF) are read. A rejected
// line is logged once and sets the reader's strict error, which refuses
// strict reads and appends until the line is gone; other lines stay usable.
//
// At most 8 readers per process (round-robin eviction); a forked child starts
// with fresh state. Views returned by a lease live until it is released.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/io_ctx.h"
#include "state/watch.h"

namespace kel::lifecycle_journal {

enum class Access : std::uint8_t { shared = 0, exclusive = 1 };

inline constexpr std::uint64_t kMaxJournalBytes = 32u << 20;
inline constexpr std::size_t kReaderSlots = 8;
inline constexpr std::int64_t kRetryMs = 20;

struct Identity {
  std::int64_t mtime = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool operator==(const Identity&) const = default;
};

struct Work {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
};

struct DeathIndex {
  std::size_t latest = 0;
  std::optional<std::int64_t> timestamp_max;
};

struct Bounds {
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
};

struct Reader {
  std::optional<Identity> identity;
  std::string directory;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  std::uint64_t line_number = 0;
  std::vector<watch::LifecycleJournalEntry> entries;
  std::map<std::string, DeathIndex, std::less<>> deaths;
  Work work;
  std::optional<Error> strict_error;
  bool adopted = false;

  name_refusal::Refused<void> refresh();
  void clear();
  void skipped(std::string_view line, Error err);
};

class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  name_refusal::Refused<void> refresh();
  Result<Bounds> bounds() const;
  Result<std::span<const watch::LifecycleJournalEntry>> since(std::optional<std::uint64_t> cursor) const;
  Result<std::span<const watch::LifecycleJournalEntry>> requireStrict(std::optional<std::uint64_t> cursor);
  std::optional<watch::ShellDied> death(std::string_view name) const;
  std::optional<std::int64_t> timestampMax(std::string_view name) const;

 private:
  friend name_refusal::Refused<Lease> acquire(std::string_view, io_ctx::MonotonicMs, Access);
  Lease(Reader* reader, int lock_fd) : reader_(reader), lock_fd_(lock_fd) {}
  Reader* reader_ = nullptr;
  int lock_fd_ = -1;
  bool held_ = true;
};

// A pause that ends early when one file of a journal directory is touched:
// written and closed, closed after reading, created or renamed into place,
// as the mask given asks (inotify masks, for that file's name in the watched
// directory). Waiters for the deaths journal use it so that a wait in steps
// looks again as soon as what it waits for may have happened, and still
// keeps its steps and its deadline. Events for other files of the directory
// do not end the pause. Without a watch (the directory is missing, or no
// inotify instance is left) the pause is slept whole. One waiter, any thread.
class FileWatch {
 public:
  FileWatch(const std::string& directory, std::string name, std::uint32_t mask);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Pauses for `ms` at most: true when the file was touched meanwhile.
  bool pause(std::uint64_t ms);
  bool watching() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string name_;
};

// `deadline` is absolute monotonic time.
name_refusal::Refused<Lease> acquire(std::string_view socket_dir, io_ctx::MonotonicMs deadline, Access access);
name_refusal::Refused<Lease> borrow(std::string_view socket_dir, io_ctx::MonotonicMs deadline);
name_refusal::Refused<Lease> borrowExclusive(std::string_view socket_dir, io_ctx::MonotonicMs deadline);

// What the journal's appender would meet at the journal's two names
// ("watch/deaths.lock", then "watch/deaths.jsonl"), each opened for writing
// as the appender opens it but never made: the refusal of the first name
// that holds anything but a regular file of this account with one name.
// Nothing, or such a file, at both passes. A reader's lease lets a second
// name through (reading writes nothing through it), so only this tells a
// reader that a death it waits for could not have been written.
name_refusal::Refused<void> appendRefusal(std::string_view socket_dir);

// Deep copies of the entries after `cursor` (all retained ones without),
// through a shared lease with a 2 s deadline.
Result<std::vector<watch::LifecycleJournalEntry>> readSince(std::string_view socket_dir,
                                                            std::optional<std::uint64_t> cursor);

}  // namespace kel::lifecycle_journal
