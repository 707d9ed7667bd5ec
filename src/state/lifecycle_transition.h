// Clients' latest belief about each shell handle (live, cold, exited), per
// source, and the log of flips between live and cold.
//
// Written only when KEL_LOG_FORMAT is exactly "json"; every failure of a
// recording is swallowed. Files, in the directory the caller names (a home),
// private (0600) in a private (0700) directory:
//   lifecycle-transitions.lock          its exclusive flock guards both below
//   lifecycle-handle-beliefs.v2.json    {"local":{handle:belief},
//                                        "remote":{daemon key:{home:{handle:belief}}}}
//                                        compact, keys sorted bytewise, <= 256 KiB;
//                                        replaced through a fresh temporary
//                                        and a rename
//   lifecycle-transitions.jsonl         one line per flip:
//     {"schema":"kel.transition.v1","sequence":N,"handle":"..","backing_id":"..",
//      "from_belief":"..","to_belief":"..","outcome":"committed"|"adopted"}
// An unreadable, oversized or malformed belief document reads as empty.
// The directory is opened once per record (a home that is a link is
// followed, as every verb follows it; made when missing; refused when it is
// anything but a directory of this account) and every file is read and
// written through that handle, never by a path below it.
//
// Callers: the attach client and the session manager, on their own threads;
// processes sharing a home serialise on the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kel::lifecycle_transition {

enum class Belief : std::uint8_t { unknown = 0, live = 1, cold = 2, exited = 3 };
enum class Outcome : std::uint8_t { committed = 0, adopted = 1 };

struct Local {};
struct Remote {
  std::string daemon_key;
  std::string home;
};
using Source = std::variant<Local, Remote>;

inline constexpr std::string_view kLockName = "lifecycle-transitions.lock";
inline constexpr std::string_view kBeliefsName = "lifecycle-handle-beliefs.v2.json";
inline constexpr std::string_view kLogName = "lifecycle-transitions.jsonl";
inline constexpr std::size_t kBeliefsMax = 262144;
inline constexpr std::size_t kLogMax = 8388609;

std::string_view beliefName(Belief b);

// True only when KEL_LOG_FORMAT is exactly "json".
bool recordingEnabled();

// Escapes for a JSON string body: \" \\ \t \n \r, other bytes below 0x20 as
// \u00xx; everything else (non-ASCII included) raw.
void writeJsonString(std::string& out, std::string_view bytes);

class LockGuard {
 public:
  static Result<LockGuard> acquire(std::string_view directory);
  LockGuard(LockGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockGuard& operator=(LockGuard&&) = delete;
  LockGuard(const LockGuard&) = delete;
  ~LockGuard();

 private:
  explicit LockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The pruned belief document: source bucket path -> handle -> belief.
struct BeliefStore {
  std::map<std::string, Belief> local;
  std::map<std::string, std::map<std::string, std::map<std::string, Belief>>> remote;

  static Result<BeliefStore> load(std::string_view directory);
  std::optional<Belief> get(const Source& source, std::string_view handle) const;
  void put(const Source& source, std::string_view handle, Belief belief);
  // The compact sorted document; none when it exceeds the 256 KiB buffer.
  std::optional<std::string> serialize() const;
  // Only the bucket of `source`.
  BeliefStore onlyBucket(const Source& source) const;
};

// Appends one record and echoes it on standard error; the caller holds the lock.
Result<void> emitLocked(std::string_view directory, std::string_view handle, std::string_view backing_id,
                        Belief from, Belief to, Outcome outcome);

// Records a belief about a backing's handle; never reports a failure.
void recordBackingBelief(std::string_view directory, const Source& source, std::string_view backing_id,
                         Belief belief);
// Appends an "adopted" record when the handle is believed live.
void recordAdoption(std::string_view directory, const Source& source, std::string_view backing_id);

}  // namespace kel::lifecycle_transition
