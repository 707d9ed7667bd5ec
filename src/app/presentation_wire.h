// The presentation events a daemon queues for a desktop app and carries on
// its `shell_watch` streams: their JSON encoding into a fixed 1,024-byte
// buffer, their strict decoding on the client, and the route, target and
// reason values inside them.
//
// Used by the daemon's watch stream (encode) and the client's shell watcher
// (decode); pure, any thread.
//
// Not built yet: presentation requests and answers (prepare, claim, present,
// finish and the rest), binders, results and the capability text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/presentation_id.h"
#include "app/presentation_json.h"
#include "base/error.h"

namespace kel::presentation_wire {

enum class Reason : std::uint8_t {
  no_viewer, ambiguous_viewers, membership_unsupported, membership_unavailable, source_gone, source_changed,
  route_denied, config_changed, window_closed, target_gone, target_changed, attach_failed, expired, capacity,
  subscriber_lost, outcome_lost, cancelled,
};
std::string_view reasonName(Reason reason);
std::optional<Reason> reasonFromName(std::string_view name);

// The source shell's own daemon serves the tab, or a configured host entry
// pinned at one revision of its configuration.
struct Route {
  enum class Kind : std::uint8_t { source, configured } kind = Kind::source;
  std::string host_key;         // 1 to 256 bytes of 0x21..0x7E
  std::string config_revision;  // 64 lowercase hex digits
  bool operator==(const Route&) const = default;
};

struct Target {
  std::string daemon_instance;  // ids: 32 lowercase hex digits
  std::string backing;
  std::string handle;  // always the handle part of `backing`
  // The target of a backing id; InvalidShape when it is not one.
  static Result<Target> of(std::string_view instance, std::string_view backing);
  bool operator==(const Target&) const = default;
};

// Exactly the members of each form; InvalidShape for anything else.
Result<Route> decodeRoute(const presentation_json::Object& object);
Result<Target> decodeTarget(const presentation_json::Object& object);

struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Prepare {
  std::uint32_t remaining_ms = 0;
  Route route;
  std::string operation;
  std::string source_backing;
  bool operator==(const Prepare&) const = default;
};
struct Present {
  std::uint32_t remaining_ms = 0;
  std::string operation;
  std::string source_backing;
  Target target;
  bool operator==(const Present&) const = default;
};
struct Cancel {
  std::string operation;
  Reason reason = Reason::cancelled;
  bool operator==(const Cancel&) const = default;
};
using Event = std::variant<Ready, Prepare, Present, Cancel>;

struct EventFrame {
  Event event;
  std::string daemon_instance;
  std::string subscription;
  bool operator==(const EventFrame&) const = default;
};

inline constexpr std::size_t kEventMax = 1024;

// One event object: "t", "version" 1, "daemon_instance_id",
// "subscription_id", then the kind's members in order. NoSpaceLeft when it
// does not fit the buffer.
Result<std::string_view> encodeEvent(const EventFrame& frame, std::span<char, kEventMax> out);

// The event a stream carried, with exactly the members of its kind;
// InvalidEvent for any deviation.
Result<EventFrame> decodeEvent(std::string_view bytes);

}  // namespace kel::presentation_wire
