// Program resume reports: a program inside the shell asks, with an OSC 7577
// report authenticated by the shell's token, to be started again after the
// shell is restarted, or withdraws that wish. This module owns the token, the
// report grammar and its MAC, the per-process freshness marks, and the
// in-memory table of at most eight records (one per reporting process) the
// session host keeps.
//
// Report body: payload ":mac=" mac, where mac is the 64 lower-case hex digits
// of SHA-256(payload ":" token) and payload is pairs key "=" value joined by
// ":" (keys a-z, values of A-Z a-z 0-9 + , - . / = _). Keys: pid and time
// (decimal, no leading zero), argv (base64 items joined by ","), cwd
// (base64), clear ("1"), need (key names joined by ","). "?" is reserved.
//
// Everything works on fixed buffers and allocates nothing. The session
// host's loop thread calls it for reports; the next host's pre-spawn
// decision, the supervisor and the exec helper rebuild commands from stored
// text (initElements, restore) and show them (formatDisplayCommand).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::program_resume {

inline constexpr std::size_t kBodyMax = 4096;
inline constexpr std::size_t kMacSuffix = 69;  // ":mac=" and 64 digits
inline constexpr std::size_t kCommandBytes = 4096;
inline constexpr std::size_t kMaxArgs = 256;
inline constexpr std::size_t kMaxAncestry = 16;
inline constexpr std::size_t kMaxRecords = 8;
inline constexpr std::size_t kMaxMarks = 16;
inline constexpr std::int64_t kTimeWindowS = 60;
inline constexpr std::int64_t kExpiryMs = 2000;
inline constexpr std::size_t kBootIdBytes = 36;
inline constexpr std::string_view kChildEnvPrefix = "OSC7577_TOKEN=";

// The shell's token, exactly as "OSC7577_TOKEN" carries it. A secret: never
// logged.
struct Token {
  std::array<char, 64> bytes{};
  std::uint8_t len = 0;

  std::string_view view() const { return {bytes.data(), len}; }
  static bool isTokenChar(char c);
  // 22 to 64 token characters; none otherwise.
  static std::optional<Token> parse(std::string_view text);
  // "OSC7577_TOKEN=" and a valid token; none otherwise.
  static std::optional<Token> parseChildEnv(std::string_view entry);
  // The 64 digits are SHA-256(payload ":" token) in lower-case hex; false
  // when they do not decode. All 32 bytes are always compared.
  bool verifies(std::string_view payload, std::string_view mac_hex) const;
  // A whole body: 69 to 4096 bytes ending in ":mac=" and 64 lower-case hex
  // digits that verify for the rest.
  bool verifiesBody(std::string_view body) const;
  // ESC "]7577;" payload ":mac=" digits ESC "\" into `out`; none when it
  // does not fit.
  std::optional<std::string_view> signOsc(std::string_view payload, std::span<char> out) const;
  // Overwrites the token.
  void wipe();
};

// Valid UTF-8 without C0 controls, DEL or C1 controls.
bool isReportableText(std::string_view text);

// One command line and an optional working directory in one buffer.
struct Command {
  std::array<std::uint16_t, kMaxArgs> ends{};
  std::uint16_t argc = 0;
  std::optional<std::uint16_t> cwd_end;
  std::array<char, kCommandBytes> bytes{};

  std::string_view arg(std::size_t i) const;
  // The reported directory, or none.
  std::optional<std::string_view> reportedCwd() const;
  std::size_t used() const;
  void clear();

  // Rebuilds the command from plain (already decoded) text: the arguments
  // and an optional directory, under the same rules a report meets.
  enum class ElementsError : std::uint8_t { Program, TooManyElements, TooLong, Text, Cwd };
  template <class Args>
  std::expected<void, ElementsError> initElements(const Args& args, std::optional<std::string_view> cwd) {
    clear();
    if (std::size(args) == 0) return std::unexpected(ElementsError::Program);
    if (std::size(args) > kMaxArgs) return std::unexpected(ElementsError::TooManyElements);
    for (const auto& a : args)
      if (auto r = pushElement(std::string_view(a)); !r) return r;
    return finishElements(cwd);
  }

 private:
  std::expected<void, ElementsError> pushElement(std::string_view arg);
  std::expected<void, ElementsError> finishElements(std::optional<std::string_view> cwd);
};

// The display text of a command for "resuming: ..." texts: plain arguments
// as they are, others single-quoted, joined by spaces and sanitized; a text
// that does not fit `out` is cut at a character boundary and ends in "…".
std::string_view formatDisplayCommand(const Command& command, std::span<char> out);

enum class Kind : std::uint8_t { set = 0, clear = 1 };

// Why a well-authenticated report was refused.
enum class Refusal : std::uint8_t {
  unusable_pid = 0,
  malformed_pair = 1,
  repeated_key = 2,
  argv_and_clear = 3,
  neither_argv_nor_clear = 4,
  clear_value = 5,
  empty_program = 6,
  too_many_elements = 7,
  base64 = 8,
  text = 9,
  relative_program = 10,
  dash_program = 11,
  dot_program = 12,
  relative_cwd = 13,
  needs_unimplemented = 14,
  owner = 15,
};

