// The doctor's support bundle: one gzip-compressed tar archive of the home's
// diagnostics, written after the report. Members, in order (each redacted by
// doctor_redact before it is stored):
//
//   identity.txt, identity.json   the executable's build identity
//   doctor.json                   the report, every string value redacted
//                                 one by one (always valid JSON)
//   reachability.txt              the ssh_master and rpc_tunnel rows
//   daemon-inventory.txt          the home's daemon files and shell slots
//   daemon-stderr.log[.1]         their last 4 MiB, from a whole line
//   config.json                   the host registry
//   phase.ndjson                  the --log-file
//   dod-logs/<backing id>.log     one per shell slot with a safe backing id
//   MANIFEST.txt                  what is there and what was looked for
//
// Members are streamed: each is read, redacted, written into a private
// staging directory ("<out>.staging-<ms>", 0700, members 0600) and released
// before the next is read. tar packs the staging directory into a private
// fresh temporary beside the output (private_file::Replacement, 0600) under
// a 120 s budget, which is renamed over the output only after tar
// succeeded; what the output's name must not be replaced through (a link, a
// pipe, a directory, another owner's file) is refused first. The staging directory
// is always removed. The bundle describes the home of the process that runs
// it, whatever the target. Doctor worker, main thread; `tar` is its child.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "doctor/doctor.h"

namespace kel::doctor_bundle {

inline constexpr std::size_t kMemberMax = 4194304;
inline constexpr std::uint32_t kTarBudgetMs = 120000;

struct Identity {
  std::string text;  // the build description of `version --verbose`
  std::string json;
};

struct Inputs {
  std::string output;  // absolute
  std::string home;
  const doctor::Rows* rows = nullptr;
  std::optional<std::string> log_file;  // absolute
  Identity identity;
};

// The archive's canonical path (as given when it cannot be resolved).
Result<std::string> writeDoctorBundle(const Inputs& inputs);

// The pieces, for tests.
std::string formatReachability(const doctor::Rows& rows);
std::string formatDaemonInventory(std::string_view home);
// The report with every string value redacted and every member under a
// sensitive key replaced by "<redacted>".
std::string redactedReport(const doctor::Rows& rows);
// A daemon log by the tail rule; none when it does not exist.
Result<std::optional<std::string>> readLogTailIfPresent(std::string_view path);
// The whole file of the home up to 4 MiB (StreamTooLong beyond); none when
// absent or when the name holds no regular file of this account.
Result<std::optional<std::string>> readFileIfPresent(std::string_view path);

}  // namespace kel::doctor_bundle
