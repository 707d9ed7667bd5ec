// Lifecycle records of shells as the watch machinery sees them, their JSON
// forms, the deaths journal's writer and best-effort publishing to the hub.
//
// Records: a shell's creation, death, change of client count and detach.
// One encoder produces every text form (deaths-journal lines, publish
// payloads, hub fan-out messages); one strict reader parses them back. No
// whitespace is ever written; strings escape '"', '\\' and every byte below
// 0x20 and must be valid UTF-8.
//
// The deaths journal, <home>/dod/watch/deaths.jsonl (mode 0600):
//   {"cursor":<n>,"event":<shell_created or shell_died object>} LF
// one line per event, cursors rising by exactly 1 from line to line; every
// event carries its own "cursor" equal to the line's, and a death always
// carries "ts". Side files "deaths.cursor" and "deaths.start" publish the
// last and first cursor ("<n>\n"); they only publish the range, except that an
// empty journal continues numbering above "deaths.cursor" so a removed or
// quarantined journal never hands out a cursor twice. "deaths.lock" carries
// the advisory lock (lifecycle_journal). Recovery rules: a torn last line
// (no LF) is cut by the next append; above 16 MiB the journal is rewritten
// to its newest 8 MiB of whole lines (temporary "deaths.jsonl.compact.<pid>"
// renamed over it); a malformed or out-of-order line refuses every append
// until the daemon start quarantine (quarantineMalformedDeathsJournal) moves
// a copy aside and keeps every valid record, numbered again to end at the
// highest cursor ever written when a gap or a cut-off end (the quarantine
// also takes a journal whose end was cut off) lies below it; numbering then
// goes on above every cursor written.
//
// Publishing: one IPC frame (tag 11, u32 little-endian length, three zero
// bytes, JSON payload) on <home>/dod/watch/hub.sock, never answered.
// Creations and deaths are journaled before the hub is contacted.
//
// Runs in session hosts, attach clients, the hub and the daemon; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/private_file.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "state/session_state_json.h"

