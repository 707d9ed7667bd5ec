// The program status table of one shell: programs running in the shell
// report what they do with OSC 7501 sequences, and the session host keeps
// at most 64 records (an identifier, a state with optional kind and
// progress, optional app, title and message, and the times the state began
// and was last updated). Every change advances the table's sequence number;
// the instance names this table's life (a new host starts a new one).
//
// Ids form a tree by "/": clearing an id removes it and every id below it,
// the empty id is the root. Reports are applied in place; a full table
// evicts its least recently written record. Drops retire records that a
// new prompt, a dismissal or later input made obsolete.
//
// A snapshot is the table as the home daemon sees it: records sorted by id,
// titles sanitised into 64 bytes and messages into 256. Its JSON form:
//   {"instance":I,"seq":N,"records":[{"id","state","kind"?,"progress"?,
//    "app"?,"title"?,"msg"?,"since_ms","updated_ms"}, ...]}
// members in this order, absent ones omitted.
//
// Readers order records by urgency (blocked, error, done, working, idle;
// newer first, then by id): the first is the lead, whose state and start
// give the surface's lifecycle and whose texts give its reason. A
// projection keeps the 8 most urgent records for display, and the wake
// state tells a broker when a surface newly needs someone.
//
// Fixed-size values; no allocation on the report path beyond the records'
// texts. The table: loop thread only; the functions over snapshots are pure
// and run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strict_json.h"

namespace kel::program_status {

inline constexpr std::size_t kRecordsMax = 64;
inline constexpr std::size_t kIdMax = 128;
inline constexpr std::size_t kNameMax = 32;
inline constexpr std::size_t kTitleMax = 192;
inline constexpr std::size_t kMsgMax = 2048;
inline constexpr std::size_t kInstanceLen = 32;
inline constexpr std::size_t kSnapshotTitleMax = 64;
inline constexpr std::size_t kSnapshotMsgMax = 256;
// Finished records survive input for this long after their last update.
inline constexpr std::int64_t kInputGraceMs = 2000;

// Shared with the attention store: the numbers are the wire's.
enum class State : std::uint8_t { blocked = 0, error = 1, done = 2, working = 3, idle = 4 };
enum class Kind : std::uint8_t { permission = 0, question = 1, auth = 2 };

struct Status {
  State state = State::idle;
  std::optional<Kind> kind;              // blocked only
  std::optional<std::uint8_t> progress;  // blocked and working only, 0..100
  // Same state and, when blocked, the same kind; progress does not count.
  bool lifecycleEqual(const Status& o) const;
};

struct Record {
  std::int64_t since_ms = 0;
  std::int64_t updated_ms = 0;
  std::string id;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> msg;
  Status status;
};

// The empty id (the root) or 1..8 "/"-separated segments of 1..32 bytes
// from A-Z a-z 0-9 + - . _, at most 128 bytes in all.
bool validId(std::string_view id);
// 1..32 bytes of the same set, no "/".
bool validName(std::string_view name);
// `id` lies in the subtree of `cleared`.
bool inSubtree(std::string_view id, std::string_view cleared);

struct Drop {
  enum class Kind : std::uint8_t { prompt = 0, dismiss = 1, input = 2, foreground = 3 };
  Kind kind = Kind::prompt;
  std::int64_t input_ms = 0;          // input: arrival time
  std::uint64_t before_order = 0;     // foreground
  std::int32_t group = 0;             // foreground
};

inline constexpr std::size_t kProjectionMax = 8;
inline constexpr std::size_t kReasonMax = 256;

// blocked 5, error 4, done 3, working 2, idle 1.
int urgency(State s);
// Bytewise order of ids; a proper prefix sorts first.
bool idLess(const Record& a, const Record& b);
// Urgency order: more urgent first, then newer since_ms, then idLess.
bool before(const Record& a, const Record& b);

// The lead record's state and start in whole Unix seconds.
struct Lifecycle {
  std::int64_t ts = 0;
  std::optional<State> state;
  bool operator==(const Lifecycle&) const = default;
};

struct Projection {
  std::size_t count = 0;        // records of the snapshot it came from
  std::vector<Record> records;  // at most 8, in urgency order
  std::string json() const;     // {"count":N,"records":[...]}
};

struct Snapshot {
  std::uint64_t seq = 1;
  std::string instance;
  std::vector<Record> records;  // sorted by id, at most 64

  bool operator==(const Snapshot&) const;
  // Same ids in order with the same state, blocked kind and since_ms.
  bool lifecycleEqual(const Snapshot& o) const;
  std::string json() const;

  const Record* lead() const;
  Projection project() const;
  std::optional<std::string> reason() const;
  std::optional<Lifecycle> lifecycle() const;
};

// The JSON form of one record, as a snapshot writes it.
void appendRecordJson(std::string& out, const Record& r);

// A snapshot object as json() writes it, checked member by member; titles
// and messages are sanitised again. InvalidProgramTable, InvalidProgramField,
// InvalidProgramInstance, InvalidProgramSequence, TooManyProgramRecords,
// InvalidProgramRecord, InvalidProgramId, UnknownState, InvalidProgramKind,
// InvalidProgramProgress, InvalidProgramTimestamp, InvalidProgramApp,
// InvalidProgramText, DuplicateProgramId.
Result<Snapshot> decodeSnapshot(const strict_json::Value& v);

// Whether a surface newly needs someone: the lead's id and state while it
// is blocked or in error.
struct WakeState {
  bool interrupt = false;
  std::string id;
  State state = State::idle;

  static WakeState init(const Snapshot& s);
  // True when the new state interrupts and the stored one did not, or named
  // another record or state; the new state replaces the stored one.
  bool evaluate(const Snapshot& s);
};

class Table {
 public:
  // A fresh table: sequence 1, no records, the given 32-character instance.
  explicit Table(std::string_view instance);

  // One OSC 7501 report body (the ":"-separated items) at wall-clock `now_ms`,
  // stamped with the foreground group it was written under. Reports that
  // fail a check change nothing.
  void apply(std::string_view body, std::int64_t now_ms, std::optional<std::int32_t> stamp);
  // Removes the id's subtree; true when anything went.
  bool clear(std::string_view id);
  bool drop(const Drop& d);
  // With an id: whether its subtree holds a record; without: whether a
  // record is in state error or done.
  bool canDismiss(std::optional<std::string_view> id) const;
  bool dismiss(std::optional<std::string_view> id);

  Snapshot snapshot() const;
  // The update order a record written now would get (the current seq).
  std::uint64_t updateOrder() const { return seq_; }
  std::uint64_t seq() const { return seq_; }
  std::string_view instance() const { return instance_; }
  std::size_t count() const { return count_; }
  const Record& record(std::size_t slot) const { return records_[slot]; }

 private:
  void remove(std::size_t slot);
  template <class Pred>
  bool removeIf(Pred pred);

  std::uint64_t seq_ = 1;
  std::array<Record, kRecordsMax> records_{};
  std::array<std::uint64_t, kRecordsMax> update_orders_{};
  std::array<std::optional<std::int32_t>, kRecordsMax> stamps_{};
  std::string instance_;
  std::size_t count_ = 0;
};

}  // namespace kel::program_status
