// The bodies program status travels in over the daemon's RPC socket: a
// publish (method 13) carries a whole snapshot,
//   {"surface_key":K,"reply_deadline_ms":D,"program":<snapshot>}
// and a sync (method 36) asks how far a sequence has got,
//   {"surface_key":K,"reply_deadline_ms":D,"instance":I,"seq":N}
// K is a backing id of at most 256 bytes, D a reading of the monotonic
// clock in ms (at least 1). Both are answered with a receipt of at most
// 1024 bytes, members in this order:
//   {"broker_instance":32 hex,"status":S,"staged_seq":N,"applied_seq":N,
//    "committed_seq":N,"err":E or null}
// S one of "committed", "applied", "staged", "absent", "instance_mismatch",
// "retired" or "error"; "err" names the refusal when S is "error".
//
// Pure; any thread. Decoded in the daemon's RPC workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strict_json.h"
#include "program/program_status.h"
#include "program/program_status_store.h"

namespace kel::program_status_wire {

inline constexpr std::size_t kKeyMax = 256;
inline constexpr std::size_t kReceiptMax = 1024;

struct Request {
  std::uint64_t seq = 0;
  std::int64_t reply_deadline_ms = 0;
  std::optional<program_status::Snapshot> update;  // a publish's snapshot
  std::string key;
  std::string instance;
};

// InvalidProgramRequest, InvalidProgramBacking, InvalidProgramDeadline,
// MixedProgramUpdate, InvalidProgramInstance, InvalidProgramSequence, or a
// snapshot's decode error.
Result<Request> decode(const strict_json::Value& v, bool publish);
// The same from the request's text (its JSON errors pass through).
Result<Request> decodeText(std::string_view text, bool publish);

// What a refusal's marks are taken for: whatever of the key, instance and
// seq a request that failed to decode still names with the right type.
struct Scope {
  std::optional<std::string> key;
  std::optional<std::string> instance;
  std::optional<std::uint64_t> seq;
};
Scope refusalScope(std::string_view text, bool publish);

// The receipt; InvalidLength when it would not fit 1024 bytes.
Result<std::string> receipt(std::string_view broker_instance, const program_status_store::Mark& mark,
                            std::optional<Error> err);

}  // namespace kel::program_status_wire
