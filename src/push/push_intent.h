// Wake intents: the one JSON document a home daemon POSTs to a push gateway's
// "/v1/intent" when a shell needs the phone's owner, its parsed form, and the
// two small text functions both sides share (the collapse key and the reason
// of a terminal notification).
//
// Wire format (UTF-8 JSON object; the daemon writes these members in this
// order, without white space; the gateway looks them up by name, ignores
// members it does not know at the top level, inside "origin" and inside a
// token target, and refuses the whole document when any member repeats):
//   "v"              integer, 1 (token targets) or 2 (capability targets)
//   "intent_id"      string, at most 128 bytes
//   "tier"           string, exactly "interrupt"
//   "event"          string, an Event name (case-sensitive)
//   "origin"         {"host": <=256 bytes, "backing"?: <=256, "handle"?: <=256}
//   "reason"         string, sanitised by the gateway into at most 160 bytes
//   "occurred_at_ms" integer (signed 64-bit wall-clock milliseconds)
//   "collapse_key"   string, at most 64 bytes (collapseKey of the origin)
//   "targets"        at most 32 of {"platform":"apns"|"fcm","token":<=1024}
//                    (v 1) or exactly {"cap":<=1024} (v 2)
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "push/push_capability.h"
#include "push/push_devices.h"

namespace kel::push_intent {

enum class Version : std::uint32_t { token = 1, capability = 2 };

enum class Event : std::uint8_t {
  blocked = 0,
  error = 1,
  done = 2,
  working = 3,
  idle = 4,
  notification = 5,
  program_status = 6,
};
std::string_view eventName(Event event);
std::optional<Event> parseEvent(std::string_view name);

enum class Class : std::uint8_t { lifecycle = 0, notification = 1 };
constexpr Class classOf(Event e) {
  return e == Event::notification || e == Event::program_status ? Class::notification : Class::lifecycle;
}

enum class Status : std::uint8_t { delivered = 0, retry = 1, drop = 2, throttled = 3 };
std::string_view statusName(Status status);
enum class DropReason : std::uint8_t { capability_invalid = 0, capability_expired = 1, unregistered = 2 };
std::string_view dropReasonName(DropReason reason);

struct Origin {
  std::string host;
  std::optional<std::string> backing;
  std::optional<std::string> handle;
};

struct Target {
  push_devices::Token token;
  push_devices::Platform platform = push_devices::Platform::apns;
};

using Targets = std::variant<std::vector<Target>, std::vector<push_capability::Capability>>;

struct Intent {
  std::string intent_id;
  Origin origin;
  std::string reason;  // sanitised, at most 160 bytes
  std::int64_t occurred_at_ms = 0;
  Targets targets;
  Event event = Event::blocked;
  Version version() const { return targets.index() == 0 ? Version::token : Version::capability; }
};

struct Parsed {
  Intent intent;
  std::string collapse_key;  // as received, at most 64 bytes
};

inline constexpr std::size_t kMaxTargets = 32;
inline constexpr std::size_t kReasonMax = 160;
inline constexpr std::size_t kCollapseKeyMax = 64;

// InvalidJson, InvalidSchema, UnsupportedVersion, UnknownTier, UnknownEvent,
// CollapseKeyTooLong, TooManyTargets, UnknownPlatform, FieldTooLong,
// OutOfMemory; the first fault in a fixed order of checks.
Result<Parsed> parse(std::string_view body);

// Host, "/" and backing (or the host alone), cut to 64 bytes; a slice of `buf`.
std::string_view collapseKey(const Origin& origin, std::span<char, 128> buf);
// The title and body of a terminal notification joined by " — ", both
// sanitised; at most 160 bytes of `out`.
std::string_view composeTerminalReason(std::string_view title, std::string_view body,
                                       std::span<char, 160> out);

// A terminal notification's reason from its sanitised title and body: the
// body alone when the title is empty, else "<title>: <body>" sanitised
// again; at most 160 bytes of `out`.
std::string_view composeNotificationReason(std::string_view title, std::string_view body,
                                           std::span<char, 160> out);

// The intent document exactly as the daemon sends it: the members above in
// that order, no white space, strings in standard JSON escaping (a byte that
// is not UTF-8 becomes U+FFFD), "v" and the targets' shape from the intent's
// targets, "collapse_key" = collapseKey(origin); appended to `out`.
void build(const Intent& intent, std::string& out);

// Whether the text has the canonical UUID form (either case of hex digits).
bool isCanonicalUuid(std::string_view text);

}  // namespace kel::push_intent
