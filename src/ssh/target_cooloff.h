// Target cool-off stamps: per remote target and across processes, how often
// connecting has failed recently and when the next attempt may fire. The
// delay for n consecutive failures is 2,000 x 2^(n-1) ms for n = 1 to 5 and
// 60,000 ms from n = 6; a stamp forgets itself 600,000 ms after its last
// activity. Also reads the agent gate's per-agent count files, which share
// the locking and the conservative reading rules (agent_gate/cooloff_record,
// the one reader of those count records, which the agent gate below this
// layer uses as well).
//
// Stamp file `<home>/target-cooloff/<first 32 hex of sha256(target)>.cooloff`
// (mode 0600, in a 0700 directory): ASCII "<failure_count> <armed_at_ms>
// <cleared_at_ms>\n", at most 96 bytes, exactly three tokens. Count file: a
// decimal number above zero with optional surrounding whitespace, at most 32
// bytes. A file that cannot be read or makes no sense reads as six failures
// from its modification time (from now when that is unknown), unless it is
// older than the horizon. Times are the caller's evidence clock (ms).
//
// Cross-process exclusion is an exclusive flock on the file itself for the
// whole read-decide-write, with an inode re-check after locking. A Stamp is
// used by one thread at a time; the decision callback runs under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_gate/cooloff_record.h"
#include "base/error.h"

namespace kel::target_cooloff {

inline constexpr std::int64_t kForgetMs = cooloff_record::kStaleAfterMs;
inline constexpr std::int64_t kSkewMs = 60'000;
inline constexpr std::uint32_t kConservativeCount = cooloff_record::kConservativeCount;
inline constexpr std::int64_t kLockBudgetMs = cooloff_record::kLockBudgetMs;
inline constexpr std::int64_t kLockPauseMs = cooloff_record::kLockPauseMs;
inline constexpr std::size_t kStampMax = 96;
inline constexpr std::size_t kCountMax = cooloff_record::kCountMax;

using cooloff_record::delayMs;

struct TargetRecord {
  std::int64_t armed_at_ms = 0;
  std::int64_t cleared_at_ms = 0;
  std::uint32_t failure_count = 0;
  bool operator==(const TargetRecord&) const = default;
};

using State = cooloff_record::State;

struct Decision {
  enum class Kind : std::uint8_t { fire, cooling };
  Kind kind = Kind::fire;
  std::int64_t until_ms = 0;  // cooling
};

using OpenedFile = cooloff_record::OpenedFile;
using UpdateLockMode = cooloff_record::UpdateLockMode;

using Decide = std::function<bool(const TargetRecord&)>;

class Stamp {
 public:
  // Creates `<home>/target-cooloff` (0700) when missing.
  static Result<Stamp> init(std::string_view home, std::string_view target);
  const std::string& path() const { return path_; }

  // none: no decision (decide said no, or a newer success).
  Result<std::optional<Decision>> armOrDeferAtIf(std::int64_t evidence_ms, const Decide& decide) const;
  Result<bool> clearIfAt(std::int64_t evidence_ms, const Decide& decide) const;

 private:
  std::string path_;
};

// Opens (creating 0600 when missing) and exclusively locks the file; bounded
// mode gives up after 250 ms with StampLockTimeout. The caller closes fd.
using cooloff_record::lockForUpdate;

// The record of an open stamp file as of `now_ms`.
TargetRecord readTargetRecord(int fd, std::int64_t now_ms);

// Count files of the agent gate.
using cooloff_record::read;
using cooloff_record::readFromFile;

}  // namespace kel::target_cooloff
