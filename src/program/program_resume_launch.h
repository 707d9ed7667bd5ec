// Whether a shell being spawned resumes the program its predecessor ran
// (the pre-spawn decision, on the creator's thread before the fork): the
// stored records are read, one is chosen and written to a private launch
// file under "<home>/dod/resume-launch", and the shell's command line is
// replaced by one that runs the hidden supervisor inside the user's bash
// login wrapper. Also the launch file's format and reader, shared with the
// supervisor and the exec helper; the shell's resume token, minted into its
// environment; and the watcher of the processes that asked to be resumed
// (the session host's loop thread).
//
// Launch file: one minified JSON object of at most 16,384 bytes,
//   {"schema":1,"argv":["prog","arg",...],"cwd":null|{"path":P,"source":"report"|"owner"}}
// mode 0600 in a directory of mode exactly 0700, both owned by the user,
// written through a fresh temporary and an atomic rename. Its name is the
// backing id, "." and 16 hex digits. "<name>.seen" (empty, 0600) tells the
// supervisor that somebody is looking at the shell; the session host makes it.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "base/error.h"
#include "program/program_resume.h"
#include "program/program_resume_exec.h"
#include "program/program_resume_switch.h"
#include "session_host/embedder.h"
#include "session_host/spawn_hooks.h"
#include "state/process_birth.h"

namespace kel::program_resume_launch {

inline constexpr std::string_view kLaunchDirName = "resume-launch";
inline constexpr std::uint32_t kLaunchSchemaVersion = 1;
inline constexpr std::string_view kLoginExecTail = "exec ${SHELL:-/bin/bash} -l";
inline constexpr std::string_view kCanonicalWrapperTail =
    "unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME && exec ${SHELL:-/bin/bash} -l";
inline constexpr std::size_t kLaunchFileMax = 16384;
inline constexpr std::size_t kStoreReadBytes = 262144;
static_assert(kLoginExecTail.size() == 27 && kCanonicalWrapperTail.size() == 114);

// A launch file's name: 1 to 95 bytes of ASCII letters, digits, "-", "."
// and "_", neither "." nor "..".
struct LaunchName {
  std::array<char, 96> bytes{};
  std::uint8_t len = 0;
  static bool isValidComponent(std::string_view s);
  static std::optional<LaunchName> fromSlice(std::string_view s);
  std::string_view slice() const { return {bytes.data(), len}; }
};

// The restart divider's clause: sanitized, at most 256 bytes.
struct DividerClause {
  std::uint16_t len = 0;
  std::array<char, 256> bytes{};
  static DividerClause init(std::string_view text);
  std::string_view slice() const { return {bytes.data(), len}; }
};

struct ResumeDecision {
  enum class Tag : std::uint8_t { none = 0, resume_launch = 1, declined = 2 };
  Tag tag = Tag::none;
  DividerClause clause;  // resume_launch, declined
  LaunchName name;       // resume_launch
  // none: a stored record was left alone because the shell does not run
  // the canonical login wrapper (the session host logs it).
  bool noncanonical_wrapper = false;
  std::optional<std::string_view> launchName() const;
  std::optional<std::string_view> dividerClause() const;
};

struct PreSpawnInput {
  std::string_view canonical_home;
  std::string_view backing_id;
  std::optional<std::span<const std::string>> command;  // the shell's argument vector
  std::string_view shell_env;                            // SHELL, empty when unset
  std::string_view self_exe;                             // empty when unknown
  embedder::SpawnArgv* out_spawn_argv = nullptr;
  std::uint32_t euid = 0;
  program_resume_switch::Switch switch_state = program_resume_switch::Switch::on;
};

// Runs once per shell spawn; may fill `out_spawn_argv` with the supervisor
// command line (left empty for every decision but resume_launch).
ResumeDecision evaluatePreSpawn(const PreSpawnInput& in);

// The wrapper's third argument when the command is exactly "bash", "-c"
// and a text ending in the canonical wrapper tail; none otherwise.
std::optional<std::string_view> canonicalWrapperInner(std::optional<std::span<const std::string>> command);

enum class ShellFamily : std::uint8_t { posix = 0, fish = 1, unsupported = 2 };
// By the path's last component; an empty path counts as bash.
ShellFamily classifyShell(std::string_view shell_path);

// "bash" "-c" <wrapper without its exec tail> "shopt -s execfail; exec
// '<exe>' _program-resume-v1 '<launch path>'; exec ${SHELL:-/bin/bash} -l";
// false (and an empty list) when it cannot be built.
bool buildSupervisorSpawnArgv(std::string_view wrapper, std::string_view exe, std::string_view launch_path,
                              embedder::SpawnArgv& out);

// The launch file of a record; OutOfMemory or LaunchFileTooLarge.
Result<std::string> encodeLaunchFile(const program_resume::Record& record);
// NameTooLong, DirCreateFailed, DirOpenFailed, InsecureDir or
// LaunchWriteFailed; the file is either whole or absent.
Result<void> writeLaunchFileAtomic(std::string_view dir, std::string_view name, std::string_view bytes);
// Removes the store file of the open state directory and syncs it; a
// failure is logged only.
void consumeRecordOnDecline(int state_dir, std::string_view session);
bool directoryExists(std::string_view path);
bool recordFileExists(int state_dir);

// The open object is a directory owned by `uid` with permission bits 0700.
bool isOwnedPrivateDir(int fd, std::uint32_t uid);
// The open object is a regular file owned by `uid`, permission bits 0600,
// at most `max` bytes.
bool isOwnedPrivateRegularFile(int fd, std::uint32_t uid, std::uint64_t max);

struct DecodedLaunch {
  program_resume::Command command;
  std::uint16_t owner_cwd_len = 0;
  std::optional<program_resume::CwdSource> cwd_source;
  std::array<char, program_resume::kCommandBytes> owner_cwd{};
  std::optional<std::string_view> cwd() const;
};
// The exact shape above; InvalidLaunchFile for anything else.
Result<void> decodeLaunchFileFixed(std::string_view bytes, DecodedLaunch& out);

// A launch file's bytes, with one byte of room beyond the limit that tells
// a file that grew while it was read.
struct Bytes16k {
  std::array<char, kLaunchFileMax + 1> bytes{};
  std::size_t len = 0;
  std::string_view view() const { return {bytes.data(), len}; }
};
// Reads `name` in the open directory `dir` without following a link: false
// unless it is a private regular file of this user within the limit.
bool readPrivateLaunchFile(int dir, std::string_view name, Bytes16k& out);

// What the pre-spawn step needs of the spawn's data (whose type the
// assembler of the host knows): the switch and the command line.
struct SpawnFacts {
  program_resume_switch::Switch resume = program_resume_switch::Switch::on;
  std::optional<std::span<const std::string>> command;
};
using FactsOf = std::function<SpawnFacts(const void* pre_spawn_data)>;

// Fills the resume step and the child-environment step of the spawn hooks.
void install(spawn_hooks::Services& spawn, FactsOf facts_of = nullptr);

// The shell's one extra environment entry: "OSC7577_TOKEN=" and 43
// characters of URL-safe base64 (no padding) of 32 fresh random bytes; an
// empty entry for a root shell, which is never resumed. EntropyUnavailable
// when no random bytes can be drawn.
Result<void> mintChildEnvHook(embedder::ChildEnv& env);

// Whether the process recorded as `identity` still runs: same identity now,
// and a stat whose state is neither zombie nor dead.
bool isIdentityAlive(const process_birth::Identity& identity);

// Notes the exit of every recorded owner in the table: one pidfd per owner
// in the loop's poll set, or a check of its identity every 1000 ms where no
// pidfd can be had. At most eight owners; loop thread only.
class OwnerWatcher {
 public:
  static constexpr std::int64_t kFallbackPollMs = 1000;
  enum class Mode : std::uint8_t { linux_pidfd = 0, darwin_kevent = 1, poll_fallback = 2 };
  struct Slot {
    process_birth::Identity identity;
    std::int32_t pid = 0;
    Mode mode = Mode::poll_fallback;
    int fd = -1;  // linux_pidfd
  };

