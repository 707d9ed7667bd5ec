// The retained agent key record of a shell ("<handle>.key" beside its agent
// socket): what a successor host recovers the shell's forwarded key from.
//
// The record is one compact JSON object of at most 8,192 bytes, keys in
// this order: "version" (integer, 1), "backing" and "boot_epoch" (the
// writing incarnation), "source" ("creator_grant" | "declared_client"),
// "path" (the socket's real path), "uid" (u32), "dev" and "ino" (u64: the
// socket's file identity), "origin" ("direct" | "flattened_client" |
// "flattened_grant"), "anchor" ("sshd" | "vouched"). A reader takes exactly
// these keys with these types, nothing else. Withdrawal renames the record
// to "<handle>.key.void" and deletes that, so a reader sees the whole record
// or none.
//
// Written through a fresh temporary file (private_file's one write by
// rename: mode 0600, renamed over the record, never synced) and withdrawn by the serving host's agent binding (Key, on
// the host's loop thread); read by the agent binding's birth step
// (creator's thread); discarded by the spawn hooks when the shell has been
// reaped (host thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_grant.h"
#include "base/error.h"

namespace kel::agent_retained {

inline constexpr std::size_t kRecordMax = 8192;

struct Predecessor {
  std::string backing;
  std::string boot_epoch;
};

struct Record {
  std::uint32_t version = 1;
  std::string backing;
  std::string boot_epoch;
  agent_grant::Endpoint pin;  // path, identity, uid, source, origin, anchor
};

// InvalidDocument for anything but the exact form above.
Result<Record> parse(std::string_view text);
std::string encode(const Record& r);

// Version 1, the predecessor's backing and a boot epoch of the same boot.
bool writtenBy(const Record& r, const Predecessor& p);

// The record's bytes; none when it is missing or longer than kRecordMax.
Result<std::optional<std::string>> read(std::string_view home, std::string_view handle);

// Renames "<handle>.key" to "<handle>.key.void" (a missing record is fine)
// and deletes the latter; fails only when the rename fails otherwise.
Result<void> withdraw(std::string_view home, std::string_view handle);

// Deletes "<handle>.key", ".key.void" and ".key.tmp" (older kels' one
// temporary name); a failure other than
// absence is logged here (scope "agent_retained") and goes no further.
void discard(std::string_view home, std::string_view handle);

// Writes `r` as the record: a fresh temporary file of mode 0600 written
// whole and renamed over "<handle>.key" (private_file::writeOwnedAt: a
// link, pipe or directory at the record's name is refused and left); the
// temporary file is removed when a step fails. RecordTooLarge beyond
// kRecordMax.
Result<void> write(std::string_view home, std::string_view handle, const Record& r);

// What a serving binding has on disk for its shell. While frozen (the host
// is going away and its successor may revive the key) nothing is written
// or withdrawn.
struct Key {
  std::optional<agent_grant::Endpoint> published;
  std::optional<std::uint64_t> declared_seq;  // the declaration it came from; none for a grant
  bool frozen = false;

  // Whether the record holds exactly `wanted` (nothing for nothing).
  bool holds(const std::optional<agent_grant::Endpoint>& wanted, std::optional<std::uint64_t> seq) const;
  // Publishes `r` for declaration `seq`; nothing is written while frozen.
  Result<void> publish(std::string_view home, std::string_view handle, const Record& r,
                       std::optional<std::uint64_t> seq);
  // Withdraws the record: true when nothing is published any more, false
  // while frozen with something published.
  Result<bool> release(std::string_view home, std::string_view handle);
};

}  // namespace kel::agent_retained