// Why a body is dropped without any effect.
enum class Ignored : std::uint8_t {
  reserved = 0,
  oversize = 1,
  missing_mac = 2,
  mac_mismatch = 3,
  unreadable_time = 4,
  outside_window = 5,
  stale = 6,
};

struct Verdict {
  enum class Tag : std::uint8_t { ignored, rejected, set, clear };
  Tag tag = Tag::ignored;
  Ignored ignored = Ignored::reserved;  // ignored
  Refusal reason = Refusal::unusable_pid;  // rejected
  std::optional<std::int32_t> owner;  // rejected (when the pid was readable), set, clear
  std::int64_t time = 0;              // set, clear: the report's time
};

// The newest accepted report time per reporting process.
struct Marks {
  struct Mark {
    std::int64_t time = 0;
    std::uint64_t seq = 0;
    std::int32_t owner = 0;
    bool cleared = false;
  };
  std::array<Mark, kMaxMarks> entries{};
  std::uint64_t next_seq = 0;
  std::uint8_t count = 0;

  const Mark* find(std::int32_t pid) const;
  // Overwrites the owner's mark, else appends, else replaces the oldest.
  void raise(std::int32_t pid, std::int64_t time, bool cleared);
  void forget(std::int32_t pid);
};

enum class OccurrenceTag : std::uint8_t { none, one, repeated };
struct Occurrence {
  OccurrenceTag tag = OccurrenceTag::none;
  std::string_view value;  // one
};
// The value of `key` among the payload's well-formed pieces.
Occurrence singleValue(std::string_view payload, std::string_view key);

// One base64 item (padded when it ends in "=") decoded into `out`: the
// decoded length, or `base64` / `text`.
std::expected<std::size_t, Refusal> decodeText(std::string_view item, std::span<char> out);

// The payload's grammar: the report kind, with the command line and
// directory of a set report in `command`; or the refusal.
std::expected<Kind, Refusal> check(std::string_view payload, Command& command);

// One captured body against the token, the wall clock (seconds) and the
// marks; a set report's command lands in `command`.
Verdict validate(const Token& token, std::string_view body, std::int64_t now_s, const Marks& marks,
                 Command& command);

struct Birth {
  std::uint64_t start = 0;   // clock ticks since boot
  std::uint64_t micros = 0;  // 0 on Linux
  std::array<char, kBootIdBytes> boot{};
};

enum class CwdSource : std::uint8_t { report = 0, owner = 1 };

// What the owner inspection learns of a reporting process.
struct OwnerFacts {
  Birth birth;
  std::optional<std::string_view> cwd;  // in the inspector's buffer
  std::array<std::int32_t, kMaxAncestry> ancestry{};
  std::uint8_t ancestry_len = 0;
};

struct Record {
  Birth birth;
  std::int64_t accepted_s = 0;
  std::optional<std::int64_t> exited_ms;  // monotonic; never persisted
  std::uint64_t seq = 0;
  std::int32_t owner = 0;
  std::array<std::int32_t, kMaxAncestry> ancestry{};
  Command command;
  std::uint16_t owner_cwd_len = 0;
  std::uint8_t ancestry_len = 0;
  std::optional<CwdSource> cwd_source;
  std::array<char, kCommandBytes> owner_cwd{};

  std::span<const std::int32_t> ancestors() const { return {ancestry.data(), ancestry_len}; }
  // Keeps a directory read from the process: 1 to 4096 bytes, absolute and
  // reportable; false (and no directory) otherwise.
  bool keepOwnerCwd(std::string_view dir);
  std::optional<std::string_view> cwd() const;
};

// At most eight records, the first `count` slots in use, in no order.
// `generation` grows with every change that must reach the store.
struct Table {
  std::array<Record, kMaxRecords> records{};
  Marks marks;
  std::uint64_t next_seq = 0;
  std::uint64_t generation = 0;
  std::uint8_t count = 0;

  std::span<const Record> inUse() const { return {records.data(), count}; }
  void accept(std::int32_t pid, std::int64_t time, const OwnerFacts& facts, const Command& command,
              std::int64_t now_s);
  void clear(std::int32_t pid, std::int64_t time);
  void reject(std::int32_t pid);
  // Marks the pid's records exited at monotonic `now_ms` (kept when set).
  void ownerExited(std::int32_t pid, std::int64_t now_ms);
  // Drops records whose owner exited at least 2000 ms before `now_ms`; true
  // when anything was dropped.
  bool expire(std::int64_t now_ms);
  std::optional<std::int64_t> nextDeadline() const;
  // The outermost of a chain of reporting programs (its pid in every other
  // record's ancestry), else the newest; none for an empty table.
  const Record* choose() const;
  // Appends a record read from the store (a fresh seq, not exited);
  // InvalidRecordFile when the table is full or already holds its owner.
  Result<void> restore(const Record& record);
  std::optional<std::size_t> find(std::int32_t pid) const;
  std::size_t slotFor(std::int32_t pid);
  bool remove(std::int32_t pid);
  void removeAt(std::size_t index);
};

}  // namespace kel::program_resume
