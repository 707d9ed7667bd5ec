// The home's relay store: every recorded `kel send` delivery, held for ten
// minutes so that an agent tool's prompt hook can match its markers.
//
//   <home>/relay-v1/            directory, 0700 when made: the store root
//   <home>/relay-v1/lock        regular file, 0600, empty: the flock lock
//   <home>/relay-v1/boot        regular file, 0600: the boot id the records
//                               belong to, no line feed
//   <home>/relay-v1/.kel-tmp-<16 hex>
//                               staging copy of boot while it is replaced
//   <home>/relay-v1/records/    directory, 0700 when made
//   records/<id>.json           one record (relay_provenance::Record), 0600
//   records/.kel-tmp-<16 hex>   a record being written (older kels wrote
//                               records/.prepare-<id>.tmp; the sweep removes
//                               both)
//
// <id> is the delivery id's 32 lowercase hex digits. Every directory must be
// a real directory of the effective user closed to group and others, every
// file a private regular file, every name one of the forms above; anything
// else is StoreInvalid and is never repaired or skipped, so sends that need
// a record are refused until the user removes it. The one exception is a
// leftover at a temporary or staging name of records/: whatever lies there
// but a directory (a link, a pipe) holds nothing a reader needs and is
// removed by the sweep like a stale temporary, without following it. A store whose boot file
// names another boot is emptied by the next sweep. Nothing is fsynced: a
// reboot voids every record anyway.
//
// A record lives ten minutes, or until room is needed: a shell sent text
// more often than its limit allows gives up its spent records (unmarked, or
// already judged by a prompt) oldest first, since a hook reads those exactly
// as missing ones. Only deliveries still waiting for their prompt are held
// against the limit, so a script that sends to a plain shell all day is
// never refused for it.
//
// A long-lived caller may keep a SweepMemo across sweeps: a record whose
// file is the very one an earlier sweep read and decoded (same inode,
// change time, modification time, size and mode) is not read again. Every
// write of ours renames a fresh file into place, and any other change to a
// file moves its change time, so a memo never hides a record that no longer
// decodes. A file changed just before it was read (100 ms, or three seconds
// on a file system that keeps whole seconds) is not remembered: its times
// may be too coarse to tell a later change apart. The remembered files are
// looked up by name under the lock while the directory is listed, on a
// helper thread too when there are many of them.
//
// A look, write, rename or removal the system refuses is StoreUnavailable
// naming the path it failed at and the error it met (a directory refusing
// this account, or a change of a name in it, in the home's directory
// sentences), so a sender is told what to mend; what lies at a name is
// StoreInvalid, which diagnose below names.
//
// Users: the session host's relay admission (publishes, loop thread) and the
// provenance verb (reads and consumes). They are separate processes of one
// user and are serialised only by the lock, which every access to records
// holds; the lock file is never replaced. A store is opened afresh for each
// delivery and each hook run.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/name_refusal.h"
#include "relay/relay_provenance.h"

namespace kel::relay_store {

using name_refusal::Refused;

inline constexpr std::size_t kLiveMax = 1024;
inline constexpr std::size_t kLivePerBackingMax = 64;
inline constexpr std::size_t kEntriesMax = 1025;
inline constexpr std::uint32_t kLockWaitMs = 250;
// A memo of at least this many records has their status looked up on a
// helper thread too while the sweep lists the directory.
inline constexpr std::size_t kHelpedSweepMin = 256;

// The boot id a store belongs to: 1 to 64 bytes.
struct BootId {
  std::string bytes;
  static std::optional<BootId> init(std::string_view bytes);
};

enum class Access : std::uint8_t { create = 0, existing = 1 };

// "<id>.json" (37 bytes) and ".prepare-<id>.tmp" (45 bytes), the staging
// name older kels wrote a record at.
std::string finalName(const relay_provenance::DeliveryId& id);
std::string stagingName(const relay_provenance::DeliveryId& id);
std::optional<relay_provenance::DeliveryId> parseFinalName(std::string_view name);
std::optional<relay_provenance::DeliveryId> parseStagingName(std::string_view name);

class Store;
class Locked;

// What sweeps learnt of the records they read, for the next sweep of the
// same records directory. Safe to share between threads: a sweep holds it
// for its whole run.
class SweepMemo {
 public:
  // Records remembered, for tests.
  std::size_t size() const;

