// Supervised spawning of outside programs: the one way the system starts a
// child process (OpenSSH, deploy steps, archive tools, the daemon itself,
// shell command lines).
//
// Child::spawn returns only after the new process has executed its program
// or failed to; a failure travels back over a private close-on-exec pipe as
// the errno of the failed step (4 bytes, machine order) and is returned as a
// named error, never disguised as an exit status. With supervision (asked for,
// or a ChildScope installed) the child joins a process group led by a small
// supervisor process that kills the whole group with SIGKILL as soon as its
// lifeline pipe closes: when the spawner finishes the group or dies for any
// reason. The child is made with vfork, so a spawn never copies the parent's
// page tables; between vfork and exec it runs only async-signal-safe
// descriptor and process calls on memory prepared before, with every signal
// blocked on the spawning thread until it has executed, and it puts caught
// signals back to their defaults before it opens its mask.
//
// Any thread may spawn, wait for and kill its own records; the child scope is
// shared under its mutex.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::process_compat {

// The leader of one supervised process group and the write end of its lifeline.
struct GroupSupervisor {
  pid_t pid = 0;
  int lifeline = -1;

  static Result<GroupSupervisor> start();
  // SIGKILL to the whole group; a vanished group is no error.
  void stop() const;
  // stop(), close the lifeline, reap the supervisor.
  void finish();
};

inline constexpr std::size_t kScopeSlots = 256;

// A process-wide table of supervised groups that an operation installs for
// its duration; removing it finishes every group still in it.
class ChildScope {
 public:
  struct Slot {
    std::uint64_t generation = 0;
    std::optional<GroupSupervisor> group;
  };

  // Starts a group in the first free slot: (index, new generation), or
  // ProcessGroupCapacity.
  Result<std::pair<std::size_t, std::uint64_t>> startSlot();
  // A copy of the slot's group when its generation still matches; with
  // release the slot is emptied.
  std::optional<GroupSupervisor> group(std::size_t index, std::uint64_t generation, bool release);

  // Installs this scope process-wide; false when another one is installed.
  bool install();
  // Uninstalls it and finishes every group still held.
  void remove();

 private:
  std::array<Slot, kScopeSlots> groups_{};
  io_ctx::Mutex mutex_;
};

extern std::atomic<ChildScope*> child_scope;

struct Borrowed {
  ChildScope* owner = nullptr;
  std::size_t index = 0;
  std::uint64_t generation = 0;
};
using GroupCustody = std::variant<GroupSupervisor, Borrowed>;
std::optional<GroupSupervisor> custodySupervisor(const GroupCustody& c);

enum class StdIo : std::uint8_t { Inherit = 0, Ignore = 1, Pipe = 2, Close = 3 };
enum class ArgExpansion : std::uint8_t { expand = 0, no_expand = 1 };

struct Term {
  enum class Kind : std::uint8_t { exited, signal, stopped, unknown };
  Kind kind = Kind::unknown;
  std::uint32_t value = 0;
  bool operator==(const Term&) const = default;
};
Term termFromStatus(int status);

inline constexpr std::size_t kMaxInheritedFds = 8;

class Child {
 public:
  explicit Child(std::vector<std::string> argv) : argv(std::move(argv)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A record still running when it goes away is killed: nothing outlives it.
  ~Child();

  // --- filled in by the caller ---
  const io_ctx::EnvMap* env_declared = nullptr;  // the whole environment when set
  std::vector<int> inherited_fds;
  std::string cwd;  // empty: the spawner's own directory
  std::vector<std::string> argv;
  const io_ctx::EnvMap* env_map = nullptr;  // set over the inherited environment
  std::vector<std::string> env_remove;
  std::optional<pid_t> pgid;  // 0: a new group led by the child
  std::optional<int> stdin_file;
  std::optional<int> terminal;
  std::optional<int> stderr_file;
  bool supervise_group = false;
  // The signal the child gets when the spawning thread ends, however it
  // ends (SIGKILL included), for a child that lives in the spawner's own
  // process group and must not outlive it. Only for a spawn on the thread
  // that outlives the child: the main thread of a verb.
  std::optional<int> parent_death_signal;
  // Never join an installed child scope (for callers that manage the
  // child's own process group themselves).
  bool ignore_scope = false;
  bool pinned_image = false;  // not supported on this platform
  ArgExpansion expand_arg0 = ArgExpansion::expand;
  StdIo stdin_behavior = StdIo::Inherit;
  StdIo stdout_behavior = StdIo::Inherit;
  StdIo stderr_behavior = StdIo::Inherit;

  // --- set by spawn ---
  pid_t id = 0;
  std::optional<Term> term;
  std::optional<int> stdin_fd, stdout_fd, stderr_fd;  // the parent's pipe ends
  std::optional<GroupCustody> group_supervisor;

  Result<void> spawn();
  Result<Term> wait();
  // wait() until `deadline`: a child still running then is killed with
  // SIGKILL as a unit (its supervised group, else the group it leads when
  // spawned with pgid 0, else itself), reaped, and Timeout returned.
  Result<Term> waitUntil(io_ctx::MonotonicMs deadline);
  // Kills the supervised group, then SIGTERM to the child, a bounded wait and
  // SIGKILL if it is still there; reaps it. Always `unknown` 0.
  Term kill();
  void closeStdin();
  void signalGroup();
  void finishGroup();
  bool spawned() const { return spawned_; }
  // The caller reaped the child itself: close the stream ends and finish the
  // group without waiting or signalling the pid again.
  void forgetReaped();
  // Lets a running child go without signalling it: closes the stream ends
  // and forgets the record, so the destructor kills nothing. Returns the
  // pid, now the caller's to collect (or 0 when nothing was running). A
  // supervised group's custody stays: finishing it still ends the group,
  // so only unsupervised children outlive their record this way.
  pid_t release();

  static std::optional<Error> readExecFailure(int fd);
  [[noreturn]] static void childFailed(int fd);
  static void reapFailedSpawn(pid_t pid);

 private:
  void closeStreams();
  bool spawned_ = false;
};

// Whether exec(2) would take `argv` as a program's arguments: every word
// shorter than the kernel's single-argument limit (kExecWordMax, NUL
// included) and all of them together (each word, its NUL and its pointer)
// within the system's argument limit, sysconf(_SC_ARG_MAX). The environment
// a spawner adds is its own to fit. SpawnArgvTooLarge otherwise.
inline constexpr std::size_t kExecWordMax = 32 * 4096;
Result<void> checkExecArgv(std::span<const std::string> argv);

// Result of canonicalizePathEntriesAlloc: a PATH made only of absolute
// directories.
struct CanonicalPath {
  std::string value;
  std::size_t dropped_unrepresentable = 0;
  std::size_t dropped_overflow = 0;
  bool differs_from_raw = false;
};
CanonicalPath canonicalizePathEntriesAlloc(std::string_view raw, std::optional<std::string_view> cwd,
                                           std::size_t limit);

}  // namespace kel::process_compat
