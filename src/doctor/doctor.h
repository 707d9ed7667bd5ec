// The diagnostics behind `kel doctor`: the vocabulary every check shares (the
// steps, the three statuses and the row each check fills), the renderings of
// the report (human text and one JSON line) with the exit code they sum up
// to, the checks themselves and the two pipelines that run them in order.
//
// Rows are values: a check never ends the run, every outcome is a row. The
// local pipeline talks to the admitted home's daemon over <home>/kel.sock;
// the remote pipeline reaches a host through a private ControlMaster in a
// private home under the account's own root (doctor_private.cpp).
//
// The doctor is two processes without threads: the supervisor (the command
// line, cli/doctor_verb.cpp) forks one worker, which runs a pipeline and
// prints the report. Everything here runs in the worker unless it says so.
//
// Files: doctor.cpp (rows and report), doctor_checks.cpp (the RPC checks),
// doctor_shells.cpp (the shells and login-session rows), doctor_push.cpp
// (push and machine name), doctor_pipeline.cpp, doctor_target.cpp,
// doctor_private.cpp (private homes and the run), doctor_remote.cpp (the
// remote pipeline).
//
// The shells step asks the diagnosed daemon for its shells join (the
// doctor_shells method) and makes the shells and login-session rows from
// that one reply; a daemon too old to serve the method is named in the row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strict_json.h"
#include "remote/tunnel.h"
#include "rpc/rpc_client.h"
#include "ssh/machine_name.h"
#include "ssh/ssh.h"

