// The daemon's own lines on standard error (its daemon-stderr.log): the UTC
// time, a space, "[kel-daemon] " (or "[kel-watch-hub] ") and the text, one
// write per line, beside the ordinary log sink. Daemon process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/build_hash.h"
#include "base/error.h"
#include "base/name_refusal.h"
#include "state/session_liveness.h"

namespace kel::daemon {

void logDaemonLine(std::string_view text);
void logWatchHubLine(std::string_view text);
// "starting pid=<pid> kel_home=<home> exe=<path> build_hash=<digest>".
void logStartingLine(const build_hash::CurrentImage& image, std::int32_t pid, std::string_view home);
// A failed start's FATAL line (when given) and the recovery hint for its
// error (when it has one) in one write, so a client that reads the log as
// soon as the FATAL line appears sees the remedy with it.
void logStartupFailure(std::optional<std::string_view> fatal, Error error, std::string_view home);
// The recovery hint logged after a failed start's FATAL line; nothing for an
// error that has none.
std::optional<std::string> startupRecovery(Error e, std::string_view home);

// Reconciles the events journal and the home epoch with the current boot.
name_refusal::Refused<void> reconcileEpochAtDaemonStart(std::string_view home,
                                                        const session_liveness::WorkloadReceipts& receipts);

}  // namespace kel::daemon
