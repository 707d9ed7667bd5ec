// What the event loop asks of the system around it: the shell's process
// identity, the lifecycle-watch notices, the census-backed termination of
// the shell's whole workload and the services of the folders above (relay
// admission, native app clients, the agent binding, program status, program
// resume, the client-metadata endpoint). Those live in folders built on top
// of the session host, so the host only declares them here; each hook names
// who installs it. The client assembles a host in
// host_services::installSessionHost (src/host_services/host_services.cpp),
// starting from host_services::baseServices, and hands the result to
// installHooks.
//
// Without services the loop still runs: the process keeps its name, nothing
// is published, a send is answered "unknown_flags", and the shell's workload
// is ended by a hang-up and then a kill of the shell's process group, with
// no census and no receipts.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "session_host/client_metadata.h"
#include "session_host/host_loop_native.h"
#include "session_host/host_loop_program.h"
#include "session_host/host_loop_resume.h"
#include "session_host/send_paste_host.h"
#include "terminal/model/terminal.h"

namespace kel::host_record {
class Record;
}

namespace kel::host_loop {

// What the loop lends a termination: its pseudo-terminal checks and the hooks
// of its teardown. The loop sets every member.
struct WorkloadEnvironment {
  // The recorded shell pid is the leader, at least 2, in this host's session
  // and outside the host's own group and session; PtyGroupUnavailable else.
  std::function<Result<void>()> validatePtyGroup;
  // Drops pending pseudo-terminal output.
  std::function<void()> discardPtyOutput;
  // Without reaping: whether the leader has exited (PtyLeaderStillRunning
  // when not); true when its exit status can still be collected.
  std::function<Result<bool>()> leaderExited;
  // Teardown: whether the session socket may be unlinked.
  std::function<void(bool)> allowSocketUnlink;
  // Epilogue events ("epilogue_hangup", "leader_waitable").
  std::function<void(std::string_view)> noteEvent;
};

enum class TerminationOutcome : std::uint8_t { completed, refused, receipt_failed };
struct TerminationResult {
  TerminationOutcome outcome = TerminationOutcome::completed;
  std::optional<Error> error;  // the refusal, or the receipt failure
};

// The shell's workload as the loop drives it. Loop thread only.
class Workload {
 public:
  virtual ~Workload() = default;
  // Ends every process below this one whose leader is `leader_pid`;
  // `socket_dir` is "<home>/dod" and `session` the backing id, for whatever
  // record of a refusal the implementation keeps.
  virtual TerminationResult terminateWithReceipt(std::int32_t leader_pid, const WorkloadEnvironment& host,
                                                 std::string_view socket_dir, std::string_view session) = 0;
  // Upgrades a refusal's record once the processes are proved gone; true
  // when it rewrote it.
  virtual Result<bool> refreshFailureReceiptIfEmpty(std::string_view socket_dir, std::string_view session,
                                                    bool settle_unreadable) = 0;
  virtual bool terminationStarted() const = 0;
  // Reaps, without blocking, every exited child of this process but `leader`.
  virtual Result<void> reapOrphans(std::int32_t leader) = 0;
  // Whether this process, once it has reaped what has ended, holds no
  // process of the shell's workload but `leader`.
  virtual bool custodyEmpty(std::int32_t leader) = 0;
};

// The shell's agent socket as the loop serves it. Loop thread only.
class AgentBinding {
 public:
  virtual ~AgentBinding() = default;
  // Adds the binding's descriptors to this turn's poll set.
  virtual void appendPollFds(std::vector<pollfd>& fds) = 0;
  // Serves the entries appendPollFds added, as the poll left them.
  virtual void service(std::span<const pollfd> polled) = 0;
  virtual std::optional<std::int64_t> pollTimeoutMs() const = 0;
  // Gives up one descriptor under descriptor pressure; false when none is
  // left to give.
  virtual bool refuseOne() = 0;
  // The payload of an agent-state answer to `query` with `clients`
  // attached; empty when the query is refused.
  virtual std::string stateResponse(std::string_view query, std::uint32_t clients) = 0;
  // The agent the client on `client_fd` declares (tag 32): a socket path,
  // or empty to withdraw that client's declaration. The binding checks the
  // path itself.
  virtual Result<void> declare(int client_fd, std::string_view path) = 0;
  // Drops the declarations of clients no longer connected.
  virtual void retainClients(std::span<const int> live) = 0;
  // The host is ending: what the binding keeps on disk for a successor
  // stays as it is from now on.
  virtual void freezeKey() {}
};

// The shell's client-metadata endpoint as the loop drives it: the loop adds
// its descriptors to the poll, services it every turn with the loop's
// sampling operations, and destroys it before its end sequence. Loop thread
// only.
class MetadataEndpoint {
 public:
  virtual ~MetadataEndpoint() = default;
  virtual void appendPollFds(std::vector<pollfd>& fds) const = 0;
  virtual std::optional<std::int64_t> pollTimeoutMs() const = 0;
  // `listener_ready`: this turn's poll saw the listener readable.
  virtual void service(const client_metadata::Source& source, bool listener_ready) = 0;
  // Closes one connection under descriptor pressure; false when none is left.
  virtual bool refuseOne() = 0;
};

// What the client that opened a pane measured before its host existed.
struct PaneOpenTiming {
  std::string_view source = "unknown";  // cli, gui, ios, android or unknown
  std::optional<std::uint32_t> gui_request_ms;
  std::optional<std::uint32_t> rpc_tunnel_verify_ms;
  std::optional<std::uint8_t> rpc_verify_rounds;
  std::optional<std::uint32_t> mint_ms;
};

inline constexpr std::size_t kMaxResumeClause = 256;

struct Services {
  // The clock the loop reads: once when a turn's poll returns (every pass of
  // that turn takes the reading), once when it plans the next poll. Without
  // it the system's; only tests set it.
  const io_ctx::Clock* clock = nullptr;
  // Gives the host process the session shell's title and task name.
  // Installed by host_services::baseServices.
  std::function<void(std::string_view session, std::string_view kel_home)> applyIdentity;
  // Lifecycle-watch notices, best effort. Installed by
  // host_services::baseServices.
  std::function<void(std::string_view socket_dir, std::string_view session, std::uint32_t interactive_clients)>
      publishClientsChanged;
  std::function<void(std::string_view socket_dir, std::string_view session, std::optional<std::int64_t> ts)>
      publishDetached;
  // One workload per loop run, on the loop's clock. Installed by host_services::baseServices
  // (shell_workload's census and receipts).
  std::function<std::unique_ptr<Workload>(const io_ctx::Clock& clock)> makeWorkload;
  // The user's command inside an agent-forwarding wrapper of a recorded
  // launch command, for the restart divider; without it no wrapper is known.
  // Installed by agent_binding::install.
  std::function<std::optional<std::string>(std::string_view command)> wrappedUserCommand;
  // Native app clients (host_loop_native.h); without it they are not served.
  // Installed by native_host::install.
  std::function<std::unique_ptr<NativeHost>(const NativeLoop& loop)> makeNative;
  // Serves one SendPaste payload (plain or relay form) through what the
  // host lets it use: the SendResult payload, or none when the request must
  // stay unanswered. Without it every request is answered "unknown_flags".
  // Installed by relay_admission::install, which host_services::baseServices
  // calls.
  std::function<Result<std::optional<std::string>>(send_paste_host::Environment&, std::string_view payload)> sendPaste;
  // Takes over the agent socket the spawn hooks prepared: its listener and
  // the birth bytes of the start-up payload. Without it the socket is closed
  // and removed when the loop starts. Installed by agent_binding::install.
  std::function<Result<std::unique_ptr<AgentBinding>>(int listener_fd, std::string_view birth, std::string_view home,
                                                      std::string_view session)>
      adoptAgentBinding;
  // Reads the opening client's timings ("KEL_PANE_OPEN_TIMING"); none for
  // a text it cannot read. Without it every timing is unknown. Installed by
  // host_services::baseServices (pane_open's reading).
  std::function<std::optional<PaneOpenTiming>(std::string_view text)> decodePaneOpenTiming;
  // The answer to a login-session question (tag 34), with the process
  // recorded as responsible at the host's birth. Without it the answer
  // names no responsible process. Installed by agent_binding::install.
  std::function<Result<std::string>()> loginSessionAnswer;
  // The shell's program status capture for the session `session` whose
  // socket directory is `socket_dir`, its query answers going to `replies`
  // (the shell's input queue, never grown beyond its capacity); without it
  // program status is not kept. Installed by program_capture::install.
  std::function<std::unique_ptr<ProgramHost>(std::string_view session, std::string_view socket_dir,
                                             std::string& replies)>
      makeProgram;
  // Binds the client-metadata endpoint of the shell `backing` under `home`
  // (whose socket directory is `socket_dir`): none when the shell has no
  // endpoint, or the error that kept it from binding, which the loop logs.
  // Without it no endpoint is served. Installed by
  // client_metadata_server::install.
  std::function<Result<std::unique_ptr<MetadataEndpoint>>(std::string_view home, std::string_view socket_dir,
                                                          std::string_view backing)>
      makeMetadataEndpoint;
  // The shell's program resume capture, table, owner watcher and store
  // writer; OutOfMemory only. Without it OSC 7577 reports are ignored.
  // Installed by resume_capture::install.
  std::function<Result<std::unique_ptr<ResumeHost>>(const ResumeStart& start)> makeResume;
};

}  // namespace kel::host_loop