 private:
  friend class Locked;
  struct Entry {
    ino_t ino = 0;
    dev_t dev = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t mtime_ns = 0;
    off_t size = 0;
    mode_t mode = 0;
    std::int64_t accepted_at_utc_ms = 0;
    std::string target_backing;
    bool spent = false;  // unmarked or consumed
    std::uint64_t sweep = 0;  // the last sweep that saw it
    std::size_t slot = 0;  // its place in the running sweep's lookups
    std::array<char, 38> name{};  // "<id>.json" and its terminating zero
  };
  // Ids are digests, so any 8 of their bytes spread well; two are mixed in
  // case a store holds ids made some other way.
  struct IdHash {
    std::size_t operator()(const relay_provenance::DeliveryId& id) const;
  };
  mutable std::mutex mutex_;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  std::uint64_t sweeps_ = 0;
  std::unordered_map<relay_provenance::DeliveryId, Entry, IdHash> entries_;
  // Every entry's name at its `slot`, while `names_current_`.
  std::vector<std::array<char, 38>> names_;
  bool names_current_ = false;
};

// The store while its lock is held; unlocks when destroyed.
class Locked {
 public:
  Locked(Locked&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
  Locked& operator=(Locked&&) = delete;
  ~Locked() { unlock(); }
  void unlock();

  // StoreInvalid for a boot file that is a link or not private and regular.
  Refused<bool> bootIsCurrent();
  // Deletes every record and staging file and records this boot.
  Refused<void> adoptBoot();
  // Adopts the boot when needed, deletes stale staging files and expired
  // records, and checks room for one more record for `backing` (64 live for
  // one shell, 1,024 in the store). A full limit first gives up its oldest
  // records that no prompt can match any more (unmarked or consumed); only
  // marked deliveries still waiting for their prompt make it StoreFull.
  // Also StoreInvalid, StoreUnavailable, OutOfMemory. With a memo, records
  // unchanged since an earlier sweep read them are taken from it, and the
  // memo then holds what this sweep saw; `now_ms` is also the wall clock
  // the memo's settling rule is judged by.
  Refused<void> sweepAndReserve(std::string_view backing, std::int64_t now_ms, SweepMemo* memo = nullptr);
  // No record when "<id>.json" does not exist.
  Refused<std::optional<relay_provenance::Record>> read(const relay_provenance::DeliveryId& id);
  // Neither the final nor the staging name exists.
  Refused<bool> idIsFree(const relay_provenance::DeliveryId& id);
  // A new delivery, and a consumed record over its accepted version: both
  // stage the record exclusively and rename it into place.
  Refused<void> publish(const relay_provenance::Record& record) { return writeAndRename(record); }
  Refused<void> replace(const relay_provenance::Record& record) { return writeAndRename(record); }
  Refused<void> writeAndRename(const relay_provenance::Record& record);

 private:
  friend class Store;
  explicit Locked(Store* s) : store_(s) {}
  Store* store_;
};

// The first entry of the home's store that is not what the store keeps
// there (a directory or file of this account closed to others, a file with
// one name), for a sender told only that the store refused its record:
// the root, its lock, boot and staging names, records/ and each entry in
// it. None when every entry is such, or there is no store. Reads only.
std::optional<name_refusal::Refusal> diagnose(std::string_view home);

class Store {
 public:
  // No store with `existing` when the home has no "relay-v1"; "records"
  // and "lock" are made when missing in both modes.
  static Refused<std::optional<Store>> open(Access access, std::string_view home, const BootId& boot);
  // Exclusive, retried every 5 ms until `wait_ms` has passed: LockTimeout.
  Refused<Locked> lock(std::uint32_t wait_ms);

  Store(Store&&) = default;
  Store& operator=(Store&&) = default;

 private:
  friend class Locked;
  Store() = default;
  std::string boot_;
  std::string root_path_;
  std::string records_path_;
  fs_compat::Dir root_;
  fs_compat::Dir records_;
  fs_compat::File lock_file_;
};

}  // namespace kel::relay_store
