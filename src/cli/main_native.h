// The native attach: the desktop app, not a terminal, is the client. Once
// the attach driver has a live session host it calls attachNative, which
// connects to the host's socket within a second and runs the native relay
// (app/native_relay.h) between the host and the app, which speaks native
// packets on the process's standard input and output, until one side ends.
// SIGTERM and SIGHUP end the relay through a pipe it polls; the standard
// streams are put in raw mode while it runs when they are terminals and
// put back afterwards.
//
// Attach client process, main thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <signal.h>
#include <string_view>

#include "app/attach_refusal.h"
#include "app/presentation_id.h"
#include "base/error.h"
#include "session_host/ipc.h"
#include "cli/main_attach.h"
#include "cli/main_daemon.h"
#include "session_host/host_record.h"
#include "session_host/release_authority.h"
#include "session_host/host_record.h"

namespace kel::main {

// The write end of the termination pipe (-1 when none is installed) and the
// flag that a termination signal arrived; the handler uses only these.
extern std::atomic<int> native_stop_write_fd;
extern std::atomic<bool> native_sigterm_received;

// Installs the termination handler for `sig` (empty mask, restart flag): it
// sets native_sigterm_received and writes one zero byte to the published
// pipe, if any. Returns the action it replaced.
struct sigaction installTerminationHandler(int sig);

// SIGTERM taken over for a scope (a session host being claimed and forked
// must not be abandoned half way); the previous action comes back when the
// scope ends.
class SigtermTakeover {
 public:
  SigtermTakeover() : prior_(installTerminationHandler(SIGTERM)) {}
  ~SigtermTakeover() { ::sigaction(SIGTERM, &prior_, nullptr); }
  SigtermTakeover(const SigtermTakeover&) = delete;
  SigtermTakeover& operator=(const SigtermTakeover&) = delete;

 private:
  struct sigaction prior_;
};

// SIGTERM and SIGHUP write one byte to a pipe while installed. One at a time.
class NativeAttachTermination {
 public:
  // ProcessFdQuotaExceeded, SystemFdQuotaExceeded or Unexpected.
  static Result<NativeAttachTermination> install();
  NativeAttachTermination(NativeAttachTermination&& other) noexcept;
  NativeAttachTermination& operator=(NativeAttachTermination&&) = delete;
  ~NativeAttachTermination();

  int readFd() const { return pipe_[0]; }
  // Puts back both previous actions and closes the pipe; idempotent.
  void end();

 private:
  NativeAttachTermination() = default;
  struct sigaction prior_term_ {};
  struct sigaction prior_hup_ {};
  int pipe_[2] = {-1, -1};
  bool installed_ = false;
};

using NativeAttachCaps = std::array<std::uint8_t, 10>;

// Relays between the host of `daemon` (its socket_path) and the app.
// Results: local_detach (SIGTERM/SIGHUP), stdin_eof (the app closed its
// side), server_closed (with the host's goodbye when one came). Errors:
// the termination pipe's, TerminalUnavailable, SessionRefused (native_active)
// or ConnectionRefused, SessionAbsent, Timeout, Transport, the descriptor
// errors, HandshakeTimeout and the relay's protocol errors, and
// TerminalRestoreFailed. An active relay whose host cannot serve an active
// view exits the process with 66 once the app has been told.
Result<host_record::ClientResult> attachNative(const host_record::Record& daemon, const std::optional<NativeAttachCaps>& caps,
                                        std::optional<ipc::Resize> native_size,
                                        const std::optional<presentation_id::ViewId>& view, bool active,
                                        attach_refusal::Channel channel);

// Relays natively to the host of `daemon`; returns for a clean end,
// otherwise exits with the outcome's status.
void nativeAttach(const host_record::Record& daemon, const std::optional<AttachCaps>& caps,
                  std::optional<ipc::Resize> native_size, std::optional<std::string_view> view, bool native_active,
                  const attach_refusal::Report& report);

// Judges how a native attach ended: returns for a clean end, otherwise
// reports the outcome on the report's channel and exits.
void exitForNativeEnd(const Result<host_record::ClientResult>& r, std::int64_t ended_ms, std::string_view name,
                      const std::string& socket_path, const attach_refusal::Report& report);

// Revives a cold backing under a successor generation through the daemon
// (shell_resurrect); exits with the cold-activation refusal when it cannot.
// The successor's minted release token replaces `token` (dropping the old one).
ResolvedAttachTarget reviveColdShell(std::string_view home, std::string_view cold_backing,
                                     const command::AttachRequest& request, const attach_refusal::Report& report,
                                     release_authority::ReleaseAuthority*& token);
// The successor a daemon committed for `dead_backing` although its answer
// failed: the one successor the shell list still names whose recorded
// predecessor is the dead backing and whose handle is `handle`. Two
// different successors, or one under another handle, count as none.
std::optional<std::string> committedSuccessorFromSnapshot(std::string_view snapshot, std::string_view dead_backing,
                                                          std::string_view handle);

}  // namespace kel::main
