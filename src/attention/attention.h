// The attention store: what AI coding agents and programs last reported
// about each surface (a shell or terminal named by an opaque surface key),
// held by the home daemon's RPC server and persisted as <home>/attention.json.
//
// Callers: the daemon's RPC server creates, loads and prunes the store and
// tears it down; the agent watch thread lists owners and clears exited ones;
// RPC workers render the roster view and remove entries; the `send` and local
// `watch` verbs read one surface's lifecycle without a daemon through
// readStoredLifecycle; the daemon's start-up drops a dead backing's entry
// from the file before its store exists (dropKeyBestEffort).
//
// Locks: the store's mutex before the cache's mutex, always. The owner
// observer is called with the store's mutex held and must not call back.
//
// The file, one compact UTF-8 JSON object:
//
//   {"version":1,"envelopes":{"<surface key>":{...},...}}
//
// Each envelope writes, in this order and each only when set: "state",
// "reason", "native_session", "progress" {"tokens","tool_calls","cost_usd"},
// "agent" (the owner of the served source: {"pid","start","micros",
// "boot_id"}), then always "ts" (served ts, 0 when unset), "last_output" and
// "origin", then "base" and "waits" (the full lifecycle slot) when the slot
// holds at least one tool wait. A reader ignores members it does not know.
// A file of another version, a malformed file or an unreadable one leaves the
// store empty (with a warning) and the next save overwrites it.
//
// Saving: the whole cache is written into a fresh temporary beside the file
// (private_file::writeOwnedAt: created exclusively, mode 0666 less the
// umask) and renamed over the file, so a reader sees the old file or the
// new one, never a part. Neither the file nor its directory is synced: a
// save costs a write and a rename. The saves of one process are ordered
// among themselves (a newer snapshot lands last); there is no lock between
// processes because only one process saves at a time: the home's daemon,
// whose store lives inside its exclusive claim of the home's state (taken
// before the store is made, released after it is gone). The journaled-death
// fold's own short-lived store saves only after a daemon-state transaction,
// which only the claiming process can open.
//
// Surface keys may hold any bytes; when written as JSON every byte that is
// not part of a valid UTF-8 sequence is escaped as \u00XX, so the file always
// parses (such a key reads back as the Latin-1 reading of those bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/strict_json.h"
#include "state/process_birth.h"

namespace kel::attention_lifecycle {
struct Slot;
struct Owner;
}  // namespace kel::attention_lifecycle

