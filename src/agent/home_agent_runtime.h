// The source runtime of the home agent: for every eligible slot of the
// source configuration it brings the target home online and keeps it so.
// It settles the target's enrollment through control exchanges (inspect,
// then enroll or transfer, until the target shows this source's pin with
// consent enabled), issues an installation transport, enrolls the slot in
// the source channels, keeps a wake connection to the target's broker and
// opens a data connection whenever the broker's demand says a shell needs
// one. Failures back off for 1, 2, 4, 8 and 16 s, then 30 s each; causes
// that need an operator hold the target instead. Each distinct cause is
// logged once ("home source slot=N state=unavailable cause=E").
//
// The owner service creates it while the configuration is enabled, calls
// tick once per loop turn, polls its descriptors and wakes for its
// deadline; the lifecycle control drives its operator operations. All on
// the owner loop's thread; a control exchange (which blocks) runs on a
// thread of its own per target and writes a byte to the loop's wake pipe
// when done.
//
// An SSH target is reached through its ControlMaster: the runtime rebuilds
// the transport from its stored record (on a thread), registers it with the
// master custody table and takes the wake use (the table acquires the
// master on a thread of its own), settles the enrollment through the
// target process run over that master, installs the home forward (a stream
// forward from a listener in this home to the target's broker socket, on a
// thread) and dials both connections through the forward's listener. A
// data connection takes the data use of the master while it is open. A
// stop closes the forward first (on a thread) and releases the uses; a
// forward that cannot be closed at shutdown is logged and abandoned.
//
// An operator's resume of a retired SSH target resolves its transport
// again on a thread of its own (the record's host through `ssh -G`, or the
// record as stored) and commits the resolved record.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/agent_socket.h"
#include "agent/home_agent_config.h"
#include "agent/home_agent_control.h"
#include "agent/home_agent_custody.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_lifecycle.h"
#include "agent/home_agent_source.h"
#include "agent/home_agent_stream.h"
#include "base/error.h"
#include "base/thread_start.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_home_forward.h"
#include "ssh/ssh_home_transport.h"

namespace kel::home_agent_runtime {

using Slot = home_agent_config::Slot;
using Phase = home_agent_lifecycle::Phase;

inline constexpr std::int64_t kWorkMs = 5000;
inline constexpr std::int64_t kHandshakeMs = 5000;
inline constexpr std::int64_t kDialMs = 500;
inline constexpr std::array<std::int64_t, 6> kBackoffMs = {1000, 2000, 4000, 8000, 16000, 30000};

// Whether an error holds a target for an operator rather than retrying.
bool holds(Error error);
// The back-off after `failures` consecutive failures (0 to 5).
inline std::int64_t backoffMs(std::uint8_t failures) { return kBackoffMs[failures < 5 ? failures : 5]; }

enum class Resolution : std::uint8_t { recorded, current };
enum class Resume : std::uint8_t { unchanged, changed, pending };

// The SSH transport of a resume, resolved on a thread of its own within
// 5,000 ms: `current` resolves the record's host again (the ssh executable
// selected anew), `recorded` rebuilds the context from the record.
class ResolveWork {
 public:
  static Result<std::unique_ptr<ResolveWork>> start(std::string home, ssh::HomeTransportRecord record,
                                                    std::string holder, Resolution mode, int wake_fd);
  ~ResolveWork();
  ResolveWork(const ResolveWork&) = delete;
  ResolveWork& operator=(const ResolveWork&) = delete;
  bool done() const { return done_.load(std::memory_order_acquire); }
  const Result<ssh::HomeContextRef>& result() const { return result_; }
  const ssh::HomeTransportRecord& record() const { return record_; }
  Resolution mode() const { return mode_; }

 private:
  ResolveWork() = default;
  std::string home_;
  ssh::HomeTransportRecord record_;
  std::string holder_;
  Resolution mode_ = Resolution::current;
  int wake_fd_ = -1;
  Result<ssh::HomeContextRef> result_ = fail(Error::Unexpected);
  std::atomic<bool> done_{false};
  thread_start::Thread thread_;
};

// One control exchange with a target home, on a thread of its own.
class Work {
 public:
  // Starts the thread: the request goes to `target_home`'s owner socket
  // (method 204) within 5,000 ms. The thread-start error when no thread starts.
  static Result<std::unique_ptr<Work>> manage(std::string target_home, home_agent_control::Request request,
                                              int wake_fd);
  // The same through the target process run over the receipt's master.
  static Result<std::unique_ptr<Work>> manageSsh(ssh::HomeReceipt receipt, home_agent_control::Request request,
                                                 int wake_fd);
  // Joins the thread.
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Only once done.
  const Result<home_agent_control::Reply>& result() const { return result_; }
  const home_agent_control::Request& request() const { return request_; }

 private:
  Work() = default;
  Result<void> start();
  std::string home_;
  std::optional<ssh::HomeReceipt> receipt_;
  home_agent_control::Request request_;
  int wake_fd_ = -1;
  Result<home_agent_control::Reply> result_ = fail(Error::Unexpected);
  std::atomic<bool> done_{false};
  thread_start::Thread thread_;
};

// Installing or closing an SSH target's home forward, on a thread of its
// own, within 5,000 ms. The runtime leaves the forward alone meanwhile.
class ForwardWork {
 public:
  enum class Kind : std::uint8_t { install, close };
  static Result<std::unique_ptr<ForwardWork>> start(Kind kind, ssh::HomeForward* forward, int wake_fd);
  ~ForwardWork();
  ForwardWork(const ForwardWork&) = delete;
  ForwardWork& operator=(const ForwardWork&) = delete;
  bool done() const { return done_.load(std::memory_order_acquire); }
  const Result<void>& result() const { return result_; }
  Kind kind() const { return kind_; }

