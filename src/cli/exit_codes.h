// The exit statuses of the kel command line, one row per code. The usage page
// and the help texts of `up` and `down` print their closing "Exit codes:"
// block from the rows that carry a usage text; nothing else spells them.
//
// Success, generic failure and the session-start failures (10 to 29) take the
// session host's numbers, so the exit status of a failed start and the code
// the start road records can never drift apart.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "session_host/session_start_error.h"

namespace kel::exit_codes {

constexpr std::uint8_t fromStart(session_start_error::Code c) { return static_cast<std::uint8_t>(c); }

enum Code : std::uint8_t {
  kOk = fromStart(session_start_error::Code::ok),
  kGeneric = fromStart(session_start_error::Code::generic),
  kUsage = 2,
  kSuccessorServing = 3,
  kUpOutcomeUnknown = 5,
  kUpNoNativeTab = 6,
  kArchDetectionFailed = fromStart(session_start_error::Code::arch_detection_failed),
  kNoBinaryForArch = fromStart(session_start_error::Code::no_binary_for_arch),
  kRemoteDeployNoSpace = fromStart(session_start_error::Code::remote_deploy_no_space),
  kRemoteDeployPermissionDenied = fromStart(session_start_error::Code::remote_deploy_permission_denied),
  kRemoteDeployFailed = fromStart(session_start_error::Code::remote_deploy_failed),
  kDeployTimeout = fromStart(session_start_error::Code::deploy_timeout),
  kLocalBinaryMissing = fromStart(session_start_error::Code::local_binary_missing),
  kRemoteHashCheckFailed = fromStart(session_start_error::Code::remote_hash_check_failed),
  kSshConnectFailed = fromStart(session_start_error::Code::ssh_connect_failed),
  kRpcTunnelFailed = fromStart(session_start_error::Code::rpc_tunnel_failed),
  kRpcDaemonUnreachable = fromStart(session_start_error::Code::rpc_daemon_unreachable),
  kDaemonVersionMismatch = fromStart(session_start_error::Code::daemon_version_mismatch),
  kRemoteHomeUnreadable = fromStart(session_start_error::Code::remote_home_unreadable),
  kDaemonStartupFailed = fromStart(session_start_error::Code::daemon_startup_failed),
  kAppBackendRefused = fromStart(session_start_error::Code::app_backend_refused),
  kRpcRouteLost = fromStart(session_start_error::Code::rpc_route_lost),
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
