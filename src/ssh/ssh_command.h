// Every `ssh` argument vector of the system, from one record and one
// routine (SshCommandBuilder::buildWords), always in the same word order, so
// all callers share one policy for keep-alives, agent handling,
// configuration isolation, authentication hardening and destination safety.
// Also: the executable words (the pinned ssh, optionally behind
// "/usr/bin/env" fixing SSH_AUTH_SOCK), the caller's environment changes
// (KEL_SSH_CONFIG set or removed, PATH replaced) turned into what the
// process spawner applies, and riding commands, whose control words are
// decided only at start, after the creator and the socket were checked
// again.
//
// Building is pure apart from the file-status read of the executable
// re-check; starting a riding command runs on the caller's thread and may
// wait (the socket's start check, at most 19 s; the run's own budget).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "agent_gate/agent_gate.h"
#include "agent_gate/agent_selection.h"
#include "session_host/process_compat.h"
#include "ssh/ssh.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_command {

// What the child's SSH_AUTH_SOCK must be.
struct AgentEnv {
  enum class Kind : std::uint8_t { inherit = 0, set = 1, remove = 2 };
  Kind kind = Kind::inherit;
  std::string path;  // for `set`
  static AgentEnv inherited() { return {}; }
  static AgentEnv setTo(std::string p) { return {Kind::set, std::move(p)}; }
  static AgentEnv removed() { return {Kind::remove, {}}; }
  bool operator==(const AgentEnv&) const = default;
};

// What the child's KEL_SSH_CONFIG must be (the order differs from AgentEnv).
struct EnvOverride {
  enum class Kind : std::uint8_t { inherit = 0, remove = 1, set = 2 };
  Kind kind = Kind::inherit;
  std::string value;  // for `set`
};

struct CallerEnv {
  EnvOverride ssh_config_env;
  std::optional<std::string> path;

  bool isInherited() const { return ssh_config_env.kind == EnvOverride::Kind::inherit && !path; }
  // `set` to the configuration path when one is given, else `remove`.
  static CallerEnv forClient(std::optional<std::string_view> config_path,
                             std::optional<std::string_view> path_value);

  // The changes for one child; must outlive its spawn.
  struct ChildEnv {
    std::optional<io_ctx::EnvMap> map;
    std::vector<std::string> remove;
    void apply(process_compat::Child& child) const;
  };
  ChildEnv prepareChild() const;
};


// Appends the executable words: "/usr/bin/env" "SSH_AUTH_SOCK=<p>" or
// "/usr/bin/env" "-u" "SSH_AUTH_SOCK" (always the latter for an opted-out
// posture), then the re-checked pinned path. Returns how many words it
// appended. OwnerUnsupported without an executable, SshExecutableChanged,
// capture errors.
Result<std::size_t> appendSshExecutable(std::vector<std::string>& words, const AgentEnv& agent_env,
                                        agent_selection::Posture posture,
                                        const std::optional<ssh_executable::Image>& executable);

enum class ControlOperation : std::uint8_t { check = 0, retire = 1 };
enum class ForwardOperation : std::uint8_t { forward = 0, cancel = 1 };
std::string_view operationWord(ControlOperation op);
std::string_view operationWord(ForwardOperation op);

struct Control {
  enum class Kind : std::uint8_t { none, master, claimed };
  Kind kind = Kind::none;
  const ssh::ControlSocket* socket = nullptr;
};

struct MuxOnlyTarget {
  std::string hostname;
  std::string user;
  std::uint16_t port = 0;
  bool operator==(const MuxOnlyTarget&) const = default;
};

// The connection words a command carries.
struct ControlConnection {
  enum class Kind : std::uint8_t { unpooled, independent, master, claimed, verified };
  Kind kind = Kind::unpooled;
  std::string path;
  bool mux_only = false;
  void append(std::vector<std::string>& out) const;
  static void appendClient(std::vector<std::string>& out, std::string_view path, bool mux_only);
};

enum class Role : std::uint8_t { session, mux_only, control_request };
// The role word of the hidden launch verb: "session" or "mux-only";
// anything else is none.
std::optional<Role> parseRideWord(std::string_view word);

// The quoted command a sentence hands the user to try by hand what kel's ssh
// tried: "'ssh [-F <config>] <destination> true'", with the config file kel
// gave its ssh (KEL_SSH_CONFIG, an empty value too) so that the same
// endpoint is asked, each word as a shell reads it back, and backticks
// around it once a word is quoted. A word the printed line would show
// escaped (a control byte or a backslash) cannot be typed back from it:
// then the sentence says which option and file to add instead.
std::string tryCommandText(std::optional<std::string_view> ssh_config, std::string_view destination);
// The words that run a command on `destination` as kel's ssh reaches it:
// "ssh [-F <config>] <destination>", each word as a shell reads it back;
// none when a word would print escaped.
std::optional<std::string> sshWordsFor(std::optional<std::string_view> ssh_config, std::string_view destination);

struct Riding {
  const ssh::ControlSocket* socket = nullptr;
  Role role = Role::session;
};

enum class Invocation : std::uint8_t { child, final_exec };
enum class Purpose : std::uint8_t { foreground, home_service };

