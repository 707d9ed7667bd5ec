// The hooks that run around a shell's spawn: before it (bind the
// environment to the home, prepare the shell's agent socket, decide whether
// a program is resumed, pack the start-up payload the loop unpacks), at the
// shell's birth (its birth record), in the forked host (the session log) and
// when the shell has been reaped (withdraw the agent key, publish the death).
//
// The agent socket, the resume decision, the birth record and the death
// notice belong to folders built on top of the session host; their owners
// fill `Services` and whoever assembles a host calls install() after
// host_loop::installHooks. Missing services leave that step out. The
// pre-spawn and birth hooks run on the creator's thread, the others in the
// host on its only thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"
#include "session_host/embedder.h"

namespace kel::host_record {
class Record;
}

namespace kel::spawn_hooks {

// The shell's agent socket as prepared before the spawn.
struct AgentStart {
  int listener_fd = -1;  // bound, listening, non-blocking
  std::string path;      // removed when the start is aborted or torn down
  std::string birth;     // opaque to the host; handed back to the loop's binding
};

// How a shell's reaped leader ended: an exit code or a signal number.
struct ExitStatus {
  bool signaled = false;
  std::uint32_t value = 0;
};

struct Services {
  // Prepares the shell's agent socket for the birth request `request`
  // (the pre-spawn data), under `home` for the shell's `handle`; what lies
  // at the socket's name refuses it naming the path.
  std::function<name_refusal::Refused<AgentStart>(std::string_view home, std::string_view handle, void* request)>
      prepareAgent;
  // Whether a program is resumed in the new shell: the decision's bytes for
  // the loop (empty: none); may fill the spawn command line.
  std::function<std::string(std::string_view home, std::string_view session, void* request, embedder::SpawnArgv&)>
      decideResume;
  // Prepares the shell's birth record (the framework writes it in the host).
  std::function<void(const embedder::PreSpawnContext&, embedder::BirthChain&)> captureBirth;
  // The reaped shell's retained agent key is discarded.
  std::function<void(std::string_view home, std::string_view handle)> discardAgentKey;
  // The shell's death is told to the lifecycle watch, best effort.
  std::function<void(std::string_view socket_dir, std::string_view session, std::optional<ExitStatus>)>
      publishShellDied;
  // Fills the one extra environment entry the shell is given.
  std::function<Result<void>(embedder::ChildEnv&)> mintChildEnv;
  // Drops the agent socket the host inherited, once its log is open.
  std::function<Result<void>()> dropInheritedAgent;
};

// Replaces the pre-spawn, birth, post-fork log and child-reaped hooks of `d`
// (and its child-environment hook, given one).
void install(host_record::Record& d, Services services);

// What the pre-spawn result's start-up payload carries, in a fixed record of
// kStartupPayloadSize bytes.
inline constexpr std::size_t kStartupPayloadSize = 4640;
struct StartupRecord {
  std::string agent;   // AgentStart::birth
  std::string resume;  // the resume decision
};
Result<embedder::StartupPayload> packStartup(const StartupRecord& record);

// The resume decision inside the record: a kind byte (1 a program is
// launched, 2 declined), the divider clause's length (u16, little endian),
// the clause and the launch file's name. Empty bytes: no decision.
// skipped: a stored record was left alone because the shell does not run
// the canonical login wrapper; no clause and no launch.
struct ResumeStartup {
  enum class Kind : std::uint8_t { none = 0, launch = 1, declined = 2, skipped = 3 };
  Kind kind = Kind::none;
  std::string clause;
  std::string launch;  // launch
};
std::string packResume(const ResumeStartup& decision);
// None for bytes of another form.
std::optional<ResumeStartup> unpackResume(std::string_view bytes);
// InvalidArgument for a payload of another size or a record that overruns it.
Result<StartupRecord> unpackStartup(const embedder::StartupPayload& payload);

// "KEL_SHELL_RPC_MS": 5000 to 600000 inclusive are taken, anything else
// (unset, unparsable, out of range) is 60000.
std::uint32_t resolveShellRpcMs(std::optional<std::string_view> value);

// The handle part of a backing id ("s3" of "s3.g1"); a name without "." is
// its own handle; InvalidShellIdentity otherwise.
Result<std::string> handleOf(std::string_view session);

// Sets "KEL_HOME" to the home's real path and puts "<real home>/cli" in
// front of "PATH" ("/usr/bin:/bin" when unset); the shell inherits both.
Result<void> bindDaemonHome(std::string_view home);

// The exit code (bits 8 to 15) of a normal exit or the signal (bits 0 to 6)
// of a termination; none otherwise.
std::optional<ExitStatus> decodeWaitStatus(std::uint32_t raw);

}  // namespace kel::spawn_hooks