namespace kel::doctor {

// ---- steps, statuses, rows ----------------------------------------------------

enum class Step : std::uint8_t {
  ssh_master = 0,
  rpc_tunnel = 1,
  watch = 2,
  project_root = 3,
  shells = 4,
  login_session = 5,
  push_config = 6,
  machine_name = 7,
  program_resume = 8,
};
std::string_view stepName(Step step);

enum class Status : std::uint8_t { pass = 0, warn = 1, fail = 2 };
std::string_view statusName(Status status);

// The SSH failure kind a row is about; unknown for every other row.
using HintContext = ssh::FailureKind;

// One row of the report. Texts are owned by the row.
struct CheckResult {
  std::string summary;
  std::optional<std::string> details;      // lines separated by "\n"
  std::optional<std::string> description;  // replaces the summary on the human line
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> name;               // carried, never printed
  std::optional<std::string> rows_json;          // emitted unquoted as "rows"
  std::optional<std::string> login_session_json;  // emitted unquoted as "login_session"
  std::optional<std::uint16_t> rpc_port;
  Step step = Step::ssh_master;
  Status status = Status::pass;
  HintContext hint_context = HintContext::unknown;
  bool transport_lost = false;
};
using Rows = std::vector<CheckResult>;

// BrokenPipe, EndOfStream, Timeout, ConnectionResetByPeer,
// ConnectionRefused, ConnectionTimedOut, NetworkUnreachable,
// HostUnreachable, TunnelVerifyFailed, RpcTransportLost.
bool isTransportLoss(Error error);

// The row of a check whose RPC failed: a transport loss is fail "transport
// lost" with the error's name as details; anything else warn with the name
// as summary.
CheckResult rpcStepFailure(Step step, Error error, std::uint64_t elapsed_ms);

// Wall-clock now minus start, 0 when the clock stepped back.
std::uint64_t elapsedSince(std::int64_t start_ms);
std::int64_t nowMs();

// 1 with any fail row, else 2 with any warn row, else 0.
std::uint8_t exitCode(const Rows& rows);

// A copy of the rows with the hint rules applied (one rule: an ssh_master
// fail row whose context is a silent timeout gains the Tailscale hint).
Rows evaluateHints(const Rows& rows);
inline constexpr std::string_view kSilentTimeoutHint =
    "SSH connection timed out with no error - Tailscale may still be connecting";

// One JSON array on one line and a line feed.
std::string renderJson(const Rows& rows);
// One line per row (marker, summary or description, elapsed) and its
// indented detail lines; every text from a check is written terminal safe.
std::string renderHuman(const Rows& rows, bool colour);
// The inside of a JSON string: the short forms of tab, line feed, carriage
// return, quote and backslash, other controls as \u00xx, valid UTF-8 and DEL
// unchanged, each byte of an invalid sequence as \ufffd.
void writeJsonEscaped(std::string& out, std::string_view bytes);
std::string_view statusMarker(Status status, bool colour);

// ---- endpoints -------------------------------------------------------------------

// How a step reaches the diagnosed daemon: the local socket, or the remote
// run's temporary tunnel (its forward, whose local socket is `unix_path`).
struct DiagnosticEndpoint {
  std::string unix_path;
  tunnel::MuxLocalForward* mux = nullptr;
  // Opens a client with the read budget the step chooses. Through the
  // tunnel the forward is first proven to be the private master's (within
  // 5,000 ms), and any failure but OutOfMemory is RpcTransportLost.
  Result<rpc_client::RpcClient> connect(rpc_client::ReadBudget budget) const;
};

// The reason the caller-controlled reads of the doctor give.
inline constexpr std::string_view kCancelledByOperator =
    "interactive doctor is cancelled by the operator with Ctrl+C";
// The whole diagnosis bounds the reads of its unanswered probes.
inline constexpr std::uint32_t kDiagnosisBudgetMs = 30000;

// ---- checks ----------------------------------------------------------------------

// The local rpc_tunnel row's failure: "local RPC socket not found" with the
// start hint for a missing or refusing socket, else the error's name.
CheckResult localRpcFail(std::string_view socket_path, Error error, std::int64_t start_ms);
// The local rpc_tunnel step: version over <home>/kel.sock, bounded by the
// diagnosis deadline (absolute, monotonic milliseconds).
CheckResult checkLocalRpc(std::string_view home, std::int64_t deadline_mono_ms);
// "skipped (local target)".
CheckResult skippedLocalCheck();
CheckResult checkWatchStream(const DiagnosticEndpoint& endpoint, std::string_view project_root);
CheckResult checkProjectRoot(const DiagnosticEndpoint& endpoint, std::string_view project_root,
                             std::int64_t deadline_mono_ms);
// The ssh_master fail row of an establishment failure.
CheckResult sshEstablishFailure(Error error, std::int64_t start_ms, std::optional<std::string_view> captured,
                                ssh::FailureKind kind);

// The program-resume switch of the home (the local pipeline's third row).
CheckResult programResumeCheck(std::string_view home);

// ---- push configuration ----

CheckResult failedPushCheck(Error error);
// The local row, or the two pipeline errors (an unparsable configured URL, a
// failing credential endpoint).
Result<CheckResult> localPushCheck(std::string_view home);

// The remote daemon's push_status reply as the doctor understood it.
struct PushObserved {
  struct Devices {
    std::uint64_t capability = 0, token_only = 0, needs_app_update = 0, address_forbidden = 0;
  };
  enum class Source : std::uint8_t { env = 0, home = 1, unset = 2 };
  enum class Terminal : std::uint8_t { on = 0, off = 1, invalid = 2 };
  enum class HostField : std::uint8_t { unknown, unset, name };
  std::optional<Devices> devices;
  std::optional<Source> source;
  HostField host = HostField::unknown;
  std::string host_name;
  std::optional<bool> token_present;
  std::optional<std::string> token_error;
  std::optional<std::string> config_error;
  std::optional<bool> restart_required;
  std::optional<std::string> pending_config_error;
  std::optional<Terminal> terminal_notifications;
  bool wake = false;
};
// InvalidPushStatusResponse for any fault of shape, PushStatusRefused for an
// "error" member.
Result<PushObserved> parsePushStatus(std::string_view reply);
CheckResult remotePushResult(const PushObserved& observed);
std::optional<std::string> pushDeviceDetails(const PushObserved::Devices& devices);
// The remote row: push_status over the endpoint.
CheckResult checkRemotePush(const DiagnosticEndpoint& endpoint);
// The row for a failed push_status exchange (`refused` the daemon refused
// the method as unknown).
CheckResult remotePushFailure(Error error, bool refused, std::uint64_t elapsed_ms);

// ---- machine name ----

enum class MachineNameHome : std::uint8_t { local = 0, remote = 1 };
// The detail of a push row whose terminal-notification switch cannot be read.
inline constexpr std::string_view kTerminalInvalidText =
    "terminal-notification switch unreadable; terminal notifications are not sent "
    "(kel push config --terminal-notifications on|off)";
CheckResult machineNameCheck(const machine_name::Observed& observed, std::string_view path, MachineNameHome home);

// ---- shells and login session ----

struct ShellsChecks {
  CheckResult login_session;
  CheckResult shells;
};
// The outcome of one readable doctor_shells exchange.
struct ShellsJoinOwned {
  std::string summary;
  std::optional<std::string> details;
  std::uint64_t mismatch_count = 0;
  std::uint64_t agent_note_count = 0;
  std::uint64_t session_note_count = 0;
  std::uint64_t save_note_count = 0;
  std::optional<std::string> rows_json;
  std::optional<std::string> host_json;
  bool unavailable = false;
};
struct ClientAgentNotes {
  std::string details;
  std::uint64_t count = 0;
};
// The request body: {"name":<text>,"opted_out":<bool>}, "name" left out
// without a shell.
std::string encodeDoctorShellsQuery(std::optional<std::string_view> name, bool opted_out);
ShellsChecks checkShellsJoin(std::string_view home, std::optional<std::string_view> shell,
                             const DiagnosticEndpoint& endpoint);
Result<ShellsJoinOwned> collectShellsJoin(std::string_view home, std::optional<std::string_view> shell,
                                          const DiagnosticEndpoint& endpoint);
// The shells join from a reply already read (the inner half of collection,
// steps 6 to 17).
Result<ShellsJoinOwned> joinFromReply(std::string_view home, std::string_view reply, bool opted_out);
Result<ClientAgentNotes> clientAgentNotes(std::string_view details, const strict_json::Value* rows,
                                          std::optional<std::uint64_t> reported, bool opted_out);
// The login_session row from the reply's host object; never fails.
CheckResult loginSessionResult(std::optional<std::string> host_json, std::uint64_t session_notes,
                               std::uint64_t elapsed_ms);
inline constexpr std::string_view kLoginSessionUnknown =
    "login session: unknown (daemon did not report it); keychain unprobed";

// ---- target ----------------------------------------------------------------------

struct Target {
  std::string host;
  std::string project_root;
  std::optional<std::string> destination;
  std::optional<std::string> remote_home;