namespace kel::watch {

// ---- reading journal lines ------------------------------------------------
// Journal lines are read with the state documents' reader, with strings held
// to valid UTF-8 text: failures are named (SyntaxError, UnexpectedEndOfInput,
// DuplicateField) and integers (no fraction, no exponent, fits i64) are told
// from other numbers.

using Json = session_state::json::Value;

Result<Json> parseJson(std::string_view text);

// ---- records ---------------------------------------------------------------

struct ShellMeta {
  std::string name;
  std::int64_t created_at = 0;
  std::string start_dir;
  std::string cmd;
  std::int32_t pid = 0;
  std::uint32_t clients = 0;
  bool operator==(const ShellMeta&) const = default;
};

struct ExitCode {
  enum class Kind : std::uint8_t { code = 0, signal = 1 };
  Kind kind = Kind::code;
  std::int32_t value = 0;
  bool operator==(const ExitCode&) const = default;
};

struct ShellCreated {
  ShellMeta meta;
  std::optional<std::uint64_t> cursor;
  bool operator==(const ShellCreated&) const = default;
};

struct ShellDied {
  std::string name;
  std::optional<std::uint64_t> cursor;
  std::optional<std::int64_t> ts;
  std::optional<ExitCode> exit_code;
  bool operator==(const ShellDied&) const = default;
};

struct ShellClientsChanged {
  std::string name;
  std::uint32_t clients = 0;
};

struct ShellDetached {
  std::string name;
  std::optional<std::int64_t> ts;
};

// What the deaths journal records; the index is the tag.
using LifecycleEvent = std::variant<ShellCreated, ShellDied>;

struct LifecycleJournalEntry {
  std::uint64_t cursor = 0;
  LifecycleEvent event;
  bool operator==(const LifecycleJournalEntry&) const = default;
};

struct SnapshotBegin {
  std::string sub_id;
};
struct SnapshotEnd {
  std::string sub_id;
};
struct Overflow {};

// One message of the hub's fan-out; the index is the tag.
using Event = std::variant<SnapshotBegin, ShellMeta, SnapshotEnd, ShellCreated, ShellDied,
                           ShellClientsChanged, ShellDetached, Overflow>;

// The four publishable events; the index is the tag.
using PublishRequest = std::variant<ShellCreated, ShellDied, ShellClientsChanged, ShellDetached>;

// A hub subscription.
struct Request {
  std::string prefix;
  std::string subscriber;
  std::uint64_t since = 0;
  bool replay_lifecycle = false;
};

// ---- reading ---------------------------------------------------------------

Result<LifecycleJournalEntry> parseLifecycleJournalLine(std::string_view line);
// Only the line's "cursor" (not JSON, not an object, absent, not an integer,
// negative are errors); the rest of the line is not examined.
Result<std::uint64_t> lifecycleJournalLineCursor(std::string_view line);
Result<ShellMeta> parseShellMeta(const Json& object);
Result<ShellDied> parseShellDied(const Json& object);
Result<std::string> dupeString(const Json& object, std::string_view key);
Result<ExitCode> parseExitCode(const Json& value);

// ---- writing ---------------------------------------------------------------

// Appends one JSON string; InvalidUtf8LifecycleString (nothing appended).
Result<void> appendJsonString(std::string& buffer, std::string_view bytes);
Result<std::string> encodeEvent(const Event& event);
Result<std::string> encodeLifecycleJournalLine(const LifecycleJournalEntry& entry);
Result<std::string> encodePublishRequest(const PublishRequest& request);

// A copy carrying `cursor`; a death without "ts" takes `timestamp_ms`.
LifecycleEvent cloneLifecycleEvent(const LifecycleEvent& event, std::uint64_t cursor,
                                   std::int64_t timestamp_ms);
Result<void> validateLifecycleEventUtf8(const LifecycleEvent& event);

// ---- the deaths journal ----------------------------------------------------

inline constexpr std::uint64_t kLargestDeathLine = 16u << 20;     // newline included
inline constexpr std::uint64_t kDeathRewriteThreshold = 16u << 20;
inline constexpr std::uint64_t kDeathRetainedSize = 8u << 20;
inline constexpr std::uint64_t kDeathRewriteReadLimit = 32u << 20;
inline constexpr std::int64_t kDeathLeaseDeadlineMs = 2000;

enum class DurabilityCheckpoint : std::uint8_t {
  journal_file = 0,
  cursor_file = 1,
  socket_directory = 2,
  watch_directory = 3,
};

// The sync and replace steps of an append, one seam so tests can fail them.
struct DurabilityOps {
  void* context = nullptr;
  Result<void> (*sync)(void* context, DurabilityCheckpoint checkpoint, int fd) = nullptr;
  // Renames the written replacement over the journal at `path`.
  Result<void> (*replace_journal)(void* context, private_file::Replacement& replacement,
                                  std::string_view path) = nullptr;
};
Result<void> syncDurabilityCheckpoint(void* context, DurabilityCheckpoint checkpoint, int fd);
Result<void> renameJournalAbsolute(void* context, private_file::Replacement& replacement, std::string_view path);
DurabilityOps defaultDurability();

std::string getDeathJournalPath(std::string_view socket_dir);
std::string getDeathJournalCursorPath(std::string_view socket_dir);
std::string getDeathJournalStartCursorPath(std::string_view socket_dir);

// Appends one event under the next cursor and returns the entry as written.
Result<LifecycleJournalEntry> appendLifecycleToJournalWithDurability(
    std::string_view socket_dir, const LifecycleEvent& event);
Result<LifecycleJournalEntry> appendLifecycleToJournalWithDurability(
    std::string_view socket_dir, const LifecycleEvent& event, const DurabilityOps& durability);

Result<std::uint64_t> readDeathCursorFile(std::string_view path);
Result<void> writeDeathCursorFileWithDurability(std::string_view path, std::uint64_t cursor);

// The cursor an empty journal numbers above: the larger of "deaths.cursor"
// and the events mirror's "events.deaths.cursor"; none when neither reads.
std::optional<std::uint64_t> deathJournalCursorFloor(std::string_view socket_dir);

// Daemon start: when deaths.jsonl holds a line the reader refuses (does not
// parse, empty, or not the previous cursor plus one), or ends before a cursor
// the side files record as written (its end was cut off), copies the whole
// file to "deaths.jsonl.corrupt-<stamp>-pid<pid>" and keeps every whole
// line the reader accepts, in order. When those run without a gap up to the
// highest cursor ever written they keep their bytes; otherwise they are
// numbered again to run without a gap and end at that cursor, which
// "deaths.cursor" records, so the next append numbers above every cursor
// ever written. Returns whether it repaired.
name_refusal::Refused<bool> quarantineMalformedDeathsJournal(std::string_view socket_dir);

// ---- publishing ------------------------------------------------------------

inline constexpr std::uint8_t kHubFrameTag = 11;
inline constexpr std::int64_t kPublishDeadlineMs = 5000;

void publishBestEffort(std::string_view socket_dir, const PublishRequest& publish);

// ---- the hub's subscriptions and fan-out (watch_fanout.cpp) ---------------
// Used by the hub process alone, on its one thread.

// A watch request: one JSON object with "op" "watch", a "prefix" (may be
// empty), a "subscriber", an optional "since" (integer, not negative,
// default 0) and an optional "replay_lifecycle" (boolean, default true),
// checked in that order; the first failure wins.
Result<Request> parseRequest(std::string_view payload);
// {"op":"watch","prefix":..,"subscriber":..,"since":N} with
// `,"replay_lifecycle":false` before the brace when `no_replay`.
Result<std::string> encodeWatchRequest(const Request& request, bool no_replay);
// A publish request: {"op":"publish","t":<one of the four kinds>, ...}.
Result<PublishRequest> parsePublishRequest(std::string_view payload);

// The one frame a watch request past the hub's bound of `watchers_max`
// watchers is answered with before its connection closes:
// {"t":"refused","reason":<sentence naming the bound>}.
std::string watchersFullFrame(std::size_t watchers_max);
// The reason of a refused frame; none for any other payload.
std::optional<std::string> refusedReason(std::string_view payload);

// DOD_WATCH_QUEUE_MAX: decimal digits with "_" between digits; anything else,
// 0 or more than fits gives 256.
std::size_t queueMaxFromEnv();

// One watcher's queue of encoded messages.
struct Subscriber {
  std::string prefix;
  std::string sub_id;
  std::size_t queue_max = 256;
  std::vector<std::string> messages;
  std::size_t next_message_index = 0;
  std::uint64_t last_lifecycle_cursor = 0;
  bool closed = false;

