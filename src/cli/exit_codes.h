// The exit statuses of the kel command line, one row per code. The usage page
// and the help texts of `up` and `down` print their closing "Exit codes:"
// block from the rows that carry a usage text; nothing else spells them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kel::exit_codes {

enum Code : std::uint8_t {
  kOk = 0,
  kGeneric = 1,
  kUsage = 2,
  kSuccessorServing = 3,
  kUpOutcomeUnknown = 5,
  kUpNoNativeTab = 6,
  kArchDetectionFailed = 10,
  kNoBinaryForArch = 11,
  kRemoteDeployNoSpace = 12,
  kRemoteDeployPermissionDenied = 13,
  kRemoteDeployFailed = 14,
  kDeployTimeout = 15,
  kLocalBinaryMissing = 16,
  kRemoteHashCheckFailed = 17,
  kSshConnectFailed = 20,
  kRpcTunnelFailed = 21,
  kRpcDaemonUnreachable = 22,
  kDaemonVersionMismatch = 25,
  kRemoteHomeUnreadable = 26,
  kDaemonStartupFailed = 27,
  kAppBackendRefused = 28,
  kRpcRouteLost = 29,
  kBackingGone = 42,
  kBackingAbsent = 43,
  kMaterializationRetry = 44,
  kSendBlocked = 45,
  kSendAttentionUnknown = 46,
  kDismissIndeterminate = 47,
  kMintRefused = 48,
  kHiddenVerbArguments = 64,
  kHiddenVerbFailed = 65,
  kNativeAttachOutcome = 66,
  kInterrupted = 130,
  kObserverGone = 141,
  kSshRideRanNothing = 254,
  kRemoteSshFailed = 255,
};

struct Row {
  Code code;
  std::string_view meaning;
  // The text after the code column on the usage page ("" = not listed there).
  // Continuation lines follow "\n" and are printed under the text column.
  std::string_view usage;
};

inline constexpr Row kTable[] = {
    {kOk, "success", "ok"},
    {kGeneric, "generic failure", "generic"},
    {kUsage, "usage error of app, attention, provenance or presence, and the like", ""},
    {kSuccessorServing, "daemon --stop left a successor serving; wait timed out",
     "recovery successor left serving (`kel daemon --stop`)"},
    {kUpOutcomeUnknown, "up: native tab outcome or shell creation not known",
     "native tab outcome or shell creation not known (`kel up`)"},
    {kUpNoNativeTab, "up: shell created but no native tab opened",
     "shell created but no native tab opened (`kel up`)"},
    {kArchDetectionFailed, "session start failure", "arch_detection_failed"},
    {kNoBinaryForArch, "session start failure", "no_binary_for_arch"},
    {kRemoteDeployNoSpace, "session start failure", "remote_deploy_no_space"},
    {kRemoteDeployPermissionDenied, "session start failure", "remote_deploy_permission_denied"},
    {kRemoteDeployFailed, "session start failure", "remote_deploy_failed"},
    {kDeployTimeout, "session start failure", "deploy_timeout"},
    {kLocalBinaryMissing, "session start failure", "local_binary_missing"},
    {kRemoteHashCheckFailed, "session start failure", "remote_hash_check_failed"},
    {kSshConnectFailed, "session start failure", "ssh_connect_failed"},
    {kRpcTunnelFailed, "session start failure", "rpc_tunnel_failed"},
    {kRpcDaemonUnreachable, "session start failure", "rpc_daemon_unreachable"},
    {kDaemonVersionMismatch, "session start failure", "daemon_version_mismatch"},
    {kRemoteHomeUnreadable, "session start failure", "remote_home_unreadable"},
    {kDaemonStartupFailed, "session start failure",
     "daemon_startup_failed   daemon died at startup, or declined to start\n"
     "                        (see daemon-stderr.log)"},
    {kAppBackendRefused, "session start failure; refused packaged backend",
     "app_backend_refused     Kel.app or its home refused this backend"},
    {kRpcRouteLost, "session start failure",
     "rpc_route_lost         SSH RPC forward withdrawn during verification"},
    {kBackingGone, "attach: backing gone with positive proof",
     "backing gone: positive proof (refused, retired lineage, or the\n"
     "session daemon reported the shell ended non-zero or was killed)\n"
     "(`kel attach`)"},
    {kBackingAbsent, "attach: backing absent or end unconfirmed",
     "backing absent or end unconfirmed: no positive death proof\n"
     "(`kel attach`)"},
    {kMaterializationRetry, "attach: shell kept running, materialization needs retry",
     "shell kept running: materialization needs retry (`kel attach`)"},
    {kSendBlocked, "send refused: target blocked on an open question",
     "send refused: target blocked on an open question (`kel send`)"},
    {kSendAttentionUnknown, "send refused: agent attention state unknown",
     "send refused: agent attention state unknown (`kel send`)"},
    {kDismissIndeterminate, "attention dismiss: mutation receipt lost",
     "dismiss indeterminate: mutation receipt lost (`kel attention dismiss`)"},
    {kMintRefused, "a mint was refused", ""},
    {kHiddenVerbArguments, "invalid arguments of a hidden verb", ""},
    {kHiddenVerbFailed, "failure of a hidden verb", ""},
    {kNativeAttachOutcome, "native attach outcome", ""},
    {kInterrupted, "doctor interrupted by SIGINT", ""},
    {kObserverGone, "wait: standard output lost its reader", ""},
    {kSshRideRanNothing, "SSH ride ran nothing", ""},
    {kRemoteSshFailed, "a remote verb whose ssh failed", ""},
};

}  // namespace kel::exit_codes