namespace kel::attention {

inline constexpr std::size_t kSurfaceKeyMax = 256;
inline constexpr std::size_t kReasonMax = 256;
inline constexpr std::size_t kPlainKeyCap = 256;
inline constexpr std::size_t kFileMax = 8u << 20;

enum class State : std::uint8_t { blocked = 0, error = 1, done = 2, working = 3, idle = 4 };
std::string_view stateName(State state);
// Exactly one of the five names; UnknownState otherwise.
Result<State> parseState(std::string_view text);

enum class Origin : std::uint8_t { submit = 0, osc_sniff = 1, derived = 2 };
std::string_view originName(Origin origin);
// "submit", "osc_sniff" or "derived"; UnknownOrigin otherwise.
Result<Origin> parseOrigin(std::string_view text);

struct Progress {
  std::optional<std::uint64_t> tokens;
  std::optional<double> cost_usd;
  std::optional<std::uint32_t> tool_calls;
  friend bool operator==(const Progress&, const Progress&) = default;
};

// ---- JSON writing ------------------------------------------------------------

// A quoted JSON string: \t \n \r \" \\ short forms, other bytes below 0x20
// and every byte outside a valid UTF-8 sequence as \u00xx, the rest copied.
void appendJsonString(std::string& out, std::string_view text);
void appendI64(std::string& out, std::int64_t value);
void appendU64(std::string& out, std::uint64_t value);
// "," unless the object is still empty (tracked by `comma`), the key, ":".
void appendFieldPrefix(std::string& out, bool& comma, std::string_view key);
// {"tokens":..,"tool_calls":..,"cost_usd":..}, each only when set; the cost
// in plain decimal with the shortest digits that read back the same, left
// out when it is not finite.
void appendProgressJson(std::string& out, const Progress& progress);
// {"pid":..,"start":..,"micros":..,"boot_id":".."}.
void appendIdentityJson(std::string& out, const process_birth::Identity& identity);

// ---- JSON reading helpers ------------------------------------------------------

// Parses strictly; a repeated member name anywhere is DuplicateField.
Result<strict_json::Tree> parseDocument(std::string_view text);

std::optional<std::int64_t> integerI64(const strict_json::Value& v);
std::optional<std::uint64_t> integerU64(const strict_json::Value& v);

// An object whose "pid" is 2..2147483647, "boot_id" a 36-byte string,
// "start" and "micros" integers of at least 0; none otherwise.
std::optional<process_birth::Identity> parseAgentIdentity(const strict_json::Value& v);
// Must be an object; counters that are not well-formed stay unset.
Result<Progress> parseProgressValue(const strict_json::Value& v);
// The text cleaned of terminal controls into at most 256 bytes.
std::string truncateReason(std::string_view text);
// Absent or null: empty; a string: its first 1,024 bytes; else
// MalformedNotification.
Result<std::string> dupeNotificationPart(const strict_json::Value* v);

// 8-4-4-4-12 hexadecimal with dashes, or exactly 32 hexadecimal digits: the
// form a terminal's own session id takes.
bool isPlainSurfaceKey(std::string_view key);
// DOD_SESSION, else TERM_SESSION_ID, else empty.
std::string resolveSurfaceKeyFromEnv();
// The same for a submission: SurfaceKeyMissing when neither is set and
// non-empty, SurfaceKeyTooLong over 256 bytes; the value itself otherwise.
Result<std::string> resolveSurfaceKeyFromEnvChecked();

// Opens read-only without following a final link: FileNotFound,
// NotRegularFile (a link or not a regular file) or OpenFailed.
Result<int> openObservationFile(const std::string& path);

// ---- the store -------------------------------------------------------------------

struct AttentionEnvelope {
  std::string surface_key;
  std::unique_ptr<attention_lifecycle::Slot> lifecycle;
  std::optional<std::string> native_session;
  std::optional<Progress> progress;
  std::int64_t last_output = 0;
  Origin origin = Origin::submit;

  AttentionEnvelope();
  AttentionEnvelope(AttentionEnvelope&&) noexcept;
  AttentionEnvelope& operator=(AttentionEnvelope&&) noexcept;
  ~AttentionEnvelope();
};

// What the views render of one envelope: its served lifecycle and the rest.
struct EnvelopeView {
  std::optional<State> state;
  std::optional<std::string_view> reason;
  std::int64_t ts = 0;
  std::optional<std::string_view> native_session;
  std::optional<Progress> progress;
  std::int64_t last_output = 0;
  Origin origin = Origin::submit;
};

EnvelopeView viewOf(const AttentionEnvelope& envelope);

// One envelope view: "state", "reason", "native_session", "progress",
// "idle_sec", "ts", "origin", "delivery":"shell_list_snapshot", then
// "program" (the projection's own JSON, when given) and
// "activity_unknown":true (when asked).
void appendEnvelopeViewJson(std::string& out, const EnvelopeView& view, std::int64_t now,
                            std::optional<std::string_view> program_projection_json, bool activity_unknown);

class Cache {
 public:
  std::map<std::string, AttentionEnvelope, std::less<>> map;
  std::mutex mu;

  // Under mu: removes and frees an entry; whether one existed.
  bool remove(std::string_view surface_key);
  // Caller holds mu. After inserting `surface_key`: while more than 256 plain
  // keys remain, evicts the stalest plain key other than it that is not
  // blocked or done.
  void evictStalestPlainKeyLocked(std::string_view surface_key);
};

class Store {
 public:
  struct OwnerObserver {
    void* context = nullptr;
    void (*changed)(void* context) = nullptr;
  };

  // <home>/attention.json; the cache starts empty.
  static std::unique_ptr<Store> init(std::string_view home);
  // Saves a pending progress-only change (ignoring a failure) and frees all.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the cache with the file's content (see the header comment).
  void load();
  // The caller holds the lock: writes the whole store to the file (the
  // temporary sibling renamed over it) before it returns.
  Result<void> saveUnlocked();
  // The caller holds the lock: the number of the next snapshot, which holds
  // every change made so far; persist() it once the lock is let go.
  std::uint64_t nextSnapshotUnlocked() const;
  // Without the lock: returns once a snapshot numbered `want` or later is in
  // the file. Saves queue here rather than under the store's lock, so updates
  // applied while one save writes are all written by the next one (the
  // caller's own error when that save fails).
  Result<void> persist(std::uint64_t want);
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }

  // Removes one entry; calls the observer and saves when one existed.
  Result<bool> remove(std::string_view surface_key);
  // Every agent owner once with its oldest ts, oldest first, then by pid.
  std::vector<attention_lifecycle::Owner> owners();
  // Caller holds the lock: the owner of the entry's served source.
  std::optional<process_birth::Identity> ownerOfUnlocked(std::string_view surface_key);
  void setOwnerObserver(std::optional<OwnerObserver> observer);
  // Caller holds the lock: tells the owner observer the owners changed.
  void notifyOwnersChangedUnlocked() { notifyOwnersChanged(); }
  // Clears what the process owned; removes entries left with nothing; the
  // number of entries touched (0: nothing saved, no observer called).
  Result<std::size_t> clearOwner(const process_birth::Identity& identity);
  // The roster view at wall-clock `now_s`: {"<key>":<envelope view>,...}.
  void appendJsonMap(std::string& out, std::int64_t now_s);

  const std::string& path() const { return path_; }
  Cache& cache() { return cache_; }
  void setProgressDirty(bool dirty) { progress_dirty_ = dirty; }
  std::int64_t lastProgressFlushMs() const { return last_progress_flush_ms_; }

 private:
  struct Snapshot {
    std::uint64_t generation = 0;
    std::string text;
  };

  Store() = default;
  void loadUnlocked();
  void notifyOwnersChanged();
  // Caller holds the lock: the file's text of the cache, numbered.
  Snapshot snapshotUnlocked();
  // Without the store's lock (the process's write lock orders writers).
  Result<void> writeSnapshot(Snapshot snapshot);

  std::string path_;
  Cache cache_;
  std::int64_t last_progress_flush_ms_ = 0;
  std::optional<OwnerObserver> owner_observer_;
  std::mutex mu_;
  // Taken before mu_, never while holding it.
  std::mutex save_mu_;
  std::uint64_t snapshots_ = 0;  // under mu_
  // The newest snapshot known to be in the file, written under the process's
  // write lock.
  std::atomic<std::uint64_t> durable_{0};
  bool progress_dirty_ = false;
};

// ---- the daemonless read ----------------------------------------------------------

struct Lifecycle {
  std::int64_t ts = 0;
  std::optional<State> state;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};
struct LifecycleSlots {
  std::optional<Lifecycle> plugin;
  std::optional<Lifecycle> program;
};
struct Absent {};
struct Unreadable {};
using StoredLifecycle = std::variant<Absent, Unreadable, LifecycleSlots>;

// The agent recorded as owning one surface's attention in
// <home>/attention.json: unreadable for a file that cannot be read or is not
// a version-1 store (or whose envelope is no object), unowned without the
// file, the envelope or a well-formed "agent".
struct StoredOwnerUnreadable {};
struct StoredOwnerUnowned {};
using StoredOwner = std::variant<StoredOwnerUnreadable, StoredOwnerUnowned, process_birth::Identity>;
StoredOwner readStoredOwner(std::string_view home, std::string_view surface_key);
StoredOwner parseStoredOwner(std::string_view text, std::string_view surface_key);

// Removes one key from <home>/attention.json through a store of its own
// (opened, loaded, the key removed and saved, closed); any failure is
// ignored. Only for a process that holds no store of the home.
void dropKeyBestEffort(std::string_view home, std::string_view surface_key);

// One surface's flat served lifecycle straight from <home>/attention.json.
StoredLifecycle readStoredLifecycle(std::string_view home, std::string_view surface_key);

// The effective entry of a stored lifecycle: of two slots the one whose
// state is more urgent (blocked, error, done, working, idle, no state), the
// plugin slot on a tie; one slot as it is; no slot at all is absent.
using ResolvedLifecycle = std::variant<Absent, Unreadable, Lifecycle>;
ResolvedLifecycle resolved(const StoredLifecycle& stored);

}  // namespace kel::attention