  std::size_t waiting() const { return messages.size() - next_message_index; }
  bool matches(std::string_view name) const { return name.starts_with(prefix); }
  // Ignored once closed; a full queue is replaced by the one overflow frame.
  Result<void> enqueue(const Event& event);
  void markOverflow();
  // The next waiting message, moved out; none when nothing waits.
  std::optional<std::string> take();
};

class Fanout {
 public:
  // Creates a subscriber: snapshot_begin, the snapshot rows that match the
  // prefix, snapshot_end, then (when replaying) the history entries above
  // `since` that match. Its last lifecycle cursor is `start_cursor`, then
  // every history entry's.
  Result<Subscriber*> subscribeLifecycle(const Request& request, std::span<const ShellMeta> snapshot,
                                         std::span<const LifecycleJournalEntry> history,
                                         std::uint64_t start_cursor);
  // Direct fan-out of a client-count change or a detach.
  Result<void> publish(const Event& event, std::string_view name);
  // Journal entries each open subscriber has not seen, in cursor order.
  Result<void> deliverRetained(std::span<const LifecycleJournalEntry> entries);
  void remove(Subscriber* subscriber);
  std::size_t size() const { return subscribers_.size(); }
  // Gives back the room of subscribers that have gone.
  void shrink() { subscribers_.shrink_to_fit(); }

 private:
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
  std::uint64_t next_sub_id_ = 1;
};

}  // namespace kel::watch
