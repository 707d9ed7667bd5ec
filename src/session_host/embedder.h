// The hook table through which the system installs its own steps into a
// session host, and every record that crosses it: the pre-spawn step and its
// result, the shell's birth record, the child environment entry, the
// logging set-up, the event loop and the death report. Hooks run on the
// creator's thread (pre_spawn, capture_birth) or on the host's only thread
// (all others); none runs concurrently with another.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"
#include "session_host/cfg.h"

namespace kel::host_record {
class Record;
}
namespace kel::startup_pipe {
struct Child;
}

namespace kel::embedder {

struct StartupPayload {
  std::uint16_t len = 0;
  std::array<char, 8192> bytes{};
};

inline constexpr std::size_t kSpawnArgvBytes = 16384;
inline constexpr std::size_t kSpawnArgvMaxArgs = 255;

// Arguments one after another, each followed by one NUL.
struct SpawnArgv {
  std::uint16_t len = 0;
  std::array<char, kSpawnArgvBytes> bytes{};
  std::uint8_t argc = 0;
  // SpawnArgvTooLarge (list unchanged) for a 256th argument, a NUL inside
  // the argument, or a total over 16,384 bytes.
  Result<void> push(std::string_view arg);
};

struct PreSpawnResult {
  int listener_fd = -1;
  std::optional<std::uint32_t> startup_timeout_ms;
  StartupPayload payload;
  std::uint16_t unlink_len = 0;
  SpawnArgv spawn_argv;
  std::array<char, 4096> unlink_path{};
  // Closes the listener and deletes unlink_path when one is set.
  void abort();
};

// One environment assignment of at most 127 bytes, NUL at entry[len].
struct ChildEnv {
  std::array<char, 128> entry{};
  std::uint8_t len = 0;
  std::string_view view() const { return std::string_view(entry.data(), len); }
};

// The shell's prepared birth record (opaque to the host), written in the host
// before the shell starts. The system's record is followed in `bytes` by the
// NUL-terminated path of the session log.
// What a refused write says of the file that refused it, in the writer's
// own encoding (opaque to the host), for the host's creator.
struct BirthRefusal {
  std::array<char, 4224> bytes{};
  std::uint16_t len = 0;
  std::span<const char> told() const { return {bytes.data(), len}; }
};
struct BirthChain {
  bool recorded = false;
  alignas(16) std::array<char, 16384> bytes{};
  // Writes the record; a failure may leave its refusal in the second
  // argument.
  std::function<Result<void>(std::span<const char>, BirthRefusal&)> write;
  BirthRefusal refusal;
};

// The birth-record writer: `append` the record of `record_len` bytes; on
// failure note "birth_ledger_write_failed role=shell pid=<pid> err=<name>" in
// the log whose path follows the record, and return the append's error.
Result<void> writeBirthRecord(std::span<const char> bytes, std::size_t record_len,
                              const std::function<Result<void>(std::span<const char>)>& append);

struct PreSpawnContext {
  const cfg::Cfg& cfg;
  std::string_view session_name;
  void* data = nullptr;
};

struct PostForkLogContext {
  std::string_view log_dir;
  std::string_view session_name;
  std::uint32_t log_mode = 0600;
};

struct ChildReapedContext {
  const cfg::Cfg& cfg;
  std::string_view session_name;
  pid_t pid = 0;
  // The shell's raw wait status; nullopt when it could not be learned (the
  // reap failed), never an invented value.
  std::optional<std::uint32_t> raw_wait_status;
  bool unlink_socket_on_teardown = false;
  // False when the host tore its shell down before serving it (its log
  // was refused): that birth is handed back and its identity may be born
  // again, so no death is journaled under it.
  bool served = true;
};

struct DaemonLoopContext {
  host_record::Record* daemon = nullptr;
  // Present while the host owes the creator its ready byte: the loop takes
  // the descriptor, writes the byte 1 and leaves the handle empty.
  startup_pipe::Child* startup = nullptr;
  const ChildEnv* child_env = nullptr;
  int server_socket_fd = -1;
  int pty_fd = -1;
  std::optional<PreSpawnResult> pre_spawn;  // owned by the loop now
};

struct Hooks {
  std::function<Result<void>(DaemonLoopContext&)> daemon_loop;  // required
  // A refusal that names what lay at a name of the home (the shell's agent
  // socket) reaches the creator's record with its path.
  std::function<name_refusal::Refused<PreSpawnResult>(const PreSpawnContext&)> pre_spawn;
  void* pre_spawn_data = nullptr;
  std::function<void(const PreSpawnContext&, BirthChain&)> capture_birth;
  std::function<Result<void>(const PostForkLogContext&)> post_fork_log;  // required
  std::function<void(const ChildReapedContext&)> child_reaped;
  std::function<Result<void>(ChildEnv&)> child_env;
  bool require_fresh = false;
  bool retain_orphan_children = false;
  bool unlink_socket_on_teardown = false;
};

enum class PtyInputQueueResult : std::uint8_t { queued = 0, queue_full = 1 };

// What became of an envelope that relay admission asked to wrap around text.
enum class EnvelopeOutcome : std::uint8_t { none = 0, applied = 1, not_fenced = 2, no_room = 3 };

inline constexpr std::size_t kPtyInputMax = 262144;

// Input for the pseudo-terminal is taken whole or not at all.
PtyInputQueueResult tryQueuePtyInput(std::string& pty_write_buf, std::string_view bytes);

}  // namespace kel::embedder