struct BuiltCommand {
  std::vector<std::string> argv;
  CallerEnv caller_env;
};

class RidingCommand;

struct SshCommandBuilder {
  std::optional<ssh_executable::Image> executable;
  std::optional<ControlOperation> control_op;
  std::optional<std::string> ssh_config;
  Control control;
  std::optional<MuxOnlyTarget> mux_target;
  AgentEnv agent_env;
  CallerEnv caller_env;
  std::optional<std::string> connect_timeout;
  std::string host;
  const agent_gate::AdmissionReservation* auth_admission = nullptr;
  std::optional<std::string> session_log_path;
  std::optional<std::vector<std::string>> extra_args;
  std::optional<std::string> remote_command;
  std::optional<std::string> control_persist;
  std::optional<std::string> local_forward;
  bool refuse_pty = false;
  std::optional<ForwardOperation> mux_command;
  bool foreground_master = false;
  bool no_command = false;
  Invocation invocation = Invocation::child;
  bool clear_forwardings = false;
  bool allocate_pty = false;
  Purpose purpose = Purpose::foreground;
  // -A. A command that runs a remote command and does not forward
  // withholds the agent (-a) whatever the user's ssh config says.
  bool forward_agent = false;
  bool key_only_auth = false;
  bool batch_mode = false;
  agent_selection::Posture agent_posture = agent_selection::Posture::ordinary;

  struct Words {
    std::vector<std::string> argv;
    std::size_t control_at = 0;
    std::size_t host_index = 0;
  };

  // Every word, in the one order. UnusableDestination,
  // ConflictingMuxOperation, InvalidEvidencePath, OwnerUnsupported,
  // SshExecutableChanged, NameTooLong (ControlPersist), NoSpaceLeft
  // (LocalCommand).
  Result<Words> buildWords(const std::optional<ControlConnection>& control_words, bool mux_only) const;
  // A command that names its control connection itself. MissingControlSocket
  // for a forwarding request.
  Result<BuiltCommand> buildWithEnv() const;
  // A command that rides a master; its control words are decided at start.
  // MissingMuxTarget.
  Result<RidingCommand> buildRiding(Riding riding) const;
  ControlConnection controlConnection() const;
  std::optional<std::string_view> operationName() const;
};

// Where a riding process reports why it did not start `ssh` (a pipe to its
// parent); reports are one write without a line terminator.
struct RefusalChannel {
  std::optional<int> fd;
  // ControlMasterAbsent, ControlSocketUnverified; anything else (OutOfMemory
  // included) is not reported. Never fails.
  void report(Error refusal, const ssh::ControlSocket& socket, std::string_view destination) const;
};

// The starters of a riding command: how the finished vector runs.
struct BoundedStart {
  std::size_t max_output_bytes = 65536;
  std::uint32_t timeout_ms = 0;
  ssh::ChildScope scope = ssh::ChildScope::child;
};
// Standard input, output and error piped; the encoded command fed on stdin.
struct ObservedStart {
  std::size_t max_output_bytes = 65536;
  std::string_view command;  // an EncodedRemoteCommand's bytes
  std::uint32_t timeout_ms = 0;
};
// Runs nothing: a copy of the vector for an exec later (caller environment
// must be the default).
struct CopyStarter {};
// Standard input, output and error piped, in a supervised process group of
// its own: `feed` writes the whole input to the (non-blocking) standard
// input before the monotonic deadline, which is then closed, so a command
// that reads its input to the end sees all of it. A failed feed gives the
// child 1 ms and is the result.
struct FedStart {
  std::size_t max_output_bytes = 65536;
  std::uint32_t timeout_ms = 0;
  std::function<Result<void>(int fd, std::int64_t deadline_ms)> feed;
};

class RidingCommand {
 public:
  std::vector<std::string> words;  // everything but the control words
  std::size_t control_at = 0;
  std::size_t host_index = 0;
  Riding riding;
  CallerEnv caller_env;
  std::optional<std::int64_t> deadline;  // bounds the owner-service check

  Result<ssh::RunResult> start(const BoundedStart& starter) const;
  Result<ssh::RunResult> start(const ObservedStart& starter) const;
  Result<std::vector<std::string>> start(const CopyStarter& starter) const;
  Result<ssh::RunResult> start(const FedStart& starter) const;
};

// The creator binding of the master is still the file on disk, and (for a
// binding the owner service issued) the owner still confirms it.
// OwnerUnsupported, SshExecutableChanged, capture errors,
// PreparedLaunchAdmissionRefused, the owner's errors.
Result<void> verifyCreator(const ssh::ControlSocket& socket, std::optional<std::int64_t> deadline);
// The vector with the control words the socket's start verdict and the
// role call for. ControlMasterAbsent, ControlSocketUnverified.
Result<std::vector<std::string>> renderStart(std::span<const std::string> words, std::size_t control_at,
                                             std::string_view destination, const ssh::ControlSocket& socket,
                                             Role role);
// The hint a user gets for a socket this system will not touch: the exact
// command that would end its master (words shell-quoted only when unusual).
std::string exitHint(std::string_view socket_path, std::string_view destination);

}  // namespace kel::ssh_command