  OwnerWatcher() = default;
  ~OwnerWatcher();
  OwnerWatcher(const OwnerWatcher&) = delete;
  OwnerWatcher& operator=(const OwnerWatcher&) = delete;

  // Slots follow the table: released for records that are gone or exited,
  // filled for live owners without one; an owner already gone is marked
  // exited at `now_ms` (monotonic).
  void sync(program_resume::Table& table, std::int64_t now_ms);
  // One POLLIN entry per pidfd slot; where they sit is remembered.
  void appendPollFds(std::vector<pollfd>& fds);
  // Until the earliest record expiry or fallback check; none without either.
  std::optional<std::int64_t> pollTimeoutMs(const program_resume::Table& table, std::int64_t now_ms) const;
  // After the poll (`polled` is the whole poll set): exited owners are
  // marked, then due records expire; true when the table changed.
  bool service(program_resume::Table& table, std::span<const pollfd> polled, std::int64_t now_ms);

  bool force_poll_fallback = false;
  const std::array<std::optional<Slot>, program_resume::kMaxRecords>& slots() const { return slots_; }

 private:
  void watchOwner(program_resume::Table& table, const program_resume::Record& record, std::int64_t now_ms);
  void closeSlot(std::size_t i);
  void refreshFallbackSchedule(std::int64_t now_ms);
  bool hasSlot(std::int32_t pid) const;

  std::array<std::optional<Slot>, program_resume::kMaxRecords> slots_{};
  std::optional<std::size_t> poll_start_index_;
  std::size_t poll_count_ = 0;
  std::optional<std::int64_t> next_fallback_poll_ms_;
};

}  // namespace kel::program_resume_launch