  bool local() const;
  std::string_view sshDestination() const { return destination ? *destination : std::string_view(host); }
};

// What the argument is before the known-name lookup: Target for a decided
// one, a bare name that must be known, or invalid.
struct TargetSpelling {
  enum class Kind : std::uint8_t { decided, bare_name, invalid };
  Kind kind = Kind::invalid;
  Target target;
};
TargetSpelling resolveTargetSpelling(std::optional<std::string_view> argument, std::string_view cwd);

// Whether the line of an ssh configuration file is a Host line that names
// `name` literally (not through a pattern).
bool configLineNamesLiteralAlias(std::string_view line, std::string_view name);
// The ssh -G -vvv debug output's verdict: the name is a literal alias of
// one of `files` (the files ssh read; included ones are added from the
// output). `read_line` returns one line of a file, none when it cannot.
struct SshConfigFiles {
  std::vector<std::string> paths;  // insertion order, no duplicates, at most 64
  Result<void> add(std::string_view path);
};
Result<bool> debugOutputNamesAlias(std::string_view debug_output, std::string_view name, SshConfigFiles& files,
                                   const std::function<std::optional<std::string>(std::string_view path,
                                                                                  std::uint64_t line)>& read_line);
// The whole probe: the pinned ssh in configuration-dump mode for the name,
// within 5,000 ms. Any failure is false.
bool isKnownSshAlias(std::string_view name);

// ---- pipelines --------------------------------------------------------------------

struct PipelineOpts {
  std::optional<std::string> shell;
  std::string cwd;
  // The diagnosis deadline of the unanswered probes (monotonic ms).
  std::int64_t deadline_mono_ms = 0;
};

// The local project root: "~" or "/" canonicalised directly, anything else
// joined to the working directory first.
std::string localProjectRoot(std::string_view root, std::string_view cwd);

Result<Rows> runLocalPipeline(std::string_view home, const Target& target, const PipelineOpts& options);

// The remote daemon's steps in report order over an endpoint that leads to
// it (push_config, machine_name, watch, login_session, shells,
// project_root); after a row that lost the transport the remaining steps
// are "unknown (transport lost)" placeholders. OutOfMemory only.
struct RemoteDaemonSteps {
  std::string home;         // this process's admitted home (close intents)
  std::string remote_home;  // names the remote host-name file
  std::string project_root;
  std::optional<std::string> shell;
  std::int64_t deadline_mono_ms = 0;
};
Result<void> appendRemoteDaemonSteps(Rows& rows, const DiagnosticEndpoint& endpoint, const RemoteDaemonSteps& steps);
// The remote machine_name row (method 28).
Result<CheckResult> checkRemoteMachineName(const DiagnosticEndpoint& endpoint, std::string_view remote_home);

}  // namespace kel::doctor
