// Reports about a surface as agents, hooks and session hosts submit them to
// the home daemon (attention_submit): reading one request into an update,
// and applying a lifecycle, progress or clear update to the attention store
// under its locks, with the wake it calls for and the save it needs.
//
// Program-status reports are recognised but not decoded here (the daemon
// answers them); terminal notifications are read, never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "attention/attention.h"
#include "attention/attention_lifecycle.h"
#include "base/error.h"
#include "state/process_birth.h"

namespace kel::attention {

inline constexpr std::size_t kPayloadMax = 65536;
inline constexpr std::size_t kNativeSessionMax = 256;
inline constexpr std::int64_t kProgressDebounceMs = 30000;
// How many generations above a submitter its claimed agent is looked for.
inline constexpr int kAncestryHopsMax = 8;

// What a request says of the agent process behind it, and what the daemon
// could prove of it.
struct AgentClaim {
  struct None {};
  struct Unattested {
    std::optional<process_birth::Identity> birth;
    std::int32_t pid = 0;
  };
  struct Attested {
    process_birth::Identity identity;
  };
  std::variant<None, Unattested, Attested> value;

  std::optional<std::int32_t> pid() const;
  // The attested identity only.
  std::optional<process_birth::Identity> owner() const;
  // The attested identity, else the unattested birth.
  std::optional<process_birth::Identity> birth() const;
};

struct LifecycleUpdate {
  std::string surface_key;
  std::optional<std::string> reason;  // sanitized, at most 256 bytes
  std::optional<std::string> native_session;
  std::optional<Progress> progress;
  AgentClaim agent;
  std::int64_t ts = 0;
  std::optional<attention_lifecycle::Tool> tool;
  State state = State::working;
  Origin origin = Origin::submit;
};
struct ProgressUpdate {
  std::string surface_key;
  Progress progress;
  AgentClaim agent;
  std::int64_t ts = 0;
  Origin origin = Origin::submit;
};
struct ClearUpdate {
  std::string surface_key;
  AgentClaim agent;
};
struct NotificationUpdate {
  std::string surface_key;
  std::string title;
  std::string body;
  std::int64_t ts = 0;
};
// A program-status report; its snapshot is decoded by the daemon.
struct ProgramUpdate {
  std::string surface_key;
};

using AttentionUpdate = std::variant<LifecycleUpdate, ProgressUpdate, ClearUpdate, NotificationUpdate, ProgramUpdate>;

// Reads one request; `now` is the wall-clock second a request without "ts"
// gets. PayloadTooLarge, MalformedJson, PayloadMustBeObject,
// MissingSurfaceKey, SurfaceKeyTooLong, UnknownOrigin, ProgressMustBeObject,
// InvalidNativeSession, NativeSessionTooLong, UnknownState, InvalidTool,
// EmptyAttentionUpdate, MalformedNotification, NotificationWithState.
Result<AttentionUpdate> parseRequest(std::string_view payload, std::int64_t now);

// The wake an update calls for: the surface's served lifecycle became
// blocked or error, or changed while it was.
struct Interrupt {
  std::int64_t ts = 0;
  State state = State::blocked;
  std::string reason;  // at most 256 bytes
};
struct ApplyOutcome {
  std::optional<Interrupt> interrupt;
  attention_lifecycle::ApplyResult tool_wait = attention_lifecycle::ApplyResult::applied;
};

// Applies a lifecycle, progress or clear update under the store's locks,
// tells the owner observer, and saves: at once after a lifecycle or clear
// update, a progress-only change at most once per 30 s. Errors: InvalidTool
// and ToolWaitsFull (nothing changed), or the save's error (the change is
// kept in memory).
Result<ApplyOutcome> applyWithResult(Store& store, const AttentionUpdate& update);

}  // namespace kel::attention