 private:
  ForwardWork() = default;
  Kind kind_ = Kind::install;
  ssh::HomeForward* forward_ = nullptr;
  int wake_fd_ = -1;
  Result<void> result_ = fail(Error::Unexpected);
  std::atomic<bool> done_{false};
  thread_start::Thread thread_;
};

class Runtime {
 public:
  // None (and no error) while the configuration is not enabled.
  // SourceIdentityConflict (no identity, or another installation's),
  // the installation's load and start errors, AccountUnavailable,
  // SocketPathTooLong, OutOfMemory. Without a custody table (library
  // tests) an SSH target fails with HomeTransportNotAcquired.
  static Result<std::unique_ptr<Runtime>> init(home_agent_config::Registry& registry, int wake_fd,
                                               home_agent_custody::Table* custody = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One step of every target, slot 0 to 63; never fails.
  void tick(std::int64_t now_ms);
  std::optional<std::int64_t> deadline() const;
  void descriptors(std::vector<pollfd>& out) const;

  // Stops a target: its streams close and it is held (EnrollmentSuspended);
  // HomeSetupPending while a work still runs or its forward is being
  // closed, HomeAcquirePending while custody still acquires its master.
  Result<void> close(Slot slot);
  home_agent_config::Closure closure();
  // The slot's runtime view for the lifecycle inspection.
  home_agent_lifecycle::TargetRuntime inspect(Slot slot) const;

  // Operator operations of the lifecycle control.
  Phase phase(Slot slot) const { return targets_[slot].phase; }
  void reset(Slot slot);
  void allowEnrollment(Slot slot) { targets_[slot].enrollment_apply = true; }
  Result<void> checkLocal(const home_agent_wire::Target& target) const;
  // An operator's resume of the slot with `candidate` (up: the entry's own
  // transport, resolved again; resume: the request's, as recorded). A local
  // target is resumed at once; an SSH target is pending while its
  // transport resolves. `forget` drops the slot's custody leftovers before
  // the commit. SourceIdentityConflict, HomeResumeInFlight,
  // HomeSetupPending, the local checks and the registry's errors.
  Result<Resume> beginResume(std::uint64_t revision, Slot slot, const home_agent_config::Transport& candidate,
                             Resolution mode, std::function<Result<void>(Slot)> forget);
  const agent_socket::HomeSource& holder() const { return *holder_; }

  // The failure count of a slot; defined in test builds only, where tests
  // read it.
  std::uint8_t failures(Slot slot) const;

 private:
  struct Target {
    Phase phase = Phase::idle;
    std::unique_ptr<Work> work;
    std::int64_t retry_at = 0;
    std::optional<Error> held;
    std::unique_ptr<home_agent_installation::Transport> transport;
    std::optional<home_agent_source::Enrollment> enrollment;
    std::array<std::unique_ptr<home_agent_stream::Connection>, 2> connections;
    std::optional<Error> failure;
    bool needed = false;
    std::uint8_t failures = 0;
    bool enrollment_apply = false;
    std::unique_ptr<ResolveWork> resolve;
    std::uint64_t resume_revision = 0;
    std::function<Result<void>(Slot)> forget;
    // An SSH target's home forward, kept across phases until a close work
    // removed it, and the install or close work that owns it meanwhile.
    std::unique_ptr<ssh::HomeForward> forward;
    std::unique_ptr<ForwardWork> forward_work;
    bool after_suspension = false;  // closing: held afterwards
  };
  Runtime() = default;
  Result<void> advance(Slot slot, std::int64_t now);
  void failed(Slot slot, Error error, std::int64_t now);
  void closeStreams(Slot slot);
  void closeConnection(Slot slot, std::size_t index);
  Result<void> inspectEnrollment(Slot slot);
  Result<void> manage(Slot slot, home_agent_control::Request request);
  Result<void> finishManagement(Slot slot, std::int64_t now);
  Result<void> activate(Slot slot, std::int64_t now);
  Result<void> open(Slot slot, home_agent_wire::Purpose purpose, std::int64_t now);
  Result<void> stepOnline(Slot slot, std::int64_t now);
  void finishResume(Slot slot);
  void wake() const;
  Result<void> acquire(Slot slot, const ssh::HomeContextRef& context);
  Result<void> advanceAcquiring(Slot slot, const home_agent_config::Entry& entry);
  Result<void> startForward(Slot slot, ForwardWork::Kind kind);
  Result<home_agent_custody::Registration> registration(Slot slot) const;

  home_agent_config::Registry* registry_ = nullptr;
  home_agent_custody::Table* custody_ = nullptr;
  // The configuration as the forwards see it.
  std::unique_ptr<home_agent_custody::RegistryView> view_;
  ssh_budgets::SshBudgets budgets_;
  std::unique_ptr<agent_socket::HomeSource> holder_;
  std::unique_ptr<home_agent_installation::Installation> installation_;
  std::unique_ptr<home_agent_source::Source> source_;
  std::array<Target, home_agent_config::kSlots> targets_;
  int wake_fd_ = -1;
};

}  // namespace kel::home_agent_runtime
