// Shell birth records: how far the daemon got in arranging SSH-agent access
// through the home agent before a shell's session host starts. A record lives
// in the shell's slot of keld-state.json (its JSON form is written and read
// by the slot codec of session_state); this module owns the record's rules,
// the claim and envelope derived from it, the key naming one birth and the
// daemon's tracker of births that still wait for the home agent.
//
// Records are plain values changed inside daemon state transactions; the
// Tracker is shared by the daemon's RPC workers and the home-agent broker and
// guards itself with its mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/io_ctx.h"
#include "state/home_route_status.h"
#include "state/session_state_json.h"
#include "state/shell_birth_protocol.h"

namespace kel::shell_birth {

using Bytes16 = std::array<std::uint8_t, 16>;

// The version of a slot's create-origin record.
enum class OriginVersion : std::uint8_t { v1 = 0, v2 = 1 };

struct Ready {
  std::uint64_t enrollment_revision = 0;
  std::uint64_t broker_epoch = 0;
  std::uint64_t route_revision = 0;
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  Bytes16 source{};

  // The ready setup a status describes: none unless the route rules accept
  // it and its outcome is ready.
  static std::optional<Ready> ofStatus(const home_route_status::Status& status);
  // Whether this ready setup still describes the route `status` reports: a
  // valid ready status with the same source and the same five counters.
  bool matches(const home_route_status::Status& status) const;

  bool operator==(const Ready&) const = default;
};

struct Unavailable {
  shell_birth_protocol::Reason reason = shell_birth_protocol::Reason::disabled;
  bool operator==(const Unavailable&) const = default;
};
struct NotApplicable {
  bool operator==(const NotApplicable&) const = default;
};

// ready = 0, unavailable = 1, not_applicable = 2 (the variant index).
using Setup = std::variant<Ready, Unavailable, NotApplicable>;

struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Prepared {
  Setup setup;
  bool operator==(const Prepared&) const = default;
};
struct Starting {
  Setup setup;
  Bytes16 claim{};
  bool operator==(const Starting&) const = default;
};
struct Materialized {
  Setup setup;
  bool operator==(const Materialized&) const = default;
};

// pending = 0, prepared = 1, starting = 2, materialized = 3.
using Phase = std::variant<Pending, Prepared, Starting, Materialized>;

enum class Handoff : std::uint8_t { not_required = 0, required = 1, complete = 2 };
inline constexpr std::string_view kHandoffNames[] = {"not_required", "required", "complete"};

struct Record {
  Phase phase = Pending{};
  std::uint32_t version = 1;
  shell_birth_protocol::Policy policy;
  bool agent_opt_out = false;
  Handoff handoff = Handoff::not_required;

  // The consistency rules against the slot's materialized flag:
  // InvalidBirthRecord, or UnsupportedBirthPolicy for a policy version not 1.
  Result<void> validate(bool materialized) const;
  // Prepared -> starting with the nonce; the record is unchanged on failure.
  Result<void> claim(const Bytes16& nonce);
  Result<shell_birth_protocol::Envelope> envelope() const;

  bool operator==(const Record&) const = default;
};

// Names one birth: a slot's backing id and creation epoch, 1 to 128 bytes each.
struct Key {
  std::array<char, 128> backing{};
  std::uint8_t backing_len = 0;
  std::array<char, 128> epoch{};
  std::uint8_t epoch_len = 0;

  static Result<Key> init(std::string_view backing, std::string_view epoch);
  std::string_view backingText() const { return {backing.data(), backing_len}; }
  std::string_view epochText() const { return {epoch.data(), epoch_len}; }
  static bool eql(const Key& a, const Key& b) {
    return a.backingText() == b.backingText() && a.epochText() == b.epochText();
  }
};

struct Timer {
  std::int64_t expires_ms = 0;  // on birth_registry::nowMs
  Key key;
};

inline constexpr std::size_t kTrackerTimers = 2048;

// One per daemon: the births that wait for the home agent.
struct Tracker {
  std::array<std::optional<Timer>, kTrackerTimers> timers{};
  std::size_t count = 0;
  io_ctx::Mutex mutex;
  io_ctx::Condition changed;

  // Wakes every waiter so it re-reads its slot.
  void notify();
  // Clears the first timer with an equal key.
  void forget(const Key& key);
};

// The "birth_agent_policy" member of a create or resurrect request: absent is
// version 1 best effort; otherwise exactly {"version":1,"mode":...}, anything
// else UnsupportedBirthPolicy.
Result<shell_birth_protocol::Policy> parsePolicy(const session_state::json::Value* value);

// A 16-byte request member (such as "birth_claim"): a string of exactly 16
// bytes or an array of 16 integers 0..255 (InvalidDocument; InvalidBirthResult
// when its compact text exceeds 4,096 bytes).
Result<Bytes16> fromValue(const session_state::json::Value& value);

}  // namespace kel::shell_birth
